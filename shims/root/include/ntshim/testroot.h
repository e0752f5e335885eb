// A private shim root for one test: a fresh temporary directory exported as
// $NTSHIM_ROOT while the object lives, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ntshim {

class TempRoot {
 public:
  TempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ntshim.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    const char* old = std::getenv("NTSHIM_ROOT");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    setenv("NTSHIM_ROOT", dir_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_old_) setenv("NTSHIM_ROOT", old_.c_str(), 1);
    else unsetenv("NTSHIM_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, old_;
  bool had_old_ = false;
};

}  // namespace ntshim
