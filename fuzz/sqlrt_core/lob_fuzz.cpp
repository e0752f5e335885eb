// The fast-path replies (101, 103, 104 through the reply loop) and the
// large-object read and write replies over arbitrary server bytes, under
// both settings of capability bit 8, and the record accessors over
// arbitrary record bytes. The input's first byte chooses the operation and
// the capabilities, the second the receive buffer size, the rest is what
// the server sent. Nothing may crash, overrun or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../../sqlrt/core/fastpath_internal.h"
#include "scripted_transport.h"
#include "sqlrt/lo.h"

using namespace fuzzio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  installation("fzrep");
  const int which = data[0] % 6;
  if (which == 5) {
    // The accessors over record bytes (the kind word included).
    dlx_lo_stat_t rec;
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(&rec, data + 2, size - 2 < sizeof rec ? size - 2 : sizeof rec);
    if (data[1] & 1) rec.lst_kind = DLX_LO_STAT_KIND;
    if (data[1] & 2) rec.lst_spec.ls_kind = DLX_LO_SPEC_KIND;
    auto* spec = (data[1] & 4) ? &rec.lst_spec : reinterpret_cast<dlx_lo_create_spec_t*>(&rec);
    dlx_int8_t v;
    char name[40];
    dlx_lo_stat_size(&rec, &v);
    dlx_lo_stat_uid(&rec);
    dlx_lo_stat_atime(&rec);
    dlx_lo_stat_mtime_sec(&rec);
    dlx_lo_stat_mtime_usec(&rec);
    dlx_lo_stat_ctime(&rec);
    dlx_lo_stat_refcnt(&rec);
    dlx_lo_stat_cspec(&rec);
    dlx_lo_specget_flags(spec);
    dlx_lo_specget_def_open_flags(spec);
    dlx_lo_specget_estbytes(spec, &v);
    dlx_lo_specget_maxbytes(spec, &v);
    dlx_lo_specget_extsz(spec);
    dlx_lo_specget_sbspace(spec, name, data[1] % 41);
    dlx_lo_specset_sbspace(spec, "abc");
    dlx_lo_specset_estbytes(spec, &v);
    return 0;
  }
  feed(data + 2, size - 2, 1 + data[1] % 64, 256);
  const int32_t caps = (data[0] & 0x80) ? 0xBD : (data[0] & 0x40) ? 0x05 : 0x03;
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  _sqclrca(st);
  int32_t os[16] = {};
  sqlconn_t* c = connection(st, caps, os);
  if (!c) return 0;
  switch (which) {
    case 0: {
      routine_info_t info{};
      int32_t h = 0;
      _sqgetroutine("function daltrix.dlx_lo_open(blob,integer)", (data[0] & 0x20) ? &info : nullptr, &h, st);
      sq_routine_info_clear(&info);
      break;
    }
    case 1: {
      // Results of every kind the large-object calls use, and items
      // without areas that the decoder gives one.
      int32_t a = 0;
      dlx_int8_t i8{};
      char text[16];
      char bytes[72];
      dlx_var_t var{0, 0, sizeof bytes, bytes};
      sqlda_entry o[6] = {};
      o[0].type = 2;
      o[0].length = 4;
      o[0].data = reinterpret_cast<char*>(&a);
      o[1].type = 17;
      o[1].length = 12;
      o[1].data = reinterpret_cast<char*>(&i8);
      o[2].type = 43;
      o[2].length = sizeof text;
      o[2].data = text;
      o[3].type = 121;
      o[3].length = sizeof bytes;
      o[3].data = reinterpret_cast<char*>(&var);
      o[4].type = 43;  // no area: the decoder makes one
      o[5].type = 40;
      sqlda out{static_cast<int16_t>(data[0] & 0x10 ? 6 : 2), o, {}, 6, {}};
      routine_info_t info{};
      _sqfastpath(7003, nullptr, &out, (data[0] & 0x20) ? &info : nullptr, st);
      sq_routine_info_clear(&info);
      std::free(o[4].data);
      if (o[5].data) std::free(reinterpret_cast<dlx_var_t*>(o[5].data)->dv_data);
      std::free(o[5].data);
      break;
    }
    case 2: {
      char buf[100];
      int32_t err = 0;
      dlx_lo_read(3, buf, (data[0] & 0x20) ? 0 : 100, &err);
      break;
    }
    case 3: {
      int32_t err = 0;
      dlx_lo_write(3, "0123456789", 10, &err);
      break;
    }
    case 4: {
      dlx_lo_stat_t* s = nullptr;
      if (dlx_lo_stat(3, &s) == 0) dlx_lo_stat_free(s);
      sq_lo_cache_free(st);
      break;
    }
  }
  drop(c, st);
  st->st_inrequest = 0;
  return 0;
}
