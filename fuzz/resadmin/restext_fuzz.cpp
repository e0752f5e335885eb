// Resource text from outside: the strict and recovering readers, the writer
// (whatever was read prints and reads back to the same resources), and the
// reader of attribute descriptions over the values read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qev/qev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string z = text.c_str();  // the buffer readers stop at a zero byte
  const char* cur = z.c_str();
  int32_t line = 0;
  int32_t col = 0;
  reslist* l = nullptr;
  if (reslist_parsebuf(&cur, &line, &col, &l) == nullptr) {
    for (reslist* r = l; r != nullptr; r = r->next) {
      char* out = nullptr;
      size_t len = 0;
      FILE* fp = open_memstream(&out, &len);
      resource view{r->attrs, r->rid};
      if (res_fprint(fp, &view) != 0) std::abort();
      std::fclose(fp);
      std::string again(out, len);
      std::free(out);
      again += "\n";
      const char* c2 = again.c_str();
      int32_t l2 = 0;
      int32_t k2 = 0;
      resource back{};
      if (res_parsebuf(&c2, &l2, &k2, &back) != nullptr) std::abort();
      if (!attrlist_equal(view.attrs, back.attrs) || resid_cmp(&view.rid, &back.rid) != 0) std::abort();
      attrlist_free(back.attrs);
      // Every attribute as a description, as info_get reads them.
      for (const attr* a = r->attrs; a != nullptr; a = a->next) resinfo_free(resinfo_read(a->name, a->values));
    }
  } else if (l != nullptr) {
    std::abort();  // a failing strict reader leaves nothing
  }
  reslist_free(l);
  // The stream readers over the raw bytes, with a small line buffer.
  FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size() > 0 ? text.size() : 1, "r");
  if (fp != nullptr) {
    char buf[40];
    reslist* all = nullptr;
    reslist_parsefp_all(fp, buf, sizeof buf, &all);
    reslist_free(all);
    std::fclose(fp);
  }
  return 0;
}
