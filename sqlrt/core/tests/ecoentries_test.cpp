// The statement entries of the fixed-length-text binding: the status area
// byte for byte against a Python struct model, the argument checks (names,
// negative lengths, request-list sizes) before the core is called, the
// thread's text buffer and field-request list, the password copy of
// CONNECT, and the entries against the stand-in server (sqlite behind
// it), also from a GnuCOBOL program calling them BY REFERENCE.
#include "sql_fixture.h"
#include "cobol_program.h"

#include <sys/wait.h>

#include <functional>
#include <map>

#include "../ecoentries_internal.h"
#include "../ecoframe_internal.h"
#include "hex_of.h"
#include "host_item.h"
#include "sqlrt/bindlist.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "sqlrt/sysdesc.h"

namespace {

// The explicit length keeps zero bytes in the dump; building the string from the pointer alone
// would stop at the first NUL, and a binary area is full of them.
std::string hex(const void* p, size_t n) { return hex_of(std::string(static_cast<const char*>(p), n)); }

// Counts up to the terminator, trailing blanks included, so for a blank-padded literal the result
// is the width of the field and not of the name in it: L("c1      ") is 8. The entries take
// lengths by address, hence int32_t variables are filled from it.
int32_t L(const char* s) { return static_cast<int32_t>(std::strlen(s)); }

// Fills the thread's sqlca with known bytes.
void set_ca(sqlthread_t* st, int32_t code, const std::string& msg) {
  // Writes straight into the calling thread's own sqlca, which is where the status entries read
  // from. Each case overwrites the whole structure, so nothing of the previous case remains.
  sqlca_t& ca = *st->st_sqlca;
  std::memset(&ca, 0, sizeof ca);
  ca.sqlcode = code;
  // Copies at most 72 bytes. A shorter message is ended by the zeros of the memset above; one of
  // 72 bytes leaves no terminator among them, which is the case the entry has to survive by
  // bounding its own scan.
  std::memcpy(ca.sqlerrm, msg.data(), msg.size() < 72 ? msg.size() : 72);
  std::memcpy(ca.sqlerrp, "ERRPxyz1", 8);
  // Gives 1000, 1999, 2998, 3997, 4996 and 5995. The six values differ, so a swapped or skipped
  // element shows up. The Python model in the layout test repeats these numbers, as it does the
  // ERRP and warning texts, and must be changed together with them.
  for (int i = 0; i < 6; ++i) ca.sqlerrd[i] = (i + 1) * 1000 - i;
  // Sets the warning flags as one block of eight characters, starting at the first flag; the
  // string's terminator is not copied.
  std::memcpy(&ca.sqlwarn, "W W    X", 8);
}

// --- Status area ------------------------------------------------------------

TEST(EcoStatus, StatusAreaLayoutAgainstPythonStruct) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  struct Case {
    const char* name;
    std::string msg;
    // Length the entry must store, which is also the number of message characters it must keep.
    // Text is cut at 70, so the 71-character case keeps its 40 a's and only 30 of its 31 b's.
    int32_t want_len;
  } cases[] = {{"short", "abcde", 5},
               {"exactly 70", std::string(70, 'm'), 70},
               {"71 characters", std::string(40, 'a') + std::string(31, 'b'), 70},
               {"empty", "", 0},
               {"72 bytes, no terminator", std::string(72, 'z'), 70}};
  for (const Case& c : cases) {
    set_ca(st, -1234, c.msg);
    // The area is 4 (code) + 2 (length) + 70 (text) + 8 + 24 (six integers) + 8 (warnings) = 116
    // bytes. The four extra bytes leave room for the shifted start and for a guard byte at each
    // end.
    unsigned char area[116 + 4];
    std::memset(area, 0xEE, sizeof area);
    ECO_GST(area + 1);  // any alignment
    EXPECT_EQ(area[0], 0xEE) << c.name;
    // The area starts at index 1 and ends at 116, so index 117 is the first byte behind it. A
    // changed guard means the entry wrote outside its 116 bytes.
    EXPECT_EQ(area[117], 0xEE) << c.name;
    const std::string m = c.msg.substr(0, static_cast<size_t>(c.want_len));
    // The '<' in the format means little-endian without padding, so the text starts at offset 6
    // directly behind the 2-byte length and the integers at offset 84. The message is padded with
    // blanks to 70, and the padding is part of what is compared.
    const std::string py =
        "import struct,sys; m=sys.argv[1].encode(); "
        "print(struct.pack('<ih70s8s6i8s', -1234, len(m), m.ljust(70, b' '), b'ERRPxyz1', "
        "1000, 1999, 2998, 3997, 4996, 5995, b'W W    X').hex())";
    EXPECT_EQ(hex(area + 1, 116), run("python3 -c \"" + py + "\" '" + m + "'")) << c.name;
  }
}

TEST(EcoStatus, SqcWarningAndSqlstate) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  // Only a capital W in the first warning byte counts as a warning. A lower-case w, a blank, a NUL
  // and another letter must all give 0.
  struct {
    char w0;
    int32_t warn;
  } cases[] = {{'W', 1}, {' ', 0}, {'w', 0}, {0, 0}, {'X', 0}};
  for (auto& c : cases) {
    set_ca(st, 100, "none");
    st->st_sqlca->sqlwarn.sqlwarn0 = c.w0;
    std::strcpy(st->st_sqlstate, "02000");
    unsigned char area[116];
    // Both results start at 7, a value no case expects, so an argument the entry failed to write
    // would be noticed.
    int32_t code = 7, warn = 7;
    // Six marks and a terminator. The entry delivers exactly five SQLSTATE characters and no
    // terminator, as into a PIC X(5) field, so the sixth mark must still stand behind "02000".
    char state[7] = "######";
    ECO_SQC(area, &code, &warn, state);
    EXPECT_EQ(code, 100);
    EXPECT_EQ(warn, c.warn) << int(c.w0);
    EXPECT_EQ(std::string(state), "02000#");
    // One call fills the area as well as the three separate results; the code is the first four
    // bytes of the area.
    EXPECT_EQ(eco::get32(area), 100);
  }
}

TEST(EcoStatus, EntriesReturnTheThreadBlockAndLeaveTheFlagOff) {
  sqlthread_t* st = CheckGlobInit();
  unsigned char area[116];
  // The returned pointer must be the same block CheckGlobInit gave, not a copy of it. st_ecoflag
  // has to be 0 again once an entry has returned.
  EXPECT_EQ(ECO_GST(area), st);
  EXPECT_EQ(st->st_ecoflag, 0);
  int32_t n = 0;
  EXPECT_EQ(ECO_CDS(&n), st);
  EXPECT_EQ(st->st_ecoflag, 0);
  int16_t mode = 3;
  // Cleared first so that the 4 checked below can only come from the call: mode 3 sets this option
  // value.
  st->st_tpopts = 0;
  EXPECT_EQ(ECO_SIG(&mode), st);
  EXPECT_EQ(st->st_tpopts, 4);
}

TEST(EcoStatus, ControlEntries) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  // WHENEVER STOP's dump goes to standard error; the process goes on.
  set_ca(st, -206, "gone");
  ::testing::internal::CaptureStderr();
  // Returns to the caller here, which is why the captured text can be examined and the test can
  // carry on.
  ECO_STP();
  const std::string dump = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(dump.find("Program stopped by WHENEVER STOP"), std::string::npos) << dump;
  EXPECT_NE(dump.find("sqlcode:-206"), std::string::npos) << dump;
  // The results of sqldone and sqlexit come back in the argument.
  int32_t r = 7;
  // With a request marked as in progress ECO_SQD reports -439. The mark is set by hand, because no
  // connection exists here, and has to be cleared again before the second call, which then reports
  // 0.
  st->st_inrequest = 1;
  ECO_SQD(&r);
  EXPECT_EQ(r, -439);
  st->st_inrequest = 0;
  ECO_SQD(&r);
  EXPECT_EQ(r, 0);
  r = 7;
  ECO_SQE(&r);
  // The argument must agree with the thread's SQLCODE after the call; the value itself is left
  // open. The preset 7 makes sure the entry stored something unless SQLCODE itself were 7.
  EXPECT_EQ(r, *fnsqlcode());
  ECO_SQS();
  ECO_SQB();
  EXPECT_EQ(st->st_ecoflag, 0);
}

// --- Argument checks ----------------------------------------------------------

class EcoArgs : public ::testing::Test {
 public:
  ntshim::TempRoot root;  // no server-connection entries
  sqlthread_t* st = nullptr;
  void SetUp() override {
    // Points the library at a server name that has no entry, so a connection attempt fails. The
    // last argument replaces a value already in the environment of the machine running the tests.
    setenv("DALTRIXSERVER", "no_such_server", 1);
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
  }
  // Reads SQLCODE afresh on each call through the address fnsqlcode returns, so it shows the state
  // after the latest entry.
  int32_t code() { return *fnsqlcode(); }
};

// Names over 18 characters and negative lengths are refused before the
// core runs: no connection exists, so a call that reached the core would
// report a connection error (or leave SQLCODE 0 for the descriptors) instead.
TEST_F(EcoArgs, NamesAndLengthsRefusedBeforeTheCore) {
  const char* n19 = "abcdefghijklmnopqrs";                       // 19
  const char* n18 = "abcdefghijklmnopqr                      ";  // 18 + blanks
  // l18 comes from L and therefore includes the blanks behind the 18 characters. It is larger than
  // 18, and the name passes only because the entry trims it before it checks the length.
  int32_t l19 = 19, l18 = L(n18), neg = -1, zero = 0, two = 2, five = 5, one = 1;
  const char* text = "select 1 from t";
  int32_t tl = L(text);
  struct Case {
    const char* name;
    // The calls capture the local variables by reference and run later, in the loop below. The
    // length variables must keep their values until then, and a case must not change one that
    // later cases use.
    std::function<void()> call;
    // Expected SQLCODE, except that 1 is a marker for "anything but the length error". Cases with
    // two bad names also fix the order of the checks: ECO_XE, ECO_DSC, ECO_COPN and ECO_NF answer
    // -483 for the descriptor, while ECO_ISP looks at the cursor first and answers -484.
    int32_t want;
  } cases[] = {
      {"PRE statement name 19", [&] { ECO_PRE(n19, text, &l19, &tl); }, -484},
      {"PRE negative name length", [&] { ECO_PRE(n18, text, &neg, &tl); }, -22275},
      {"PRE negative text length", [&] { ECO_PRE("s", text, &one, &neg); }, -22275},
      {"XE statement 19", [&] { ECO_XE(n19, &zero, "", &zero, "", &l19, &zero, &zero, &zero); }, -484},
      {"XE input descriptor 19 before statement 19",
       [&] { ECO_XE(n19, &zero, n19, &zero, "", &l19, &l19, &zero, &zero); }, -483},
      {"XE output descriptor 19", [&] { ECO_XE("s", &zero, "", &zero, n19, &one, &zero, &l19, &zero); }, -483},
      {"XE two inputs, none bound", [&] { ECO_XE("s", &two, "", &zero, "", &one, &zero, &zero, &zero); }, -428},
      {"DSC descriptor before statement", [&] { ECO_DSC(n19, n19, &l19, &l19); }, -483},
      {"DSC statement 19", [&] { ECO_DSC(n19, "d", &l19, &one); }, -484},
      {"ALC descriptor 19", [&] { ECO_ALC(n19, &five, &l19); }, -483},
      {"DLC descriptor 19", [&] { ECO_DLC(n19, &l19); }, -483},
      {"GDS descriptor 19", [&] { ECO_GDS(n19, &one, &zero, &l19); }, -483},
      {"SDS descriptor 19", [&] { ECO_SDS(n19, &one, &zero, &l19); }, -483},
      {"GDS negative length", [&] { ECO_GDS("d", &one, &zero, &neg); }, -22275},
      {"STM negative length", [&] { ECO_STM(text, &zero, &neg); }, -22275},
      {"STM one input, none bound", [&] { ECO_STM(text, &one, &tl); }, -428},
      {"STM negative input count", [&] { ECO_STM(text, &neg, &tl); }, -428},
      {"EXP negative output count", [&] { ECO_EXP(text, &zero, &neg, &zero, &tl); }, -428},
      {"SLC negative length", [&] { ECO_SLC(text, &zero, &zero, &zero, &neg); }, -22275},
      {"SLC one output, none bound", [&] { ECO_SLC(text, &zero, &one, &zero, &tl); }, -428},
      {"XIM negative length", [&] { ECO_XIM(text, &neg); }, -22275},
      {"EXP negative length", [&] { ECO_EXP(text, &zero, &zero, &zero, &neg); }, -22275},
      {"CRP negative length", [&] { ECO_CRP("f", &neg); }, -22275},
      {"DB negative length", [&] { ECO_DB("stores", &zero, &neg); }, -22275},
      {"DCON negative length", [&] { ECO_DCON(&zero, "c", &neg); }, -22275},
      {"SCON negative length", [&] { ECO_SCON(&zero, "c", &neg); }, -22275},
      {"CONN negative password length",
       [&] { ECO_CONN(&one, "", "c", "u", "p", &zero, &zero, &one, &one, &neg); }, -22275},
      {"CONN kind 1 ignores the environment field (no server: not a length error)",
       [&] { ECO_CONN(&one, nullptr, "", "", "", &zero, &neg, &zero, &zero, &zero); }, 1},
      {"CONN negative environment length (kind 0)",
       [&] { ECO_CONN(&zero, "x", "c", "", "", &zero, &neg, &one, &zero, &zero); }, -22275},
      // The cursor entries: the same checks in their own orders.
      {"DCL cursor 19", [&] { ECO_DCL(text, n19, &zero, &zero, &zero, &tl, &l19); }, -484},
      {"DCL negative text length", [&] { ECO_DCL(text, "c", &zero, &zero, &zero, &neg, &one); }, -22275},
      {"DCL negative name length", [&] { ECO_DCL(text, "c", &zero, &zero, &zero, &tl, &neg); }, -22275},
      {"DCL two inputs, none bound", [&] { ECO_DCL(text, "c", &two, &zero, &zero, &tl, &one); }, -428},
      {"DCL one output, none bound", [&] { ECO_DCL(text, "c", &zero, &one, &zero, &tl, &one); }, -428},
      {"DYN cursor 19", [&] { ECO_DYN(n19, "s", &zero, &l19, &one); }, -484},
      {"DYN statement 19", [&] { ECO_DYN("c", n19, &zero, &one, &l19); }, -484},
      {"COPN descriptor before cursor", [&] { ECO_COPN(n19, &zero, n19, &zero, &l19, &l19, &zero); }, -483},
      {"COPN cursor 19", [&] { ECO_COPN(n19, &zero, "", &zero, &l19, &zero, &zero); }, -484},
      {"COPN two inputs, none bound", [&] { ECO_COPN("c", &two, "", &zero, &one, &zero, &zero); }, -428},
      {"NF descriptor before cursor",
       [&] { ECO_NF(n19, &zero, &zero, &one, &zero, &zero, n19, &l19, &l19); }, -483},
      {"NF cursor 19", [&] { ECO_NF(n19, &zero, &zero, &one, &zero, &zero, "", &l19, &zero); }, -484},
      {"NF one output, none bound", [&] { ECO_NF("c", &one, &zero, &one, &zero, &zero, "", &one, &zero); }, -428},
      {"NF one position input, none bound",
       [&] { ECO_NF("c", &zero, &one, &one, &zero, &zero, "", &one, &zero); }, -428},
      {"ISP cursor before descriptor", [&] { ECO_ISP(n19, &zero, n19, &l19, &l19); }, -484},
      {"ISP descriptor 19", [&] { ECO_ISP("c", &zero, n19, &one, &l19); }, -483},
      {"ISP one input, none bound", [&] { ECO_ISP("c", &one, "", &one, &zero); }, -428},
      {"CLS cursor 19", [&] { ECO_CLS(n19, &l19); }, -484},
      {"FLS cursor 19", [&] { ECO_FLS(n19, &l19); }, -484},
      {"FRE name 19", [&] { ECO_FRE(n19, &l19); }, -484},
      {"CLS negative length", [&] { ECO_CLS("c", &neg); }, -22275},
  };
  for (const Case& c : cases) {
    // Empties the input and output bind lists before each case. The -428 cases ask for fields
    // while none are bound, so a leftover binding from an earlier case would change what they
    // test.
    sqli_mt_ibc(0);
    sqli_mt_obc(0);
    *fnsqlcode() = 0;
    c.call();
    if (c.want == 1)
      EXPECT_NE(code(), -22275) << c.name;
    else
      EXPECT_EQ(code(), c.want) << c.name;
    // Also after a refusal the flag must be off. An early return that skipped the reset would
    // leave it set for the next call on this thread.
    EXPECT_EQ(st->st_ecoflag, 0) << c.name;
  }
  // 18 characters after trimming pass the name check (and reach the core).
  ECO_ALC(n18, &five, &l18);
  EXPECT_EQ(code(), 0);
  // Deallocating by the same padded field finds the descriptor made above, so both entries trim
  // the name in the same way.
  ECO_DLC(n18, &l18);
  EXPECT_EQ(code(), 0);
}

TEST_F(EcoArgs, SqbcbNameChecks) {
  int32_t timeout = 100, status = 7, l19 = 19, neg = -3, l4 = 4, zero = 0;
  // This entry reports through its own status argument and uses -22275 for a name that is too long
  // as well, where the statement entries use -484 or -483.
  ECO_SQBCB(&timeout, "abcdefghijklmnopqrs", &l19, &status);
  EXPECT_EQ(status, -22275);
  status = 7;
  ECO_SQBCB(&timeout, "abc", &neg, &status);
  EXPECT_EQ(status, -22275);
  status = 7;
  ECO_SQBCB(&timeout, "    ", &l4, &status);  // blank: the callback is removed
  EXPECT_NE(status, 7);
  EXPECT_NE(status, -22275);
  status = 7;
  // A length of zero is not a length error even though the field holds text; only negative and
  // overlong names are refused here.
  ECO_SQBCB(&timeout, "cb", &zero, &status);
  EXPECT_NE(status, -22275);
}

// --- The text buffer ----------------------------------------------------------

TEST_F(EcoArgs, TextBufferGrowsBy256AndNeverShrinks) {
  // Runs in a thread of its own: a fresh buffer.
  std::vector<size_t> caps;
  std::thread([&] {
    int32_t zero = 0;
    // The text needs one more byte for its terminator, and capacity goes up in steps of 256. 255
    // characters just fit into 256, 256 characters need 257 bytes and so give 512, 1000 give 1024.
    // The shorter texts that follow leave the capacity as it was.
    for (int32_t n : {1, 255, 256, 300, 10, 1000, 0}) {
      std::string t(static_cast<size_t>(n), 'x');
      ECO_XIM(t.data(), &n);  // no connection: the text is buffered first
      // Must be read inside this thread, since the buffer belongs to the thread that called the
      // entry.
      caps.push_back(eco_textbuf_capacity());
    }
    // An empty text through another entry also leaves the capacity at 1024.
    ECO_STM("", &zero, &zero);
    caps.push_back(eco_textbuf_capacity());
  }).join();
  EXPECT_EQ(caps, (std::vector<size_t>{256, 256, 512, 512, 512, 1024, 1024, 1024}));
}

namespace fail_alloc {
std::atomic<bool> on{false};
void* realloc_(void* p, size_t n) { return on ? nullptr : std::realloc(p, n); }
void* malloc_(size_t n) { return on ? nullptr : std::malloc(n); }
}  // namespace fail_alloc

TEST_F(EcoArgs, TextBufferOutOfMemoryIs406AndKeepsTheOldBuffer) {
  cexp_fn saved_r = cexp_table.slot[CEXP_REALLOC];
  std::thread([&] {
    int32_t n = 10;
    ECO_XIM("select 1  ", &n);
    // The first short text has made a buffer, so the failure below hits an enlargement and there
    // is an old buffer to keep.
    const size_t before = eco_textbuf_capacity();
    _dltxcexp(CEXP_REALLOC, reinterpret_cast<cexp_fn>(fail_alloc::realloc_), 0);
    fail_alloc::on = true;
    // 600 characters do not fit into the 256 bytes the first call made, so the entry has to call
    // realloc. A text that fitted would never reach the failing function.
    int32_t big = 600;
    std::string t(600, 'y');
    ECO_XIM(t.data(), &big);
    EXPECT_EQ(*fnsqlcode(), -406);
    EXPECT_EQ(eco_textbuf_capacity(), before);
    fail_alloc::on = false;
  }).join();
  cexp_table.slot[CEXP_REALLOC] = saved_r;
}

// --- The pending field-request list --------------------------------------------

TEST_F(EcoArgs, FieldListSizing) {
  // The cases run in order on one list, so each starts from what the one before it left. Sizes 0
  // to 32767 are accepted and an array never shrinks: 1 after 2 stays at 2. A refused size drops
  // the array, which is why the final 0 gives a capacity of 0 and not 32767.
  struct Case {
    int32_t n;
    int32_t want_code;
    int32_t want_cap;  // -1: no array
  } cases[] = {{0, 0, 0}, {2, 0, 2}, {1, 0, 2}, {-1, -406, -1}, {32768, -406, -1}, {32767, 0, 32767},
               {3, 0, 32767}, {-2147483647 - 1, -406, -1}, {0, 0, 0}};
  std::thread([&] {
    for (const Case& c : cases) {
      int32_t n = c.n;
      *fnsqlcode() = 0;
      ECO_CDS(&n);
      // Starts idx at 9 so that the 0 expected below must have been written by the state call. It
      // also proves that sizing rewinds the list, because the previous round appended a request.
      int32_t cap = 0, idx = 9;
      const desc_field_t* a = nullptr;
      eco_fieldlist_state(&cap, &idx, &a);
      EXPECT_EQ(*fnsqlcode(), c.want_code) << c.n;
      EXPECT_EQ(cap, c.want_cap) << c.n;
      EXPECT_EQ(idx, 0) << c.n;
      if (a) {  // every request zero, the one behind the last included
        for (int32_t i = 0; i <= cap; ++i) ASSERT_EQ(a[i].df_host, nullptr) << c.n << " " << i;
      }
      // Appending to a list without an array does nothing.
      int32_t code = 6, type = 102, qual = 0, len = 4, v = 0;
      // Where there is room this stores the address of v, which is gone after the round. The next
      // ECO_CDS must therefore clear the old requests, and the check for null hosts above would
      // catch one that survived.
      ECO_BDS(&code, &type, &qual, &v, &len);
    }
  }).join();
}

TEST_F(EcoArgs, FieldListGrowthFailureLeavesNoArray) {
  cexp_fn saved = cexp_table.slot[CEXP_MALLOC];
  std::thread([&] {
    int32_t n = 1;
    ECO_CDS(&n);
    _dltxcexp(CEXP_MALLOC, reinterpret_cast<cexp_fn>(fail_alloc::malloc_), 0);
    fail_alloc::on = true;
    // The list has room for one request, so 4 forces a new array and with it the failing malloc.
    // Asking for 1 again would succeed without allocating.
    n = 4;
    ECO_CDS(&n);
    fail_alloc::on = false;
    cexp_table.slot[CEXP_MALLOC] = saved;
    EXPECT_EQ(*fnsqlcode(), -406);
    int32_t cap = 0, idx = 0;
    eco_fieldlist_state(&cap, &idx, nullptr);
    // After the failure the old array is gone too, unlike the text buffer, which survives a failed
    // enlargement. The capacity of -1 tells "no array" from an array for 0 requests.
    EXPECT_EQ(cap, -1);
    // GET DIAGNOSTICS through an empty list.
    int32_t num = -1;
    // Has only to return without following a missing array; no result is expected.
    ECO_DIA(&num);
    // A later sizing with 0 makes the array anew.
    n = 0;
    ECO_CDS(&n);
    eco_fieldlist_state(&cap, &idx, nullptr);
    EXPECT_EQ(cap, 0);
  }).join();
  cexp_table.slot[CEXP_MALLOC] = saved;
}

TEST_F(EcoArgs, FieldListKeepsTwoOfThreeAndTheQualifierOnlyFor112And115) {
  // Room for two requests while three are appended, so the last call meets a full list.
  int32_t n = 2;
  ECO_CDS(&n);
  int32_t a = 0, b = 0, c = 0;
  struct {
    int32_t code, type, qual, len;
    void* host;
  } reqs[] = {{6, 112, 0x0A08, 20, &a}, {1, 102, 77, 4, &b}, {2, 102, 0, 4, &c}};
  for (auto& r : reqs) ECO_BDS(&r.code, &r.type, &r.qual, r.host, &r.len);
  int32_t cap = 0, idx = 0;
  const desc_field_t* arr = nullptr;
  eco_fieldlist_state(&cap, &idx, &arr);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(idx, 2);
  // The list holds the address of the caller's field, not a copy of its contents.
  EXPECT_EQ(arr[0].df_host, &a);
  EXPECT_EQ(arr[0].df_code, 6);
  EXPECT_EQ(arr[0].df_type, 112);
  EXPECT_EQ(arr[0].df_len, 20);
  EXPECT_EQ(arr[0].df_qual, 0x0A08);
  EXPECT_EQ(arr[1].df_host, &b);
  // The qualifier 77 was passed with type 102 and is stored as 0, while type 112 above kept its
  // 0x0A08.
  EXPECT_EQ(arr[1].df_qual, 0);
  EXPECT_EQ(arr[2].df_host, nullptr);  // the third call changed nothing
  EXPECT_EQ(arr[2].df_code, 0);
}

// SET and GET DESCRIPTOR through the pending list.
TEST_F(EcoArgs, SetAndGetDescriptorThroughTheList) {
  const char* d = "eco_d   ";
  int32_t dl = L(d), five = 5, one = 1, zero = 0, minus1 = -1;
  ECO_ALC(d, &five, &dl);
  ASSERT_EQ(*fnsqlcode(), 0);
  // Builds a fresh list: ECO_CDS sizes and rewinds it, then one ECO_BDS per request in the order
  // code, type, qualifier, length. Only addresses go into the list, so the host variables have to
  // stay alive until the ECO_SDS or ECO_GDS call that uses them. Both vectors must have the same
  // number of elements.
  auto req = [](std::vector<std::array<int32_t, 4>> rs, std::vector<void*> hosts) {
    int32_t n = static_cast<int32_t>(rs.size());
    ECO_CDS(&n);
    for (size_t i = 0; i < rs.size(); ++i) ECO_BDS(&rs[i][0], &rs[i][1], &rs[i][2], hosts[i], &rs[i][3]);
  };
  int32_t count = 2;
  req({{0, 102, 0, 4}}, {&count});
  // Item number -1 addresses the descriptor as a whole, and request code 0 is then its count. The
  // count of 2 written here is read back below.
  ECO_SDS(d, &minus1, &zero, &dl);
  EXPECT_EQ(*fnsqlcode(), 0);
  int32_t got = 0;
  req({{0, 102, 0, 4}}, {&got});
  ECO_GDS(d, &minus1, &zero, &dl);
  EXPECT_EQ(*fnsqlcode(), 0);
  EXPECT_EQ(got, 2);
  int32_t type = 2, value = 4711, out = 0, outtype = 0;
  // For item 1 the request codes 1 and 6 carry the type and the value. They travel in one list, so
  // a single entry call sets both.
  req({{1, 102, 0, 4}, {6, 102, 0, 4}}, {&type, &value});
  ECO_SDS(d, &one, &zero, &dl);
  EXPECT_EQ(*fnsqlcode(), 0);
  req({{1, 102, 0, 4}, {6, 102, 0, 4}}, {&outtype, &out});
  ECO_GDS(d, &one, &zero, &dl);
  EXPECT_EQ(*fnsqlcode(), 0);
  EXPECT_EQ(out, 4711);
  EXPECT_EQ(outtype, 2);
  ECO_DLC(d, &dl);
  EXPECT_EQ(*fnsqlcode(), 0);
}

// --- CONNECT's copies -------------------------------------------------------------

namespace wiped {
// The password without the blanks that pad it in the call below; free_ looks for these eight
// characters.
const char kPass[] = "Pw-9f3a!";
std::atomic<int> seen{0};
// Installed in place of free. It compares a block from its first byte and stops at the first
// difference, so reaching the terminator of kPass means all eight characters matched. The block is
// then released as usual.
void free_(void* p) {
  if (p) {
    const auto* b = static_cast<const char*>(p);
    size_t i = 0;
    while (kPass[i] && b[i] == kPass[i]) ++i;
    if (!kPass[i]) ++seen;  // a block freed with the password still in it
  }
  std::free(p);
}
}  // namespace wiped

TEST_F(EcoArgs, ConnectWipesThePasswordCopyBeforeFreeingIt) {
  cexp_fn saved = cexp_table.slot[CEXP_FREE];
  _dltxcexp(CEXP_FREE, reinterpret_cast<cexp_fn>(wiped::free_), 0);
  // The password field is 12 wide: eight characters and four blanks. For kind 1 the environment
  // field is not used, so its length stays 0.
  int32_t kind = 1, zero = 0, nl = 4, ul = 8, pl = 12;
  const char pass[] = "Pw-9f3a!    ";
  ECO_CONN(&kind, "ignored", "conn", "someuser", pass, &zero, &zero, &nl, &ul, &pl);
  // Put back before the checks, so that the counter covers the frees made during the connect call
  // only.
  cexp_table.slot[CEXP_FREE] = saved;
  EXPECT_NE(*fnsqlcode(), 0);  // no such server
  EXPECT_EQ(wiped::seen.load(), 0);
}

// --- Against the stand-in server -------------------------------------------------

class EcoPeer : public Sql {
 public:
  void SetUp() override {
    Sql::SetUp();
    // A fatal assertion in the base class returns only from that function, so the state has to be
    // asked for here before the server is started.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start({}));
  }
  // Looks into the database file with Python, past the library and the server, so it sees only
  // what has been committed. The query sits inside single quotes within a double-quoted shell
  // argument and must contain neither kind. The result is Python's text of a list of tuples, such
  // as "[(1,)]".
  std::string sqlite(const std::string& q) {
    return run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir + "/stores.db').execute('" + q +
               "').fetchall())\"");
  }
  void stm(const std::string& text) {
    int32_t zero = 0, l = static_cast<int32_t>(text.size());
    ECO_STM(text.data(), &zero, &l);
  }
  // Takes a snapshot by value, so a later statement does not change a status already fetched.
  eco_sqlca status() {
    eco_sqlca ca;
    ECO_GST(&ca);
    return ca;
  }
};

TEST_F(EcoPeer, ConnectDatabaseStatementsCommitAndStatus) {
  int32_t zero = 0, el = 0, nl = 0;
  const char env[] = "stores@ol_peer          ";
  const char name[] = "c1      ";
  el = L(env), nl = L(name);
  ECO_CONN(&zero, env, name, "", "", &zero, &el, &nl, &zero, &zero);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(status().sqlcode, 0);
  int32_t sl = 8;
  ECO_DB("stores  ", &zero, &sl);
  ASSERT_EQ(code(), 0);
  stm("create table eco (n integer, name char(10))     ");
  ASSERT_EQ(code(), 0);
  // Opens the transaction that ECO_CMT ends below; the two inserts in between are committed
  // together before the file is read from outside.
  ECO_BWK();
  ASSERT_EQ(code(), 0);
  stm("insert into eco values (1, 'one')   ");
  EXPECT_EQ(status().sqlerrd[2], 1);  // rows processed
  stm("insert into eco values (2, 'two')");
  ECO_CMT();
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(sqlite("select n, trim(name) from eco order by n"), "[(1, 'one'), (2, 'two')]");
  // EXECUTE IMMEDIATE with a field of trailing blanks (passed whole).
  std::string xim = "delete from eco where n = 2";
  xim += std::string(20, ' ');
  int32_t xl = static_cast<int32_t>(xim.size());
  ECO_XIM(xim.data(), &xl);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(sqlite("select n from eco"), "[(1,)]");
  // The server's error reaches the status area.
  stm("select * from no_such_table");
  // Kept in a local variable because the diagnostics calls below are compared with this
  // statement's code after further entries have run.
  eco_sqlca ca = status();
  EXPECT_LT(ca.sqlcode, 0);
  EXPECT_LE(ca.msglen, 70);
  // GET DIAGNOSTICS through the pending list: the statement's count, then
  // the exception's SQLCODE.
  {
    int32_t two = 2, one = 1, minus1 = -1, number = 1, len4 = 4, item = 1, type = 102, q = 0, sqlcode_item = 11;
    int32_t count = 0, excode = 0;
    ECO_CDS(&two);
    ECO_BDS(&item, &type, &q, &count, &len4);
    ECO_DIA(&minus1);
    EXPECT_GE(count, 1);
    // The list is sized again, which drops the count request; otherwise the next ECO_DIA would
    // fetch both items.
    ECO_CDS(&one);
    ECO_BDS(&sqlcode_item, &type, &q, &excode, &len4);
    ECO_DIA(&number);
    EXPECT_EQ(excode, ca.sqlcode);
  }
  // A singleton SELECT into the output list.
  {
    int32_t n = 0, one = 1;
    int32_t type = 102, four = 4;
    // Opens an output list of one field, and ECO_BOC then adds n to it. ECO_SLC gets the same
    // count; with nothing bound it would answer -428.
    ECO_OC(&one);
    ECO_BOC(&type, &n, &four);
    std::string q = "select n from eco where name = 'one'";
    int32_t ql = static_cast<int32_t>(q.size());
    ECO_SLC(q.data(), &zero, &one, &zero, &ql);
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(n, 1);
  }
  // EXECUTE with a descriptor name field whose first byte is NUL: none.
  {
    const char pn[] = "ins3";
    int32_t pl = 4, dl4 = 4;
    std::string t = "insert into eco values (3, 'three')";
    int32_t tl = static_cast<int32_t>(t.size());
    ECO_PRE(pn, t.data(), &pl, &tl);
    ASSERT_EQ(code(), 0);
    const char nul_desc[] = {0, 'a', 'b', 'c'};
    // Both descriptor lengths are 4, yet the leading NUL makes the fields count as "no
    // descriptor". Taken as names they would refer to descriptors that do not exist. Row 2 was
    // deleted earlier, so rows 1 and 3 are expected.
    ECO_XE(pn, &zero, nul_desc, &zero, nul_desc, &pl, &dl4, &dl4, &zero);
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(sqlite("select n from eco order by n"), "[(1,), (3,)]");
  }
  // DATABASE by name field, then CLOSE DATABASE.
  int32_t dl = 10;
  ECO_DB("other     ", &zero, &dl);
  EXPECT_EQ(code(), 0);
  ECO_CDB();
  EXPECT_EQ(code(), 0);
  // SET CONNECTION and DISCONNECT by the blank-padded name.
  ECO_SCON(&zero, name, &nl);
  EXPECT_EQ(code(), 0);
  ECO_DCON(&zero, name, &nl);
  EXPECT_EQ(code(), 0);
}

TEST_F(EcoPeer, PrepareAndExecuteWithBindingHostFields) {
  int32_t zero = 0, el = L("stores@ol_peer");
  ECO_CONN(&zero, "stores@ol_peer", "", "", "", &zero, &el, &zero, &zero, &zero);
  ASSERT_EQ(code(), 0);
  int32_t sl = 6;
  ECO_DB("stores", &zero, &sl);
  ASSERT_EQ(code(), 0);
  stm("create table money (amount decimal(7,2), qty integer)");
  ASSERT_EQ(code(), 0);
  const char sname[] = "ins_money         ";  // 9 characters and blanks
  int32_t snl = L(sname);
  const char text[] = "insert into money values (?, ?)";
  int32_t tl = L(text);
  ECO_PRE(sname, text, &snl, &tl);
  ASSERT_EQ(code(), 0);
  // A packed S9(5)V99 field (207) holding 123.45 and a zoned S9(3) field
  // (215) holding -120, bound as the input list.
  unsigned char packed[4] = {0x00, 0x12, 0x34, 0x5C};
  // The digits 1, 2 and 0, the last with 0x40 added as the minus sign: 0x30 becomes 0x70. With
  // length 0x0300, three bytes and no decimals, this is -120.
  unsigned char zoned[3] = {0x31, 0x32, 0x70};
  int32_t two = 2, t207 = 207, l207 = 0x0402, t215 = 215, l215 = 0x0300;
  // Opens the input list for two fields. The ECO_BIC calls then add them in the order of the
  // question marks, and the count given to ECO_XE has to agree.
  ECO_IC(&two);
  ECO_BIC(&t207, packed, &l207);
  ECO_BIC(&t215, zoned, &l215);
  ECO_XE(sname, &two, "", &zero, "", &snl, &zero, &zero, &zero);
  const int32_t rc = code();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(sqlite("select amount, qty from money"), "[(123.45, -120)]");
}

// --- A GnuCOBOL program -------------------------------------------------------------

TEST_F(EcoPeer, CobolProgramCallsTheEntriesByReference) {
  if (system("command -v cobc >/dev/null 2>&1") != 0) GTEST_SKIP() << "cobc (gnucobol3) is not installed";
  const std::string src = R"COB(       IDENTIFICATION DIVISION.
       PROGRAM-ID. ECOE.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 KIND      PIC S9(9) COMP-5 VALUE 0.
       01 OPT       PIC S9(9) COMP-5 VALUE 0.
       01 NIN       PIC S9(9) COMP-5 VALUE 0.
       01 ENV-LEN   PIC S9(9) COMP-5 VALUE 30.
       01 NAME-LEN  PIC S9(9) COMP-5 VALUE 10.
       01 NO-LEN    PIC S9(9) COMP-5 VALUE 0.
       01 TXT-LEN   PIC S9(9) COMP-5 VALUE 80.
       01 DB-ENV    PIC X(30) VALUE "stores@ol_peer".
       01 CONN-NAME PIC X(10) VALUE "cob".
       01 DB-NAME   PIC X(10) VALUE "stores".
       01 EMPTY-FLD   PIC X(1)  VALUE SPACE.
       01 STMT-TEXT PIC X(80).
       01 I         PIC 9(2).
       COPY "ecoca.cpy".
       01 SHOWN     PIC -(9)9.
       PROCEDURE DIVISION.
           CALL "ECO_CONN" USING BY REFERENCE KIND DB-ENV CONN-NAME
               EMPTY-FLD EMPTY-FLD OPT ENV-LEN NAME-LEN NO-LEN NO-LEN.
           PERFORM SHOW.
           CALL "ECO_DB" USING BY REFERENCE DB-NAME OPT NAME-LEN.
           PERFORM SHOW.
           MOVE "create table cobt (n integer, word char(8))" TO STMT-TEXT.
           CALL "ECO_STM" USING BY REFERENCE STMT-TEXT NIN TXT-LEN.
           PERFORM SHOW.
           CALL "ECO_BWK".
           PERFORM VARYING I FROM 1 BY 1 UNTIL I > 3
               MOVE SPACES TO STMT-TEXT
               STRING "insert into cobt values (" I ", 'w" I "')"
                   DELIMITED BY SIZE INTO STMT-TEXT
               CALL "ECO_STM" USING BY REFERENCE STMT-TEXT NIN TXT-LEN
               PERFORM SHOW
           END-PERFORM.
           CALL "ECO_CMT".
           PERFORM SHOW.
           STOP RUN.
       SHOW.
           CALL "ECO_GST" USING BY REFERENCE ECO-CA.
           MOVE CA-CODE TO SHOWN.
           DISPLAY "code=" SHOWN " rows=" CA-ERRD(3).
)COB";
  std::string out;
  ASSERT_TRUE(cobol_run(dir, "ecoe", src, &out)) << out;
  std::istringstream lines(out);
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    // Looks only at lines that begin with "code=", so other output of the run is not counted.
    if (l.rfind("code=", 0) != 0) continue;
    ++n;
    // SHOWN is edited to ten characters, so a zero code appears as nine blanks and a 0. The blanks
    // in the searched text must match that picture.
    EXPECT_NE(l.find("code=         0"), std::string::npos) << out;
  }
  // SHOW runs after the connect, the database, the create, each of the three inserts and the
  // commit, which makes seven. A program that ended early would print fewer lines.
  EXPECT_EQ(n, 7) << out;
  EXPECT_EQ(sqlite("select n, trim(word) from cobt order by n"), "[(1, 'w01'), (2, 'w02'), (3, 'w03')]");
}

}  // namespace
