// Containers of the runtime's own code allocate through the C run-time
// table (a host may replace its allocator), and C entry points turn a
// failed allocation into the error the entry reports instead of letting
// std::bad_alloc cross into a C caller. For the library's C++ code only:
// empty for a C compiler.
#pragma once

#ifdef __cplusplus

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqlrt/core.h"

namespace sqlrt {

template <typename T>
struct rt_allocator {
  using value_type = T;
  rt_allocator() noexcept = default;
  template <typename U>
  rt_allocator(const rt_allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = cexp_malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { cexp_free(p); }
  template <typename U>
  bool operator==(const rt_allocator<U>&) const noexcept { return true; }
};

using rt_string = std::basic_string<char, std::char_traits<char>, rt_allocator<char>>;
template <typename T>
using rt_vector = std::vector<T, rt_allocator<T>>;

// Runs fn(); a failed allocation (ours or the locale library's) gives
// `nomem` instead.
template <typename R, typename F>
R no_throw(R nomem, F&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return nomem;
  } catch (const std::length_error&) {
    return nomem;
  }
}

// The same, calling onfail() for the result of a failed allocation.
template <typename G, typename F>
auto no_throw_fn(G&& onfail, F&& fn) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return onfail();
}

}  // namespace sqlrt

#endif  // __cplusplus
