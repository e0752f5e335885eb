// Bind lists: sizing (zeroed new arrays, -406 outside 0..32767 or when
// memory is short, arrays never shrunk), binding with its type check and
// the fields it stores, the fillers, the wrappers refusing counts above
// what was bound before the core runs, the copies a declared cursor keeps,
// the fatal report in a child process, and against the stand-in server:
// statements and a cursor through the lists, whose requests carry the
// bytes of the same statements through an sqlda.
#include "sql_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include "../bindlist_internal.h"
#include "../ecoentries_internal.h"
#include "sqlrt/bindlist.h"
#include "sqlrt/cursor.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

namespace {

int32_t bind_in(int32_t type, void* host, int32_t len, int32_t indtype = 0, void* ind = nullptr, int32_t indlen = 0) {
  return sqli_mt_ibind(type, host, len, indtype, ind, indlen, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0);
}
int32_t bind_out(int32_t type, void* host, int32_t len, int32_t indtype = 0, void* ind = nullptr,
                 int32_t indlen = 0) {
  return sqli_mt_obind(type, host, len, indtype, ind, indlen, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0);
}

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

namespace fail_alloc {
std::atomic<bool> on{false};
void* calloc_(size_t n, size_t s) { return on ? nullptr : std::calloc(n, s); }
void* malloc_(size_t n) { return on ? nullptr : std::malloc(n); }
}  // namespace fail_alloc

// Without a server: what reaches the core reports a connection error.
class BindList : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  sqlthread_t* st = nullptr;
  void SetUp() override {
    setenv("DALTRIXSERVER", "no_such_server", 1);
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    sqli_mt_ibc(0);
    sqli_mt_obc(0);
    st->st_binderr = 0;
  }
  int32_t code() { return *fnsqlcode(); }
};

void new_arrays_zeroed_failed_sizing_none();

// --- Sizing ------------------------------------------------------------------------

TEST_F(BindList, SizingKeepsTheLargerArrayAndRefusesOutOfRange) {
  struct Case {
    int32_t n;
    int16_t want_count, want_allocated;
    bool want_array, same_array;  // the array kept from the step before
    int32_t want_err;
  } cases[] = {
      {2, 2, 2, true, false, 0},
      {5, 5, 5, true, false, 0},   // grows: a new array
      {1, 1, 5, true, true, 0},    // keeps the five-item array
      {5, 5, 5, true, true, 0},
      {0, 0, 5, true, true, 0},
      {-1, 0, 0, false, false, -406},
      {32768, 0, 0, false, false, -406},
      {3, 3, 3, true, false, 0},
      {-2147483647 - 1, 0, 0, false, false, -406},
      {32767, 32767, 32767, true, false, 0},
  };
  for (bool output : {false, true}) {
    sqlda* list = output ? sqli_mt_alloc_osqlda(nullptr, 0) : sqli_mt_alloc_isqlda(nullptr, 0);
    ASSERT_EQ(list, output ? &st->st_outbind : &st->st_inbind);
    const sqlda_entry* before = list->items;
    for (const Case& c : cases) {
      st->st_binderr = 0;
      int32_t& counter = output ? st->st_outcount : st->st_incount;
      counter = 9;
      if (output) sqli_mt_obc(c.n);
      else EXPECT_EQ(sqli_mt_ibc(c.n), st);
      EXPECT_EQ(list->count, c.want_count) << c.n;
      EXPECT_EQ(list->allocated, c.want_allocated) << c.n;
      EXPECT_EQ(list->items != nullptr, c.want_array) << c.n;
      if (c.want_array) {
        EXPECT_EQ(list->items == before, c.same_array) << c.n;
      }
      EXPECT_EQ(st->st_binderr, c.want_err) << c.n;
      EXPECT_EQ(counter, 0) << c.n;
      before = list->items;
    }
  }
}

TEST_F(BindList, NewArraysAreZeroedAndFailedSizingLeavesNone) {
  // In a thread of its own: lists that start empty.
  std::thread([] { new_arrays_zeroed_failed_sizing_none(); }).join();
}

void new_arrays_zeroed_failed_sizing_none() {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  // Stale items of a smaller array never show through a new one.
  sqli_mt_ibc(2);
  int32_t v = 7;
  ASSERT_EQ(bind_in(102, &v, 4, 101, &v, 2), 0);
  ASSERT_EQ(bind_in(105, &v, 8), 0);
  sqli_mt_ibc(40);
  ASSERT_NE(st->st_inbind.items, nullptr);
  EXPECT_TRUE(all_zero(st->st_inbind.items, 40 * sizeof(sqlda_entry)));
  // Memory short: no array, no items, and every bind fails with -428.
  cexp_fn saved = cexp_table.slot[CEXP_CALLOC];
  _dltxcexp(CEXP_CALLOC, reinterpret_cast<cexp_fn>(fail_alloc::calloc_), 0);
  fail_alloc::on = true;
  st->st_binderr = 0;
  sqli_mt_ibc(41);
  fail_alloc::on = false;
  cexp_table.slot[CEXP_CALLOC] = saved;
  EXPECT_EQ(st->st_inbind.items, nullptr);
  EXPECT_EQ(st->st_inbind.allocated, 0);
  EXPECT_EQ(st->st_inbind.count, 0);
  EXPECT_EQ(st->st_binderr, -406);
  EXPECT_EQ(bind_in(102, &v, 4), -428);
  EXPECT_EQ(st->st_binderr, -406);  // the first failure is kept
  // The status reset of the next statement clears it.
  _sqclrca(st);
  EXPECT_EQ(st->st_binderr, 0);
}

// --- Binding ---------------------------------------------------------------------------

TEST_F(BindList, TypeCheckNormalisesTheCodeOrRefusesTheLength) {
  struct Case {
    int16_t type;
    int32_t len;
    int16_t want_type;
    int32_t want_rc;
  } cases[] = {
      {101, 4, 103, 0},  {102, 4, 103, 0},    {103, 4, 103, 0},    {101, 2, 101, 0},  {102, 2, 101, 0},
      {103, 2, 101, 0},  {102, 3, 102, -430}, {103, 8, 103, -430}, {101, 0, 101, -430},
      {104, 8, 105, 0},  {105, 8, 105, 0},    {104, 4, 104, 0},    {105, 4, 104, 0},  {105, 2, 105, -431},
      {104, 16, 104, -431}, {110, 4, 110, 0}, {110, 2, 110, -432}, {110, 8, 110, -432},
      {100, 3, 100, 0},  {106, 1, 106, 0},    {107, 0x0802, 107, 0}, {109, 9, 109, 0}, {111, 0, 111, 0},
      {207, 0x0402, 207, 0}, {0, 7, 0, 0},    {-1, 4, -1, 0},
  };
  for (const Case& c : cases) {
    int16_t t = c.type;
    st->st_binderr = 0;
    EXPECT_EQ(service14(&t, c.len), c.want_rc) << c.type << "/" << c.len;
    EXPECT_EQ(t, c.want_type) << c.type << "/" << c.len;
    EXPECT_EQ(st->st_binderr, c.want_rc) << c.type << "/" << c.len;
    // The same through a bind, on the item and on its indicator part.
    sqli_mt_ibc(1);
    int32_t v = 0;
    EXPECT_EQ(bind_in(c.type, &v, c.len), c.want_rc) << c.type;
    EXPECT_EQ(st->st_inbind.items[0].type, c.want_type) << c.type;
    sqli_mt_ibc(1);
    EXPECT_EQ(bind_in(100, &v, 4, c.type, &v, c.len), c.want_rc) << c.type;
    EXPECT_EQ(st->st_inbind.items[0].ind_type, c.want_type) << c.type;
  }
  // The indicator is checked only after the item passed.
  sqli_mt_ibc(1);
  int32_t v = 0;
  EXPECT_EQ(bind_in(102, &v, 3, 101, &v, 4), -430);
  EXPECT_EQ(st->st_inbind.items[0].ind_type, 101);
  sqli_mt_ibc(1);
  EXPECT_EQ(bind_in(101, &v, 4, 104, &v, 2), -431);
  EXPECT_EQ(st->st_inbind.items[0].type, 103);
}

TEST_F(BindList, BindStoresItsFieldsAndZeroesTheRest) {
  char owner[] = "informix", name1[] = "mytype", name2[] = "second";
  int32_t host = 0;
  int16_t ind = 0;
  struct Case {
    const char* what;
    int32_t ownerlen, namelen, namelen2;
    const char* want_name;
    int16_t want_namelen;
    const char* want_owner;
    int16_t want_ownerlen;
  } cases[] = {
      {"name and owner", 8, 6, 0, name1, 6, owner, 8},
      {"name without owner", 0, 6, 6, name1, 6, nullptr, 0},
      {"owner only with a name", 8, 0, 0, nullptr, 0, nullptr, 0},
      {"second form", 8, 0, 6, name2, 6, nullptr, 0},
      {"none", 0, 0, 0, nullptr, 0, nullptr, 0},
  };
  for (bool output : {false, true}) {
    for (const Case& c : cases) {
      sqlda& list = output ? st->st_outbind : st->st_inbind;
      if (output) sqli_mt_obc(1);
      else sqli_mt_ibc(1);
      std::memset(list.items, 0xA5, sizeof(sqlda_entry));  // a stale item
      auto bind = output ? sqli_mt_obind : sqli_mt_ibind;
      ASSERT_EQ(bind(40, &host, 12, 101, &ind, 2, c.ownerlen, owner, c.namelen, name1, c.namelen2, name2, 41, 77),
                0)
          << c.what;
      sqlda_entry want;
      std::memset(&want, 0, sizeof want);
      want.type = 40;
      want.data = reinterpret_cast<char*>(&host);
      want.length = 12;
      want.ind_type = 101;
      want.ind_data = reinterpret_cast<char*>(&ind);
      want.ind_length = 2;
      want.ext_name = const_cast<char*>(c.want_name);
      want.ext_name_len = c.want_namelen;
      want.ext_owner = const_cast<char*>(c.want_owner);
      want.ext_owner_len = c.want_ownerlen;
      want.source_type = 41;
      want.source_id = 77;
      EXPECT_EQ(std::memcmp(&list.items[0], &want, sizeof want), 0) << c.what << (output ? " out" : " in");
    }
  }
}

TEST_F(BindList, MoreBindsThanAnnouncedAre428AndStoreNothing) {
  int32_t a = 1, b = 2, c = 3;
  sqli_mt_ibc(2);
  EXPECT_EQ(bind_in(102, &a, 4), 0);
  EXPECT_EQ(bind_in(102, &b, 4), 0);
  EXPECT_EQ(bind_in(102, &c, 4), -428);
  EXPECT_EQ(bind_in(102, &c, 4), -428);
  EXPECT_EQ(st->st_incount, 4);  // the counter advances even when the bind fails
  EXPECT_EQ(st->st_inbind.items[0].data, reinterpret_cast<char*>(&a));
  EXPECT_EQ(st->st_inbind.items[1].data, reinterpret_cast<char*>(&b));
  EXPECT_EQ(st->st_binderr, -428);
  // The output list counts for itself.
  sqli_mt_obc(1);
  EXPECT_EQ(bind_out(102, &a, 4), 0);
  EXPECT_EQ(bind_out(102, &a, 4), -428);
}

TEST_F(BindList, FieldRequestsAndLiteralItems) {
  struct {
    int32_t type, qual;
    int16_t want_qual;
  } cases[] = {{112, 0x0A0E, 0x0A0E}, {115, 0x01E4, 0x01E4}, {100, 0x0A0E, 0}, {102, 5, 0}, {114, 9, 0}};
  for (auto& c : cases) {
    desc_field_t r;
    std::memset(&r, 0x5A, sizeof r);
    int32_t host = 0;
    sqli_mt_hostbind(nullptr, &r, 6, c.type, c.qual, 20, &host);
    EXPECT_EQ(r.df_host, &host);
    EXPECT_EQ(r.df_code, 6);
    EXPECT_EQ(r.df_type, c.type);
    EXPECT_EQ(r.df_len, 20);
    EXPECT_EQ(r.df_qual, c.want_qual) << c.type;
  }
  lit_item_t* lits = sqli_mt_alloc_literal(nullptr, 3);
  ASSERT_NE(lits, nullptr);
  char v[] = "12";
  sqli_mt_litbind(nullptr, &lits[0], v, 2, 2, 0, 1);
  sqli_mt_litbind(nullptr, &lits[1], nullptr, 0, 0, 0, 0);  // the end of a list
  EXPECT_EQ(lits[0].ci_value, v);
  EXPECT_EQ(lits[0].ci_type, 2);
  EXPECT_EQ(lits[0].ci_len, 2);
  EXPECT_EQ(lits[0].ci_literal, 1);
  EXPECT_EQ(lits[1].ci_type | lits[1].ci_len, 0);
  cexp_free(lits);
  lit_item_t* none = sqli_mt_alloc_literal(nullptr, 0);
  EXPECT_NE(none, nullptr);  // an empty array is no failure
  cexp_free(none);
  st->st_binderr = 0;
  EXPECT_EQ(sqli_mt_alloc_literal(nullptr, -1), nullptr);
  EXPECT_EQ(st->st_binderr, -406);
  cexp_fn saved = cexp_table.slot[CEXP_MALLOC];
  _dltxcexp(CEXP_MALLOC, reinterpret_cast<cexp_fn>(fail_alloc::malloc_), 0);
  fail_alloc::on = true;
  lit_item_t* failed = sqli_mt_alloc_literal(nullptr, 4);
  fail_alloc::on = false;
  cexp_table.slot[CEXP_MALLOC] = saved;
  EXPECT_EQ(failed, nullptr);
}

// --- The wrappers' counts ------------------------------------------------------------------

// A count above what was bound (or announced) is refused before the core
// runs: without a server, a call reaching the core reports a connection
// error instead of -428.
TEST_F(BindList, WrappersRefuseCountsAboveWhatWasBound) {
  char text[] = "select n from t where n > ?";
  char* pieces[] = {text, nullptr};
  int32_t v = 0;
  struct Case {
    const char* name;
    int32_t in_size, in_bound, out_size, out_bound;
    std::function<void()> call;
    bool refused;
  } cases[] = {
      {"stmnt, sized 1, none bound", 1, 0, 0, 0, [&] { sqli_mt_stmnt(pieces, 1); }, true},
      {"stmnt, 2 of 1 bound", 1, 1, 0, 0, [&] { sqli_mt_stmnt(pieces, 2); }, true},
      {"stmnt, negative", 1, 1, 0, 0, [&] { sqli_mt_stmnt(pieces, -1); }, true},
      {"stmnt, 1 of 1", 1, 1, 0, 0, [&] { sqli_mt_stmnt(pieces, 1); }, false},
      {"stmnt, 2 of 3 announced, 2 bound", 3, 2, 0, 0, [&] { sqli_mt_stmnt(pieces, 2); }, false},
      {"stmnt, 3 of 3 announced, 2 bound", 3, 2, 0, 0, [&] { sqli_mt_stmnt(pieces, 3); }, true},
      {"slct, output 1, none bound", 0, 0, 1, 0, [&] { sqli_mt_slct(pieces, 0, 1, 0); }, true},
      {"slct, input 1 and output 1", 1, 1, 1, 1, [&] { sqli_mt_slct(pieces, 1, 1, 0); }, false},
      {"execute, input 1, none bound", 0, 0, 0, 0, [&] { sqli_mt_execute("s", 1, nullptr, 0, nullptr, 0); }, true},
      {"execute, output 2 of 1", 0, 0, 1, 1, [&] { sqli_mt_execute("s", 0, nullptr, 2, nullptr, 0); }, true},
      {"execute, input named: the list is not read", 0, 0, 0, 0,
       [&] { sqli_mt_execute("s", 5, "d", 0, nullptr, 0); }, false},
      {"dclcur, input 3 of 2", 2, 2, 0, 0,
       [&] { sqli_mt_dclcur(nullptr, "c", pieces, 3, 0, 0, nullptr, nullptr, 0, 0, 0); }, true},
      {"dclcur, output 1, none bound", 0, 0, 1, 0,
       [&] { sqli_mt_dclcur(nullptr, "c", pieces, 0, 1, 0, nullptr, nullptr, 0, 0, 0); }, true},
      {"copen, input 1, none bound", 0, 0, 0, 0, [&] { sqli_mt_copen(nullptr, "c", 1, nullptr, nullptr, 0, 0); }, true},
      {"copen, negative: the given sqlda", 0, 0, 0, 0,
       [&] { sqli_mt_copen(nullptr, "c", -1, nullptr, nullptr, 0, 0); }, false},
      {"nftch, output 1, none bound", 0, 0, 0, 0,
       [&] { sqli_mt_nftch(nullptr, "c", 1, 0, 1, 0, nullptr, nullptr, 0, nullptr); }, true},
      {"nftch, position 1, none bound", 0, 0, 0, 0,
       [&] { sqli_mt_nftch(nullptr, "c", 0, 1, 1, 0, nullptr, nullptr, 0, nullptr); }, true},
      {"insput, input 2 of 1", 1, 1, 0, 0, [&] { sqli_mt_insput(nullptr, "c", 2, nullptr, nullptr); }, true},
      {"exproc, output 1, none bound", 0, 0, 0, 0, [&] { sqli_mt_exproc(text, 0, 1, 0); }, true},
      {"exproc, input -1", 0, 0, 0, 0, [&] { sqli_mt_exproc(text, -1, 0, 0); }, true},
  };
  for (const Case& c : cases) {
    sqli_mt_ibc(c.in_size);
    for (int32_t i = 0; i < c.in_bound; ++i) bind_in(102, &v, 4);
    sqli_mt_obc(c.out_size);
    for (int32_t i = 0; i < c.out_bound; ++i) bind_out(102, &v, 4);
    *fnsqlcode() = 0;
    c.call();
    if (c.refused) EXPECT_EQ(code(), -428) << c.name;
    else EXPECT_NE(code(), -428) << c.name;
    EXPECT_NE(code(), 0) << c.name;  // no server
  }
}

// --- The fatal report ------------------------------------------------------------------------

TEST(BindListFatal, RuntimeErrorWritesItsTextAndEndsWithExit1) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    sqli_mt_rerror("no more cursors");
    _exit(99);  // not reached
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  pid_t done = 0;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    if (done == 0) done = waitpid(pid, &status, WNOHANG);
    if (done == pid && n == 0) break;
    pollfd p{fds[0], POLLIN, 0};
    poll(&p, 1, 20);
  }
  close(fds[0]);
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not end within 10 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "\nVORN RUNTIME ERROR\nVORN: no more cursors\n");
}

// --- Against the stand-in server ------------------------------------------------------------

class BindPeer : public SqlConnected {
 public:
  void SetUp() override {
    SqlConnected::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sqli_db_open("stores", 0), 0);
    char create[] = "create table t (n integer, name char(10), price float)";
    char* p[] = {create, nullptr};
    int16_t pair[2] = {-1, -1};
    ASSERT_EQ(sqli_stmt(nullptr, pair, p, 0, nullptr, nullptr, nullptr, 0), 0);
    sqli_mt_ibc(0);
    sqli_mt_obc(0);
  }
  std::string sqlite(const std::string& q) {
    return run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir + "/stores.db').execute('" + q +
               "').fetchall())\"");
  }
  std::string last(const char* key) { return field(log_lines().back(), key); }
};

// The same INSERT through the lists and through a program's sqlda: the
// same request bytes in the same number of round trips.
TEST_F(BindPeer, StatementThroughTheListsSendsTheBytesOfAnSqlda) {
  char ins[] = "insert into t values (?, ?, ?)";
  char* pieces[] = {ins, nullptr};
  int32_t n = 4711;
  char name[11] = "pear";
  double price = 2.5;
  int16_t nullind = -1;
  // Through an sqlda: the types a C program gives.
  sqlda_entry hv[3] = {};
  hv[0].type = 103, hv[0].length = 4, hv[0].data = reinterpret_cast<char*>(&n), hv[0].ind_type = -1;
  hv[1].type = 100, hv[1].length = 11, hv[1].data = name, hv[1].ind_type = -1;
  hv[2].type = 105, hv[2].length = 8, hv[2].data = reinterpret_cast<char*>(&price), hv[2].ind_type = 101;
  hv[2].ind_data = reinterpret_cast<char*>(&nullind), hv[2].ind_length = 2;
  const size_t before = exchanges();
  int16_t pair[2] = {-1, -1};
  ASSERT_EQ(sqli_stmt(nullptr, pair, pieces, 3, hv, nullptr, nullptr, 0), 0);
  const std::string by_sqlda = last("hex");
  const size_t trips_sqlda = exchanges() - before;
  // Through the lists: an int of 4 bytes, a double of 8 (both normalised
  // by the bind) and a 2-byte indicator.
  sqli_mt_ibc(3);
  ASSERT_EQ(bind_in(102, &n, 4), 0);
  ASSERT_EQ(bind_in(100, name, 11), 0);
  ASSERT_EQ(bind_in(104, &price, 8, 102, &nullind, 2), 0);
  sqli_mt_stmnt(pieces, 3);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(last("hex"), by_sqlda);
  EXPECT_EQ(exchanges() - before - trips_sqlda, trips_sqlda);
  EXPECT_NE(by_sqlda.find("00001267"), std::string::npos) << by_sqlda;  // 4711, big-endian
  EXPECT_EQ(sqlite("select n, trim(name), price from t"), "[(4711, 'pear', None), (4711, 'pear', None)]");
  // With n in 0 the statement goes without values although items are bound.
  char plain[] = "insert into t values (1, 'x', 1.0)";
  char* pp[] = {plain, nullptr};
  sqli_mt_stmnt(pp, 0);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(last("req"), "[1, 22, 7, 11, 12]");
}

TEST_F(BindPeer, SelectExecuteAndDescribeThroughTheLists) {
  char ins[] = "insert into t values (7, 'seven', 1.5)";
  char* p[] = {ins, nullptr};
  sqli_mt_stmnt(p, 0);
  ASSERT_EQ(code(), 0);
  // A singleton SELECT: input from the input list, output into the output list.
  char q[] = "select name, price from t where n = ?";
  char* pq[] = {q, nullptr};
  int32_t key = 7;
  char name[11] = {};
  double price = 0;
  sqli_mt_ibc(1);
  bind_in(102, &key, 4);
  sqli_mt_obc(2);
  bind_out(100, name, sizeof name);
  bind_out(104, &price, 8);
  EXPECT_EQ(sqli_mt_slct(pq, 1, 2, 0), 0);
  EXPECT_STREQ(name, "seven     ");  // CHAR(10), blank-padded
  EXPECT_EQ(price, 1.5);
  // PREPARE, EXECUTE with the input list, DESCRIBE into an sqlda.
  ASSERT_NE(sqli_mt_prepare("up", "update t set price = ? where n = ?"), nullptr);
  double np = 9.25;
  sqli_mt_ibc(2);
  bind_in(105, &np, 8);
  bind_in(101, &key, 4);
  EXPECT_EQ(sqli_mt_execute("up", 2, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(sqlite("select price from t where n = 7"), "[(9.25,)]");
  // An input descriptor name takes the place of the list whatever n in is.
  EXPECT_EQ(sqli_mt_execute("up", 2, "nosuchdesc", 0, nullptr, 0), -469);
  ASSERT_NE(sqli_mt_prepare("sel", "select n, name from t"), nullptr);
  sqlda* d = nullptr;
  EXPECT_EQ(sqli_mt_describe(nullptr, "sel", &d, nullptr), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->count, 2);
  cexp_free(d);
  EXPECT_EQ(sqli_mt_free("sel"), 0);
  EXPECT_EQ(sqli_mt_free("up"), 0);
}

// EXECUTE PROCEDURE through the lists: its input from the input list, its
// values into the output list, the messages of the statement road.
TEST_F(BindPeer, ProcedureThroughTheLists) {
  char ins[] = "insert into t values (3, 'plum', 7.5)";
  char* p[] = {ins, nullptr};
  sqli_mt_stmnt(p, 0);
  ASSERT_EQ(code(), 0);
  const std::string file = dir + "/price_of.sql";
  std::ofstream(file) << "create procedure price_of(k) select name, price from t where n = ?\n";
  ASSERT_EQ(sqli_proc_create(file.c_str()), 0);
  char call[] = "execute procedure price_of(?)";
  int32_t key = 3;
  char name[11] = {};
  double price = 0;
  sqli_mt_ibc(1);
  bind_in(102, &key, 4);
  sqli_mt_obc(2);
  bind_out(100, name, sizeof name);
  bind_out(105, &price, 8);
  EXPECT_EQ(sqli_mt_exproc(call, 1, 2, 1), 0);
  EXPECT_EQ(last("req"), "[1, 22, 5, 59, 11, 12]");
  EXPECT_STREQ(name, "plum      ");
  EXPECT_EQ(price, 7.5);
  key = 77;  // no such row
  EXPECT_EQ(sqli_mt_exproc(call, 1, 2, 1), 100);
  // More outputs than were bound: refused before anything is sent.
  const size_t before = exchanges();
  EXPECT_EQ(sqli_mt_exproc(call, 1, 3, 1), -428);
  EXPECT_EQ(exchanges(), before);
}

// A cursor declared through the lists keeps copies of its items: the lists
// are sized again while it is open, and its rows equal sqlite's.
TEST_F(BindPeer, CursorKeepsItsCopiesAndFetchesEveryRow) {
  for (int i = 1; i <= 6; ++i) {
    std::string s = "insert into t values (" + std::to_string(i) + ", 'w" + std::to_string(i) + "', " +
                    std::to_string(i) + ".5)";
    char* p[] = {s.data(), nullptr};
    sqli_mt_stmnt(p, 0);
    ASSERT_EQ(code(), 0);
  }
  const int32_t copies = sq_bindcopy_count();
  char q[] = "select n, name from t where n > ? and n < ? order by n";
  char* pq[] = {q, nullptr};
  int32_t lo = 1, hi = 6, n = 0;
  char name[11];
  sqli_mt_ibc(2);
  bind_in(102, &lo, 4);
  bind_in(102, &hi, 4);
  sqli_mt_obc(2);
  bind_out(102, &n, 4);
  bind_out(100, name, sizeof name);
  sqli_mt_dclcur(nullptr, "c1", pq, 2, 2, 0, nullptr, nullptr, 0, 0, 0);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(sq_bindcopy_count(), copies + 2);
  // The lists are sized and bound anew for other work.
  sqli_mt_ibc(0);
  int32_t junk = 0;
  sqli_mt_obc(1);
  bind_out(100, &junk, 1);
  ASSERT_EQ(sqli_mt_copen(nullptr, "c1", 0, nullptr, nullptr, 0, 0), 0);
  // A direction beyond 16 bits does not wrap into NEXT (65537 would).
  EXPECT_EQ(sqli_mt_nftch(nullptr, "c1", 0, 0, 65537, 0, nullptr, nullptr, 0, nullptr), -482);
  std::string rows = "[";
  for (int guard = 0; guard < 20; ++guard) {
    const int32_t rc = sqli_mt_nftch(nullptr, "c1", 0, 0, 1, 0, nullptr, nullptr, 0, nullptr);
    if (rc == 100) break;
    ASSERT_EQ(rc, 0);
    if (rows.size() > 1) rows += ", ";
    std::string nm(name);
    while (!nm.empty() && nm.back() == ' ') nm.pop_back();
    rows += "(" + std::to_string(n) + ", '" + nm + "')";
  }
  rows += "]";
  EXPECT_EQ(rows, sqlite("select n, trim(name) from t where n > 1 and n < 6 order by n"));
  EXPECT_EQ(sqli_mt_close("c1"), 0);
  // OPEN with the input list current at the call (n in above 0).
  lo = 0;
  int32_t lo2 = 4, hi2 = 6;
  sqli_mt_ibc(2);
  bind_in(102, &lo2, 4);
  bind_in(102, &hi2, 4);
  ASSERT_EQ(sqli_mt_copen(nullptr, "c1", 2, nullptr, nullptr, 0, 0), 0);
  ASSERT_EQ(sqli_mt_nftch(nullptr, "c1", 0, 0, 1, 0, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(n, 5);
  // FETCH into the output list current at the call.
  int32_t other = 0;
  sqli_mt_obc(1);
  bind_out(102, &other, 4);
  EXPECT_EQ(sqli_mt_nftch(nullptr, "c1", 1, 0, 1, 0, nullptr, nullptr, 0, nullptr), 100);
  EXPECT_EQ(sqli_mt_close("c1"), 0);
  // Declared again: the copies of the first declaration go.
  sqli_mt_ibc(2);
  bind_in(102, &lo, 4);
  bind_in(102, &hi, 4);
  sqli_mt_obc(1);
  bind_out(102, &n, 4);
  sqli_mt_dclcur(nullptr, "c1", pq, 2, 1, 0, nullptr, nullptr, 0, 0, 0);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(sq_bindcopy_count(), copies + 2);
  EXPECT_EQ(sqli_mt_free("c1"), 0);
  EXPECT_EQ(sq_bindcopy_count(), copies);
  // A failed declaration keeps none.
  sqli_mt_dclcur(nullptr, "c2", nullptr, 2, 1, 0, nullptr, nullptr, 0, 0, 0);
  EXPECT_NE(code(), 0);
  EXPECT_EQ(sq_bindcopy_count(), copies);
}

// The copies go with their record however it is freed; a record's arrays
// that are the program's own are never freed.
TEST_F(BindPeer, CopiesGoWithTheirRecordAndProgramArraysStay) {
  const int32_t copies = sq_bindcopy_count();
  char q[] = "select n from t where n > ?";
  char* pq[] = {q, nullptr};
  int32_t lo = 0, n = 0;
  sqli_mt_ibc(1);
  bind_in(102, &lo, 4);
  sqli_mt_dclcur(nullptr, "c3", pq, 1, 0, 0, nullptr, nullptr, 0, 0, 0);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(sq_bindcopy_count(), copies + 1);
  // FREE through the core's own entry.
  EXPECT_EQ(sqli_curs_free(1, sqli_curs_locate(0, "c3", 100)), 0);
  EXPECT_EQ(sq_bindcopy_count(), copies);
  // A cursor a program declared with its own sqlda, declared again
  // through the lists and freed: the program's array is left alone.
  sqlda_entry mine[1] = {};
  mine[0].type = 102, mine[0].length = 4, mine[0].data = reinterpret_cast<char*>(&n), mine[0].ind_type = -1;
  sqlda prog{};
  prog.count = 1;
  prog.items = mine;
  ASSERT_EQ(sqli_curs_decl_stat(1, sqli_curs_locate(0, "c4", 0), "c4", pq, &prog, nullptr, 0, nullptr, nullptr, 0,
                                0, 0),
            0);
  sqli_mt_dclcur(nullptr, "c4", pq, 1, 0, 0, nullptr, nullptr, 0, 0, 0);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(sqli_mt_free("c4"), 0);
  EXPECT_EQ(mine[0].type, 102);
  EXPECT_EQ(sq_bindcopy_count(), copies);
  // Closing the database frees every record and their copies.
  sqli_mt_dclcur(nullptr, "c5", pq, 1, 0, 0, nullptr, nullptr, 0, 0, 0);
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(sq_bindcopy_count(), copies + 1);
  EXPECT_EQ(sqli_db_close(), 0);
  EXPECT_EQ(sq_bindcopy_count(), copies);
}

TEST_F(BindPeer, InsertCursorPutsRowsFromTheList) {
  char q[] = "insert into t values (?, ?, ?)";
  char* pq[] = {q, nullptr};
  sqli_mt_dclcur(nullptr, "ic", pq, 0, 0, 0, nullptr, nullptr, 0, 0, 0);
  ASSERT_EQ(code(), 0);
  ASSERT_EQ(sqli_mt_copen(nullptr, "ic", 0, nullptr, nullptr, 0, 0), 0);
  int32_t n = 0;
  char name[11];
  double price = 0;
  for (int i = 1; i <= 3; ++i) {
    n = 100 + i;
    std::snprintf(name, sizeof name, "p%d", i);
    price = i * 0.25;
    sqli_mt_ibc(3);
    bind_in(102, &n, 4);
    bind_in(100, name, sizeof name);
    bind_in(105, &price, 8);
    ASSERT_EQ(sqli_mt_insput(nullptr, "ic", 3, nullptr, nullptr), 0) << i;
  }
  EXPECT_EQ(sqli_mt_flush("ic"), 0);
  EXPECT_EQ(sqli_mt_close("ic"), 0);
  EXPECT_EQ(sqli_mt_free("ic"), 0);
  EXPECT_EQ(sqlite("select n, trim(name), price from t order by n"),
            "[(101, 'p1', 0.25), (102, 'p2', 0.5), (103, 'p3', 0.75)]");
}

TEST_F(BindPeer, ConnectionAndDatabaseWrappers) {
  EXPECT_EQ(sqli_mt_connect(nullptr, 0, "stores@ol_peer", "second", nullptr, 0), 0);
  EXPECT_STREQ(st->st_connname, "second");
  EXPECT_EQ(sqli_mt_database("other", 0), 0);
  EXPECT_EQ(sqli_mt_setconnect(0, "t"), 0);
  EXPECT_STREQ(st->st_connname, "t");
  EXPECT_EQ(sqli_mt_disconnect(0, "second"), 0);
  EXPECT_LT(sqli_mt_setconnect(0, "second"), 0);
}

}  // namespace
