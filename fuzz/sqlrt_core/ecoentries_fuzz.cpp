// The statement entries of the fixed-length-text binding over arbitrary
// fields and length arguments (negative ones too, never beyond the fields
// the caller holds), with no server to reach: names, texts and requests
// are checked, buffered and handed to the core, which reports. The first
// byte chooses the entry; then come six length words and the fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../sqlrt/core/ecoentries_internal.h"
#include "sqlrt/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    // No server by this name: a statement that passes the checks ends at
    // the connection, inside the process.
    char tmpl[] = "/tmp/ecoentfz.XXXXXX";
    if (mkdtemp(tmpl)) setenv("NTSHIM_ROOT", tmpl, 1);
    setenv("DALTRIXSERVER", "no_such_server", 1);
    return CheckGlobInit() != nullptr;
  }();
  if (!ready || size < 13) return 0;
  constexpr int32_t kField = 1024;
  static char a[kField], b[kField], c[kField];
  int32_t len[6];
  for (int i = 0; i < 6; ++i) len[i] = (data[1 + 2 * i] << 8 | data[2 + 2 * i]) % (kField + 51) - 50;
  const uint8_t* rest = data + 13;
  const size_t n = size - 13;
  std::memset(a, ' ', kField);
  std::memset(b, ' ', kField);
  std::memset(c, ' ', kField);
  std::memcpy(a, rest, n < kField ? n : kField);
  if (n > kField) std::memcpy(b, rest + kField, n - kField < kField ? n - kField : kField);
  if (n > 2 * kField) std::memcpy(c, rest + 2 * kField, n - 2 * kField < kField ? n - 2 * kField : kField);
  int32_t small = len[5] % 8, status = 0, out = 0, warn = 0;
  unsigned char area[116];
  char state[5];
  static char host[1024];
  // Host types whose values hold no pointers (the fuzzer's bytes are the value).
  static const int32_t kTypes[] = {100, 101, 102, 103, 104, 105, 107, 109, 110, 111, 112,
                                   114, 115, 116, 117, 0, 1, 2, 3, 5, 7, 201};
  switch (data[0] % 22) {
    case 0: ECO_PRE(a, b, &len[0], &len[1]); break;
    case 1: ECO_XE(a, &small, b, &small, c, &len[0], &len[1], &len[2], &len[3]); break;
    case 2: ECO_DSC(a, b, &len[0], &len[1]); break;
    case 3: ECO_STM(a, &small, &len[0]); break;
    case 4: ECO_SLC(a, &small, &small, &len[1], &len[0]); break;
    case 5: ECO_XIM(a, &len[0]); break;
    case 6: ECO_EXP(a, &small, &small, &len[1], &len[0]); break;
    case 7: ECO_CRP(a, &len[0]); break;
    case 8: ECO_ALC(a, &len[1], &len[0]); break;
    case 9: ECO_DLC(a, &len[0]); break;
    case 10: ECO_CDS(&len[0]); break;
    case 11: {
      int32_t code = len[0] % 20, q = len[2];
      int32_t type = kTypes[static_cast<uint32_t>(len[1] + 50) % (sizeof kTypes / sizeof kTypes[0])];
      int32_t hl = len[3] < 0 ? len[3] : len[3] % 32;  // within the host variable
      ECO_BDS(&code, &type, &q, host, &hl);
      break;
    }
    case 12: ECO_GDS(a, &small, &len[1], &len[0]); break;
    case 13: ECO_SDS(a, &small, &len[1], &len[0]); break;
    case 14: ECO_DIA(&small); break;
    case 15: ECO_SQC(area, &out, &warn, state); break;
    case 16: ECO_SQBCB(&len[1], a, &len[0], &status); break;
    case 17: ECO_CONN(&small, a, b, c, a, &len[4], &len[0], &len[1], &len[2], &len[3]); break;
    case 18: ECO_DCON(&small, a, &len[0]); break;
    case 19: ECO_SCON(&small, a, &len[0]); break;
    case 20: ECO_DB(a, &small, &len[0]); break;
    default: ECO_GST(area); break;
  }
  return 0;
}
