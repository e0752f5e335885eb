// command_string: words from the input (split at NUL bytes), quoted with
// and without escapes. The result fits the size computed for it, and with
// escapes every word split back out of the line is the word given.
#include <cbx/children.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Splits a line made with escapes: a quoted word ends at an unescaped
// quote; inside it a backslash takes the next character as it is.
std::vector<std::string> resplit(const char* s) {
  std::vector<std::string> out;
  while (*s) {
    std::string w;
    if (*s == '"') {
      ++s;
      while (*s && *s != '"') {
        if (*s == '\\' && s[1]) ++s;
        w += *s++;
      }
      if (*s) ++s;
    } else {
      while (*s && *s != ' ') w += *s++;
    }
    out.push_back(w);
    if (*s == ' ') ++s;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  words.push_back(cur);
  std::vector<char*> argv;
  size_t bound = 1;
  bool resplittable = true;
  for (auto& w : words) {
    argv.push_back(w.data());
    bound += 2 * w.size() + 3;
    // An empty word, or one that starts with a quote yet is written plain,
    // does not split back out.
    if (w.empty()) resplittable = false;
  }
  argv.push_back(nullptr);
  int32_t escape = data[0] & 1;
  char* s = command_string(argv.data(), escape, nullptr, 0);
  if (!s) abort();
  if (strlen(s) + 1 > bound) abort();
  if (escape && resplittable && resplit(s) != words) abort();
  // A caller's buffer one byte short of the line gives null.
  size_t n = strlen(s);
  if (n > 0) {
    std::vector<char> buf(n);
    if (command_string(argv.data(), escape, buf.data(), static_cast<uint32_t>(n)) != nullptr) abort();
  }
  free(s);
  return 0;
}
