// SQLSTATE from the map file "cdtoxmsg.pam": lookup, the -937 mark, the
// status setters deriving through it, and the map's load errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../values/tests/child_process.h"
#include "sqlrt/core.h"

namespace {

// Writes small SQLSTATE map files into temporary directories and checks, in child processes, what
// state and message number come back for a given code. Each test builds a directory, runs its
// checks in a child whose DALTRIXDIR names the directory to read, then removes what it made. The
// child gives each test a process in which no earlier test has loaded a map. The tests share one
// record list and vary only the magic, the count or the directory.
struct Rec {
  int32_t code;
  int32_t msgno;
  const char* state;
};

void be32(std::string& s, int32_t v) {
  // High-order byte first, whatever the host's byte order: -201 is 0xFFFFFF37 and goes out as FF
  // FF FF 37.
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>(v >> sh));
}

// Writes DIR/msg/cdtoxmsg.pam: magic, `count`, then the records.
std::string make_map(const std::string& magic, int32_t count, const std::vector<Rec>& recs) {
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/sqmapXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string body = magic;
  be32(body, count);
  for (const auto& r : recs) {
    be32(body, r.code);
    be32(body, r.msgno);
    // Exactly five bytes and no terminator, so each record is 4 + 4 + 5 = 13 bytes; a state
    // shorter than five characters would be read past its end.
    body.append(r.state, 5);
  }
  std::system(("mkdir -p " + dir + "/msg").c_str());
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // child opens it.
  std::ofstream(dir + "/msg/cdtoxmsg.pam", std::ios::binary) << body;
  return dir;
}

// Runs body in a fresh child with DALTRIXDIR set. The child runs the test
// again from its start and so makes a map directory of its own (`own`):
// it removes that one before it exits, the parent removes its own after.
void in_child(const char* daltrixdir, const std::string& own,
              const std::function<void(childtest::Checker&)>& body) {
  childtest::run({{"DALTRIXDIR", daltrixdir}}, [&](childtest::Checker& c) {
    body(c);
    std::system(("rm -rf " + own).c_str());
  });
}

// The order matters to the tests: -201 is third, beyond a count of 2, and -25582 is last. Only
// -201 has a nonzero message number, which tells a record's own number from the 0 returned for an
// unknown code.
const std::vector<Rec> kRecs = {{100, 0, "02000"}, {0, 0, "00000"}, {-201, 36201, "42000"},
                                {-206, 0, "IX000"}, {-25582, 0, "08S01"}};

TEST(Sqlstate, LookupFromTheMap) {
  std::string dir = make_map("dtox00", 5, kRecs);
  in_child(dir.c_str(), dir, [](childtest::Checker& c) {
    char st[6];
    c.eq(sqlstate_lookup(st, -201, "", nullptr), 36201, "msgno of -201");
    c.eq(std::string(st), std::string("42000"), "state of -201");
    c.eq(sqlstate_lookup(st, 100, "", nullptr), 0, "100");
    c.eq(std::string(st), std::string("02000"), "state of 100");
    c.eq(sqlstate_lookup(st, -25582, "", nullptr), 0, "last entry");
    c.eq(std::string(st), std::string("08S01"), "state of -25582");
    c.eq(sqlstate_lookup(st, -999, "", nullptr), 0, "unknown");
    c.eq(std::string(st), std::string("QX000"), "unknown code");
    c.eq(sqlstate_lookup(st, -937, "", nullptr), 0, "-937");
    c.eq(std::string(st), std::string("*****"), "-937 mark fits the area");
    // Code 0 has a record with state 00000 and number 0, yet the state passed in wins and the
    // result is 36004.
    c.eq(sqlstate_lookup(st, 0, "01004", nullptr), 36004, "warning item state");
    c.eq(std::string(st), std::string("01004"), "state of the warning item");
    // The setters derive through the map.
    c.expect(CheckGlobInit() != nullptr, "block");
    _iqseterr(-206);
    c.eq(std::string(fnsqlstate()), std::string("IX000"), "_iqseterr derives");
    sq_seterr_text(-25582, 104, "read");
    c.eq(std::string(fnsqlstate()), std::string("08S01"), "sq_seterr_text derives");
    c.eq(fnsqlca()->sqlerrd[1], 104, "isam code");
    // -489 has no record in the map, so it gets the same QX000 as the unknown code above.
    sq_set_error_state(-489, CheckGlobInit());
    c.eq(std::string(fnsqlstate()), std::string("QX000"), "own errors are QX000");
  });
  std::system(("rm -rf " + dir).c_str());
}

TEST(Sqlstate, CountShorterThanTheRecordsIsObeyed) {
  std::string dir = make_map("dtox00", 2, kRecs);
  in_child(dir.c_str(), dir, [](childtest::Checker& c) {
    char st[6];
    sqlstate_lookup(st, -201, "", nullptr);
    c.eq(std::string(st), std::string("QX000"), "third record is not read");
    sqlstate_lookup(st, 0, "", nullptr);
    c.eq(std::string(st), std::string("00000"), "second record is read");
  });
  std::system(("rm -rf " + dir).c_str());
}

TEST(Sqlstate, CountAboveTheRecordsHeldAllocatesOnlyWhatTheFileHolds) {
  std::string dir = make_map("dtox00", 0x7FFFFFFF, kRecs);
  in_child(dir.c_str(), dir, [](childtest::Checker& c) {
    // An allocator that refuses anything near the count's size.
    _dltxcexp(CEXP_CALLOC, reinterpret_cast<cexp_fn>(+[](size_t n, size_t s) -> void* {
                return n * s > (1u << 20) ? nullptr : std::calloc(n, s);
              }), 0);
    char st[6];
    c.eq(sqlstate_lookup(st, -25582, "", nullptr), 0, "loaded");
    c.eq(std::string(st), std::string("08S01"), "the last record held");
  });
  std::system(("rm -rf " + dir).c_str());
}

TEST(Sqlstate, LoadErrorsKeepTheCodeAndRetry) {
  std::string bad = make_map("xxxx00", 1, kRecs);
  in_child(bad.c_str(), bad, [](childtest::Checker& c) {
    char st[6];
    c.eq(sqlstate_lookup(st, -201, "", nullptr), -1, "bad magic");
    c.eq(sqlstate_map_error(), -498, "-498");
    CheckGlobInit();
    // The file does hold a record for -201 with state 42000, but under the wrong magic it is not
    // used.
    _iqseterr(-201);
    c.eq(*fnsqlcode(), -201, "the error is kept");
    c.eq(std::string(fnsqlstate()), std::string("QX000"), "fallback state");
  });
  // The directory removed is still the one made from bad, since DALTRIXDIR here names nothing that
  // exists.
  in_child("/nonexistent", bad, [](childtest::Checker& c) {
    char st[6];
    c.eq(sqlstate_lookup(st, 0, "", nullptr), -1, "no file");
    c.eq(sqlstate_map_error(), -461, "-461");
  });
  std::system(("rm -rf " + bad).c_str());
}

}  // namespace
