// Commands run by tests (oracle scripts, tools under test): their output as
// text or as lines, and their exit status. timeout(1) bounds every run, so
// a hung command fails its test in seconds instead of hanging it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ntest {

// The text as one shell word.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

struct Result {
  int status = -1;  // exit status, 128 + signal; 124 when timed out; -1 not started
  std::string out;  // standard output (and standard error with merge_stderr)
};

// Runs a shell command line; after `seconds` it is ended (status 124).
inline Result run(const std::string& cmd, int seconds = 60, bool merge_stderr = false) {
  Result r;
  std::string line = "timeout -k 5 " + std::to_string(seconds) + " sh -c " +
                     shell_quote(merge_stderr ? cmd + " 2>&1" : cmd);
  FILE* p = popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The text's lines without their line ends (LF or CR LF); a last line
// without its LF counts.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(std::move(l));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The output lines of a command that must succeed: empty when it fails.
inline std::vector<std::string> output_lines(const std::string& cmd, int seconds = 60) {
  Result r = run(cmd, seconds);
  if (r.status != 0) return {};
  return lines(r.out);
}

// The output text of a command that must succeed, trailing line ends cut:
// empty when it fails.
inline std::string output(const std::string& cmd, int seconds = 60) {
  Result r = run(cmd, seconds);
  if (r.status != 0) return {};
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

}  // namespace ntest
