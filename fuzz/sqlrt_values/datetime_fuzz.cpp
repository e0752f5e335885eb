// Datetime and interval texts are outside input: under any qualifier any
// bytes give a value or an error (and a null value), a value prints within
// its qualifier's width and reads back unchanged, and it converts to another
// qualifier and takes part in arithmetic without a fault. The first two
// bytes are the qualifier, the third picks datetime or interval and a second
// qualifier.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlrt/datetime.h"
#include "sqlrt/decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 512) return 0;
  const int q = data[0] << 8 | data[1];
  const bool interval = data[2] & 1;
  const int q2 = TU_ENCODE(data[2] >> 3, (data[1] * 7) & 0xf, data[2] & 0xe ? data[1] & 0xf : 15);
  const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (data[2] & 0x80) {
    // Format pictures: "format\x01text" under the qualifier.
    const size_t cut = text.find('\x01');
    if (cut == std::string::npos) return 0;
    const std::string fmt = text.substr(0, cut), in = text.substr(cut + 1);
    char buf[80];
    std::memset(buf, 0x55, sizeof buf);
    dtime_t d{static_cast<int16_t>(q), {}};
    if (dtcvfmtasc(in.c_str(), fmt.c_str(), &d) == 0) {
      dttofmtasc(&d, buf, 40, fmt.c_str());
      for (size_t k = 41; k < sizeof buf; ++k)
        if (static_cast<unsigned char>(buf[k]) != 0x55) std::abort();
    }
    std::memset(buf, 0x55, sizeof buf);
    intrvl_t i{static_cast<int16_t>(q), {}};
    if (incvfmtasc(in.c_str(), fmt.c_str(), &i) == 0) {
      intofmtasc(&i, buf, 40, fmt.c_str());
      for (size_t k = 40; k < sizeof buf; ++k)
        if (static_cast<unsigned char>(buf[k]) != 0x55) std::abort();
    }
    dtime_t any{0, {}};
    if (dlx_nc_convert_datetime(&any, in.c_str(), fmt.c_str()) == 0)
      dlx_nc_format_datetime(buf, 40, &any, fmt.c_str());
    return 0;
  }
  dec_t v;
  const int rc = interval ? rstrinv(text.c_str(), &v, q) : rstrdtime(text.c_str(), &v, q);
  if (rc != 0) {
    if (v.dec_pos != DECPOSNULL) std::abort();
    return 0;
  }
  char out[160];
  std::memset(out, 0x55, sizeof out);
  if ((interval ? rinvstr(&v, q, out) : rdtimestr(&v, q, out)) != 0) std::abort();
  const size_t n = std::strlen(out);
  if (n > 1 + TU_LEN(q) + 8) std::abort();  // digits, separators and a sign
  if (v.dec_pos != DECPOSNULL) {
    dec_t back;
    if ((interval ? rstrinv(out, &back, q) : rstrdtime(out, &back, q)) != 0) std::abort();
    if (deccmp(&v, &back) != 0) std::abort();
  }
  dec_t other;
  if (interval) {
    rinvcopy(&v, q, &other, q2);
    intrvl_t a{static_cast<int16_t>(q), v}, r{static_cast<int16_t>(q2), {}};
    invmuldbl(&a, 3.5, &r);
    double ratio;
    invdivinv(&a, &a, &ratio);
    dtime_t d{static_cast<int16_t>(TU_DTENCODE(TU_YEAR, TU_F5)), {}}, sum{};
    rstrdtime("1999-12-31 23:59:59.99999", &d.dt_dec, d.dt_qual);
    dtaddinv(&d, &a, &sum);
    dtsubinv(&d, &a, &sum);
  } else {
    rdtextend(&v, q, &other, q2);
    int32_t day;
    rdttodate(&v, q, &day);
    dtime_t a{static_cast<int16_t>(q), v};
    intrvl_t diff{static_cast<int16_t>(TU_IENCODE(9, TU_DAY, TU_F5)), {}};
    dtsub(&a, &a, &diff);
  }
  return 0;
}
