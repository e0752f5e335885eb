// Date text is outside input: rstrdate under a DBDATE setting, pictures and
// texts of rdefmtdate and rfmtdate, DBDATE values, locale formats of the
// locale pair; also eight-byte integer text and number pictures.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../sqlrt/values/date_internal.h"
#include "sqlrt/date.h"
#include "sqlrt/decimal.h"
#include "sqlrt/fmt.h"
#include "sqlrt/int8.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("DBDATE", "Y2MD-", 1);
  setenv("DBCENTURY", "C", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 7;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  for (char& c : in)
    if (c == 0) c = ' ';
  const size_t nl = in.find('\n');
  const std::string first = in.substr(0, nl);
  const std::string second = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  int32_t d = 0;
  char out[1024];
  switch (mode) {
    case 0:
      if (rstrdate(in.c_str(), &d) == 0 && d != DATE_NULL) rdatestr(d, out);
      break;
    case 1:
      rdefmtdate(&d, first.c_str(), second.c_str());
      break;
    case 2: {
      int32_t v = 0;
      if (second.size() >= 4) std::memcpy(&v, second.data(), 4);
      rfmtdate(v % 3000000, first.c_str(), out);
      break;
    }
    case 5: {  // eight-byte integer text: what is read writes back and reads the same
      dlx_int8_t v, w;
      if (dlx_int8cvasc(in.data(), static_cast<int>(in.size()), &v) == 0 && v.sign != 0) {
        char t[32];
        if (dlx_int8toasc(&v, t, sizeof t) != 0) __builtin_trap();
        if (dlx_int8cvasc(t, static_cast<int>(std::strlen(t)), &w) != 0 || dlx_int8cmp(&v, &w) != 0)
          __builtin_trap();
      }
      break;
    }
    case 6: {  // number pictures
      dec_t v;
      if (deccvasc(second.c_str(), static_cast<int32_t>(second.size()), &v) == 0) {
        char big[4096];
        rfmtdec(&v, first.c_str(), big);
      }
      break;
    }
    case 3: {
      const std::string pic = sqlrt::date::dbdate_picture(in);
      if (pic.size() > 10) __builtin_trap();  // the DBDATE picture buffer holds 11 bytes
      break;
    }
    default:
      if (dlx_nc_convert_date(&d, second.c_str(), first.c_str()) == 0)
        dlx_nc_format_date(out, sizeof out, &d, first.c_str());
      break;
  }
  return 0;
}
