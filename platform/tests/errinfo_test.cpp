/*
 * Checks the error records that err_set and its relatives fill in, one per thread, and how they
 * are copied, saved, restored and printed. A number is type * 10000 + severity * 1000 + code, and
 * the text comes from a table, the caller or a format. Later calls in a thread reuse its record,
 * so a test that needs an old value copies or saves it first. Order matters as well: ErrSettype
 * names type 9, which the tests before it expect to be unregistered.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <cstring>
#include <string>

#include "capture.h"
#include "hostbase/hostbase.h"

namespace {

// A null text means that the loop checks the number only.
struct SetCase {
  int32_t type, v, number;
  const char* text;
};

// Type 2 with code 5 takes severity 3 from the table: 20000 + 3000 + 5 = 23005. A v of 4005 brings
// its own severity 4 and gives 24005. A code without a table entry keeps severity 0, as 28 does in
// 20028.
TEST(ErrSet, NumbersAndTableTexts) {
  const SetCase cases[] = {
      {2, 5, 23005, "Timed out"},
      {2, 4005, 24005, "Timed out"},
      {2, 0, 20000, "Unknown error"},  // code 0 is not looked up
      {2, 27, 25027, "Cancelled"},
      {2, 28, 20028, "Unknown error"},
      {1, 0, 11000, nullptr},
      {1, 160, 13160, "Connection timed out"},
      {1, 4, 13004, nullptr},
      {1, 2, 15002, nullptr},
      {1, 135, 15135, "Operation would block"},
      {1, 171, 15171, "Too many levels of remote in path"},
      {3, 40, 30040, "Unknown error"},
      {3, 12, 35012, "Resource does not exist"},
      {3, 32, 35032, "Resource database busy"},
      {4, 7, 40007, "Unknown error"},
      {9, 1, 90001, "Unknown error"},  // unregistered type
  };
  for (const auto& c : cases) {
    errinfo* e = err_set(c.type, c.v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number, c.number) << c.type << "/" << c.v;
    if (c.text) {
      EXPECT_STREQ(e->text, c.text) << c.type << "/" << c.v;
    }
  }
  // Compared with strerror itself, because the wording belongs to the C library.
  EXPECT_STREQ(err_set(1, 2)->text, std::strerror(2));
}

TEST(ErrSet, RpcSeveritiesDriveRetries) {
  // Severity 3 (retry) only for a time-out; transport failures 4.
  EXPECT_EQ(ERR_SEVERITY(err_set(2, 5)->number), 3);
  for (int code : {3, 4, 6, 7, 8, 12, 14, 15}) EXPECT_EQ(ERR_SEVERITY(err_set(2, code)->number), 4) << code;
  for (int code : {1, 2, 9, 10, 11, 13, 16, 17, 18, 26, 27}) EXPECT_EQ(ERR_SEVERITY(err_set(2, code)->number), 5) << code;
  EXPECT_EQ(ERR_SEVERITY(err_set(2, 0)->number), 0);
  EXPECT_EQ(err_setall(2, 0, 0, nullptr)->number, 20000);
}

// Severity and code are separate arguments here, so the given 5 replaces the table's 3 and the
// number is 25005, not 23005. The record points at the caller's text, which must therefore outlive
// it.
TEST(ErrSet, SetallGivenTextAndSeverity) {
  const char* mine = "my text";
  errinfo* e = err_setall(2, 5, 5, mine);
  EXPECT_EQ(e->number, 25005);
  EXPECT_EQ(e->text, mine);  // not copied
  e = err_setall(7, 0, 3, nullptr);
  EXPECT_EQ(e->number, 70003);
  EXPECT_STREQ(e->text, "Unknown error");
}

TEST(ErrSet, NegativeNumbersSurvive) {
  errinfo src{-13, const_cast<char*>("busy")};
  errinfo* d = err_dup(&src);
  EXPECT_EQ(d->number, -13);
  EXPECT_STREQ(d->text, "busy");
  errinfo* s = err_save(&src);
  errinfo* r = err_restore(s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->number, -13);
  EXPECT_STREQ(r->text, "busy");
  // A negative number is not split into parts. Division truncates toward zero, so -13 / 10000 is 0
  // and -13 % 1000 is still -13.
  EXPECT_EQ(ERR_TYPE(-13), 0);
  EXPECT_EQ(ERR_CODE(-13), -13);
}

TEST(ErrSetStr, FormatsAndCuts) {
  errinfo* before = err_set(2, 5);
  EXPECT_EQ(err_setstr(2, 5, nullptr), nullptr);
  EXPECT_EQ(before->number, 23005);  // unchanged
  EXPECT_STREQ(before->text, "Timed out");

  // The second argument carries severity and code together: 30000 + 5012 = 35012.
  errinfo* e = err_setstr(3, 5012, "no %s here: %d", "resource", 7);
  EXPECT_EQ(e->number, 35012);
  EXPECT_STREQ(e->text, "no resource here: 7");

  std::string big(5000, 'x');
  e = err_setstr(1, 5000, "%s", big.c_str());
  // 1023 characters and the terminating null make 1024 bytes; the rest of the 5000 is dropped.
  EXPECT_EQ(std::strlen(e->text), 1023u);
}

TEST(ErrSetStr, PercentTextSurvivesDupSaveRestore) {
  // Text being copied must be treated as data. Used as a format, this one would fetch arguments
  // that were never passed.
  errinfo src{35005, const_cast<char*>("100% done %s %d")};
  EXPECT_STREQ(err_dup(&src)->text, "100% done %s %d");
  // err_dup of the current record itself (its text is the format buffer).
  errinfo* cur = err_setstr(3, 5005, "%s", "50% %n");
  EXPECT_STREQ(err_dup(cur)->text, "50% %n");
  errinfo* s = err_save(&src);
  // Overwrites the current record, number and text, so that the restore can only succeed from the
  // saved copy.
  err_set(2, 5);
  err_setstr(2, 5, "other");
  errinfo* r = err_restore(s);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "100% done %s %d");
  EXPECT_EQ(r->number, 35005);
  // Restoring clears the text of the saved record, and that is how a second restore shows itself
  // as already done and returns null.
  EXPECT_EQ(s->text, nullptr);
  EXPECT_EQ(err_restore(s), nullptr);  // already restored
  EXPECT_EQ(err_restore(nullptr), nullptr);
}

TEST(ErrDup2, PrivateCopies) {
  errinfo dst{1, nullptr};
  errinfo src{23005, const_cast<char*>("Timed out")};
  err_dup2(&src, &dst);
  EXPECT_EQ(dst.number, 23005);
  EXPECT_STREQ(dst.text, "Timed out");
  EXPECT_NE(dst.text, src.text);
  // The copy belongs to the caller. dst still holds the freed pointer during the next call, so
  // err_dup2 must overwrite the old text without freeing it.
  free(dst.text);
  err_dup2(nullptr, &dst);
  EXPECT_EQ(dst.number, 0);
  EXPECT_EQ(dst.text, nullptr);
  err_dup2(&src, nullptr);  // nothing happens
}

TEST(ErrSave, OverwriteIsReported) {
  hbtest::Capture cap;
  errinfo a{23005, const_cast<char*>("first")}, b{23005, const_cast<char*>("second")};
  // This save is left unrestored on purpose, so that the next one finds a text to overwrite and
  // reports it while Debug is 1.
  err_save(&a);
  Debug = 1;
  err_save(&b);
  Debug = 0;
  EXPECT_NE(hbtest::Capture::err().find("err_save: overwriting old tmperr <first>\n"), std::string::npos)
      << hbtest::Capture::err();
  errinfo* r = err_restore(err_save(&b));
  EXPECT_STREQ(r->text, "second");
}

// With Debug at 0 only the type name and the text appear. From 1 on the parts of the number
// follow, and the type is spelled out only when it has no name, as for 95001. A negative number is
// shown whole, and zero adds nothing.
TEST(ErrPrint, FormsOfTheLine) {
  struct Case {
    errinfo rec;
    int debug;
    const char* expect;
  };
  setMyname("prog");
  const Case cases[] = {
      {{23005, const_cast<char*>("Timed out")}, 0, "prog: RPC error, Timed out\n"},
      {{23005, const_cast<char*>("Timed out")}, 1, "prog: RPC error, Timed out (severity 3, number 5)\n"},
      {{-13, const_cast<char*>("busy")}, 1, "prog: error, busy (number -13)\n"},
      {{-13, const_cast<char*>("busy")}, 0, "prog: error, busy\n"},
      {{0, const_cast<char*>("fine")}, 1, "prog: error, fine\n"},
      {{95001, const_cast<char*>("x")}, 1, "prog: error, x (type 9, severity 5, number 1)\n"},
      {{35012, const_cast<char*>("gone")}, 2, "prog: QEV error, gone (severity 5, number 12)\n"},
      {{71003, const_cast<char*>("t")}, 0, "prog: File index error, t\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    hbtest::Capture cap;
    Debug = c.debug;
    err_print(&c.rec);
    Debug = 0;
    EXPECT_EQ(hbtest::Capture::err(), c.expect);
  }
  hbtest::Capture cap;
  err_print(nullptr);
  EXPECT_EQ(hbtest::Capture::err(), "");
}

TEST(ErrSettype, RegisteredTypes) {
  static const char* const texts[] = {"", "disk full", "volume gone"};
  static const int32_t sev[] = {0, 5, 4};
  // The 2 is the highest valid code, not the array length: both arrays have three entries indexed
  // by code. Code 2 gives 80000 + 4000 + 2 = 84002, while code 3 falls outside.
  err_settype(8, 2, "Library", texts, sev);
  errinfo* e = err_set(8, 2);
  EXPECT_EQ(e->number, 84002);
  EXPECT_STREQ(e->text, "volume gone");
  EXPECT_STREQ(err_set(8, 3)->text, "Unknown error");
  // Type 10 is registered but prints without its name.
  err_settype(10, 2, "Ten", texts, sev);
  EXPECT_EQ(err_set(10, 1)->number, 105001);
  setMyname("prog");
  {
    hbtest::Capture cap;
    errinfo r{105001, const_cast<char*>("disk full")};
    err_print(&r);
    EXPECT_EQ(hbtest::Capture::err(), "prog: error, disk full\n");
  }
  // Types 11 and -1 lie outside the accepted range, and these calls must return without effect.
  err_settype(11, 2, "ignored", texts, sev);
  err_settype(-1, 2, "ignored", texts, sev);
  std::string longname(300, 'n');
  // Names are cut as well: of these 300 characters, 127 are printed.
  err_settype(9, 1, longname.c_str(), texts, sev);
  hbtest::Capture cap;
  errinfo r{95001, const_cast<char*>("t")};
  err_print(&r);
  EXPECT_EQ(hbtest::Capture::err(), "prog: " + std::string(127, 'n') + " error, t\n");
}

TEST(RpcErrlist, FilledOnce) {
  init_rpc_errlist();
  char* p = rpc_errlist[5];
  init_rpc_errlist();
  // The same pointer after the second call shows that the list was not filled anew.
  EXPECT_EQ(rpc_errlist[5], p);
  EXPECT_STREQ(rpc_errlist[0], "Success");
  EXPECT_STREQ(rpc_errlist[27], "Cancelled");
  EXPECT_STREQ(rpc_errlist[22], "Name to address translation failed");
}

TEST(Strerror, SocketAndSystemTexts) {
  EXPECT_STREQ(vrdn_strerror(135), "Operation would block");
  EXPECT_STREQ(vrdn_strerror(147), "Address family not supported by protocol family");
  EXPECT_STREQ(vrdn_strerror(154), "Connection reset by peer");
  EXPECT_STREQ(vrdn_strerror(163), "File name too long");
  EXPECT_STREQ(vrdn_strerror(2), std::strerror(2));
  hbtest::Capture cap;
  setMyname("prog");
  // Set directly before the call, since anything run in between could change errno. The printed
  // line starts with the given prefix, not with the program name.
  errno = 161;
  vdperror("connect");
  EXPECT_EQ(hbtest::Capture::err(), "connect: Connection refused\n");
}

TEST(ErrInfo, PerThreadRecords) {
  errinfo* mine = err_set(2, 5);
  std::string other;
  std::thread t([&] {
    errinfo* e = err_setstr(3, 5012, "in thread");
    // Copied into a string because T_threadexit releases the thread's record and its text.
    other = e->text;
    EXPECT_NE(e, mine);
    T_threadexit();
  });
  t.join();
  EXPECT_EQ(other, "in thread");
  EXPECT_EQ(mine->number, 23005);
  EXPECT_STREQ(mine->text, "Timed out");
}

}  // namespace
