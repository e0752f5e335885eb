// String conversion through the locale library's converters, the
// programs' conversion exports and the runtime functions handed to the
// locale library.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/envtab.h"
#include "sqlrt/locglue.h"

extern "C" {
// Converts text between code sets and lends runtime functions to the locale library. The loc_cv_
// functions are handed a converter, where null stands for a plain byte copy, and differ in where
// the result goes: a fixed buffer, the input itself, a new block or a growing record. Real
// conversions there pass through run, whose full-buffer status each caller turns into truncation
// or a retry. The dlx_nc_ exports take code set names instead and get shared converters from a map
// guarded by a mutex. The cl_ext_ functions are thin adapters over the runtime's allocator,
// streams and clock.
loc_cv_t* cv_client_to_db = nullptr;
loc_cv_t* cv_db_to_client = nullptr;
loc_cv_t* loc_conv_c2os = nullptr;
loc_cv_t* loc_conv_os2c = nullptr;
}

namespace {

// Room for n input bytes: n times the expansion, rounded up.
int64_t room(loc_cv_t* cv, int64_t n) {
  // A null converter counts as an expansion of 1.0, so plain copies are sized by the same call.
  // With n 3 and an expansion of 1.5 the product 4.5 becomes 5.
  double e = cv ? nc_cv_expansion(cv) : 1.0;
  return static_cast<int64_t>(std::ceil(static_cast<double>(n) * e));
}

// The input's length: the given length, or the string with its terminator.
// -1 for a negative length.
int64_t input_length(const char* in, const int32_t* inlen) {
  // A given length is taken as it stands and counts no terminator. Without one "abc" gives 4, so
  // the terminator is converted along with the text.
  if (inlen) return *inlen < 0 ? -1 : *inlen;
  return static_cast<int64_t>(std::strlen(in)) + 1;
}

int32_t fail(int32_t code) {
  gen_set_cverror(code);
  return -1;
}

// NC_CV_FULL is not expected here: callers test for it first, because a full buffer means
// truncation or another try, not bad input.
int32_t status_error(int32_t st) {
  return st == NC_CV_INVALID || st == NC_CV_INCOMPLETE ? LOC_E_ILSEQ : LOC_E_CVFAIL;
}

// Converts n bytes into out (size bytes); *written the bytes written.
int32_t run(loc_cv_t* cv, const char* in, size_t n, char* out, size_t size, size_t* written) {
  // The converter moves these copies, not the caller's pointers, so a caller can repeat the whole
  // conversion with a larger buffer.
  const char* ip = in;
  size_t il = n;
  char* op = out;
  size_t ol = size;
  int32_t st = NC_CV_OK;
  // Empty input never reaches the converter and succeeds with 0 bytes written.
  if (n > 0) {
    // Input with no room at all is reported as full, so run_alloc grows its buffer as for any
    // other shortage.
    if (size == 0) {
      st = NC_CV_FULL;
    } else {
      st = nc_cv_conv(cv, &ip, &il, &op, &ol);
    }
  }
  *written = size - ol;
  return st;
}

// Converts all of the input into a new allocation of at least `extra` spare
// bytes, growing when the expansion was too small. Status and length out.
int32_t run_alloc(loc_cv_t* cv, const char* in, size_t n, char** out, size_t* len) {
  // The last 4 bytes are kept from run for the closing zeros. For 10 bytes at expansion 1.0 the
  // block is 14 and run sees 10; if that is too small, the next block is 14 * 2 + 16 = 44 and run
  // sees 40.
  size_t cap = static_cast<size_t>(room(cv, static_cast<int64_t>(n))) + 4;
  for (;;) {
    auto* buf = static_cast<char*>(cexp_malloc(cap));
    if (!buf) return -1;
    size_t w = 0;
    int32_t st = run(cv, in, n, buf, cap - 4, &w);
    if (st == NC_CV_FULL) {
      // The partial output is dropped and the next pass starts again at the first input byte.
      cexp_free(buf);
      cap = cap * 2 + 16;
      continue;
    }
    if (st != NC_CV_OK) {
      cexp_free(buf);
      return st;
    }
    // Four zero bytes end the text even in a code set with units four bytes wide. They are not
    // part of the reported length.
    std::memset(buf + w, 0, 4);
    *out = buf;
    *len = w;
    return NC_CV_OK;
  }
}

// Converters of the programs' exports, by (to, from), kept to the unload.
std::mutex g_cache_mu;
// The map is allocated once and never deleted, so it stays usable while other static objects are
// being destroyed at exit.
std::map<std::pair<std::string, std::string>, loc_cv_t*>& cache() {
  static auto* m = new std::map<std::pair<std::string, std::string>, loc_cv_t*>;
  return *m;
}

// The converter from `from` to `to`: null with *same 1 when none is
// needed; null with *same 0 when none can be had.
loc_cv_t* cached(const char* to, const char* from, int32_t* same) {
  *same = 0;
  if (!to || !from) return nullptr;
  // Asked before the lock is taken: pairs that need no conversion touch neither the mutex nor the
  // map.
  int32_t s = nc_cv_same(to, from);
  if (s < 0) return nullptr;
  if (s == 1) {
    *same = 1;
    return nullptr;
  }
  // Held across the open as well, so two threads asking for the same new pair end up with one
  // converter.
  std::lock_guard<std::mutex> lock(g_cache_mu);
  auto key = std::make_pair(std::string(to), std::string(from));
  auto it = cache().find(key);
  if (it != cache().end()) return it->second;
  loc_cv_t* cv = nc_cv_open(to, from);
  // A failed open is not stored, so the next request for the pair tries again.
  if (cv) cache()[key] = cv;
  return cv;
}

}  // namespace

extern "C" {

// Closes the converters under the lock, but cached hands out pointers that are used after its lock
// is released. No export may therefore still be converting when this runs. Later requests open new
// converters.
void loc_cv_cache_free(void) {
  std::lock_guard<std::mutex> lock(g_cache_mu);
  for (auto& [k, cv] : cache()) nc_cv_close(cv);
  cache().clear();
}

// Returns the bytes written, or -1 after recording an error code. With a null converter it copies
// what fits and returns 0, so the length cannot be read from the result in that case.
int32_t loc_cv_tobuf(loc_cv_t* cv, const char* in, const int32_t* inlen, char* out,
                     int32_t outsize, int32_t* truncated) {
  if (truncated) *truncated = 0;
  if (!in || !out || outsize <= 0) return fail(LOC_E_CVARG);
  int64_t n = input_length(in, inlen);
  if (n < 0) return fail(LOC_E_CVARG);
  if (!cv) {
    // With 10 input bytes and an outsize of 8, 8 bytes are copied and *truncated becomes 1. No
    // terminator is added to a cut text.
    size_t c = static_cast<size_t>(n < outsize ? n : outsize);
    std::memmove(out, in, c);
    if (c < static_cast<size_t>(n) && truncated) *truncated = 1;
    return 0;
  }
  size_t w = 0;
  int32_t st = run(cv, in, static_cast<size_t>(n), out, static_cast<size_t>(outsize), &w);
  // A full buffer is not an error here: what fitted stays in out and its count is returned, with
  // *truncated as the only sign of the loss.
  if (st == NC_CV_FULL) {
    if (truncated) *truncated = 1;
  } else if (st != NC_CV_OK) {
    return fail(status_error(st));
  }
  return static_cast<int32_t>(w);
}

// Converts through a temporary block, since output that grows would overwrite input not yet read.
// A null converter leaves the text alone and returns 0.
int32_t loc_cv_inplace(loc_cv_t* cv, char* text, const int32_t* len, int32_t maxsize,
                       int32_t* truncated) {
  if (truncated) *truncated = 0;
  if (!text || maxsize <= 0) return fail(LOC_E_CVARG);
  if (!cv) return 0;
  int64_t n = input_length(text, len);
  if (n < 0) return fail(LOC_E_CVARG);
  // Capped at maxsize so that the copy back cannot overrun text. For 100 bytes at expansion 2.0
  // the need is 204; a maxsize of 150 lowers it to 150, and the rest is reported as truncated.
  int64_t cap = room(cv, n) + 4;
  if (cap > maxsize) cap = maxsize;
  auto* tmp = static_cast<char*>(cexp_malloc(static_cast<size_t>(cap)));
  if (!tmp) return fail(LOC_E_LIBMEM);
  size_t w = 0;
  int32_t st = run(cv, text, static_cast<size_t>(n), tmp, static_cast<size_t>(cap), &w);
  if (st == NC_CV_FULL) {
    if (truncated) *truncated = 1;
  } else if (st != NC_CV_OK) {
    // Nothing has been copied back yet, so after a failed conversion text still holds its old
    // content.
    cexp_free(tmp);
    return fail(status_error(st));
  }
  std::memcpy(text, tmp, w);
  cexp_free(tmp);
  return static_cast<int32_t>(w);
}

// On success *out is a block from cexp_malloc that the caller must release with cexp_free; on
// failure it is null. The returned count leaves out the four closing zero bytes.
int32_t loc_cv_alloc(loc_cv_t* cv, const char* in, const int32_t* inlen, char** out) {
  if (!out) return fail(LOC_E_CVARG);
  *out = nullptr;
  if (!in) return fail(LOC_E_CVARG);
  int64_t n = input_length(in, inlen);
  if (n < 0) return fail(LOC_E_CVARG);
  if (!cv) {
    auto* buf = static_cast<char*>(cexp_malloc(static_cast<size_t>(n) + 4));
    if (!buf) return fail(LOC_E_ILSEQ);
    std::memcpy(buf, in, static_cast<size_t>(n));
    std::memset(buf + n, 0, 4);
    *out = buf;
    return static_cast<int32_t>(n);
  }
  size_t w = 0;
  if (run_alloc(cv, in, static_cast<size_t>(n), out, &w) != NC_CV_OK) {
    *out = nullptr;
    return fail(LOC_E_ILSEQ);
  }
  return static_cast<int32_t>(w);
}

// An estimate from the expansion alone, with no text converted. A length of 2000000000 at
// expansion 2.0 would give 4000000000 and is held at 2147483647.
int32_t loc_cv_outlen(loc_cv_t* cv, int32_t len) {
  if (len < 0) return -1;
  int64_t r = room(cv, len);
  return r > INT32_MAX ? INT32_MAX : static_cast<int32_t>(r);
}

int32_t loc_cv_length(loc_cv_t* cv, const char* in, const int32_t* inlen) {
  if (!cv) {
    if (inlen) return *inlen < 0 ? -1 : *inlen;
    return in ? static_cast<int32_t>(std::strlen(in)) + 1 : fail(LOC_E_CVARG);
  }
  // The exact length is known only after converting, so this costs a full conversion whose output
  // is thrown away.
  char* out = nullptr;
  int32_t n = loc_cv_alloc(cv, in, inlen, &out);
  cexp_free(out);
  return n;
}

// Keeps the block in rec between calls and replaces it only when it is too small, so repeated
// conversions reuse the memory. The block stays the record's, and the caller must not free it
// separately.
int32_t loc_cv_tobufrec(loc_cv_t* cv, const char* in, const int32_t* inlen, loc_bufrec_t* rec) {
  if (!in || !rec) return fail(LOC_E_CVARG);
  int64_t n = input_length(in, inlen);
  if (n < 0) return fail(LOC_E_CVARG);
  // After a full result the input is converted again from its start. For 10 bytes at expansion 1.0
  // the sizes tried are 14, 44 and 104.
  for (int64_t need = room(cv, n) + 4;; need = need * 2 + 16) {
    // The capacity is kept as an int32_t, so a larger need must stop here before it is narrowed.
    if (need > INT32_MAX) return fail(LOC_E_LIBMEM);
    if (rec->capacity < need || !rec->text) {
      auto* t = static_cast<char*>(cexp_realloc(rec->text, static_cast<size_t>(need)));
      // The record's fields are changed only after the reallocation succeeded.
      if (!t) return fail(LOC_E_LIBMEM);
      rec->text = t;
      rec->capacity = static_cast<int32_t>(need);
    }
    size_t w = 0;
    int32_t st = NC_CV_OK;
    if (cv) {
      // One byte is held back so that the terminator written at index w stays inside the block.
      st = run(cv, in, static_cast<size_t>(n), rec->text, static_cast<size_t>(rec->capacity) - 1, &w);
    } else {
      std::memmove(rec->text, in, static_cast<size_t>(n));
      w = static_cast<size_t>(n);
    }
    if (st == NC_CV_FULL) continue;
    if (st != NC_CV_OK) return fail(status_error(st));
    // Terminated either way; the count is the text's length plus 1.
    if (inlen) {
      // With "abc" and length 3, w is 3 and the result 4. Without a length the terminator was
      // converted too, so w is already 4 for a plain copy.
      rec->text[w] = '\0';
      return static_cast<int32_t>(w) + 1;
    }
    return static_cast<int32_t>(w);
  }
}

int32_t dlx_nc_init(void) {
  if (loc_ensure_init() == 0) return 0;
  // A client locale that could not be loaded reports the load's failure.
  if (locale_handle* f = loc_failed_locale(); f && (f->status == 7 || f->status == 11)) {
    // Statuses 7 and 11 both become 9, in the handle as well as in the error variable. Other
    // statuses stay as they are, and the result is -1 in either case.
    f->status = 9;
    *_nc_ext_errno() = 9;
  }
  return -1;
}

int32_t dlx_nc_cv_mconv(void*, char** out, int32_t* outspace, const char* outcs, const char** in,
                        int32_t* incount, const char* incs) {
  // Negative counts have to be refused here, because they would become huge values once cast to
  // size_t.
  if (!out || !*out || !outspace || !in || !*in || !incount || *outspace < 0 || *incount < 0) {
    *_nc_ext_errno() = NC_E_FAILED;
    return NC_E_FAILED;
  }
  int32_t same = 0;
  loc_cv_t* cv = cached(outcs, incs, &same);
  if (!cv && !same) {
    *_nc_ext_errno() = 8;
    return -1;
  }
  if (!cv) {
    // With 10 bytes waiting and room for 6, 6 are moved, both pointers advance by 6, 4 remain and
    // the result is NC_CV_FULL. The caller can go on from there with a new buffer.
    int32_t c = *incount < *outspace ? *incount : *outspace;
    std::memmove(*out, *in, static_cast<size_t>(c));
    *out += c;
    *in += c;
    *outspace -= c;
    *incount -= c;
    return *incount > 0 ? NC_CV_FULL : 0;
  }
  // The remaining counts are written back whatever the status, so the caller sees how far the
  // conversion came.
  size_t il = static_cast<size_t>(*incount), ol = static_cast<size_t>(*outspace);
  int32_t st = *incount > 0 ? nc_cv_conv(cv, in, &il, out, &ol) : NC_CV_OK;
  *incount = static_cast<int32_t>(il);
  *outspace = static_cast<int32_t>(ol);
  return st;
}

int32_t dlx_nc_cv_outbuflen(const char* outcs, const char* incs, int32_t inbytes) {
  int32_t same = 0;
  loc_cv_t* cv = cached(outcs, incs, &same);
  if ((!cv && !same) || inbytes < 0) {
    *_nc_ext_errno() = 8;
    return -1;
  }
  return loc_cv_outlen(cv, inbytes);
}

// Turns the answer round: same code sets give 0, different ones 1, and a failed comparison -1. The
// source comes first here, unlike in the neighbouring exports.
int32_t dlx_nc_conv_needed(const char* incs, const char* outcs) {
  int32_t s = nc_cv_same(incs, outcs);
  return s < 0 ? -1 : (s == 1 ? 0 : 1);
}

int32_t dlx_nc_cv_sb2sb_table(const char* outcs, const char* incs, const unsigned char** table) {
  if (table) *table = nullptr;
  int32_t same = 0;
  loc_cv_t* cv = cached(outcs, incs, &same);
  if (!cv && !same) {
    *_nc_ext_errno() = 8;
    return -1;
  }
  // When the code sets are the same there is no converter, so *table stays null although the call
  // succeeds. Callers must test the pointer as well as the result.
  if (table && cv) *table = nc_cv_sb_table(cv);
  return 0;
}

int32_t cl_ext_errno(int32_t value) { return value; }
char* cl_ext_getenv(const char* name) { return dlx_getenv(name); }
void* cl_ext_malloc(size_t size) { return cexp_malloc(size); }
void cl_ext_free(void* p) { cexp_free(p); }

}  // extern "C"

namespace {
// Reads the table at each call, so a slot changed later takes effect at once. The cast checks
// nothing: F must match the real signature, and the slot must be filled before use.
template <typename F>
F* slot(int32_t n) {
  return reinterpret_cast<F*>(cexp_table.slot[n]);
}
}  // namespace

extern "C" {

FILE* cl_ext_fopen(const char* path, const char* mode) {
  return slot<FILE*(const char*, const char*)>(CEXP_FOPEN)(path, mode);
}
int32_t cl_ext_fclose(FILE* f) { return cexp_fclose(f); }
int32_t cl_ext_fgetc(FILE* f) { return slot<int(FILE*)>(CEXP_FGETC)(f); }
int32_t cl_ext_getc(FILE* f) { return slot<int(FILE*)>(CEXP_GETC)(f); }
int32_t cl_ext_ungetc(int32_t c, FILE* f) { return slot<int(int, FILE*)>(CEXP_UNGETC)(c, f); }
char* cl_ext_fgets(char* buf, int32_t size, FILE* f) {
  return slot<char*(char*, int, FILE*)>(CEXP_FGETS)(buf, size, f);
}
size_t cl_ext_fwrite(const void* p, size_t size, size_t n, FILE* f) {
  return cexp_fwrite(p, size, n, f);
}
// Turns whatever nonzero value the table's function gives into exactly 16, and cl_ext_ferror
// likewise into 32.
int32_t cl_ext_feof(FILE* f) { return slot<int(FILE*)>(CEXP_FEOF)(f) ? 16 : 0; }
int32_t cl_ext_ferror(FILE* f) { return slot<int(FILE*)>(CEXP_FERROR)(f) ? 32 : 0; }

int32_t cl_ext_currdate(struct cl_ext_date* d) {
  int32_t today = 0;
  rtoday(&today);
  int16_t mdy[3] = {0, 0, 0};
  // Splits the day number into month, day and year in that order, so 14 March 2024 arrives as 3,
  // 14, 2024.
  rjulmdy(today, mdy);
  if (d) {
    d->month = mdy[0];
    d->day = mdy[1];
    d->year = mdy[2];
  }
  return 0;
}

// Writes 12 integers, so w must have room for 48 bytes. Elements 1 to 9 keep the conventions of
// struct tm: for March 2024 w[5] is 2 and w[6] is 124.
int32_t cl_ext_currtime(int32_t* w) {
  time_t now = cexp_time(nullptr);
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) return -1;
  if (w) {
    const int32_t v[12] = {0,           tmv.tm_sec,  tmv.tm_min,  tmv.tm_hour,
                           tmv.tm_mday, tmv.tm_mon,  tmv.tm_year, tmv.tm_wday,
                           tmv.tm_yday, tmv.tm_isdst, 0,          0};
    std::memcpy(w, v, sizeof v);
  }
  return 0;
}

// Callback 15 of the locale library: NAME=value set in the environment
// table (a name of at most 80 characters).
int32_t loc_ext_setvar(const char* text) {
  if (!text) return -1;
  const char* eq = std::strchr(text, '=');
  // Refuses text without '=', an empty name and a name over 80 bytes. An empty value as in "A="
  // passes.
  if (!eq || eq == text || eq - text > 80) return -1;
  // The name is copied because it has no terminator of its own within text. The value runs to the
  // end of the text, so "A=b=c" sets A to "b=c".
  std::string name(text, static_cast<size_t>(eq - text));
  return env_set_pair(name.c_str(), eq + 1) == 0 ? 0 : -1;
}

}  // extern "C"
