// The bind lists and the binding's bind-list and cursor entries over any
// counts, types and lengths, in any order, with no server to reach: the
// lists are sized (also beyond 0..32767), items bound (the host variable
// is a buffer of the target's own, never read beyond), and the wrappers
// called with any counts, which must never read an item that was not
// bound. Each input is a run of steps: an operation byte and three words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../../sqlrt/core/ecoentries_internal.h"
#include "sqlrt/bindlist.h"
#include "sqlrt/core.h"

namespace {

int32_t word(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
}

// Counts mostly near the lists' sizes, sometimes anything.
int32_t count_of(int32_t w) { return (w & 0x40000000) ? w : (w % 40); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    char tmpl[] = "/tmp/bindlfz.XXXXXX";
    if (mkdtemp(tmpl)) setenv("NTSHIM_ROOT", tmpl, 1);
    setenv("DALTRIXSERVER", "no_such_server", 1);
    return CheckGlobInit() != nullptr;
  }();
  if (!ready) return 0;
  static char host[64];
  static char name[40] = "c1                                     ";
  // A statement field longer than any length given with it.
  static char text[64] = "select 1 from t where a = ?                                   ";
  char* pieces[] = {text, nullptr};
  sqlthread_t* st = CheckGlobInit();
  for (size_t at = 0; at + 13 <= size && at < 13 * 64; at += 13) {
    const uint8_t op = data[at];
    int32_t a = word(data + at + 1), b = word(data + at + 5), c = word(data + at + 9);
    const int32_t ca = count_of(a), cb = count_of(b);
    // A host length within the buffer for the types whose length is the
    // variable's size; the type check sees any length.
    int32_t type = 100 + (b & 0xFF) % 20;
    if (b & 0x100) type = 200 + (b & 0xFF) % 43;
    const int32_t hl = c % 64;
    int32_t nlen = (c >> 8) % 41 - 1;  // -1 .. 39
    switch (op % 24) {
      case 0: sqli_mt_ibc(a); break;
      case 1: sqli_mt_obc(a); break;
      case 2: sqli_mt_alloc_isqlda(nullptr, ca); break;
      case 3: sqli_mt_alloc_osqlda(nullptr, ca); break;
      case 4: sqli_mt_ibind(type, host, hl, type, host, c, a, host, b, host, c, host, a, b); break;
      case 5: sqli_mt_obind(type, host, hl, b, host, c, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0); break;
      case 6: {
        int16_t t = static_cast<int16_t>(b);
        service14(&t, a);
        break;
      }
      case 7: sqli_mt_stmnt(pieces, ca); break;
      case 8: sqli_mt_slct(pieces, ca, cb, 0); break;
      case 9: sqli_mt_execute("s", ca, (c & 1) ? "d" : nullptr, cb, nullptr, 0); break;
      case 10: sqli_mt_dclcur(nullptr, "c1", pieces, ca, cb, 0, nullptr, nullptr, 0, 0, 0); break;
      case 11: sqli_mt_copen(nullptr, "c1", ca, nullptr, nullptr, 0, 0); break;
      case 12: sqli_mt_nftch(nullptr, "c1", ca, cb, c, a, nullptr, nullptr, b, nullptr); break;
      case 13: sqli_mt_insput(nullptr, "c1", ca, nullptr, nullptr); break;
      case 14: sqli_mt_exproc(text, ca, cb, 0); break;
      case 15: sqli_mt_free("c1"); break;
      case 16: ECO_IC(&a); break;
      case 17: ECO_OC(&a); break;
      case 18: ECO_IBC(&type, host, const_cast<int32_t*>(&hl), &b, host, &c); break;
      case 19: ECO_BOC(&type, host, const_cast<int32_t*>(&hl)); break;
      case 20: ECO_DCL(text, name, const_cast<int32_t*>(&ca), const_cast<int32_t*>(&cb), &c, &nlen, &nlen); break;
      case 21: ECO_COPN(name, const_cast<int32_t*>(&ca), name, &c, &nlen, &nlen, &b); break;
      case 22: ECO_NF(name, const_cast<int32_t*>(&ca), const_cast<int32_t*>(&cb), &a, &b, &c, name, &nlen, &nlen); break;
      default: ECO_ISP(name, const_cast<int32_t*>(&ca), name, &nlen, &nlen); break;
    }
    if (st) _sqclrca(st);  // a statement's reset, as the next statement does
  }
  return 0;
}
