// The raw module: a device, partition or file saved as a plain byte
// stream, optionally limited to a length ("-L").
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cbx/asdf.h"
#include "internal.h"

using namespace xfer;

namespace {

// Length in force and transfer buffer. Kept per thread, so that two save
// or recover sessions in one process do not share a length or a buffer.
struct raw_state {
  uint32_t length = 0;
  char* buf = nullptr;
  uint32_t size = 131072;
  ~raw_state() { std::free(buf); }
};
thread_local raw_state t_raw;

}  // namespace

extern "C" {

XFER_EXPORT int32_t parse_length(const char* text, uint32_t* out) {
  size_t n = text ? std::strlen(text) : 0;
  uint64_t v = 0;
  bool ok = n > 0;
  const char* p = text;
  for (; ok && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFull) ok = false;
  }
  if (ok) {
    switch (text[n - 1]) {
      case 'B': case 'b': v *= 512; break;
      case 'K': case 'k': v *= 1024; break;
      case 'M': case 'm': v *= 1024000; break;
      default:
        if (text[n - 1] < '0' || text[n - 1] > '9') ok = false;
    }
  }
  // A length that does not fit the 32-bit count is refused rather than
  // cut to its low bits.
  if (!ok || v == 0 || v > 0xFFFFFFFFull) {
    printerr(msg(30, "bad length `%s'\n"), text ? text : "");
    return 0;
  }
  *out = static_cast<uint32_t>(v);
  return 1;
}

XFER_EXPORT void rawasm_length_arg(asm_args* ar, const char* name) {
  const id* a = ar && ar->args ? ar->args->next : nullptr;
  for (; a; a = a->next)
    if (a->name && std::strncmp(a->name, "-L", 2) == 0) break;
  if (!a) {
    if (Vflag >= 3) std::fprintf(stderr, msg(35, "rawasm no length specified for %s%s%s\n"), name, "", "");
    return;
  }
  const char* value = a->name + 2;
  if (!*value) {
    if (!a->next) {
      if (t_raw.length != 0 && Vflag >= 2)
        std::fprintf(stderr, msg(31, "rawasm new no length value for %s%s%s\n"), name, "", "");
      t_raw.length = 0;
      return;
    }
    value = a->next->name;
  }
  uint32_t v = 0;
  if (!parse_length(value, &v)) {
    printerr(msg(32, "rawasm unknown -L length string `%s' for %s\n"), value, name);
    return;
  }
  if (v != t_raw.length) {
    t_raw.length = v;
    if (Vflag >= 2)
      std::fprintf(stderr, msg(33, "rawasm new length value of %lu for %s%s\n"), static_cast<unsigned long>(v), name, "");
  } else if (Vflag >= 3) {
    std::fprintf(stderr, msg(34, "rawasm length value of %lu for %s%s\n"), static_cast<unsigned long>(v), name, "");
  }
}

// The length in force (0: none), for tests.
XFER_EXPORT uint32_t rawasm_length(void) { return t_raw.length; }

XFER_EXPORT int32_t rawasm_buffer(void) {
  if (Cbx_read_size > t_raw.size) {
    std::free(t_raw.buf);
    t_raw.buf = nullptr;
    t_raw.size = Cbx_read_size;
  }
  if (!t_raw.buf) t_raw.buf = static_cast<char*>(std::malloc(static_cast<size_t>(t_raw.size) + 56));
  if (!t_raw.buf) {
    errno = ENOMEM;
    printerr(msg(28, "rawasm cannot allocate %lu byte buffer: %s\n"), static_cast<unsigned long>(t_raw.size),
             std::strerror(errno));
    return 0;
  }
  return 1;
}

XFER_EXPORT int32_t rawasm_select(save_context* sc, asm_stat*) {
  if (Vflag >= 3) std::fprintf(stderr, msg(36, "rawasm queryfunc %s%s%s\n"), sc && sc->name ? sc->name : "", "", "");
  return 1;
}

XFER_EXPORT int32_t rawasm_read(save_handle* h, char* buf, uint32_t size) {
  uint32_t len = t_raw.length;
  if (len == 0) return handle_read(h, buf, size);
  if (h->offset >= static_cast<int64_t>(len)) return 0;
  uint64_t left = static_cast<uint64_t>(len) - static_cast<uint64_t>(h->offset);
  if (left < size) size = static_cast<uint32_t>(left);
  int32_t n = handle_read(h, buf, size);
  if (n == 0) {
    printerr(msg(29, "rawasm expected EOF at offset %lu before %lu bytes read\n"),
             static_cast<unsigned long>(h->offset), static_cast<unsigned long>(len));
    errno = EIO;
    return -1;
  }
  return n;
}

}  // extern "C"
