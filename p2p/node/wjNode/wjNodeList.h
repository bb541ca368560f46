// The node's intrusive lists: every record that sits on a list carries its own
// link (next, previous, owning list), so taking a record off whatever list it is
// on needs no search, and a record can tell whether it is on a list at all.
#pragma once

#include <cstddef>
#include <cstdint>

struct tagWJ_NODE_LIST_S;

struct tagWJ_NODE_S {
  tagWJ_NODE_S* next;
  tagWJ_NODE_S* prev;
  tagWJ_NODE_LIST_S* list;  // null while the record is on no list
};

struct tagWJ_NODE_LIST_S {
  tagWJ_NODE_S* head;
  tagWJ_NODE_S* tail;
};

inline void wjListInit(tagWJ_NODE_LIST_S& l) { l.head = l.tail = nullptr; }
inline void wjLinkInit(tagWJ_NODE_S& n) { n.next = n.prev = nullptr, n.list = nullptr; }
inline bool wjListEmpty(const tagWJ_NODE_LIST_S& l) { return l.head == nullptr; }

// Takes the record off its list; nothing for a record on no list.
inline void wjListRemove(tagWJ_NODE_S* n) {
  tagWJ_NODE_LIST_S* l = n->list;
  if (!l) return;
  if (n->prev) n->prev->next = n->next; else l->head = n->next;
  if (n->next) n->next->prev = n->prev; else l->tail = n->prev;
  wjLinkInit(*n);
}

// Both insertions first take the record off the list it is on.
inline void wjListAppend(tagWJ_NODE_LIST_S& l, tagWJ_NODE_S* n) {
  wjListRemove(n);
  n->next = nullptr;
  n->prev = l.tail;
  n->list = &l;
  if (l.tail) l.tail->next = n; else l.head = n;
  l.tail = n;
}

inline void wjListPrepend(tagWJ_NODE_LIST_S& l, tagWJ_NODE_S* n) {
  wjListRemove(n);
  n->prev = nullptr;
  n->next = l.head;
  n->list = &l;
  if (l.head) l.head->prev = n; else l.tail = n;
  l.head = n;
}

inline tagWJ_NODE_S* wjListTakeFirst(tagWJ_NODE_LIST_S& l) {
  tagWJ_NODE_S* n = l.head;
  if (n) wjListRemove(n);
  return n;
}

// Moves every record of `from`, in order, to the tail of `to`.
inline void wjListSplice(tagWJ_NODE_LIST_S& to, tagWJ_NODE_LIST_S& from) {
  while (tagWJ_NODE_S* n = wjListTakeFirst(from)) wjListAppend(to, n);
}

// The record that holds link `n` as its member at offset `off`.
template <typename T>
inline T* wjListOwner(tagWJ_NODE_S* n, size_t off) {
  return n ? reinterpret_cast<T*>(reinterpret_cast<char*>(n) - off) : nullptr;
}
