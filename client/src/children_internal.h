// The nodes of a thread's children list.
#pragma once

#include <pthread.h>
#include <stdint.h>

struct cbx_thread_box;

struct cbx_child {
  int handle;                  // pidfd of a process; eventfd of a thread
  int32_t id;                  // process id or thread id
  int32_t is_thread;
  pthread_t thread;            // a thread's handle
  struct cbx_thread_box* box;  // a thread's start block and exit code
  struct cbx_child* next;
};

namespace cbx {
// Releases the list without waiting: handles closed, threads detached.
void children_free(cbx_child* list);
}  // namespace cbx
