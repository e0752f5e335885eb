// The older-layout conversions over any older records: the input is laid
// out as older descriptors with their items, older value records and an
// older host-variable list (ended by the target), converted and released
// again. Pointers in the records are copied, never followed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sqlrt/core.h"
#include "sqlrt/oldlayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sqlthread_t* st = CheckGlobInit();
  if (!st || size < 2) return 0;
  const int32_t count = static_cast<int8_t>(data[0]);  // may be negative
  const int32_t input = data[1] & 1;
  data += 2;
  size -= 2;
  // Older items: as many as the input holds whole (at least the count).
  size_t nitems = size / sizeof(sqlda_entry_old);
  if (count > 0 && nitems < static_cast<size_t>(count)) nitems = static_cast<size_t>(count);
  std::vector<sqlda_entry_old> items(nitems + 1);
  std::memcpy(items.data(), data, size < nitems * sizeof(sqlda_entry_old) ? size : nitems * sizeof(sqlda_entry_old));
  sqlda_old od{};
  od.count = static_cast<int16_t>(count);
  od.items = items.data();
  if (size >= sizeof od.name) std::memcpy(od.name, data, sizeof od.name);
  if (sqlda* da = service22(&od, input, st)) {
    sqlda_old back{};
    if (service27(da, &back, 1) == 0) std::free(back.items);
    service19(da, &od, input, 1, st);
  }
  if (sqlda_entry* e = service24(items.data(), count, input, st)) {
    std::free(e);
    st->st_convdesc[input ? 0 : 1] = nullptr;
  }
  // Older value records.
  size_t nvals = size / sizeof(valrec_old_t);
  std::vector<valrec_old_t> vals(nvals + 1);
  std::memcpy(vals.data(), data, nvals * sizeof(valrec_old_t));
  if (valrec_t* v = service21(vals.data(), static_cast<int32_t>(nvals))) std::free(v);
  // An older host-variable list, ended here.
  size_t nhv = size / sizeof(hostvar_old_t);
  std::vector<hostvar_old_t> hl(nhv + 1);
  std::memcpy(hl.data(), data, nhv * sizeof(hostvar_old_t));
  hostvar_t* cur = nullptr;
  if (service28(hl.data(), &cur) == 0) std::free(cur);
  return 0;
}
