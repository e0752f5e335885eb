// The tools' option-word scanner over random argument vectors (NUL-separated
// words), with value, flag and list options, minimum lengths and whole words.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "toolframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tool_option opts[] = {{"volume", TOOL_LIST, 0, false},   {"volumes", TOOL_FLAG, 0, true},
                                     {"streams", TOOL_VALUE, 2, false}, {"retention", TOOL_VALUE, 3, false},
                                     {"force", TOOL_FLAG, 0, false},    {"server", TOOL_VALUE, 2, false}};
  static const uint32_t refused[] = {1, 3, 4, 8, 0x30, 0x20};
  std::vector<std::string> words{"tool"};
  std::string cur;
  // A NUL ends a word, and the last word is pushed even when empty: the bytes a, NUL, b give
  // "tool", "a", "b", and empty input gives "tool" and "".
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  words.push_back(cur);
  std::vector<char*> argv;
  // Pointers are taken only once all words are in place, since a later push_back could move the
  // strings and leave them dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  tool_args a;
  if (tool_scan(static_cast<int>(words.size()), argv.data(), opts, 6, refused, &a) == 0) {
    // A list option reported as given must carry at least one value; lists are indexed by position
    // in opts.
    for (int i = 0; i < 6; ++i)
      if (opts[i].kind == TOOL_LIST && a.given(i) && a.lists[i].empty()) __builtin_trap();
  }
  return 0;
}
