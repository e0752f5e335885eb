// clonectl: clones volumes or save sets by running cbxclone.
#include <string>
#include <vector>

#include "toolframe.h"

namespace {

// Index into kOpts, kRefused and the vectors of A. The table order also settles short forms: -s is
// taken as -saveset, which stands before -server, while -se can only be -server.
enum { VOLUME, POOL, SAVESET, SERVER, NOPT };

const tool_option kOpts[NOPT] = {{"volume", TOOL_LIST, 0, false},
                                 {"pool", TOOL_VALUE, 0, false},
                                 {"saveset", TOOL_LIST, 0, false},
                                 {"server", TOOL_VALUE, 0, false}};
// An option refuses just its own repeat, so -volume and -saveset can come together, and clone_run
// then starts two commands.
const uint32_t kRefused[NOPT] = {tool_bits({VOLUME}), tool_bits({POOL}), tool_bits({SAVESET}), tool_bits({SERVER})};
const char* const kLines[] = {
    "\t -volume name[,name...] \t[ -saveset ssid[,ssid...]]\t[  -pool pool ] \t[  -server name ]\n",
};
const tool_usage_def kUsage = {11, 12, 13, kLines, 1};

tool_args A;

// The values of a list, its first value split at commas.
std::vector<std::string> values_of(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    // Later words are kept whole: the words "a,b" and "c,d" give a, b and "c,d".
    if (i > 0) {
      out.push_back(list[i]);
      continue;
    }
    size_t start = 0;
    for (;;) {
      const size_t c = list[i].find(',', start);
      std::string piece = list[i].substr(start, c == std::string::npos ? std::string::npos : c - start);
      // Drops the empty pieces of a doubled or trailing comma, so "a,,b" gives a and b.
      if (!piece.empty()) out.push_back(piece);
      if (c == std::string::npos) break;
      start = c + 1;
    }
  }
  return out;
}

// Options go before the values: pool p with save sets 7 and 8 gives cbxclone -b p -S 7 8, with -s
// and the server ahead of -b if one was named.
int32_t clone_command(bool savesets, const std::vector<std::string>& values) {
  std::vector<std::string> v{"cbxclone"};
  tool_server_piece(A, SERVER, &v);
  if (A.given(POOL)) v.insert(v.end(), {"-b", A.values[POOL]});
  if (savesets) v.push_back("-S");
  v.insert(v.end(), values.begin(), values.end());
  return run_argv(v);
}

int32_t clone_run() {
  int32_t rc = 0;
  // A failure here does not stop the save sets below from being cloned; one nonzero result is
  // enough to return -1.
  if (A.given(VOLUME) && clone_command(false, values_of(A.lists[VOLUME])) != 0) rc = -1;
  if (A.given(SAVESET) && clone_command(true, values_of(A.lists[SAVESET])) != 0) rc = -1;
  return rc;
}

}  // namespace

extern "C" int clonectl(int argc, char** argv) {
  tool_start(argc, argv, "clonectl", kUsage);
  if (tool_scan(argc, argv, kOpts, NOPT, kRefused, &A) != 0) tool_usage(kUsage);
  if (!A.given(VOLUME) && !A.given(SAVESET)) tool_usage(kUsage);
  return clone_run();
}

int main(int argc, char** argv) { return clonectl(argc, argv); }
