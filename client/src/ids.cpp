// Name lists.
#include <strings.h>

#include <hostbase/output.h>

#include "cbx/savefile.h"
#include "cbx_internal.h"

extern "C" {

// Compares, prints, allocates, frees and copies linked lists whose nodes own their names. Two
// lists are equal when they have the same length and their names match in order, ignoring case, a
// null name counting as empty.
CBX_EXPORT int32_t ideq(const id* a, const id* b) {
  for (; a && b; a = a->next, b = b->next) {
    const char* x = a->name ? a->name : "";
    const char* y = b->name ? b->name : "";
    if (strcasecmp(x, y) != 0) return 0;
  }
  return a == nullptr && b == nullptr;
}

CBX_EXPORT void idlistprint(const id* l) {
  for (; l; l = l->next) fprintf(stderr, "%s ", l->name ? l->name : "");
}

CBX_EXPORT id* idalloc(const char* name) {
  auto* n = static_cast<id*>(calloc(1, sizeof(id)));
  if (n) n->name = strdup(name ? name : "");
  if (!n || !n->name) {
    free(n);
    fprintf(stderr, cbx::cat(33, "%s: malloc failed%s%s\n"), getMyname(), "", "");
    return nullptr;
  }
  return n;
}

CBX_EXPORT void idlistfree(id* l) {
  while (l) {
    id* next = l->next;
    free(l->name);
    free(l);
    l = next;
  }
}

CBX_EXPORT id* iddup(const id* l) {
  id* head = nullptr;
  // link is the address of the pointer to fill next, so the first node needs no special case.
  id** link = &head;
  for (; l; l = l->next) {
    id* n = idalloc(l->name);
    if (!n) {
      // No partial copy gets out; nullptr is also the result for an empty list.
      idlistfree(head);
      return nullptr;
    }
    *link = n;
    link = &n->next;
  }
  return head;
}

}  // extern "C"
