// Compiles a GnuCOBOL program (free format, static calls) against the
// shared dlsqlrt and runs it in `dir`; for the tests of the fixed-length-
// text binding. Include after sql_fixture.h (its run()).
#pragma once

#include <fstream>
#include <string>

namespace {

// False (with cobc's output in *out) when the program does not compile;
// else true and the program's output (standard output and error) in *out.
inline bool cobol_run(const std::string& dir, const std::string& name, const std::string& src, std::string* out) {
  std::ofstream(dir + "/" + name + ".cob") << src;
  const std::string lib = SQLRT_SHARED_LIB;
  const std::string libdir = lib.substr(0, lib.rfind('/'));
  // The status area's record comes from the tools' copybook.
  *out = run("cd " + dir + " && cobc -x -free -fstatic-call -I " SQLRT_CORE_TOOLS " -o " + name + " " + name +
             ".cob -L " + libdir + " -l:dlsqlrt.so 2>&1 && echo built");
  if (out->find("built") == std::string::npos) return false;
  std::string preload;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized library needs its run time first in the COBOL program
  // (whose own run time is not what the leak checker watches).
  preload = "LD_PRELOAD=\"$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)\" "
            "ASAN_OPTIONS=detect_leaks=0 ";
#endif
  *out = run("cd " + dir + " && " + preload + "LD_LIBRARY_PATH=" + libdir + " timeout 60 ./" + name + " 2>&1");
  return true;
}

}  // namespace
