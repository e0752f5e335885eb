// What the save-walk tests share: a file written whole, the save-stream
// reader (tools/read_savestream.py) giving the stream's records as lines,
// and one save by the default module into a stream file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "xfer/xfer.h"

namespace savewalk {

inline void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline std::vector<std::string> run_reader(const std::string& stream) {
  std::string cmd = std::string("timeout 20 python3 ") + XFER_TEST_DIR "/tools/read_savestream.py " + stream + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  char b[65536];
  while (p && std::fgets(b, sizeof b, p)) {
    std::string l = b;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  if (p) {
    EXPECT_EQ(pclose(p), 0);
  }
  return out;
}

// The whole content of a file.
inline std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the recover (mode 'r') or compare ('v') loop over a stream file with
// the default module; its result, and what it wrote on standard error.
inline int32_t recover_stream_file(const std::string& stream, char mode, std::string* err = nullptr) {
  asm_state()->mode = mode;
  FILE* f = std::fopen(stream.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (!f) return ASM_FATAL;
  XDR x;
  xdrstdio_create(&x, f, XDR_DECODE);
  id asmname{const_cast<char*>("asm"), nullptr};
  asm_args ar{&asmname, nullptr, 0};
  asm_io io{&x, &ar, asm_state()};
  char* none[] = {nullptr};
  testing::internal::CaptureStderr();
  int32_t r = recover_records(&io, none);
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  xdr_destroy(&x);
  std::fclose(f);
  return r;
}

// A save stream into a file and the default module's I/O record on it;
// finish() (or the destructor) ends it as a stream ends (more = 0).
struct StreamFile {
  explicit StreamFile(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {
    xdrstdio_create(&x, f, XDR_ENCODE);
  }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  ~StreamFile() { finish(); }
  void finish() {
    if (!f) return;
    bool_t more = FALSE;
    xdr_bool(&x, &more);
    xdr_destroy(&x);
    std::fclose(f);
    f = nullptr;
  }
  FILE* f;
  XDR x{};
  id asmname{const_cast<char*>("asm"), nullptr};
  asm_args ar{&asmname, nullptr, 0};
  asm_io io{&x, &ar, asm_state()};
};

// A save by one module's row into a stream file: the records name the
// module; sc is ready for the row's save function.
struct RowSave {
  RowSave(const std::string& stream, const char* module) : file(stream), mod{const_cast<char*>(module), nullptr} {
    asm_state()->mode = 's';
    file.ar.args = &mod;
    asm_apply_srow(&opts, find_save_row(module), nullptr);
    sc.io = &file.io;
    sc.opts = &opts;
  }
  StreamFile file;
  id mod;
  save_options opts{};
  save_context sc{};
};

// Drops the name mapping of the thread's module state.
inline void forget_mapping() {
  asm_t* a = asm_state();
  std::free(a->mapfrom);
  std::free(a->mapto);
  a->mapfrom = a->mapto = nullptr;
}

// The run status and counters of one save.
struct SaveResult {
  int32_t status = 0;
  int64_t records = 0, hdrbytes = 0, databytes = 0;
};

// Saves `paths` with the default module into the file `stream` (with the
// filter chain, or none), ended as a stream ends (more = 0).
inline SaveResult save_to_stream(const std::string& stream, std::vector<std::string> paths,
                                 asdf_chain* chain = nullptr) {
  StreamFile file(stream);
  save_options opts{};
  opts.chain = chain;
  save_context sc{};
  sc.io = &file.io;
  sc.opts = &opts;
  std::vector<char*> pv;
  for (auto& p : paths) pv.push_back(p.data());
  pv.push_back(nullptr);
  SaveResult r;
  r.status = asm_save(&sc, pv.data());
  r.records = sc.records;
  r.hdrbytes = sc.hdrbytes;
  r.databytes = sc.databytes;
  return r;
}

}  // namespace savewalk
