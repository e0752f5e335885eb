// The recover loop over arbitrary save streams (odd section lengths, bad
// headers, names), in compare mode and with the no-action flag so nothing
// is written outside the scratch root; answer lines; module command lines.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/output.h"
#include "ntshim/files.h"
#include "xfer/xfer.h"

namespace {

void setup_root() {
  static bool done = false;
  if (done) return;
  done = true;
  char t[] = "/tmp/recfuzz.XXXXXX";
  if (!mkdtemp(t)) abort();
  setenv("NTSHIM_ROOT", t, 1);
  std::string e = std::string(t) + "/e";
  mkdir(e.c_str(), 0700);
  ntshim::files::set_drive('E', e);
  ntshim::files::set_drive('C', e);
  Vflag = 0;
}

void reset(asm_t* a) {
  a->mode = 0;
  a->nflg = a->bflg = a->xflg = a->eflg = a->ignor = a->pieceform = 0;
  a->iflg = 'N';
  a->perm = 0;
  a->cfp = nullptr;
  std::free(a->mapfrom);
  std::free(a->mapto);
  std::free(a->prepend);
  a->mapfrom = a->mapto = a->prepend = nullptr;
  a->sufx[0] = '\0';
  Vflag = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup_root();
  if (size < 1) return 0;
  asm_t* a = asm_state();
  reset(a);
  const uint8_t kind = data[0] % 4;
  ++data;
  --size;
  if (kind <= 1) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<u_int>(size), XDR_DECODE);
    id asmname{const_cast<char*>("asm"), nullptr};
    asm_args ar{&asmname, nullptr, 0};
    asm_io io{&x, &ar, a};
    if (kind == 0) {
      a->mode = 'r';
      a->nflg = 1;
      a->mapfrom = strdup("C:\\");
      a->mapto = strdup("E:\\m\\");
      a->mapfromlen = 3;
      a->maptolen = 5;
    } else {
      a->mode = 'v';
    }
    char* paths[] = {nullptr};
    recover_records(&io, paths);
    xdr_destroy(&x);
  } else if (kind == 2) {
    char line[260];
    size_t n = size < 256 ? size : 256;
    std::memcpy(line, data, n);
    line[n] = '\0';
    a->iflg = 'r';
    check_response(line);
  } else {
    // Command lines: arguments separated by NUL bytes; options that read
    // files, descriptors or end the process are left out.
    std::vector<std::string> args{"uasm"};
    std::string cur;
    for (size_t i = 0; i < size && args.size() < 16; ++i) {
      if (data[i] == 0) {
        args.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(data[i]));
      }
    }
    if (!cur.empty()) args.push_back(cur);
    for (auto& s : args)
      if (!s.empty() && s[0] == '-' && s.find_first_of("dfte") != std::string::npos) return 0;
    std::vector<char*> v;
    for (auto& s : args) v.push_back(s.data());
    v.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    char** argv = v.data();
    asm_setup(&argc, &argv);
  }
  reset(a);
  return 0;
}
