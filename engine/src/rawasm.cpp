// The raw module: a device, partition or file saved as a plain byte
// stream, optionally limited to a length ("-L").
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cbx/asdf.h"
#include "internal.h"
#include "ntshim/files.h"
#include "ntshim/win32files.h"
#include <vector>

using namespace xfer;

namespace {

// Length in force and transfer buffer. Kept per thread, so that two save
// or recover sessions in one process do not share a length or a buffer.
struct raw_state {
  // 0 means no limit. The value outlasts a file: it stays in force on this thread until another -L
  // changes it.
  uint32_t length = 0;
  char* buf = nullptr;
  // Usable bytes; the allocation adds 56 more.
  uint32_t size = 131072;
  ~raw_state() { std::free(buf); }
};
thread_local raw_state t_raw;

}  // namespace

extern "C" {

// Turns a text such as "10k" into 10240 bytes; *out is left alone on failure. Null, empty and zero
// lengths are refused.
XFER_EXPORT int32_t parse_length(const char* text, uint32_t* out) {
  size_t n = text ? std::strlen(text) : 0;
  uint64_t v = 0;
  bool ok = n > 0;
  const char* p = text;
  for (; ok && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Stopping here keeps v small enough that the largest factor below cannot overflow 64 bits.
    if (v > 0xFFFFFFFFull) ok = false;
  }
  if (ok) {
    switch (text[n - 1]) {
      case 'B': case 'b': v *= 512; break;
      case 'K': case 'k': v *= 1024; break;
      // One M is 1000 times 1024 bytes, so "3m" gives 3072000.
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

// Takes the length from the module's arguments, past the first name. The value may be joined
// ("-L10k") or be the next argument. Without -L the earlier length stays, while a -L at the very
// end clears it.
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
  // A bad value is reported and the length already in force is kept.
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

// Must succeed before t_raw.buf is used. The buffer is kept between files and replaced when
// Cbx_read_size has outgrown it.
XFER_EXPORT int32_t rawasm_buffer(void) {
  if (Cbx_read_size > t_raw.size) {
    std::free(t_raw.buf);
    // Cleared at once, so a failed allocation leaves null and the next call tries again.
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
  // Reaching the length looks like a normal end of file to the caller.
  if (h->offset >= static_cast<int64_t>(len)) return 0;
  uint64_t left = static_cast<uint64_t>(len) - static_cast<uint64_t>(h->offset);
  // With a length of 10000 and the offset at 8192, a request for 4096 bytes is cut to 1808.
  if (left < size) size = static_cast<uint32_t>(left);
  int32_t n = handle_read(h, buf, size);
  // The source ended before the length was reached. This is turned into an I/O error, so a short
  // save does not pass for a complete one.
  if (n == 0) {
    printerr(msg(29, "rawasm expected EOF at offset %lu before %lu bytes read\n"),
             static_cast<unsigned long>(h->offset), static_cast<unsigned long>(len));
    errno = EIO;
    return -1;
  }
  return n;
}

XFER_EXPORT int32_t rawasm_save(save_context* sc, asm_stat* st) {
  // Done before the handle is set up, so this early return has nothing to close.
  if (!rawasm_buffer()) return ASM_FATAL;
  asm_dosattr* da = sc->cur_attr;
  save_handle h{};
  own_attr_area(&h);
  if (init_save_handle(sc, da, st, 1, &h) != ASM_DONE) return h.status;
  if (output_saverec(sc, da, &h) == ASM_DONE) {
    // The length has to be set before the data is saved, as rawasm_read looks it up on each call.
    rawasm_length_arg(sc->io ? sc->io->ar : nullptr, sc->name ? sc->name : "");
    h.buffer = t_raw.buf;
    h.buffer_size = t_raw.size + 56;
    if (sc->opts->sections) {
      asm_stat dst = *st;
      dst.attributes = da->flags;
      asdf_save_data(sc, &dst, &h);
    } else {
      non_asdf_save_data(sc, da, &h);
    }
  }
  // Also reached when the record could not be written, so the handle is finished either way.
  return fini_save_handle(sc, da, &h);
}

XFER_EXPORT int32_t rawasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  save_handle h;
  xfer_handle_init(&h, -1, sfh->sf_magic == 0x03175800u);
  h.end_seen = 1;
  h.keep_times = 1;
  const char* name = sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  h.name = name;
  asm_args ar{};
  if (sfh->sf_rec.sr_ar) ar.args = sfh->sf_rec.sr_ar->names;
  rawasm_length_arg(&ar, name);
  const bool chunks = !(*attr & ASM_ATTR_SECTIONS);
  // Reads off the file's data, so the stream stands behind it for the next file. If that fails,
  // the status becomes ASM_FATAL whatever was asked for.
  auto skip = [&](int32_t status) {
    return consume_filedata(io->xdrs, 0, chunks ? 0 : (h.whole_sections ? 1 : 2)) ? status : ASM_FATAL;
  };
  // Sections do not go through this buffer, so the chunk form alone needs it.
  if (chunks && !rawasm_buffer()) return skip(ASM_WARN);
  std::string p = native_path(name);
  intptr_t fd = NT_INVALID_HANDLE;
  if (!p.empty()) {
    std::u16string w = ntshim::files::to_wide(p);
    // NT_OPEN_EXISTING never creates: the target must already be there.
    fd = CreateFileW(reinterpret_cast<const uint16_t*>(w.c_str()), NT_GENERIC_WRITE,
                     NT_FILE_SHARE_READ | NT_FILE_SHARE_WRITE, nullptr, NT_OPEN_EXISTING, 0, 0);
  }
  if (fd == NT_INVALID_HANDLE) {
    // Codes 2 and 3 are Windows' file not found and path not found. A name without a native path
    // is treated the same way.
    uint32_t e = p.empty() ? 2 : GetLastError();
    if (e == 2 || e == 3) printerr(msg(37, "`%s' doesn't already exist, skipping recover\n"), name);
    else printerr(msg(38, "Unable to open `%s' for write: %s\n"), name, std::strerror(errno));
    return skip(ASM_WARN);
  }
  h.fd = static_cast<int32_t>(fd);
  const uint32_t len = t_raw.length;
  if (Vflag >= 2)
    std::fprintf(stderr, msg(39, "rawasm recover on %s [Length=%lu]%s\n"), name, static_cast<unsigned long>(len), "");
  uint64_t count = 0;  // bytes received
  if (!chunks) {
    // The length does not cut sections; what they brought is compared
    // with it below, as in the chunk form.
    asdf_recover_sections(io, sfh, attr, &h);
    count = h.offset > 0 ? static_cast<uint64_t>(h.offset) : 0;
  } else {
    bool more = true;
    while (more) {
      uint32_t used = 0;
      bool bad = false;
      // Gathers small chunks into larger writes, and stops filling when less than 8192 bytes are
      // free.
      while (t_raw.size - used >= 8192) {
        uint32_t n = 0;
        int32_t got = read_chunk(io->xdrs, t_raw.buf + used, t_raw.size - used, &n);
        if (got < 0) {
          printerr("%s", got == -1 ? msg(40, "unable to decode more -- bad save stream\n")
                                   : msg(41, "xdr_bytes failed -- bad save stream\n"));
          bad = true;
          break;
        }
        if (got == 0) {
          more = false;
          break;
        }
        used += n;
      }
      if (bad) {
        // Chunks gathered before the bad one are still written below.
        raise_status(&h, ASM_FATAL);
        more = false;
      }
      uint32_t write = used;
      // With a length of 100000, 90000 bytes counted and 20000 in the buffer, 10000 are written
      // and the rest of the stream data is dropped. count cannot exceed len before this point,
      // because the loop ends here once it would.
      if (len && count + used > len) {
        write = static_cast<uint32_t>(len - count);
        if (more && !consume_filedata(io->xdrs, 0, 0)) raise_status(&h, ASM_FATAL);
        more = false;
      }
      // Adds what was received, not what was written, so the check at the end can report data
      // beyond the length.
      count += used;
      uint32_t done = 0;
      while (done < write) {
        int32_t n = handle_write(&h, t_raw.buf + done, write - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          printerr(msg(13, "write failed to %s: %s\n"), name, std::strerror(errno));
          // After a failed write the remaining data is still read off. A broken stream raises
          // ASM_FATAL; otherwise the failure stays with this file.
          if (more && !consume_filedata(io->xdrs, 0, 0)) raise_status(&h, ASM_FATAL);
          else file_failed(&h);
          more = false;
          break;
        }
        done += static_cast<uint32_t>(n);
        h.offset += n;
      }
    }
  }
  // The length is compared when nothing has failed so far, so an earlier error does not bring a
  // second message.
  if (h.status == ASM_DONE && len) {
    if (count < len) {
      printerr(msg(42, "unexpected save stream EOF for %s\n"), name);
      raise_status(&h, ASM_WARN);
    } else if (count > len) {
      printerr(msg(43, "%s bigger than expected size of %lu bytes\n"), name, static_cast<unsigned long>(len));
      raise_status(&h, ASM_WARN);
    }
  }
  fini_recover_handle(io, sfh, attr, &h, 0);
  return h.status;
}

}  // extern "C"
