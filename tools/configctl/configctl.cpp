// configctl: volume flags and save-set suspect marks (through cbxmm), and
// the server's data streams and its own client's retention, edited in the
// server's resource database.
#include <errno.h>
#include <hostbase/output.h>
#include <stdlib.h>
#include <strings.h>

#include <string>
#include <vector>

#include "toolframe.h"

namespace {

// Index into kOpts, kRefused and the vectors of A; kVolumeOps and kRefused also use these values
// as bit positions.
enum { VOLUME, STREAMS, RETENTION, RECYCLE, ONLY_RESTORE, ENABLE_RESTORE, DISABLE_RESTORE, SERVER, NOPT };

// The third field is the shortest accepted abbreviation. It keeps names with a common start apart:
// -s and -re match nothing, while -st, -se, -ret and -rec each fit one option.
const tool_option kOpts[NOPT] = {
    {"volume", TOOL_VALUE, 0, false},       {"streams", TOOL_VALUE, 2, false},
    {"retention", TOOL_VALUE, 3, false},    {"recycle", TOOL_VALUE, 3, false},
    {"only_restore", TOOL_VALUE, 0, false}, {"enable_restore", TOOL_VALUE, 0, false},
    {"disable_restore", TOOL_VALUE, 0, false}, {"server", TOOL_VALUE, 2, false}};
// The four actions on a volume. They stand in one another's rows of kRefused, so one command line
// carries at most one of them, which volume_command relies on.
constexpr uint32_t kVolumeOps = tool_bits({RECYCLE, ONLY_RESTORE, ENABLE_RESTORE, DISABLE_RESTORE});
const uint32_t kRefused[NOPT] = {
    tool_bits({VOLUME, RETENTION, STREAMS}),
    tool_bits({VOLUME, STREAMS}) | kVolumeOps,
    tool_bits({VOLUME, RETENTION}) | kVolumeOps,
    tool_bits({RETENTION, STREAMS}) | kVolumeOps,
    tool_bits({RETENTION, STREAMS}) | kVolumeOps,
    tool_bits({RETENTION, STREAMS}) | kVolumeOps,
    tool_bits({RETENTION, STREAMS}) | kVolumeOps,
    tool_bits({SERVER}),
};
const char* const kLines[] = {
    "\t[  -streams #datastreams ] \t[  -retention #days] \t[  -server name ]\n",
    "\t -volume name \t[  -recycle auto|manual ] \t[  -only_restore yes|no ] \t[  -enable_restore ssid ] "
    "\t[  -disable_restore ssid ] \t[  -server name ]\n",
};
const tool_usage_def kUsage = {14, 15, 16, kLines, 2};

tool_args A;

// A whole decimal number within [low, high].
bool parse_number(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text.c_str(), &end, 10);
  if (errno || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

// Needs one volume action to be given and its value already checked by configctl. Words other than
// "auto" or "yes" would otherwise silently count as "manual" or "no".
int32_t volume_command() {
  std::vector<std::string> v{"cbxmm"};
  const std::string& vol = A.values[VOLUME];
  long long ssid = 0;
  if (A.given(RECYCLE)) {
    v.insert(v.end(), {"-o", strcasecmp(A.values[RECYCLE].c_str(), "auto") == 0 ? "notmanual" : "manual"});
    tool_server_piece(A, SERVER, &v);
    v.insert(v.end(), {"-y", vol});
  } else if (A.given(ONLY_RESTORE)) {
    v.insert(v.end(), {"-o", strcasecmp(A.values[ONLY_RESTORE].c_str(), "yes") == 0 ? "readonly" : "notreadonly"});
    tool_server_piece(A, SERVER, &v);
    v.insert(v.end(), {"-y", vol});
  } else {
    const int opt = A.given(ENABLE_RESTORE) ? ENABLE_RESTORE : DISABLE_RESTORE;
    // The result can be ignored, since configctl has parsed the same text with the same limits.
    parse_number(A.values[opt], 0, UINT32_MAX, &ssid);
    v.insert(v.end(), {"-o", opt == ENABLE_RESTORE ? "notsuspect" : "suspect"});
    tool_server_piece(A, SERVER, &v);
    // The save set is named by its number alone and the volume name is not passed on:
    // -disable_restore 42 gives cbxmm -o suspect -y -S 42, with -s and the server before -y if one
    // was named.
    v.insert(v.end(), {"-y", "-S", std::to_string(ssid)});
  }
  return run_argv(v);
}

// Handles the streams first, then the retention, over one connection. A failure in the first part
// ends the call before the client is touched; a failure in the second does not take back a streams
// change already written. The early returns each close db and free what was fetched so far.
int32_t server_settings(long long streams, long long days, const std::string& server) {
  resdb* db = tool_connect(server);
  if (!db) return -1;
  int32_t rc = 0;
  if (A.given(STREAMS)) {
    reslist* srv = nullptr;
    // An empty answer is no error to tool_query, so the null list needs its own test before its
    // attributes are used.
    if (tool_query(db, "CBX", nullptr, {"type", "name", "parallelism"}, &srv) != 0 || !srv) {
      tool_close(db);
      return -1;
    }
    tool_set(&srv->attrs, "parallelism", std::to_string(streams).c_str());
    rc = tool_update(db, srv);
    reslist_free(srv);
    if (rc != 0) {
      tool_close(db);
      return -1;
    }
  }
  if (A.given(RETENTION)) {
    reslist* client = nullptr;
    // Type and name go back with the update, so that it still names the
    // client (an update carries the whole resource).
    if (tool_query(db, "CBX client", server.c_str(), {"type", "name", "retention policy", "browse policy"},
                   &client) != 0 ||
        !client) {
      tool_close(db);
      return -1;
    }
    // The policy is found by a name built from the number: 30 days gives the policy "30 Days" with
    // a period of "Days" and a count of "30".
    const std::string policy = std::to_string(days) + " Days", count = std::to_string(days);
    reslist* policies = nullptr;
    if (tool_query(db, "CBX policy", nullptr, {"name", "period", "number of periods"}, &policies) != 0) {
      // Pointing the client at a policy that may not exist would break it.
      reslist_free(client);
      tool_close(db);
      return -1;
    }
    bool have = false;
    for (reslist* p = policies; p; p = p->next) {
      const char* n = tool_attr(p->attrs, "name");
      // Compared without regard to case, so an existing "30 days" is used and not created a second
      // time.
      if (n && strcasecmp(n, policy.c_str()) == 0) have = true;
    }
    // The first fetched policy serves as the template for the new one. Its name, period and count
    // are overwritten in memory only, and the sequence number of its rid is cleared before it is
    // sent as a new resource.
    if (policies && !have) {
      tool_set(&policies->attrs, "type", "CBX policy");
      tool_set(&policies->attrs, "name", policy.c_str());
      tool_set(&policies->attrs, "period", "Days");
      tool_set(&policies->attrs, "number of periods", count.c_str());
      policies->rid.seq = 0;
      if (errinfo* e = RESDB_CREATE(db, reinterpret_cast<resource*>(&policies->attrs))) {
        err_print(e);
        reslist_free(policies);
        reslist_free(client);
        tool_close(db);
        return -1;
      }
    }
    reslist_free(policies);
    // The client is changed last, after the policy was found or created, because both attributes
    // refer to it by name.
    tool_set(&client->attrs, "retention policy", policy.c_str());
    tool_set(&client->attrs, "browse policy", policy.c_str());
    rc = tool_update(db, client);
    reslist_free(client);
  }
  tool_close(db);
  return rc;
}

}  // namespace

extern "C" int configctl(int argc, char** argv) {
  tool_start(argc, argv, "configctl", kUsage);
  if (tool_scan(argc, argv, kOpts, NOPT, kRefused, &A) != 0) tool_usage(kUsage);
  // The values are checked before anything is run or connected to, so a bad one changes nothing.
  // ssid only receives the result of the check; volume_command parses the text again.
  long long streams = 0, days = 0, ssid = 0;
  if (A.given(STREAMS) && !parse_number(A.values[STREAMS], 1, INT32_MAX, &streams)) tool_usage(kUsage);
  for (int o : {ENABLE_RESTORE, DISABLE_RESTORE})
    if (A.given(o) && !parse_number(A.values[o], 0, UINT32_MAX, &ssid)) tool_usage(kUsage);
  if (A.given(RECYCLE) && strcasecmp(A.values[RECYCLE].c_str(), "auto") != 0 &&
      strcasecmp(A.values[RECYCLE].c_str(), "manual") != 0)
    tool_usage(kUsage);
  if (A.given(ONLY_RESTORE) && strcasecmp(A.values[ONLY_RESTORE].c_str(), "yes") != 0 &&
      strcasecmp(A.values[ONLY_RESTORE].c_str(), "no") != 0)
    tool_usage(kUsage);
  // A bad retention gets its own message and -1 instead of the usage text; 0 and 10000 are both
  // outside the range.
  if (A.given(RETENTION) && !parse_number(A.values[RETENTION], 1, 9999, &days)) {
    printinfo("retention time must be 1..9999 days\n");
    return -1;
  }
  const bool volop = A.given(RECYCLE) || A.given(ONLY_RESTORE) || A.given(ENABLE_RESTORE) || A.given(DISABLE_RESTORE);
  // A volume without an action, or an action without a volume, passes both tests here and reaches
  // the usage text at the end.
  if (A.given(VOLUME) && volop) return volume_command();
  if (A.given(STREAMS) || A.given(RETENTION)) {
    std::string server;
    if (!tool_server_name(A, SERVER, &server)) return -1;
    return server_settings(streams, days, server);
  }
  tool_usage(kUsage);
}

int main(int argc, char** argv) { return configctl(argc, argv); }
