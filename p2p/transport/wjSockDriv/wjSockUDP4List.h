// The doubly linked lists of the UDP/IPv4 driver's server tables: entries with
// prev and next, appended at the tail and unlinked anywhere.
#pragma once

template <typename T>
void wjUdp4Append(T*& head, T* e) {
  e->prev = e->next = nullptr;
  if (!head) {
    head = e;
    return;
  }
  T* t = head;
  while (t->next) t = t->next;
  t->next = e;
  e->prev = t;
}

template <typename T>
void wjUdp4Unlink(T*& head, T* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    head = e->next;
  if (e->next) e->next->prev = e->prev;
  e->prev = e->next = nullptr;
}
