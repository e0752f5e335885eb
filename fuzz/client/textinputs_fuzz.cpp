// Text inputs of the resource helpers: a product.res read through
// read_conf and its bitmap, nextline over the same bytes, nametolevel of
// each line.
#include <cbx/idxns.h>
#include <cbx/product.h>
#include <cbx/resutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_textinputs.XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
  }();
  std::string file = dir + "/product.res";
  FILE* f = fopen(file.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  reslist* l = nullptr;
  if (read_conf(dir.c_str(), nullptr, &l) == nullptr) {
    for (reslist* r = l; r; r = r->next) {
      int32_t w, h, d;
      free(product_bitmap(r, &w, &h, &d));
      free(product_name(r));
    }
  }
  reslist_free(l);
  f = fopen(file.c_str(), "rb");
  if (!f) return 0;
  char buf[256];
  while (nextline(f, "fuzz", buf, sizeof buf, 1)) nametolevel(buf);
  fclose(f);
  return 0;
}
