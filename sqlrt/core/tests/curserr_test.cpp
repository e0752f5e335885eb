// The failure codes of cursors, insert cursors and TEXT/BYTE locators in
// one table, each caused for real: the cursor and PUT cases through the
// exported entries against the stand-in server (sqlite behind it), the
// locator cases through the locator operations on real files, buffers and
// program functions. (-23103 of PUT needs another client code set: see
// putconv_test.cpp; the ANSI-database codes -259 and -586 need a database
// the stand-in does not make.)
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "../cursor_internal.h"
#include "../xfer_internal.h"
#include "host_item.h"
#include "sql_fixture.h"
#include "sqlrt/blob.h"
#include "sqlrt/cursor.h"
#include "sqlrt/stmt.h"

namespace {

// The failing program functions return -7, while the cases expect -1 and a code such as -452, so a
// callback's own value cannot pass for the runtime's result.
int32_t fails(loc_t*, int32_t, int32_t) { return -7; }
int32_t fails_close(loc_t*) { return -7; }
int32_t fails_io(loc_t*, char*, int32_t) { return -7; }
// These let a case get past open, so that the callback under test is the one that fails.
int32_t ok_open(loc_t*, int32_t, int32_t) { return 0; }
int32_t ok_close(loc_t*) { return 0; }

// The descriptors point at the item arrays and the items at k and s, so all of them live as long
// as the fixture object and a cursor can still read its declared values at a later PUT.
class CursErr : public SqlConnected {
 public:
  int32_t k = 1;
  char s[11] = "ten chars";
  char wide[31] = "a longer text";
  // The text item counts 11 bytes, ten characters and the terminating NUL. The -1820 cases exceed
  // this length with the 31 bytes of wide.
  sqlda_entry two[2] = {item(102, 4, &k), item(100, sizeof s, s)};
  // One value for the two columns of e1 is what gives -254. The same array serves as the output of
  // the FETCH on a closed cursor.
  sqlda_entry one[1] = {item(102, 4, &k)};
  sqlda d2{}, d1{};
  void SetUp() override {
    SqlConnected::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the calls below would run without a connection.
    if (HasFatalFailure()) return;
    ASSERT_EQ(sqli_db_open("stores", 0), 0);
    ASSERT_EQ(sqli_exec_immed("create table e1 (k integer, s char(10))"), 0);
    d2.count = 2;
    d2.items = two;
    d1.count = 1;
    d1.items = one;
  }
  // Finds the record for the name and declares the text on it, as a list of pieces ended by a null
  // pointer. The items of the third argument become the values that a PUT with a null descriptor
  // reads; without them such a PUT is -418. Failures are reported by EXPECT, since ASSERT cannot
  // be used in a function that returns a value.
  sqlcurs_t* declare(const char* name, const char* text, sqlda* in = nullptr) {
    sqlcurs_t* c = sqli_curs_locate(0, name, 0);
    char* pieces[] = {const_cast<char*>(text), nullptr};
    EXPECT_EQ(sqli_curs_decl_stat(0, c, name, pieces, in, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0) << name;
    return c;
  }
  // Hands back the record even when OPEN fails; the failure is then reported under the cursor's
  // name.
  sqlcurs_t* opened(const char* name, const char* text, sqlda* in = nullptr) {
    sqlcurs_t* c = declare(name, text, in);
    EXPECT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0) << name;
    return c;
  }
  std::string path(const std::string& n) { return dir + "/" + n; }
};

// The causes run in order on one connection, and the cursors they leave behind are kept apart by
// distinct names. The rows of the last three cases are counted after the loop.
TEST_F(CursErr, EveryCodeOfTheTables) {
  struct Case {
    const char* what;
    int32_t code;
    std::function<int32_t()> cause;
  } cases[] = {
      // Cursors.
      {"OPEN without a record", -404, [&] { return sqli_curs_open(0, nullptr, nullptr, nullptr, nullptr, 0, 0); }},
      {"CLOSE of a record never declared", -404, [&] { return sqli_curs_close(0, sqli_curs_locate(0, "nod", 0)); }},
      {"an INSERT opened with mode 1", -416,
       [&] {
         // The two declared values match the two columns, which leaves mode 1 as the reason for
         // the refusal.
         return sqli_curs_open(0, declare("im1", "insert into e1 values (?, ?)", &d2), nullptr, nullptr, nullptr, 1, 0);
       }},
      {"OPEN with an unknown descriptor name", -469,
       [&] { return sqli_curs_open(0, declare("ud", "select * from e1"), nullptr, "nosuch", nullptr, 0, 0); }},
      {"DECLARE on a statement record without text", -481,
       [&] { return sqli_curs_decl_dynm(0, sqli_curs_locate(0, "dd", 0), "dd", sqli_curs_locate(0, "nt", 0), 0, 0); }},
      {"SET AUTOFREE on a statement name", -276,
       [&] { return sqli_autofree_set(0, sqli_prep(nullptr, "sn", "select * from e1", nullptr, 0, 0), 0); }},
      {"a collection cursor opened with an integer", -1825,
       [&] {
         sqlcurs_t* c = declare("cc", "select * from e1");
         // The flag is set by hand, so a plain SELECT on e1 takes the path of a collection
         // statement. It goes back to 0 before the case ends, so later work on the record treats
         // it as an ordinary cursor.
         c->cs_collstmt = 1;
         sqlda_entry in = item(102, 4, &k);
         sqlda d{};
         d.count = 1;
         d.items = &in;
         int32_t rc = sqli_curs_open(0, c, &d, nullptr, nullptr, 0, 0);
         c->cs_collstmt = 0;
         return rc;
       }},
      {"FETCH of a closed cursor", -400,
       [&] {
         sqlcurs_t* c = opened("fc", "select * from e1");
         // The cursor has really been open, so -400 here stands for a closed cursor and not for
         // one that was never declared.
         sqli_curs_close(0, c);
         sq_fetchspec_t spec{0, 1, 0};
         sqlda out{};
         out.count = 1;
         out.items = one;
         return sqli_curs_fetch(0, c, nullptr, &out, nullptr, &spec);
       }},
      // Insert cursors.
      {"PUT with fewer values than columns", -254,
       [&] { return sqli_curs_put(0, opened("p254", "insert into e1 values (?, ?)", &d2), &d1, nullptr); }},
      {"PUT before OPEN", -413,
       [&] { return sqli_curs_put(0, declare("p413", "insert into e1 values (?, ?)", &d2), nullptr, nullptr); }},
      {"PUT without a record", -414, [&] { return sqli_curs_put(0, nullptr, nullptr, nullptr); }},
      {"FLUSH of a SELECT cursor", -417, [&] { return sqli_curs_flush(0, opened("f417", "select * from e1")); }},
      {"PUT without values", -418,
       [&] { return sqli_curs_put(0, opened("p418", "insert into e1 values (?, ?)"), nullptr, nullptr); }},
      {"a value without data that is not null", -419,
       [&] {
         // The second item has a null data pointer and no indicator that declares it null, which
         // is the combination refused with -419.
         sqlda_entry nodata[2] = {item(102, 4, &k), item(100, 11, nullptr)};
         sqlda d{};
         d.count = 2;
         d.items = nodata;
         return sqli_curs_put(0, opened("p419", "insert into e1 values (?, ?)", &d2), &d, nullptr);
       }},
      {"FLUSH before OPEN", -422, [&] { return sqli_curs_flush(0, declare("f422", "insert into e1 values (?, ?)")); }},
      {"PUT on a SELECT cursor", -488, [&] { return sqli_curs_put(0, opened("p488", "select * from e1"), &d2, nullptr); }},
      {"a CHAR longer than at the first PUT", -1820,
       [&] {
         sqlcurs_t* c = opened("p1820", "insert into e1 values (?, ?)", &d2);
         // The first PUT takes the declared 11-byte item and so fixes the length to compare with.
         // A return of 1 matches no expected code, so a failed preparation shows up as a mismatch.
         if (sqli_curs_put(0, c, nullptr, nullptr) != 0) return 1;
         sqlda_entry longer[2] = {item(102, 4, &k), item(100, sizeof wide, wide)};
         sqlda d{};
         d.count = 2;
         d.items = longer;
         return sqli_curs_put(0, c, &d, nullptr);
       }},
      {"the same longer CHAR when null", 0,
       [&] {
         sqlcurs_t* c = opened("p1820n", "insert into e1 values (?, ?)", &d2);
         if (sqli_curs_put(0, c, nullptr, nullptr) != 0) return 1;
         static int16_t null_ind = -1;
         // The item has the same 31 bytes as in the case before, but its indicator of -1 makes the
         // value null, so its length must not matter.
         sqlda_entry longer[2] = {item(102, 4, &k), item(100, sizeof wide, wide, &null_ind)};
         sqlda d{};
         d.count = 2;
         d.items = longer;
         return sqli_curs_put(0, c, &d, nullptr);
       }},
      {"the longer CHAR once it is not null (its item unchanged by the null row)", -1820,
       [&] {
         sqlcurs_t* c = opened("p1820b", "insert into e1 values (?, ?)", &d2);
         if (sqli_curs_put(0, c, nullptr, nullptr) != 0) return 1;
         static int16_t ind = -1;
         // The static is initialised once and the case leaves it at 0, so it is set again here in
         // case the test is repeated in one process.
         ind = -1;
         sqlda_entry longer[2] = {item(102, 4, &k), item(100, sizeof wide, wide, &ind)};
         sqlda d{};
         d.count = 2;
         d.items = longer;
         // PUT must not write the shorter length back into the caller's item. If it did, the next
         // PUT would see 11 instead of 31 and wrongly succeed. A return of 2 marks this step as
         // the one that failed.
         if (sqli_curs_put(0, c, &d, nullptr) != 0 || longer[1].length != sizeof wide) return 2;
         ind = 0;
         return sqli_curs_put(0, c, &d, nullptr);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    _sqclrca(st);
    // The value returned and the code recorded for the program are checked apart, since an entry
    // could get one right and not the other.
    EXPECT_EQ(c.cause(), c.code);
    EXPECT_EQ(code(), c.code);
  }
  // What the insert cursors of the last three cases left: the rows before
  // each failure, the null ones with their CHAR null.
  ASSERT_EQ(sqli_curs_close(0, sqli_curs_locate(0, "p1820", 0)), 0);
  ASSERT_EQ(sqli_curs_close(0, sqli_curs_locate(0, "p1820n", 0)), 0);
  ASSERT_EQ(sqli_curs_close(0, sqli_curs_locate(0, "p1820b", 0)), 0);
  // Python reads the database file itself, so the rows must have been sent by the closes above.
  // The cursor p1820 leaves 1 row, p1820n and p1820b leave 2 each, which makes 5. count(s) skips
  // the two nulls and gives 3.
  EXPECT_EQ(run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir +
                "/stores.db').execute('select count(*), count(s) from e1').fetchall())\""),
            "[(5, 3)]");
}

// Locator operations return -1 on failure and put the particular code elsewhere, so the loop
// checks the return value, the recorded code and the locator's status.
TEST_F(CursErr, LocatorCodes) {
  std::string name129(129, 'n'), missing = path("no/such/dir/f"), existing = path("exists.val");
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a case opens it.
  std::ofstream(existing) << "some bytes";
  char small[10];
  struct Case {
    const char* what;
    int32_t code;
    std::function<int32_t(loc_t&)> cause;
  } cases[] = {
      {"an unknown location kind", -450, [](loc_t& l) { l.loc_loctype = 9; return blob_open(&l, 1, 0); }},
      {"a 10-byte buffer for 20 bytes", -451,
       [&](loc_t& l) {
         l.loc_loctype = LOCMEMORY;
         l.loc_buffer = small;
         l.loc_u.lc_bufsize = 10;
         int32_t rc = blob_open(&l, 2, 20);
         // On failure the indicator must hold the full size, 20, so that the program can learn how
         // much room it needs. With any other indicator the case returns 1, and an open that
         // succeeds returns 0; both fail the check for -1.
         return rc == 0 || l.loc_indicator == 20 ? rc : 1;
       }},
      {"a size below -1", -451,
       [&](loc_t& l) {
         l.loc_loctype = LOCFNAME;
         l.loc_u.lc_fname = existing.data();
         // The loop starts with -1, which the other cases use without complaint, so -2 is the
         // first size below the permitted range. The file exists, which rules out a failed open.
         l.loc_size = -2;
         return blob_open(&l, 1, 0);
       }},
      {"the program's open function", -452,
       [](loc_t& l) {
         l.loc_loctype = LOCUSER;
         l.loc_open = reinterpret_cast<void*>(&fails);
         return blob_open(&l, 1, 0);
       }},
      {"the program's close function", -453,
       [](loc_t& l) {
         l.loc_loctype = LOCUSER;
         l.loc_open = reinterpret_cast<void*>(&ok_open);
         l.loc_close = reinterpret_cast<void*>(&fails_close);
         // The open has to succeed for the close function to be reached. A 1 tells a failed
         // preparation from the -1 expected of the close.
         return blob_open(&l, 1, 0) == 0 ? blob_close(&l) : 1;
       }},
      {"the program's read function", -454,
       [](loc_t& l) {
         l.loc_loctype = LOCUSER;
         l.loc_open = reinterpret_cast<void*>(&ok_open);
         l.loc_close = reinterpret_cast<void*>(&ok_close);
         l.loc_read = reinterpret_cast<void*>(&fails_io);
         char b[8];
         int32_t n = 0;
         return blob_open(&l, 1, 0) == 0 ? blob_read(&l, b, 8, &n) : 1;
       }},
      {"the program's write function", -455,
       [](loc_t& l) {
         l.loc_loctype = LOCUSER;
         l.loc_open = reinterpret_cast<void*>(&ok_open);
         l.loc_close = reinterpret_cast<void*>(&ok_close);
         l.loc_write = reinterpret_cast<void*>(&fails_io);
         // The announced size of 4 equals the bytes written, so the callback is the cause of the
         // failure.
         return blob_open(&l, 2, 4) == 0 ? blob_write(&l, "abcd", 4) : 1;
       }},
      {"an empty file name", -461,
       [](loc_t& l) {
         // A name of blanks counts as empty. The array is static because the locator still points
         // at it after the lambda has returned.
         static char empty[] = "   ";
         l.loc_loctype = LOCFNAME;
         l.loc_u.lc_fname = empty;
         return blob_open(&l, 1, 0);
       }},
      {"a file name of 129 bytes", -461,
       [&](loc_t& l) {
         l.loc_loctype = LOCFNAME;
         // Linux file systems commonly allow names of 255 bytes, so the refusal has to come from
         // the locator's own length check.
         l.loc_u.lc_fname = name129.data();
         return blob_open(&l, 2, 0);
       }},
      {"a file that cannot be opened", -461,
       [&](loc_t& l) {
         l.loc_loctype = LOCFNAME;
         // The parent directory does not exist, so opening for writing cannot create the file
         // either.
         l.loc_u.lc_fname = missing.data();
         return blob_open(&l, 2, 0);
       }},
      {"a named file whose close fails", -462,
       [&](loc_t& l) {
         l.loc_loctype = LOCFNAME;
         l.loc_u.lc_fname = existing.data();
         if (blob_open(&l, 1, 0) != 0) return 1;
         ::close(l.loc_position);  // gone behind the locator's back
         // The descriptor number in the locator is no longer open, so the system's close fails
         // with EBADF and that failure must be reported.
         return blob_close(&l);
       }},
      {"an open file that cannot be read", -463,
       [&](loc_t& l) {
         l.loc_loctype = LOCFILE;
         // A descriptor opened for writing only passes blob_open, then makes the read itself fail.
         l.loc_position = ::open(existing.c_str(), O_WRONLY);
         char b[8];
         int32_t n = 0;
         // The result is kept in a variable because the descriptor belongs to the program: the
         // test has to close it before it returns.
         int32_t rc = blob_open(&l, 1, 0) == 0 ? blob_read(&l, b, 8, &n) : 1;
         ::close(l.loc_position);
         return rc;
       }},
      {"an open file that cannot be written", -464,
       [&](loc_t& l) {
         l.loc_loctype = LOCFILE;
         // This mirrors the read case: the open must accept the read-only descriptor, and the
         // write must fail.
         l.loc_position = ::open(existing.c_str(), O_RDONLY);
         int32_t rc = blob_open(&l, 2, 4) == 0 ? blob_write(&l, "abcd", 4) : 1;
         ::close(l.loc_position);
         return rc;
       }},
      {"a runtime buffer beyond 32 bits", -465,
       [](loc_t& l) {
         l.loc_loctype = LOCMEMORY;
         l.loc_u.lc_bufsize = -1;
         // 0x7fffffff is the greatest int32_t, so one more byte in the buffer's size would
         // overflow it.
         l.loc_size = 0x7fffffff;
         return blob_open(&l, 2, 0x7fffffff);
       }},
      {"a file host variable without a name", -466, [](loc_t&) { return blob_fopen("  ", 1); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    _sqclrca(st);
    // A new zeroed locator for each case keeps buffers, callbacks and status of one case out of
    // the next.
    loc_t l{};
    l.loc_type = 11;
    l.loc_size = -1;
    EXPECT_EQ(c.cause(l), -1);
    EXPECT_EQ(code(), c.code);
    // blob_fopen is given a name and no locator, so there is no status to compare in that case.
    if (std::string(c.what) != "a file host variable without a name") {
      EXPECT_EQ(l.loc_status, c.code);
    }
  }
}

}  // namespace
