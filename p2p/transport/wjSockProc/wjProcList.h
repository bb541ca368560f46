// The intrusive doubly linked lists of the connection manager's tables: a record
// carries one link per list it can be on, and a link knows its list, so that a
// record is taken off only the list it is on.
#pragma once

#include <cstdint>

struct WJ_PROC_LINK_S {
  void* prev;
  void* next;
  void* list;
};

struct WJ_PROC_LIST_S {
  void* head;
  void* tail;
  uint32_t count;
};

class CWJProcList {
 public:
  template <typename T, WJ_PROC_LINK_S T::*L>
  static void Append(WJ_PROC_LIST_S& l, T* item) {
    WJ_PROC_LINK_S& k = item->*L;
    k.next = nullptr;
    k.prev = l.tail;
    k.list = &l;
    if (l.tail)
      (static_cast<T*>(l.tail)->*L).next = item;
    else
      l.head = item;
    l.tail = item;
    ++l.count;
  }

  template <typename T, WJ_PROC_LINK_S T::*L>
  static void Remove(WJ_PROC_LIST_S& l, T* item) {
    WJ_PROC_LINK_S& k = item->*L;
    if (k.list != &l) return;
    if (k.prev)
      (static_cast<T*>(k.prev)->*L).next = k.next;
    else
      l.head = k.next;
    if (k.next)
      (static_cast<T*>(k.next)->*L).prev = k.prev;
    else
      l.tail = k.prev;
    k.prev = k.next = k.list = nullptr;
    --l.count;
  }

  template <typename T, WJ_PROC_LINK_S T::*L>
  static T* Next(T* item) {
    return static_cast<T*>((item->*L).next);
  }

  template <typename T>
  static T* Head(const WJ_PROC_LIST_S& l) {
    return static_cast<T*>(l.head);
  }

  // On list l.
  template <typename T, WJ_PROC_LINK_S T::*L>
  static bool On(const WJ_PROC_LIST_S& l, const T* item) {
    return (item->*L).list == &l;
  }
};
