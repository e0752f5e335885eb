// The run's plain text log.
#pragma once

#include <string>
#include <string_view>

namespace dbsetup {

class CsfwTextLog {
 public:
  CsfwTextLog() = default;
  ~CsfwTextLog() { Close(); }
  CsfwTextLog(const CsfwTextLog&) = delete;
  CsfwTextLog& operator=(const CsfwTextLog&) = delete;

  // Opens for appending: a non-empty path as given, else DefaultPath().
  // The file is opened without following a final symbolic link, created
  // 0600, and used only when it is a regular file with one link that
  // belongs to this user (its mode is then narrowed to 0600); the open
  // never waits (a pipe in its place is refused).
  int Open(const char* path = nullptr);
  // Writes the text (and a line feed when newline is set), opening the
  // default file first when needed; 0 when it cannot be opened or written.
  int Write(std::string_view text, int newline);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& GetPath() const { return path_; }

  // The temporary directory with a trailing '/', the program file's base
  // name without extension, and ".log".
  static std::string DefaultPath();
  static constexpr size_t kMaxPath = 260;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace dbsetup
