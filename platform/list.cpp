// Intrusive circular doubly linked list.
#include "hostbase/lists.h"

// An empty list is a head linked to itself, so no link is ever null; inserting before the head
// appends at the tail.
extern "C" dlist* dlist_init(dlist* head) {
  head->prev = head->next = head;
  return head;
}

extern "C" dlist* dlist_insert(dlist* node, dlist* pos) {
  node->next = pos;
  node->prev = pos->prev;
  pos->prev->next = node;
  pos->prev = node;
  return node;
}

extern "C" dlist* dlist_remove(dlist* node) {
  dlist* next = node->next;
  node->prev->next = next;
  next->prev = node->prev;
  node->prev = node->next = node;
  return next;
}
