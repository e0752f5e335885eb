// Code-set conversion over iconv, with statuses for a full output buffer,
// invalid input and input that ends inside a character. A converter whose
// source code set has one byte per character carries a byte table built
// from iconv itself at open, and converts through it without iconv.
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <new>
#include <strings.h>

#include "ntshim/lexicore.h"

struct nc_cv {
  iconv_t cd;
  std::mutex mu;          // iconv keeps state: one caller at a time
  double expansion;       // largest output bytes per input byte
  bool byte_table;        // the source has one byte per character
  bool sb_to_sb;          // ... and every converted byte gives one byte
  unsigned char len[256];    // output bytes of each source byte; 0 invalid
  unsigned char out[256][4]; // their output
  unsigned char sb[256];     // one-to-one table when sb_to_sb
};

namespace {

const char* canonical(const char* cs) {
  const char* c = nc_codeset_name(cs);
  return c ? c : cs;
}

// Fills the byte table from iconv: each byte converted alone. A byte that
// iconv takes as the start of a longer character (EINVAL) means the source
// is a multibyte code set.
void probe(nc_cv* cv) {
  bool single = true;
  bool one_to_one = true;
  int longest = 1;
  for (int b = 0; b < 256 && single; ++b) {
    iconv(cv->cd, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {static_cast<char>(b)};
    char* ip = in;
    size_t il = 1;
    char buf[16];
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cv->cd, &ip, &il, &op, &ol);
    if (r == static_cast<size_t>(-1)) {
      if (errno == EILSEQ) {
        cv->len[b] = 0;
        one_to_one = false;
        continue;
      }
      single = false;
      break;
    }
    // A stateful target's closing sequence belongs to the character.
    iconv(cv->cd, nullptr, nullptr, &op, &ol);
    size_t n = sizeof buf - ol;
    // Stateful or irreversible outputs (iconv counted them) keep the
    // converter on iconv.
    if (r != 0 || n == 0 || n > 4) {
      single = false;
      break;
    }
    cv->len[b] = static_cast<unsigned char>(n);
    std::memcpy(cv->out[b], buf, n);
    if (n != 1) one_to_one = false;
    if (static_cast<int>(n) > longest) longest = static_cast<int>(n);
  }
  iconv(cv->cd, nullptr, nullptr, nullptr, nullptr);
  cv->byte_table = single;
  cv->sb_to_sb = single && one_to_one;
  if (cv->sb_to_sb)
    for (int b = 0; b < 256; ++b) cv->sb[b] = cv->out[b][0];
  // A multibyte source: a character of at least one byte becomes at most
  // four bytes of any target the library knows.
  cv->expansion = single ? longest : 4.0;
}

int32_t table_conv(nc_cv* cv, const char** in, size_t* inleft, char** out, size_t* outleft) {
  auto* ip = reinterpret_cast<const unsigned char*>(*in);
  auto* op = reinterpret_cast<unsigned char*>(*out);
  size_t il = *inleft, ol = *outleft;
  int32_t st = NC_CV_OK;
  if (cv->sb_to_sb) {
    while (il > 0) {
      unsigned char b = *ip;
      if (cv->len[b] == 0) { st = NC_CV_INVALID; break; }
      if (ol == 0) { st = NC_CV_FULL; break; }
      *op++ = cv->sb[b];
      ++ip; --il; --ol;
    }
  } else {
    while (il > 0) {
      unsigned char b = *ip;
      size_t n = cv->len[b];
      if (n == 0) { st = NC_CV_INVALID; break; }
      if (ol < n) { st = NC_CV_FULL; break; }
      const unsigned char* o = cv->out[b];
      op[0] = o[0];
      if (n > 1) {
        op[1] = o[1];
        if (n > 2) {
          op[2] = o[2];
          if (n > 3) op[3] = o[3];
        }
      }
      op += n; ol -= n; ++ip; --il;
    }
  }
  *in = reinterpret_cast<const char*>(ip);
  *inleft = il;
  *out = reinterpret_cast<char*>(op);
  *outleft = ol;
  return st;
}

std::mutex g_ext_mu;
nc_extfunc_t g_ext[NC_EXTFUNCS];

}  // namespace

extern "C" {

nc_cv* nc_cv_open(const char* to, const char* from) {
  if (!to || !from) {
    *_nc_ext_errno() = NC_E_FAILED;
    return nullptr;
  }
  iconv_t cd = iconv_open(canonical(to), canonical(from));
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *_nc_ext_errno() = NC_E_FAILED;
    return nullptr;
  }
  auto* cv = new (std::nothrow) nc_cv{};
  if (!cv) {
    iconv_close(cd);
    *_nc_ext_errno() = NC_E_NOMEM;
    return nullptr;
  }
  cv->cd = cd;
  probe(cv);
  return cv;
}

int32_t nc_cv_conv(nc_cv* cv, const char** in, size_t* inleft, char** out, size_t* outleft) {
  if (!cv || !in || !*in || !inleft || !out || !*out || !outleft) return NC_CV_ERROR;
  if (cv->byte_table) return table_conv(cv, in, inleft, out, outleft);
  std::lock_guard<std::mutex> lock(cv->mu);
  char* ip = const_cast<char*>(*in);
  size_t r = iconv(cv->cd, &ip, inleft, out, outleft);
  *in = ip;
  if (r != static_cast<size_t>(-1)) {
    // Flush a stateful encoding's shift sequence.
    if (iconv(cv->cd, nullptr, nullptr, out, outleft) == static_cast<size_t>(-1))
      return errno == E2BIG ? NC_CV_FULL : NC_CV_ERROR;
    return NC_CV_OK;
  }
  int e = errno;
  // The next call starts from the initial shift state.
  iconv(cv->cd, nullptr, nullptr, nullptr, nullptr);
  switch (e) {
    case E2BIG: return NC_CV_FULL;
    case EILSEQ: return NC_CV_INVALID;
    case EINVAL: return NC_CV_INCOMPLETE;
    default: return NC_CV_ERROR;
  }
}

void nc_cv_close(nc_cv* cv) {
  if (!cv) return;
  iconv_close(cv->cd);
  delete cv;
}

double nc_cv_expansion(const nc_cv* cv) { return cv ? cv->expansion : 1.0; }

const unsigned char* nc_cv_sb_table(const nc_cv* cv) {
  if (!cv || !cv->sb_to_sb) return nullptr;
  for (int b = 0; b < 256; ++b)
    if (cv->len[b] == 0) return nullptr;  // a byte without translation
  return cv->sb;
}

int32_t nc_cv_same(const char* a, const char* b) {
  if (!a || !b) return -1;
  const char* ca = canonical(a);
  const char* cb = canonical(b);
  for (const char* n : {ca, cb}) {
    iconv_t cd = iconv_open(n, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    iconv_close(cd);
  }
  return strcasecmp(ca, cb) == 0 ? 1 : 0;
}

int32_t nc_setextfunc(int32_t number, nc_extfunc_t fn) {
  if (number < 0 || number >= NC_EXTFUNCS) return -1;
  std::lock_guard<std::mutex> lock(g_ext_mu);
  g_ext[number] = fn;
  return 0;
}

nc_extfunc_t nc_getextfunc(int32_t number) {
  if (number < 0 || number >= NC_EXTFUNCS) return nullptr;
  std::lock_guard<std::mutex> lock(g_ext_mu);
  return g_ext[number];
}

}  // extern "C"
