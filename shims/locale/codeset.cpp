// Code-set conversion over iconv, with statuses for a full output buffer,
// invalid input and input that ends inside a character.
#include <cerrno>
#include <iconv.h>
#include <new>

#include "ntshim/lexicore.h"

struct nc_cv {
  iconv_t cd;
};

extern "C" {

nc_cv* nc_cv_open(const char* to, const char* from) {
  if (!to || !from) {
    *_nc_ext_errno() = NC_E_FAILED;
    return nullptr;
  }
  const char* t = nc_codeset_name(to);
  const char* f = nc_codeset_name(from);
  iconv_t cd = iconv_open(t ? t : to, f ? f : from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *_nc_ext_errno() = NC_E_FAILED;
    return nullptr;
  }
  auto* cv = new (std::nothrow) nc_cv{cd};
  if (!cv) {
    iconv_close(cd);
    *_nc_ext_errno() = NC_E_NOMEM;
  }
  return cv;
}

int32_t nc_cv_conv(nc_cv* cv, const char** in, size_t* inleft, char** out, size_t* outleft) {
  if (!cv || !in || !*in || !inleft || !out || !*out || !outleft) return NC_CV_ERROR;
  char* ip = const_cast<char*>(*in);
  size_t r = iconv(cv->cd, &ip, inleft, out, outleft);
  *in = ip;
  if (r != static_cast<size_t>(-1)) {
    // Flush a stateful encoding's shift sequence.
    if (iconv(cv->cd, nullptr, nullptr, out, outleft) == static_cast<size_t>(-1))
      return errno == E2BIG ? NC_CV_FULL : NC_CV_ERROR;
    return NC_CV_OK;
  }
  switch (errno) {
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

}  // extern "C"
