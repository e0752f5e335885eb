// Heap allocations counted through the C allocator: the program's malloc,
// calloc and realloc count each call and hand it to the C library's own.
// Include it in one source of a bench program only (it defines them).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace ntbench {
inline std::atomic<uint64_t> g_allocs{0};
// Allocations so far.
inline uint64_t heap_allocs() { return g_allocs.load(); }
}  // namespace ntbench

extern "C" void* malloc(size_t n) {
  ntbench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  ntbench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  ntbench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }
