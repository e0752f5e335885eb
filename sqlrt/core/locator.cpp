// TEXT and BYTE locators: where a value lives on the program's side (a
// memory buffer, a named file, a file the program opened, or four
// functions of the program), and the open, read, write and close the
// transfer routines call on it; the file calls of file host variables;
// initlocator and remloctmp. Every file call goes through the run-time
// table, so a program that replaced its slots sees its own functions.
//
// Bounds: a memory buffer's room (length x the converter's expansion) is
// computed in 64 bits and must fit its 32-bit size; every read and write
// stays inside the buffer. A value converted on the way in (TEXT with a
// converter) is bounded by the room made at open, not by the size the
// server announced, and the size becomes the bytes written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sqlrt/locglue.h"
#include "xfer_internal.h"

namespace {

// Moves one large value between the library and the place a loc_t names. blob_open prepares that
// place and records the mode, blob_read or blob_write then move the value in pieces, and
// blob_close turns the running loc_xfercount into loc_size. What the calls share lives in the
// loc_t itself: loc_position is a buffer offset for memory but a descriptor for files, so the open
// has to come first. The blob_f calls do the same file work on a bare descriptor, without a
// locator.
constexpr int32_t kNameMax = 128;

// The caller names the function type, which must match what the slot holds. The table is read on
// each call, so a slot replaced later takes effect at the next call.
template <typename F>
F slot(cexp_slot n) {
  return reinterpret_cast<F>(cexp_table.slot[n]);
}

// A nonzero second code, such as the negative result of a program's function, is reported along
// with the main one. The result is -1 in each case, so callers can return it directly.
int32_t fail(loc_t* loc, int32_t code, int32_t second = 0) {
  if (second) sq_seterr_text(code, second, nullptr);
  else _iqseterr(code);
  if (loc) loc->loc_status = code;
  return -1;
}

// A TEXT value is converted on its way when a converter is loaded, outside
// the fixed-length-text binding and the API-code mapping mode.
bool text_converting(const loc_t* loc) {
  if ((loc->loc_type & 0xFF) != 12 || !cv_db_to_client || sq_dbapicode_mode()) return false;
  sqlthread_t* st = CheckGlobInit();
  // Without a thread state the value counts as converting; only a set st_ecoflag turns it off
  // here.
  return !(st && st->st_ecoflag);
}

typedef int32_t (*loc_open_fn)(loc_t*, int32_t, int32_t);
typedef int32_t (*loc_close_fn)(loc_t*);
typedef int32_t (*loc_rw_fn)(loc_t*, char*, int32_t);

// A terminated copy of a name without its trailing blanks; its length, or
// -1 when it is empty or longer than 128 bytes.
int32_t name_copy(const char* name, char* out) {
  // A null name has length 0 and is refused like an empty one. The caller's buffer needs 129
  // bytes, for the longest name and its terminator.
  int32_t n = sq_fname_len(name, kNameMax);
  if (n < 1 || n > kNameMax) return -1;
  std::memcpy(out, name, static_cast<size_t>(n));
  out[n] = '\0';
  return n;
}

int32_t open_write_file(const char* path, bool append) {
  if (append) {
    *cexp_errno() = 0;
    int32_t fd = sq_rt_open(path, O_WRONLY | O_BINARY, 0);
    // Only a missing file falls through to the creating open below. Any other failure is returned,
    // so a file that exists but cannot be opened is not truncated by an append.
    if (fd >= 0 || *cexp_errno() != ENOENT) return fd;
  }
  return sq_rt_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
}

}  // namespace

extern "C" {

int32_t sq_rt_open(const char* path, int32_t flags, int32_t mode) { return cexp_open(path, flags, mode); }
int32_t sq_rt_close(int32_t fd) { return slot<int (*)(int)>(CEXP_CLOSE)(fd); }
int64_t sq_rt_read(int32_t fd, void* buf, int64_t n) {
  return slot<ssize_t (*)(int, void*, size_t)>(CEXP_READ)(fd, buf, static_cast<size_t>(n));
}
int64_t sq_rt_write(int32_t fd, const void* buf, int64_t n) {
  return slot<ssize_t (*)(int, const void*, size_t)>(CEXP_WRITE)(fd, buf, static_cast<size_t>(n));
}
int64_t sq_rt_lseek(int32_t fd, int64_t off, int32_t whence) {
  return slot<off_t (*)(int, off_t, int)>(CEXP_LSEEK)(fd, off, whence);
}
int32_t sq_rt_unlink(const char* path) { return slot<int (*)(const char*)>(CEXP_UNLINK)(path); }

int32_t sq_fname_len(const char* name, int32_t max) {
  if (!name) return 0;
  // Looks at one byte more than max, enough to tell a name that is too long without scanning it to
  // its end.
  int32_t n = static_cast<int32_t>(strnlen(name, static_cast<size_t>(max) + 1));
  // The limit applies before blanks are trimmed: with max 128, 126 letters and 4 blanks give 129
  // and are refused by name_copy.
  if (n > max) return n;
  while (n > 0 && name[n - 1] == ' ') --n;
  return n;
}

// Mode 2 opens the locator to be written; any other mode opens it to be read. The length sizes a
// memory buffer or is handed to the program's open function; the file cases ignore it.
int32_t blob_open(loc_t* loc, int32_t mode, int32_t length) {
  if (!loc) return fail(nullptr, -450);
  loc->loc_status = 0;
  loc->loc_xfercount = 0;
  switch (loc->loc_loctype) {
    case LOCMEMORY: {
      if (mode == 2) {
        int64_t room = length < 0 ? 0 : length;
        if (text_converting(loc) && length > 0) room = loc_cv_outlen(cv_db_to_client, length);
        // loc_cv_outlen gives INT32_MAX for any room it cannot express.
        if (room < 0 || room >= INT32_MAX) {
          loc->loc_indicator = length;
          return fail(loc, -465);
        }
        // Flag 0x1 marks a buffer allocated here. One that is too small is dropped and its size
        // set to -1, so the next test allocates afresh: with 100 bytes held, room 300 reallocates
        // and room 50 reuses. A buffer without the flag is not freed.
        if ((loc->loc_mflags & 0x1) && loc->loc_u.lc_bufsize < room) {
          cexp_free(loc->loc_buffer);
          loc->loc_buffer = nullptr;
          loc->loc_u.lc_bufsize = -1;
          loc->loc_mflags &= ~0x1;
        }
        if (loc->loc_u.lc_bufsize == -1) {
          // An empty value gets no buffer, so it must return here: the null pointer would fail the
          // check below.
          if (length == 0) {
            loc->loc_buffer = nullptr;
            loc->loc_u.lc_bufsize = 0;
            loc->loc_position = 0;
            loc->loc_oflags = (loc->loc_oflags & ~0x3) | mode;
            return 0;
          }
          loc->loc_buffer = static_cast<char*>(cexp_malloc(static_cast<size_t>(room)));
          if (!loc->loc_buffer) return fail(loc, -465);
          loc->loc_u.lc_bufsize = static_cast<int32_t>(room);
          // Records that the library allocated this buffer, so a later open may free it.
          loc->loc_mflags |= 0x1;
        }
        // Reached with a buffer of the program's that is too small. The room needed goes to
        // loc_indicator: 100 bytes given for a room of 300 leaves 300 there, with -451.
        if (!loc->loc_buffer || loc->loc_u.lc_bufsize < room) {
          loc->loc_indicator = static_cast<int32_t>(room);
          return fail(loc, -451);
        }
      }
      // Applies to both modes. Memory needs a known size, so -1 is refused here although the other
      // kinds accept it.
      if (loc->loc_size < 0 || loc->loc_u.lc_bufsize < loc->loc_size || (loc->loc_size > 0 && !loc->loc_buffer)) {
        loc->loc_indicator = length;
        return fail(loc, -451);
      }
      loc->loc_position = 0;
      break;
    }
    case LOCFNAME: {
      char path[kNameMax + 1];
      if (!loc->loc_u.lc_fname || name_copy(loc->loc_u.lc_fname, path) < 0) return fail(loc, -461);
      // A size of -1 means no limit is known; anything lower is invalid.
      if (loc->loc_size < -1) return fail(loc, -451);
      bool append = loc->loc_oflags & LOC_APPEND;
      int32_t fd = mode == 2 ? open_write_file(path, append) : sq_rt_open(path, O_RDONLY | O_BINARY, 0);
      if (fd < 0) return fail(loc, -461);
      loc->loc_position = fd;
      // The append open does not use O_APPEND, so without this seek the new value would overwrite
      // the start of the file.
      if (mode == 2 && append) loc->loc_mflags = static_cast<int32_t>(sq_rt_lseek(fd, 0, SEEK_END));
      break;
    }
    case LOCFILE:
      if (loc->loc_size < -1) return fail(loc, -451);
      if (mode == 2 && (loc->loc_oflags & LOC_APPEND))
        loc->loc_mflags = static_cast<int32_t>(sq_rt_lseek(loc->loc_position, 0, SEEK_END));
      break;
    case LOCUSER: {
      if (loc->loc_size < -1) return fail(loc, -451);
      auto fn = reinterpret_cast<loc_open_fn>(loc->loc_open);
      // A missing function counts as a result of -1 and ends in -452.
      int32_t r = fn ? fn(loc, mode, length) : -1;
      if (r < 0) return fail(loc, -452, r);
      break;
    }
    default:
      return fail(loc, -450);
  }
  // Replaces only the two mode bits; the rest of the word stays as the program set it.
  loc->loc_oflags = (loc->loc_oflags & ~0x3) | (mode & 0x3);
  return 0;
}

// Running out of data is not an error: the result is 0 and count is 0.
int32_t blob_read(loc_t* loc, char* buf, int32_t len, int32_t* count) {
  if (count) *count = 0;
  if (!loc) return fail(nullptr, -450);
  loc->loc_status = 0;
  if (len < 0) len = 0;
  // Caps the request at what the value still has: size 10 with 8 already moved turns a request for
  // 5 into 2. Size -1 sets no cap.
  if (loc->loc_size != -1) {
    int32_t left = loc->loc_size - loc->loc_xfercount;
    if (left < 0) left = 0;
    if (len > left) len = left;
  }
  int32_t got = 0;
  switch (loc->loc_loctype) {
    case LOCMEMORY: {
      int32_t left = loc->loc_u.lc_bufsize - loc->loc_position;
      if (left < 0 || !loc->loc_buffer) left = 0;
      got = len < left ? len : left;
      if (got > 0) cexp_memcpy(buf, loc->loc_buffer + loc->loc_position, static_cast<size_t>(got));
      loc->loc_position += got;
      break;
    }
    case LOCUSER: {
      auto fn = reinterpret_cast<loc_rw_fn>(loc->loc_read);
      got = fn ? fn(loc, buf, len) : -1;
      if (got < 0) return fail(loc, -454, got);
      if (got > len) return fail(loc, -454, got);  // more than asked
      break;
    }
    case LOCFNAME:
    case LOCFILE: {
      // A short read is accepted and reported through count, so the caller has to ask again for
      // the rest.
      int64_t r = len > 0 ? sq_rt_read(loc->loc_position, buf, len) : 0;
      if (r < 0) return fail(loc, -463);
      got = static_cast<int32_t>(r);
      break;
    }
    default:
      return fail(loc, -450);
  }
  loc->loc_xfercount += got;
  if (count) *count = got;
  return 0;
}

// Takes the whole piece or fails. loc_xfercount moves only on success, though a file may already
// hold part of a failed piece.
int32_t blob_write(loc_t* loc, const char* data, int32_t len) {
  if (!loc) return fail(nullptr, -450);
  loc->loc_status = 0;
  if (len < 0) return fail(loc, -451);
  if (loc->loc_size != -1 && !text_converting(loc)) {
    // With size 10 and 8 bytes moved, a piece of 3 is refused whole rather than cut to 2.
    int64_t left = static_cast<int64_t>(loc->loc_size) - loc->loc_xfercount;
    if (len > left) return fail(loc, -451);
  }
  switch (loc->loc_loctype) {
    case LOCMEMORY: {
      int64_t left = static_cast<int64_t>(loc->loc_u.lc_bufsize) - loc->loc_position;
      if (len > left || (len > 0 && !loc->loc_buffer)) return fail(loc, -451);
      if (len > 0) cexp_memcpy(loc->loc_buffer + loc->loc_position, data, static_cast<size_t>(len));
      loc->loc_position += len;
      break;
    }
    case LOCUSER: {
      auto fn = reinterpret_cast<loc_rw_fn>(loc->loc_write);
      int32_t r = fn ? fn(loc, const_cast<char*>(data), len) : -1;
      // Any result of zero or more counts as the whole piece taken.
      if (r < 0) return fail(loc, -455, r);
      break;
    }
    case LOCFNAME:
    case LOCFILE: {
      int64_t done = 0;
      // A write may take only part of the data, so the rest is offered again. Zero is treated as
      // failure, since it would otherwise loop forever.
      while (done < len) {
        int64_t r = sq_rt_write(loc->loc_position, data + done, len - done);
        if (r <= 0) return fail(loc, -464);
        done += r;
      }
      break;
    }
    default:
      return fail(loc, -450);
  }
  loc->loc_xfercount += len;
  return 0;
}

int32_t blob_close(loc_t* loc) {
  if (!loc) return fail(nullptr, -450);
  loc->loc_status = 0;
  // Set before the close itself, so the size is updated even when closing fails.
  loc->loc_size = loc->loc_xfercount;
  switch (loc->loc_loctype) {
    case LOCMEMORY:
    // The program opened this file, so its descriptor is left open.
    case LOCFILE:
      return 0;
    case LOCFNAME: {
      int32_t fd = loc->loc_position;
      // Cleared before the close, so a second blob_close reports -462 instead of closing a
      // descriptor number that may since have been reused.
      loc->loc_position = -1;
      if (fd < 0 || sq_rt_close(fd) != 0) return fail(loc, -462);
      return 0;
    }
    case LOCUSER: {
      auto fn = reinterpret_cast<loc_close_fn>(loc->loc_close);
      int32_t r = fn ? fn(loc) : -1;
      if (r < 0) return fail(loc, -453, r);
      return 0;
    }
    default:
      return fail(loc, -450);
  }
}

// Returns a descriptor that the caller ends with blob_fclose. Opening for writing truncates an
// existing file; a bad name gives -466, a failed open -461.
int32_t blob_fopen(const char* name, int32_t reading) {
  char path[kNameMax + 1];
  if (name_copy(name, path) < 0) return fail(nullptr, -466);
  int32_t fd = reading ? sq_rt_open(path, O_RDONLY | O_BINARY, 0) : open_write_file(path, false);
  if (fd < 0) return fail(nullptr, -461);
  return fd;
}

int32_t blob_fclose(int32_t fd) { return sq_rt_close(fd) == 0 ? 0 : fail(nullptr, -462); }

int32_t blob_fread(int32_t fd, char* buf, int32_t len, int32_t* count) {
  if (count) *count = 0;
  int64_t r = len > 0 ? sq_rt_read(fd, buf, len) : 0;
  if (r < 0) return fail(nullptr, -463);
  if (count) *count = static_cast<int32_t>(r);
  return 0;
}

// Repeats partial writes as blob_write does; a length of zero or less writes nothing and succeeds.
int32_t blob_fwrite(int32_t fd, const char* data, int32_t len) {
  int64_t done = 0;
  while (done < len) {
    int64_t r = sq_rt_write(fd, data + done, len - done);
    if (r <= 0) return fail(nullptr, -464);
    done += r;
  }
  return 0;
}

// Locators are filled in the order of the TEXT and BYTE items, not by item index: types 0, 12, 11
// fill locs[0] with 12 and locs[1] with 11. The result is the count passed in, not the number
// filled.
int32_t initlocator(loc_t* locs, int32_t count, sqlda* desc) {
  if (!locs || !desc || count <= 0) return count;
  int32_t k = 0;
  for (int32_t i = 0; i < desc->count && k < count; ++i) {
    int32_t t = desc->items[i].type & 0xFF;
    if (t != 11 && t != 12) continue;
    loc_t* l = &locs[k++];
    cexp_memset(l, 0, sizeof *l);
    l->loc_loctype = LOCFNAME;
    l->loc_u.lc_fname = nullptr;
    l->loc_indicator = 0;
    l->loc_type = t;
    l->loc_size = -1;
    // Both directions are allowed until blob_open stores the actual mode.
    l->loc_oflags = LOC_RONLY | LOC_WONLY;
  }
  return count;
}

// Only named-file locators are touched, and a failed unlink is ignored.
int32_t remloctmp(int32_t count, loc_t* locs) {
  char path[kNameMax + 1];
  for (int32_t i = 0; locs && i < count; ++i)
    if (locs[i].loc_loctype == LOCFNAME && locs[i].loc_u.lc_fname && name_copy(locs[i].loc_u.lc_fname, path) > 0)
      sq_rt_unlink(path);
  return count;
}

}  // extern "C"

SQLRT_ALIAS(int32_t, _initlocator, initlocator, (loc_t * locs, int32_t count, sqlda* desc));
SQLRT_ALIAS(int32_t, _remloctmp, remloctmp, (int32_t count, loc_t* locs));
