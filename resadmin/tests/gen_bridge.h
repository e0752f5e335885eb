// Builds the same values as libqev records and as records of the rpcgen
// codecs (testpeers/qev_agent/qevgen.x), and encodes either into bytes.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qevgen.h"
#include "qev/qev.h"

namespace qevtest {

using Bytes = std::vector<uint8_t>;

// An attribute: name and values (none: the attribute has no values).
struct A {
  std::string name;
  std::vector<std::string> values;
};
using Attrs = std::vector<A>;

// Encodes into a static 4 MiB buffer, one for each record type, and returns a copy of the bytes
// used. A record that fails or does not fit gives an empty result; ok tells that from a record
// that encodes to nothing. The shared buffer rules out concurrent calls for one type.
template <typename T>
Bytes encode(bool_t (*codec)(XDR*, T*), T* obj, bool* ok = nullptr) {
  static std::vector<char> buf(4 << 20);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  bool_t r = codec(&x, obj);
  if (ok != nullptr) *ok = r != 0;
  Bytes out(buf.begin(), buf.begin() + (r ? xdr_getpos(&x) : 0));
  xdr_destroy(&x);
  return out;
}

// The codec allocates what the record points to, so obj should start zeroed and the caller
// releases its contents, even after a failure.
template <typename T>
bool decode(bool_t (*codec)(XDR*, T*), const Bytes& b, T* obj) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(b.data())), static_cast<u_int>(b.size()),
                XDR_DECODE);
  bool ok = codec(&x, obj) != 0;
  xdr_destroy(&x);
  return ok;
}

// Allocated with malloc, as xdr_free releases strings with free.
inline char* sdup(const std::string& s) { return strdup(s.c_str()); }

// libqev side.
inline attrlist q_attrs(const Attrs& as) {
  attrlist head = nullptr;
  // Points at the link to fill next, which keeps the attributes in the order given.
  attr** tail = &head;
  for (const A& a : as) {
    attr* n = attr_new(a.name.c_str(), nullptr);
    for (const auto& v : a.values) vallist_add(&n->values, v.c_str());
    *tail = n;
    tail = &n->next;
  }
  return head;
}

// rpcgen side.
inline g_val* g_vals(const std::vector<std::string>& vs) {
  g_val* head = nullptr;
  g_val** tail = &head;
  for (const auto& v : vs) {
    auto* n = static_cast<g_val*>(calloc(1, sizeof(g_val)));
    n->text = sdup(v);
    *tail = n;
    tail = &n->next;
  }
  return head;
}

inline g_attr* g_attrs(const Attrs& as) {
  g_attr* head = nullptr;
  g_attr** tail = &head;
  for (const A& a : as) {
    auto* n = static_cast<g_attr*>(calloc(1, sizeof(g_attr)));
    n->name = sdup(a.name);
    n->values = g_vals(a.values);
    *tail = n;
    tail = &n->next;
  }
  return head;
}

inline void g_free_attrs(g_attr* a) {
  if (a == nullptr) return;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_g_attr), reinterpret_cast<char*>(a));
  // xdr_free releases what the record points to but not the record itself.
  free(a);
}

inline resid make_rid(uint8_t first, uint32_t seq) {
  resid r{};
  // The cast wraps modulo 256: first 250 gives 250, then 257 stored as 1.
  for (int i = 0; i < 32; ++i) r.id[i] = static_cast<uint8_t>(first + i * 7);
  r.seq = seq;
  return r;
}

inline g_resid g_rid(const resid& r) {
  g_resid g{};
  std::memcpy(g.id, r.id, 32);
  g.seq = r.seq;
  return g;
}

}  // namespace qevtest
