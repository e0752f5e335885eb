// Connections, the connect exchange, capabilities, the request writers and
// the reply loop against the stand-in database server (Python, sqlite),
// over TCP and the named pipe, through server-connection entries in the
// registry store. The peer logs every exchange; the writers' bytes are
// compared with the peer's own encoder of the request table.
#include "sql_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Capabilities.

TEST(Caps, VersionTableAndProtocolNumbers) {
  // Each row pairs a version text with its capability bits. The digits after the point are not
  // compared as plain integers: 9.14 gets 0xBD just as 9.0303 does, although 14 is less than 303.
  // 9.03 gets 0x1D, which is less than 9.0301 gets. A text that is not a number, such as 7.z,
  // still gives a defined result.
  struct {
    const char* v;
    int32_t bits;
  } cases[] = {{"9.0303", 0xBD}, {"9.1000", 0xBD}, {"9.0301", 0x3D}, {"9.03", 0x1D}, {"9.02", 0x0D},
               {"9.14", 0xBD},   {"9.00", 0x05},   {"7.31", 0x143}, {"7.30", 0x143}, {"7.24", 0x43},
               {"7.23", 0x43},   {"7.22", 0x03},   {"7.10", 0x01},  {"8.30", 0x01},  {"7.z", 0x01},
               {"6.00", 0x01},   {"5.01", 0},      {"", 0}};
  for (auto& c : cases) EXPECT_EQ(sq_caps_of_version(c.v), c.bits) << c.v;
  // This is a plain TEST without the Sql fixture, so the thread's runtime state has to be obtained
  // here before sq_srv_caps can use it.
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  // The numeric form must agree with the text form: 301 gives 0x3D like 9.0301, and 303 gives 0xBD
  // like 9.0303. The result starts at -1, so a call that returned 0 without storing anything would
  // be noticed.
  for (auto [num, bits] : {std::pair{301, 0x3D}, {303, 0xBD}, {1000, 0xBD}}) {
    int32_t caps = -1;
    EXPECT_EQ(sq_srv_caps(st, &caps, num), 0);
    EXPECT_EQ(caps, bits) << num;
  }
}

TEST_F(Sql, VersionTextsFromTheServerGiveTheBits) {
  // The bits here come from a live connect instead of a direct call. The last rows cover text
  // around the number: the letters in front of IX9.14 and the tail of 7.31.UC1XYZW must not change
  // the result. The third column is what dlx_isovs returns, 9 for the 9.x servers and 0 for the
  // others.
  struct {
    const char* version;
    int32_t bits;
    int32_t ovs;
  } cases[] = {{"7.31", 0x143, 0}, {"7.24", 0x43, 0},   {"7.22", 0x03, 0}, {"7.10", 0x01, 0},
               {"8.30", 0x01, 0},  {"5.01", 0, 0},      {"9.14", 0xBD, 9}, {"IX9.14", 0xBD, 9},
               {"7.31.UC1XYZW", 0x143, 0}};
  for (auto& c : cases) {
    // A failing ASSERT inside a helper only returns from that helper. The wrapper makes the test
    // stop here too, so that it does not go on to connect to a peer that did not start.
    ASSERT_NO_FATAL_FAILURE(start({"proto=0", std::string("version=") + c.version}));
    connect("stores@ol_peer", "c1");
    ASSERT_EQ(code(), 0) << c.version << " " << st->st_sqlca->sqlerrm;
    ASSERT_NE(service13(), nullptr);
    EXPECT_EQ(service13()->cn_caps, c.bits) << c.version;
    EXPECT_EQ(dlx_isovs(), c.ovs) << c.version;
    // Without bit 0x1 floats travel as decimals and sqlwarn4 says so.
    EXPECT_EQ(_iqftodflag(st), c.bits & 1 ? 0 : 1) << c.version;
    // The connection has to go before the next pass, which connects under the same name c1; a name
    // still in use is refused with -1802.
    sqlexit();
    EXPECT_EQ(code(), 0) << c.version;
  }
  EXPECT_EQ(dlx_isovs(), -1);  // no current connection
}

TEST_F(Sql, ServerInformationAndOwner) {
  ASSERT_NO_FATAL_FAILURE(start({"infover=931", "version=9.40.FC1", "owner=peerowner"}));
  connect("stores@ol_peer", "c1");
  ASSERT_EQ(code(), 0);
  sq_srvinfo_t info;
  // The count is taken after the connect, so the two exchanges awaited below are the information
  // request and the owner request, one for each call.
  size_t before = exchanges();
  ASSERT_EQ(_iqsrvinfo(&info), 0);
  EXPECT_EQ(info.si_version, 931);
  EXPECT_STREQ(info.si_text, "9.40.FC1");
  EXPECT_EQ(info.si_flags1, 0x11);
  EXPECT_EQ(info.si_flags2, 0x6);
  char owner[19];
  EXPECT_EQ(dlx_getserowner(owner), 0);
  EXPECT_STREQ(owner, "peerowner");
  ASSERT_TRUE(wait_exchanges(before + 2));
  EXPECT_EQ(_iqsrvinfo(nullptr), -1);
  sqlexit();
  // Without bit 0x4 the owner is known without an exchange.
  ASSERT_NO_FATAL_FAILURE(start({"proto=0", "version=7.31"}, "q"));
  // Version 7.31 gives the bits 0x143, in which 0x4 is clear. The owner must then come back as
  // daltrix while the exchange count stays where it was.
  connect("stores@ol_peer", "c2");
  ASSERT_EQ(code(), 0);
  before = exchanges();
  EXPECT_EQ(dlx_getserowner(owner), 0);
  EXPECT_STREQ(owner, "daltrix");
  EXPECT_EQ(exchanges(), before);
}

// ---------------------------------------------------------------------------
// Request writers, byte for byte.

TEST_F(Sql, WritersByteForByteAgainstThePeersEncoder) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  connect("@ol_peer", "w");
  ASSERT_EQ(code(), 0);
  // 65535 is the largest length a 16-bit count can hold, and 65536 is the first that does not fit.
  // The first text is used as a valid case in the table, the second for the refusals after the
  // loop.
  std::string big(65535, 'x'), over(65536, 'y');
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string json;
  } cases[] = {
      {"odd text", [&] { const char* p[] = {"sel", "ect 1", nullptr}; sq_send_command(st, 0, p); },
       R"([[1,0,"select 1"]])"},
      {"even text", [&] { const char* p[] = {"ab", nullptr}; sq_send_command(st, 2, p); }, R"([[1,2,"ab"]])"},
      {"65535 bytes", [&] { const char* p[] = {big.c_str(), nullptr}; sq_send_command(st, 0, p); },
       "[[1,0,\"" + big + "\"]]"},
      {"prepare", [&] { sq_send_prepare(st, "select a from t where a = ? and b = \"?\"   "); },
       R"([[2,2,"select a from t where a = ? and b = \"?\""]])"},
      {"cursor name", [&] { sqlcurs_t c{}; c.cs_name = const_cast<char*>("cur_a"); sq_send_cursname(st, &c); },
       R"([[3,"cur_a"]])"},
      {"id, open, execute", [&] { sq_send_stmtid(st, 7); sq_send_open(st); sq_send_execute(st); },
       R"([[4,7],[6],[7]])"},
      {"fetch with the array size", [&] { sq_send_fetch(st, 4096, 10); }, R"([[9,4096,10]])"},
      {"scroll fetch", [&] { sq_send_sfetch(st, 6, -3, 2048); }, R"([[23,6,-3,2048]])"},
      {"database", [&] { sq_send_dbopen(st, "stores", 1); }, R"([[36,"stores",1]])"},
      {"rollback, commit, begin", [&] { sq_send_rollback(st); sq_send_commit(st); sq_send_begin(st); },
       R"([[20],[19],[35]])"},
      {"the codes without fields",
       [&] {
         // The calls run in list order into one request, so the expected codes must stand in the
         // same order: sq_send_close gives 10, sq_send_release 11, and so on to 111 for
         // sq_send_describe_deferred. A writer added to the list needs its code at the same
         // position in the JSON.
         for (auto f : {sq_send_close, sq_send_release, sq_send_execrow, sq_send_describe, sq_send_scroll,
                        sq_send_dbclose, sq_send_hold, sq_send_prepare_end, sq_send_procexec,
                        sq_send_open_alt, sq_send_autofree, sq_send_describe_deferred})
           f(st);
       },
       R"([[10],[11],[16],[22],[24],[37],[43],[49],[59],[87],[108],[111]])"},
      {"collection free", [&] { sq_send_collfree(st, 0x01020304); }, R"([[105,16909060]])"},
      {"string list", [&] { const char* s[] = {"a", "bc", nullptr}; sq_send_strlist(st, 3, s); },
       R"([[32,3,["a","bc"]]])"},
      {"odd rows",
       [&] {
         // The six bytes with a row size of 3 make two rows, 010203 and 040506. The odd size
         // exercises the padding of each row. The record borrows the local array as its buffer.
         sqlcurs_t c{};
         char rows[6] = {1, 2, 3, 4, 5, 6};
         c.cs_buf = rows;
         c.cs_rowsize = 3;
         sq_send_rows(st, &c, 6);
       },
       R"([[17,3,["010203","040506"]]])"},
  };
  // Each case is written, sent and then compared with what the peer received. The JSON gives the
  // logical request: in the prepare case, for instance, the blanks at the end of the statement are
  // gone from the expected text.
  for (auto& c : cases) {
    size_t before = exchanges();
    c.write();
    // The writers only collect bytes; the request goes out here. The arrays local to the lambda no
    // longer exist by now, so a writer must have copied what it needs before it returned.
    run_request();
    ASSERT_TRUE(wait_exchanges(before + 1)) << c.what;
    std::string got = field(log_lines().back(), "hex");
    // The peer's encoder covers only the requests named in the JSON. The 000c after them is code
    // 12, the end mark that closes every request sent here.
    EXPECT_EQ(got, expect(c.json) + "000c") << c.what;
  }
  // 65536 bytes: -460 and nothing written.
  const char* p[] = {over.c_str(), nullptr};
  // The status is cleared first, so the -460 read through code() comes from this call and is not
  // left over from the cases above.
  _sqclrca(st);
  EXPECT_EQ(sq_send_command(st, 0, p), -460);
  EXPECT_EQ(code(), -460);
  // The limit applies to the sum of the pieces: 65535 bytes and one more make 65536, although each
  // piece alone would fit.
  const char* q[] = {big.c_str(), "z", nullptr};
  EXPECT_EQ(sq_send_command(st, 0, q), -460);
  EXPECT_EQ(sq_send_prepare(st, over.c_str()), -460);
  size_t before = exchanges();
  // Sending now shows what the refused writers left behind. The peer must see 000c alone; a writer
  // that had stored its code before checking the length would leave stray bytes in front of it.
  run_request();
  ASSERT_TRUE(wait_exchanges(before + 1));
  EXPECT_EQ(field(log_lines().back(), "hex"), "000c");
}

TEST_F(Sql, FetchWithoutArrayCapabilityAndRowSizeWidth) {
  ASSERT_NO_FATAL_FAILURE(start({"proto=0", "version=7.22"}));
  connect("@ol_peer", "w");
  ASSERT_EQ(code(), 0);
  // Version 7.22 has the bits 0x03. The caller asks for an array of 10, but the expected request
  // below carries 0 in its place.
  sq_send_fetch(st, 4096, 10);
  sqlcurs_t c{};
  char rows[2] = {9, 8};
  c.cs_buf = rows;
  c.cs_rowsize = 1;
  sq_send_rows(st, &c, 2);
  size_t before = exchanges();
  run_request();
  ASSERT_TRUE(wait_exchanges(before + 1));
  // The second argument gives the encoder the same capability bits the connection has, so both
  // sides choose the same field widths. The fetch and the two one-byte rows travel in one request
  // with a single end mark.
  EXPECT_EQ(field(log_lines().back(), "hex"), expect(R"([[9,4096,0],[17,1,["09","08"]]])", 0x03) + "000c");
}

TEST_F(Sql, SessionEnvironmentAfterConnect) {
  // Both variables are set before the connect, since the session environment is sent as part of
  // it. They belong to the whole process and are removed below, which the second half of the test
  // also depends on.
  setenv("DBTEMP", "/tmp/x", 1);
  setenv("PDQPRIORITY", "HIGH", 1);
  ASSERT_NO_FATAL_FAILURE(start({}));
  connect("stores@ol_peer", "c");
  ASSERT_EQ(code(), 0);
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 1u);
  // The default peer needs no version request, so the environment request is the first line of the
  // log.
  EXPECT_EQ(field(lines[0], "hex"),
            expect(R"([[81,6,[["DBTEMP","/tmp/x"],["PDQPRIORITY","HIGH"]]]])") + "000c");
  unsetenv("DBTEMP");
  unsetenv("PDQPRIORITY");
  sqlexit();
  // No variable of the list set: no request 81 at all.
  size_t before = exchanges();
  connect("stores@ol_peer", "d");
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(exchanges(), before);
}

// ---------------------------------------------------------------------------
// Statements through the writers and the reply loop.

void statements_road(Sql* t, const char* server) {
  // The same sequence runs over both transports, with only the server entry changed. It is a free
  // function returning void, as ASSERT macros require, and reaches the fixture through the
  // pointer.
  std::string spec = std::string("stores@") + server;
  t->connect(spec.c_str(), "road");
  ASSERT_EQ(t->code(), 0) << t->st->st_sqlca->sqlerrm;
  EXPECT_STREQ(dlx_getcur_conn_name(), "road");
  EXPECT_EQ(t->database("stores"), 0);
  EXPECT_EQ(t->statement("create table items (n integer, name char(10))"), 0);
  EXPECT_EQ(t->statement("insert into items values (1, 'one')"), 0);
  EXPECT_EQ(t->st->st_sqlca->sqlerrd[2], 1);
  // The table holds one row at this point, so the INSERT from SELECT adds exactly one and
  // sqlerrd[2] is again 1.
  EXPECT_EQ(t->statement("insert into items select n + 1, name from items"), 0);
  EXPECT_EQ(t->st->st_sqlca->sqlerrd[2], 1);
  // An error: SQLCODE, sqlerrd[1], the message and SQLSTATE from the map.
  EXPECT_EQ(t->statement("select * from missing"), -206);
  // The two failures must leave different SQLSTATE values: a missing table gives -206 with 42S02,
  // and creating an existing one gives -310 with 42S01.
  EXPECT_EQ(t->st->st_sqlca->sqlerrd[1], -111);
  EXPECT_NE(std::strstr(t->st->st_sqlca->sqlerrm, "no such table"), nullptr);
  EXPECT_STREQ(fnsqlstate(), "42S02");
  EXPECT_EQ(t->statement("create table items (n integer)"), -310);
  EXPECT_STREQ(fnsqlstate(), "42S01");
}

TEST_F(Sql, StatementsOverTcp) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  statements_road(this, "ol_peer");
}

TEST_F(Sql, StatementsOverThePipe) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  statements_road(this, "ol_pipe");
}

TEST_F(Sql, ErrorRepliesByCase) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  connect("stores@ol_peer", "e");
  ASSERT_EQ(code(), 0);
  // -619 leaves the status alone.
  EXPECT_EQ(statement("raise -619"), 0);
  EXPECT_EQ(st->st_sqlca->sqlerrm[0], '\0');
  // -368 has no message field; the stream stays aligned for the next one.
  EXPECT_EQ(statement("raise -368"), -368);
  // This reply is read correctly only if the one before consumed exactly its own bytes. Waiting
  // for a message field after -368 would swallow the start of the following reply.
  EXPECT_EQ(statement("raise -201"), -201);
  EXPECT_STREQ(fnsqlstate(), "42000");
  EXPECT_EQ(st->st_sqlca->sqlerrd[4], 7);
  // -937 carries the server's own SQLSTATE and message.
  EXPECT_EQ(statement("raise -937 U0001 the routine said no"), -937);
  char state[6] = {}, text[100] = {};
  int32_t len = 0;
  // Three of the four entries are filled and the last stays zero. sqli_diag_get is given no count,
  // so the zero entry must stay behind the filled ones when another item is added.
  diag_request_t r[4] = {};
  r[0] = {state, 3, 109, 6, {}};
  r[1] = {text, 6, 109, 100, {}};
  r[2] = {&len, 7, 102, 4, {}};
  sqli_diag_get(nullptr, r, 1);
  EXPECT_STREQ(state, "U0001");
  EXPECT_STREQ(text, "the routine said no");
  // A message of 100 bytes: 71 characters, and the next reply still reads.
  std::string m(100, 'm');
  EXPECT_EQ(statement(("raise -201 IX000 " + m).c_str()), -201);
  // The 100 characters are cut to 71, which leaves room for the terminator in the 72-byte sqlerrm
  // of the SQLCA. The rest must still be read from the stream, or the following statement would
  // start in the middle of the message.
  EXPECT_EQ(std::strlen(st->st_sqlca->sqlerrm), 71u);
  EXPECT_EQ(statement("raise 0"), 0);  // a code 0 from an object-relational server sets nothing
}

TEST_F(Sql, FirstOfTwoErrorsIsKept) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  connect("stores@ol_peer", "e");
  ASSERT_EQ(code(), 0);
  _sqclrca(st);
  const char* a[] = {"raise -201", nullptr};
  const char* b[] = {"raise -206", nullptr};
  // Both commands go into one request, so the reply stream carries two errors. The first, -201,
  // must stay in the status together with its own SQLSTATE 42000; the later -206 would have
  // brought 42S02.
  sq_send_command(st, 0, a);
  sq_send_command(st, 0, b);
  EXPECT_EQ(run_request(), -201);
  EXPECT_EQ(st->st_sqlca->sqlcode, -201);
  EXPECT_STREQ(fnsqlstate(), "42000");
}

TEST_F(Sql, OptmsgDefersADatabaseToTheNextStatement) {
  setenv("OPTMSG", "1", 1);
  ASSERT_NO_FATAL_FAILURE(start({}));
  connect("stores@ol_peer", "o");
  ASSERT_EQ(code(), 0);
  *fnOptMsg() = 1;
  size_t before = exchanges();
  _sqclrca(st);
  // The database request is only written here. With the option passed as 1, sq_getreplies keeps it
  // pending and reports 0, so an error in it can appear only at a later call.
  sq_send_dbopen(st, "stores", 0);
  sqlcurs_t c{};
  EXPECT_EQ(sq_getreplies(&c, *fnOptMsg(), st), 0);  // nothing sent
  EXPECT_EQ(exchanges(), before);
  EXPECT_EQ(statement("create table t1 (a integer)"), 0);  // both in one exchange
  ASSERT_TRUE(wait_exchanges(before + 1));
  EXPECT_EQ(exchanges(), before + 1);
  // One log line with 36, 1 and 12 shows that the database request, the statement and a single end
  // mark arrived together and in the order they were written.
  EXPECT_EQ(field(log_lines().back(), "req"), "[36, 1, 12]");
  // An error report drains deferred requests first: their error stays.
  _sqclrca(st);
  sq_send_dbopen(st, "nosuchdb", 0);
  sq_getreplies(&c, 1, st);
  _iqseterr(-1812);
  // The pending request for nosuchdb is sent before the new error is stored, and fails with -329.
  // As the first error is the one kept, -1812 does not replace it.
  EXPECT_EQ(code(), -329);
  *fnOptMsg() = 0;
  unsetenv("OPTMSG");
}

TEST_F(Sql, ExitReplyMidRequestClosesKeepingTheStatus) {
  ASSERT_NO_FATAL_FAILURE(start({"exitat=3"}));
  connect("stores@ol_peer", "x");  // request 1: the session environment is not sent (nothing set)
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(database("stores"), 0);              // request 1
  EXPECT_EQ(statement("raise -201"), -201);      // request 2
  EXPECT_EQ(statement("raise -206"), -206);      // request 3: error, then the exit reply
  // The server's exit removes the connection but not the status: the SQLSTATE still belongs to the
  // -206 of the last statement. Its name is gone from the list too, hence -1803 when it is
  // selected again.
  EXPECT_EQ(service13(), nullptr);
  EXPECT_STREQ(fnsqlstate(), "42S02");
  EXPECT_EQ(sqli_connect_set(0, "x", 0), -1803);
}

TEST_F(Sql, UnknownReplyCodeIsAProtocolErrorAndDropsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(start({"unknownat=1"}));
  connect("stores@ol_peer", "u");
  ASSERT_EQ(code(), 0);
  // A reply code the runtime does not know has no known length, so the rest of the stream cannot
  // be read reliably. The statement ends in -408 and the connection is given up with it.
  EXPECT_EQ(statement("select 1"), -408);
  EXPECT_EQ(service13(), nullptr);
}

TEST_F(Sql, RedirectAfterDatabase) {
  ASSERT_NO_FATAL_FAILURE(start({"redirect=ol_other:otherdb"}));
  connect("stores@ol_peer", "r");
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(database("stores"), 0);
  // The database call itself succeeds. The new server and database are only noted in the thread
  // state until sq_redirect acts on them; the knob ol_other:otherdb appears split into the two
  // fields.
  EXPECT_EQ(st->st_redirpending, 1);
  EXPECT_STREQ(st->st_redirect.rd_server, "ol_other");
  EXPECT_STREQ(st->st_redirect.rd_database, "otherdb");
  EXPECT_EQ(st->st_redirect.rd_kind, 2);
  EXPECT_EQ(st->st_redirect.rd_flags, 3);
  // Explicit connections: the server's request is refused with the server.
  EXPECT_EQ(sq_redirect(st), -1808);
  EXPECT_STREQ(st->st_sqlca->sqlerrm, "@ol_other");
  // The refusal also uses up the pending mark, so the same redirect is not tried a second time.
  EXPECT_EQ(st->st_redirpending, 0);
}

// ---------------------------------------------------------------------------
// Connections.

TEST_F(Sql, NamedConnectionsSwitchDormantAndDisconnectAll) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  connect("stores@ol_peer", "a");
  ASSERT_EQ(code(), 0);
  connect("other@ol_pipe", "b");
  // A new connection becomes the current one and the earlier becomes dormant. The refused
  // duplicate that follows must leave b current.
  ASSERT_EQ(code(), 0);
  EXPECT_STREQ(dlx_getcur_conn_name(), "b");
  connect("stores@ol_peer", "a");
  EXPECT_EQ(code(), -1802);
  EXPECT_STREQ(dlx_getcur_conn_name(), "b");
  // The first argument selects how the target is found: 0 uses the name, 3 the current connection,
  // and 2, used for closing below, all of them. The third argument here is 1 for a request to go
  // dormant.
  EXPECT_EQ(sqli_connect_set(0, "a", 0), 0);
  EXPECT_STREQ(dlx_getcur_conn_name(), "a");
  EXPECT_EQ(sqli_connect_set(0, "nosuch", 0), -1803);
  EXPECT_EQ(sqli_connect_set(0, "", 0), -1805);
  EXPECT_EQ(sqli_connect_set(0, "b", 1), -1813);  // dormant needs the current one
  EXPECT_EQ(sqli_connect_set(3, nullptr, 1), 0);
  EXPECT_EQ(service13(), nullptr);
  EXPECT_EQ(sqli_connect_set(3, nullptr, 0), -1803);
  // An open transaction stops a switch (-1801) and a close (-1800).
  EXPECT_EQ(sqli_connect_set(0, "b", 0), 0);
  EXPECT_EQ(database("other"), 0);
  _sqclrca(st);
  // The transaction is opened on the server, and the runtime learns of it by asking when a switch
  // is tried. Both refusals leave b current, so the commit below still goes to the right
  // connection.
  sq_send_begin(st);
  EXPECT_EQ(run_request(), 0);
  EXPECT_EQ(sqli_connect_set(0, "a", 0), -1801);
  EXPECT_STREQ(dlx_getcur_conn_name(), "b");
  EXPECT_EQ(sqli_connect_close(3, nullptr, 0, 0), -1800);
  _sqclrca(st);
  sq_send_commit(st);
  EXPECT_EQ(run_request(), 0);
  EXPECT_EQ(sqli_connect_set(0, "a", 0), 0);
  // A dormant connection can be closed by name while another is current. The second attempt finds
  // nothing under that name.
  EXPECT_EQ(sqli_connect_close(0, "b", 0, 0), 0);
  EXPECT_EQ(sqli_connect_close(0, "b", 0, 0), -1803);
  EXPECT_EQ(sqli_connect_close(2, nullptr, 0, 0), 0);
  EXPECT_EQ(service13(), nullptr);
  // With nothing left, closing all is an error when the third argument is 0, while 1 makes the
  // same call succeed.
  EXPECT_EQ(sqli_connect_close(2, nullptr, 0, 0), -1807);
  EXPECT_EQ(sqli_connect_close(2, nullptr, 1, 0), 0);
}

TEST_F(Sql, ConnectErrors) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  // The cases separate the two parts of a connect: a faulty target gives -1804 and an empty name
  // -1805. A kind the call does not accept gives -1812.
  EXPECT_EQ(sqli_connect_open(nullptr, 0, "", "n", nullptr, 0), -1804);
  EXPECT_EQ(sqli_connect_open(nullptr, 0, "stores@ol_peer", "", nullptr, 0), -1805);
  EXPECT_EQ(sqli_connect_open(nullptr, 2, "stores@ol_peer", "n", nullptr, 0), -1812);
  EXPECT_EQ(sqli_connect_open(nullptr, 0, "//ol_peer/stores", "n", nullptr, 0), -1804);
  EXPECT_EQ(sqli_connect_open(nullptr, 0, "stores@nosuchserver", "n", nullptr, 0) < 0, true);
  EXPECT_EQ(service13(), nullptr);
  EXPECT_EQ(sqli_connect_close(7, nullptr, 0, 0), -1812);
  // There is no connection to interrupt, so the call returns 1. The status read afterwards is 0
  // and not the -1812 returned just before.
  EXPECT_EQ(sqlbreak(), 1);
  EXPECT_EQ(code(), 0);
}

TEST_F(Sql, RefusedConnectLeavesTheServersStatusAndNoTrace) {
  ASSERT_NO_FATAL_FAILURE(start({"refuse=-951"}));
  connect("stores@ol_peer", "z");
  EXPECT_EQ(code(), -951);
  EXPECT_EQ(service13(), nullptr);
  // A refused connect must take back what it had set up. An entry left in the list or a mode other
  // than 0 would affect the next connect, since explicit and implicit connections exclude each
  // other.
  EXPECT_EQ(sq_conn_state()->list, nullptr);
  EXPECT_EQ(sq_conn_state()->mode, 0);
}

TEST_F(Sql, ImplicitConnectionAndSqlstart) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  size_t before = exchanges();
  EXPECT_EQ(sqlstart(), 0);
  ASSERT_NE(service13(), nullptr);
  EXPECT_EQ(sq_conn_is_implicit(st), 1);
  EXPECT_EQ(sq_conn_state()->mode, 1);
  ASSERT_TRUE(wait_exchanges(before + 1));  // one empty round trip
  EXPECT_EQ(field(log_lines().back(), "hex"), "000c");
  // Explicit connections are refused while the implicit one is there? No:
  // an implicit one is refused once explicit ones exist.
  EXPECT_EQ(sqli_connect_close(4, nullptr, 0, 0), 0);
  connect("stores@ol_peer", "ex");
  ASSERT_EQ(code(), 0);
  // Kind 4 asks for the implicit connection. It worked through sqlstart while no other existed;
  // now that the explicit one named ex is there, it gives -1811.
  EXPECT_EQ(sqli_connect_open(nullptr, 4, nullptr, nullptr, nullptr, 0), -1811);
}

TEST_F(Sql, GetSetReleaseConnect) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  char* n1 = GetConnect();
  ASSERT_NE(n1, nullptr) << code();
  // The returned text is copied at once, so the comparisons below do not depend on how long the
  // runtime keeps it unchanged.
  std::string first = n1;
  char* n2 = GetConnect();
  ASSERT_NE(n2, nullptr);
  std::string second = n2;
  EXPECT_EQ(first.rfind("Conn", 0), 0u);
  EXPECT_NE(first, second);
  char* prev = SetConnect(first.c_str());
  ASSERT_NE(prev, nullptr);
  // SetConnect returns the name that was current before the call. The second GetConnect had made
  // its own connection current, so that is the second name, not the first.
  EXPECT_EQ(std::string(prev), second);
  EXPECT_STREQ(dlx_getcur_conn_name(), first.c_str());
  // The name of the connection released is a copy that outlives it.
  char* was = ReleaseConnect(first.c_str());
  ASSERT_NE(was, nullptr);
  EXPECT_EQ(std::string(was), first);
  EXPECT_EQ(service13(), nullptr);
  EXPECT_EQ(SetConnect(nullptr), nullptr);
  // A server name too long for "@%s" in 24 bytes: -1804, no connection.
  setenv("DALTRIXSERVER", "a_server_name_far_longer_than_24", 1);
  // The name has 32 characters, so with the @ and the terminator it needs 34 bytes. It must be
  // refused and not cut, because a shortened name could denote another server.
  EXPECT_EQ(GetConnect(), nullptr);
  EXPECT_EQ(code(), -1804);
  setenv("DALTRIXSERVER", "ol_peer", 1);
}

TEST_F(Sql, BreakCallbackInterruptsASlowRequest) {
  ASSERT_NO_FATAL_FAILURE(start({"slow=3000"}));
  connect("stores@ol_peer", "slow");
  ASSERT_EQ(code(), 0);
  // The time and the callback are valid only in certain pairs. A time without a callback gives
  // -436, a negative time other than -1 gives -435, and -1 with a callback gives -438. The value
  // -1 with no callback removes the current one and succeeds.
  EXPECT_EQ(sqlbreakcallback(1000, nullptr), -436);
  EXPECT_EQ(sqlbreakcallback(-5, [](int32_t) {}), -435);
  EXPECT_EQ(sqlbreakcallback(-1, [](int32_t) {}), -438);
  EXPECT_EQ(sqlbreakcallback(-1, nullptr), 0);
  // The counter is static because the callback is a plain function pointer: a lambda can become
  // one only if it captures nothing. It is reset explicitly, since a static keeps its value when
  // the test is repeated.
  static std::atomic<int> calls{0};
  calls = 0;
  // The callback may be called repeatedly while the request waits. The counter lets only the first
  // call in state 2 send a break, so the server gets one interrupt.
  ASSERT_EQ(sqlbreakcallback(50, [](int32_t state) {
              if (state == 2 && calls++ == 0) sqlbreak();
            }),
            0);
  size_t before = exchanges();
  auto t0 = std::chrono::steady_clock::now();
  statement("raise -213");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(wait_exchanges(before + 1));
  EXPECT_GE(calls.load(), 1);
  EXPECT_EQ(field(log_lines().back(), "oob"), "1");
  // The peer would hold its answer for 3000 ms. Finishing sooner shows that the break ended the
  // wait, not just that the urgent byte was sent.
  EXPECT_LT(took, std::chrono::seconds(3));
  // Takes the callback off again, so that later requests of this thread run without it.
  EXPECT_EQ(sqlbreakcallback(-1, nullptr), 0);
}

TEST_F(Sql, HungServerBoundsDormancyAndExitWaits) {
  // The peer will not answer request 84, the dormancy request, so only this limit ends the wait.
  // The 2-second bounds below are far above the limit of 200 and still catch a call that really
  // hangs.
  setenv("SQLI_EXITWAIT", "200", 1);
  ASSERT_NO_FATAL_FAILURE(start({"hang84"}));
  sqli_connect_open(nullptr, 0, "stores@ol_peer", "h1", nullptr, 1);
  ASSERT_EQ(code(), 0);
  connect("stores@ol_peer", "h2");  // h1 may be left with a transaction: no check
  ASSERT_EQ(code(), 0);
  auto t0 = std::chrono::steady_clock::now();
  // Switching to h1 first has to ask the server of h2 whether it can be left. No answer comes, so
  // the switch fails; the exact code is left open.
  EXPECT_LT(sqli_connect_set(0, "h1", 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The silent connection closes all the same.
  t0 = std::chrono::steady_clock::now();
  sqli_connect_close(0, "h2", 0, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(sqli_connect_set(0, "h2", 0), -1803);
}

TEST_F(Sql, EightThreadsClaimAndImplicitConnections) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  connect("stores@ol_peer", "shared");
  ASSERT_EQ(code(), 0);
  std::atomic<int> busy{0}, ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // A connection current in one thread cannot be taken by another, so each of the eight
      // attempts must give -1802. This count is exact because the main thread keeps its claim
      // until all have been joined.
      if (sqli_connect_set(0, "shared", 0) == -1802) ++busy;
      sqlexit();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(busy.load(), 8);
  EXPECT_EQ(sqli_connect_set(3, nullptr, 1), 0);  // dormant: free for others
  // Joined thread objects stay in the vector, and joining one again would throw. Clearing it keeps
  // the next join loop to the new threads.
  ts.clear();
  std::atomic<int> got{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // Whoever gets the connection makes it dormant again for the others. How many succeed
      // depends on timing, so only one success is required.
      if (sqli_connect_set(0, "shared", 0) == 0) {
        ++got;
        sqli_connect_set(3, nullptr, 1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_GE(got.load(), 1);
  sqlexit();
  // Mode 1: each thread's first statement makes the implicit connection;
  // one default connection for the process, the others see -1802.
  ts.clear();
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // Runtime state belongs to a thread, so each worker fetches its own and cannot use the st of
      // the fixture.
      sqlthread_t* t = CheckGlobInit();
      if (_sqs_(nullptr, t) == 0) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_GE(ok.load(), 1);
}

TEST_F(Sql, DatabaseListsOfThreeServersOneUnreachable) {
  ASSERT_NO_FATAL_FAILURE(start({"dbs=alpha,beta"}));
  auto p2 = std::make_unique<Peer>(std::vector<std::string>{"serve", "--tcp", "--db", dir, "--log",
                                                            dir + "/p2.log", "dbs=gamma"});
  int port2 = p2->port();
  std::string rd;
  // Reads the next line of the second peer's output after its port, so the test goes on only once
  // the peer has got that far.
  ASSERT_TRUE(p2->read_line(&rd));
  ASSERT_NO_FATAL_FAILURE(entry("ol_two", "vnsoctcp", "127.0.0.1", std::to_string(port2)));
  ASSERT_NO_FATAL_FAILURE(entry("ol_gone", "vnsoctcp", "127.0.0.1", "1"));
  setenv("DBPATH", "//ol_two://ol_gone", 1);
  env_table_reset();
  char* names[16] = {};
  char buf[512];
  int32_t count = -1;
  // One unreachable server makes the whole call fail with -908 and a count of 0, even though names
  // were stored. Callers therefore cannot use the count to tell whether the array was touched. It
  // starts at -1 here to show that the 0 is written.
  EXPECT_EQ(sqgetdbs(&count, names, 16, buf, sizeof buf), -908);
  EXPECT_EQ(count, 0);
  // The names of the two servers that answered were fetched all the same.
  std::vector<std::string> got;
  // The count is 0, so the loop relies on the array having been zeroed and stops at the first
  // empty slot. The default server's alpha and beta come first, then gamma from the server in
  // DBPATH.
  for (int i = 0; i < 3 && names[i]; ++i) got.push_back(names[i]);
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_NE(std::strstr(st->st_sqlca->sqlerrm, "ol_gone"), nullptr);
  unsetenv("DBPATH");
  // With a connection: its server's list.
  connect("stores@ol_peer", "l");
  ASSERT_EQ(code(), 0);
  count = -1;
  EXPECT_EQ(sqgetdbs(&count, names, 16, buf, sizeof buf), 0);
  // With a current connection only that server is asked, so gamma is absent and the call succeeds.
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "alpha");
}

TEST_F(Sql, DbapicodeMapFileChecks) {
  // A map that is too short fails at the first conversion, not at CONNECT.
  std::ofstream(dir + "/msg/short.map", std::ios::binary) << std::string("crtc00") + std::string(300, 'a');
  setenv("DBAPICODE", "short.map", 1);
  // Makes the runtime forget a map it has already loaded, so the changed variable takes effect.
  // The same call is needed after each later change and at the end of the test.
  sq_dbapicode_reset();
  ASSERT_NO_FATAL_FAILURE(start({}));
  connect("stores@ol_peer", "m");
  ASSERT_EQ(code(), 0);
  char out[8];
  _sqclrca(st);
  EXPECT_EQ(dbapicode_out("ab", out, 2), -1);
  EXPECT_EQ(code(), -33502);
  sqlexit();
  // A map is the six header characters and two tables of 256 bytes. The first serves dbapicode_in
  // and here changes only a to A; the second serves dbapicode_out and changes only b to B. So abc
  // becomes Abc one way and aBc the other, which shows that the tables are not swapped.
  std::string map = "crtc00";
  for (int i = 0; i < 256; ++i) map.push_back(static_cast<char>(i == 'a' ? 'A' : i));
  for (int i = 0; i < 256; ++i) map.push_back(static_cast<char>(i == 'b' ? 'B' : i));
  std::ofstream(dir + "/msg/good.map", std::ios::binary) << map;
  setenv("DBAPICODE", "good.map", 1);
  sq_dbapicode_reset();
  EXPECT_EQ(dbapicode_in("abc", out, 3), 0);
  EXPECT_STREQ(out, "Abc");
  EXPECT_EQ(dbapicode_out("abc", out, 3), 0);
  EXPECT_STREQ(out, "aBc");
  unsetenv("DBAPICODE");
  sq_dbapicode_reset();
}

}  // namespace

namespace {

// Replies built here from the reply table (big-endian, strings padded).
struct R {
  // The methods append to one byte string and return the object, so a reply is written as a chain
  // in the order of its fields. No total length or end mark is added; a reply is as long as the
  // calls make it.
  std::string b;
  // Appends a 16-bit number, high byte first. Only the low 16 bits count, so 65535 becomes ff ff.
  R& s(int v) { b.push_back(static_cast<char>((v >> 8) & 0xFF)); b.push_back(static_cast<char>(v & 0xFF)); return *this; }
  R& l(int32_t v) { for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<char>((v >> sh) & 0xFF)); return *this; }
  // Adds a zero byte after an odd number of bytes but writes no length. The caller has to have
  // sent the length in an earlier field.
  R& raw(const std::string& x) { b += x; if (x.size() & 1) b.push_back(0); return *this; }
  // The length sent is the real one, without the padding: abc gives 00 03 61 62 63 00.
  R& str(const std::string& x) { s(static_cast<int>(x.size())); return raw(x); }
  std::string hex() const {
    static const char* d = "0123456789abcdef";
    std::string h;
    // The loop variable is an unsigned char, because a byte above 0x7f held in a signed char would
    // give a negative index into the digits.
    for (unsigned char c : b) { h += d[c >> 4]; h += d[c & 15]; }
    return h;
  }
};

// A describe reply from a server without bit 4: type, id, sqlerrd[3], row
// size, columns {name offset, value offset, type word, length}, names.
R describe(int type, int rowsize, std::vector<std::array<int, 4>> cols, const std::string& names) {
  R r;
  // The length of the names is sent here, ahead of the columns, while the names themselves follow
  // the last column. Nothing is checked, so tests can pass offsets that do not fit.
  r.s(8).s(type).s(1).l(0).s(rowsize).s(static_cast<int>(cols.size())).s(static_cast<int>(names.size()));
  for (auto& c : cols) r.s(c[0]).s(c[1]).s(c[2]).s(c[3]);
  r.raw(names);
  return r;
}

TEST_F(Sql, ReplyHandlersFromAnOlderServer) {
  // A row of 14 bytes: an INTEGER of 4 at offset 0 and a text of 10 at offset 4. The 0x100 in the
  // second type word marks the column as not nullable. The string length is given explicitly
  // because the names contain zero bytes.
  R d1 = describe(2, 14, {{0, 0, 2, 4}, {2, 4, 0x100, 10}}, std::string("a\0b\0", 4));
  R row;
  // The second field holds warning bits: 0x3 sets sqlwarn1 and sqlwarn2, and with them the summary
  // sqlwarn0, but not sqlwarn3. The third field is the row length, 4 bytes holding 7 and ten
  // characters.
  row.s(14).s(0x3).s(14).raw(std::string("\0\0\0\x07" "ten chars!", 14));
  R done;
  // The end-of-rows reply carries three numbers that are not stored in order: 5 goes to
  // sqlerrd[2], 6 to sqlerrd[5] and -7 to sqlerrd[1].
  done.s(15).s(0).l(5).l(6).l(-7);
  R more;
  // Four replies in one stream: code 55 with two counts, 99 with the three numbers of a
  // transaction event, 10 for the server's close, and 25 with the position 40. A handler that read
  // one field too many or too few would spoil those behind it.
  more.s(55).l(11).l(33).s(99).s(1).s(2).s(3).s(10).s(25).l(40);
  R big = describe(2, 600, {{0, 0, 0, 600}}, std::string("c\0", 2));
  // Request 1 is the version request of the connect.
  ASSERT_NO_FATAL_FAILURE(start({"proto=0", "version=7.31", "replyat=2:" + d1.hex() + row.hex() + done.hex(),
                                 "replyat=3:" + more.hex(), "replyat=4:" + big.hex(), "replyat=5:" + big.hex(),
                                 "replyat=6:" + big.hex()}));
  connect("stores@ol_peer", "h");
  ASSERT_EQ(code(), 0);
  _sqclrca(st);
  sqlcurs_t c{};
  EXPECT_EQ(sq_getreplies(&c, 0, st), 0);
  EXPECT_EQ(c.cs_type, 2);
  EXPECT_EQ(c.cs_rowsize, 14);
  ASSERT_EQ(c.cs_ncols, 2);
  EXPECT_EQ(c.cs_cols[1].cd_valoff, 4);
  EXPECT_EQ(c.cs_cols[0].cd_flags & SQ_CD_NULLABLE, 1);
  EXPECT_EQ(c.cs_cols[1].cd_flags & SQ_CD_NULLABLE, 0);
  EXPECT_STREQ(c.cs_names + c.cs_cols[1].cd_nameoff, "b");
  EXPECT_EQ(c.cs_bufsize, 4096);  // 1024 raised to the fetch buffer setting
  EXPECT_EQ(c.cs_nrows, 1);
  EXPECT_EQ(std::string(c.cs_buf + 4, 10), "ten chars!");
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn0, 'W');
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn1, 'W');
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn2, 'W');
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn3, ' ');
  EXPECT_EQ(st->st_sqlca->sqlerrd[2], 5);
  EXPECT_EQ(st->st_sqlca->sqlerrd[5], 6);
  EXPECT_EQ(st->st_sqlca->sqlerrd[1], -7);
  EXPECT_TRUE(c.cs_flags & SQ_CS_END);
  // Counts, a transaction event, the server's close and a position.
  _sqclrca(st);
  EXPECT_EQ(sq_getreplies(&c, 0, st), 0);
  EXPECT_EQ(st->st_sqlca->sqlerrd[0], 11);
  EXPECT_EQ(st->st_sqlca->sqlerrd[3], 33);
  EXPECT_TRUE(c.cs_flags & SQ_CS_SRVCLOSED);
  EXPECT_EQ(c.cs_firstrow, 40);
  int16_t ev[3];
  EXPECT_EQ(dlx_xactevent(ev), 0);
  EXPECT_EQ(ev[0], 1);
  EXPECT_EQ(ev[2], 3);
  // An event is handed out once; the second call finds none and returns -1822.
  EXPECT_EQ(dlx_xactevent(ev), -1822);
  EXPECT_EQ(dlx_xactevent(nullptr), -1822);
  // Fetch buffer sizes for a row of 600 bytes.
  for (auto [arr, want] : {std::pair{0, 4096}, {10, 6000}, {100, 32767}}) {
    *fnFetArrSize() = static_cast<int16_t>(arr);
    _sqclrca(st);
    EXPECT_EQ(sq_getreplies(&c, 0, st), 0);
    // The buffer holds the array size times the row size within limits. With 0 it is the normal
    // 4096, with 10 it is 10 * 600 = 6000, and with 100 the 60000 is cut to 32767, the largest
    // signed 16-bit number.
    EXPECT_EQ(c.cs_bufsize, want) << arr;
  }
  *fnFetArrSize() = 0;
  sq_curs_clear(&c);
}

// Server input that does not fit what it describes: -408 and the
// connection is dropped.
TEST_F(Sql, HostileRepliesAreProtocolErrors) {
  // Each reply breaks one rule. In the value case offset 2 plus length 4 is 6, past the row of 4.
  // In the rows case one row of 3000 fits the buffer of 4096, but the second would need 6000.
  struct Case {
    const char* what;
    std::string hex;
  } cases[] = {
      {"name offset past the names", describe(2, 4, {{9, 0, 2, 4}}, std::string("a\0", 2)).hex()},
      {"names out of order",
       describe(2, 8, {{2, 0, 2, 4}, {0, 4, 2, 4}}, std::string("a\0b\0", 4)).hex()},
      {"name not terminated", describe(2, 4, {{0, 0, 2, 4}}, std::string("ab", 2)).hex()},
      {"value past the row", describe(2, 4, {{0, 2, 2, 4}}, std::string("a\0", 2)).hex()},
      {"rows past the fetch buffer",
       describe(2, 3000, {{0, 0, 0, 3000}}, std::string("a\0", 2)).hex() +
           R().s(14).s(0).s(3000).raw(std::string(3000, 'r')).hex() +
           R().s(14).s(0).s(3000).raw(std::string(3000, 's')).hex()},
      {"names list with 65535", R().s(26).s(65535).hex()},
      {"unknown reply", R().s(77).hex()},
  };
  for (auto& cs : cases) {
    // Every case needs a new peer and connection, since the one before was dropped. The faulty
    // bytes answer request 2, because request 1 is the version request of the connect.
    ASSERT_NO_FATAL_FAILURE(start({"proto=0", "version=7.31", std::string("replyat=2:") + cs.hex}));
    connect("stores@ol_peer", "h");
    ASSERT_EQ(code(), 0) << cs.what;
    _sqclrca(st);
    sqlcurs_t c{};
    EXPECT_EQ(sq_getreplies(&c, 0, st), -408) << cs.what;
    EXPECT_EQ(service13(), nullptr) << cs.what;
    // The record is released after a failure as well: a describe may have filled part of it before
    // the faulty data was met.
    sq_curs_clear(&c);
    sqlexit();
  }
  // A row of another length without variable-length columns: -403, skipped.
  R rows = describe(2, 4, {{0, 0, 2, 4}}, std::string("a\0", 2));
  // The first row has 6 bytes where 4 were described, the second exactly 4. The single row kept
  // must be wxyz. The length of the wrong row is still usable for skipping it, which is why this
  // case does not cost the connection.
  rows.s(14).s(0).s(6).raw("abcdef").s(14).s(0).s(4).raw("wxyz");
  ASSERT_NO_FATAL_FAILURE(start({"proto=0", "version=7.31", "replyat=2:" + rows.hex()}));
  connect("stores@ol_peer", "h");
  ASSERT_EQ(code(), 0);
  _sqclrca(st);
  sqlcurs_t c{};
  EXPECT_EQ(sq_getreplies(&c, 0, st), -403);
  EXPECT_EQ(c.cs_nrows, 1);
  EXPECT_EQ(std::string(c.cs_buf, 4), "wxyz");
  EXPECT_NE(service13(), nullptr);
  sq_curs_clear(&c);
}

TEST_F(Sql, ServerInformationItemsAndVersionTexts) {
  // An item of kind 3 whose length is not a multiple of 4: the rest is
  // skipped and the next item read where it starts.
  R info;
  // The item of kind 3 has length 6: four bytes of value and two of 7f. If those two were not
  // skipped, 7f7f would be taken for the next kind. The item of kind 2 has length 8, the number 77
  // and the text 9.50; a kind of 0 ends the list.
  info.s(81).s(3).s(6).l(0x10).raw(std::string("\x7f\x7f", 2)).s(2).s(8).l(77).raw("9.50").s(4).s(4).l(0x20).s(0);
  ASSERT_NO_FATAL_FAILURE(start({"info=" + info.hex()}));
  connect("stores@ol_peer", "i");
  ASSERT_EQ(code(), 0);
  sq_srvinfo_t si;
  EXPECT_EQ(_iqsrvinfo(&si), 0);
  EXPECT_EQ(si.si_flags1, 0x10);
  EXPECT_EQ(si.si_version, 77);
  EXPECT_STREQ(si.si_text, "9.50");
  EXPECT_EQ(si.si_flags2, 0x20);
  sqlexit();
  // A version text too short to drop a prefix from: a protocol error.
  ASSERT_NO_FATAL_FAILURE(start({"proto=0", "version=9"}, "v"));
  connect("stores@ol_peer", "v");
  EXPECT_EQ(code(), -408);
  EXPECT_EQ(service13(), nullptr);
}

TEST_F(Sql, CutStreamIsATransportError) {
  ASSERT_NO_FATAL_FAILURE(start({"cutat=1"}));
  connect("stores@ol_peer", "cut");
  ASSERT_EQ(code(), 0);
  // Only the sign of the code is checked, because the error comes from the transport and not from
  // the raised -201. A reply that stops halfway must cost the connection.
  EXPECT_LT(statement("raise -201 a message long enough to be cut in two"), 0);
  EXPECT_EQ(service13(), nullptr);
}

}  // namespace

namespace {

// The C program against the peer: its output ends in "ok"; the peer saw the
// urgent byte during the slow request.
TEST_F(Sql, CProgramOverTcpAndThePipe) {
  // Only request 109, the owner request, is slowed down, so the connects and switches of the
  // program run at full speed and its callback has exactly that wait to interrupt.
  ASSERT_NO_FATAL_FAILURE(start({"slowcode=109:3000", "owner=daltrix"}));
  std::string out = run(std::string(SQLRT_CONN_PROGRAM) + " 2>&1");
  EXPECT_EQ(out, "ok");
  // The whole log is searched because the program goes on to disconnect after the owner request,
  // so the line wanted need not be the last.
  bool urgent = false;
  for (auto& l : log_lines())
    if (l.find("\"req\": [109, 12]") != std::string::npos && field(l, "oob") == "1") urgent = true;
  EXPECT_TRUE(urgent);
}

}  // namespace

namespace {

// Exchanges per operation, from the peer's round-trip counter (the
// connection establishment itself is one more exchange of its own).
TEST_F(Sql, RoundTripsPerOperation) {
  // The expected number for a connect is the sum of two optional requests: one for the version
  // with proto=0 and one for the environment when a listed variable is set. Both together give 2.
  struct Case {
    std::vector<std::string> knobs;
    bool senv;
    size_t connect;
  } cases[] = {{{}, false, 0}, {{"proto=0"}, false, 1}, {{}, true, 1}, {{"proto=0"}, true, 2}};
  int n = 0;
  for (auto& c : cases) {
    if (c.senv) setenv("DBTEMP", "/tmp", 1);
    ASSERT_NO_FATAL_FAILURE(start(c.knobs, "rt" + std::to_string(n++)));
    connect("stores@ol_peer", "one");
    ASSERT_EQ(code(), 0);
    EXPECT_EQ(exchanges(), c.connect) << c.knobs.size() << c.senv;
    connect("stores@ol_peer", "two");
    // Taken after the second connect, which itself costs a dormancy request to one, so the
    // difference below counts the switch alone.
    size_t before = exchanges();
    EXPECT_EQ(sqli_connect_set(0, "one", 0), 0);
    EXPECT_EQ(exchanges() - before, 1u);  // the dormancy request
    before = exchanges();
    EXPECT_EQ(sqli_connect_close(0, "two", 0, 0), 0);
    ASSERT_TRUE(wait_exchanges(before + 2));
    // The wait ends as soon as two have arrived; the equality after it also rejects a third.
    EXPECT_EQ(exchanges() - before, 2u);  // dormancy, then exit
    sqlexit();
    unsetenv("DBTEMP");
  }
}

}  // namespace

namespace {

// What the connect request carries, seen by a stand-in for the layer's
// entry that refuses every connect.
struct SeenConnect {
  // The user flag starts at -1 because 0 is a real value, a connect without a user.
  int32_t naming = 0, retries = 0, timeout = 0, optkind = 0, optflags = 0, protonum = 0, userflag = -1;
  std::string server, optserver, optvalue, service, version, proto, user;
  bool seen = false;
};
// Global because the hook put into the runtime is a plain function and has no other way to pass
// its findings to the test.
SeenConnect g_seen;

int32_t refusing_layer(asfctx_t* ctx, asfreq_t* r) {
  // Only connects are caught. All other services go on to the real layer, which the runtime still
  // needs to work normally.
  if (r->service == ASF_CONNECT) {
    const asf_connect_blk& cb = r->u.connect;
    g_seen.seen = true;
    g_seen.naming = cb.naming;
    g_seen.retries = cb.retries;
    g_seen.timeout = ctx->timeout;
    // Texts are copied into strings, since the request block need not outlive the call. Null
    // pointers become empty strings, because building a std::string from null is undefined.
    g_seen.server = cb.server ? cb.server : "";
    auto* svc = static_cast<const srv_service_t*>(cb.service);
    g_seen.service = svc->name;
    g_seen.version = svc->version;
    g_seen.proto = svc->proto;
    g_seen.protonum = svc->protonum;
    g_seen.userflag = svc->login.flag;
    g_seen.user = svc->login.user ? svc->login.user : "";
    auto* ans = static_cast<const srv_answer_t*>(cb.cred);
    // The options are not in the connect block itself; they hang from the answer record passed as
    // its credentials.
    auto* o = static_cast<const srv_opts_t*>(ans->p);
    g_seen.optkind = o->kind;
    g_seen.optflags = o->flags;
    g_seen.optserver = o->server ? o->server : "";
    g_seen.optvalue = o->value ? o->value : "";
    // The refusal has to set the code as well as return -1, for the code is what reaches the
    // caller as SQLCODE -908.
    ctx->asfcode = -908;
    return -1;
  }
  return ASF_Call(ctx, r);
}

TEST_F(Sql, ConnectRequestFieldsRetriesAndTimeOut) {
  sqlthread_t* t = st;
  ASSERT_NO_FATAL_FAILURE(entry("ol_peer", "vnsoctcp", "127.0.0.1", "1"));
  sqli_connect_open(nullptr, 0, "@ol_nowhere", "warmup", nullptr, 0);  // the layer is started
  sq_set_asf_call(refusing_layer);
  // Unset, zero and negative values fall back to one try and no time limit, -1. The variable is in
  // seconds and the field in milliseconds, so 5 becomes 5000. 99999999 seconds would overflow 32
  // bits when multiplied by 1000 and is held at INT32_MAX.
  struct Case {
    const char* retry;
    const char* contime;
    int32_t retries, timeout;
  } cases[] = {{nullptr, nullptr, 1, -1}, {"0", "0", 1, -1},   {"-2", "-5", 1, -1},
               {"3", "5", 3, 5000},     {"1", "99999999", 1, INT32_MAX}};
  for (auto& c : cases) {
    if (c.retry) setenv("DALTRIXCONRETRY", c.retry, 1);
    else unsetenv("DALTRIXCONRETRY");
    if (c.contime) setenv("DALTRIXCONTIME", c.contime, 1);
    else unsetenv("DALTRIXCONTIME");
    // Cleared in each pass; otherwise a connect that never reached the layer would pass on the
    // values of the one before.
    g_seen = {};
    sqli_connect_open(nullptr, 0, "stores@ol_peer", "c", nullptr, 0);
    EXPECT_EQ(*t->st_sqlcode, -908);
    ASSERT_TRUE(g_seen.seen);
    EXPECT_EQ(g_seen.retries, c.retries) << (c.retry ? c.retry : "unset");
    EXPECT_EQ(g_seen.timeout, c.timeout) << (c.contime ? c.contime : "unset");
  }
  unsetenv("DALTRIXCONRETRY");
  unsetenv("DALTRIXCONTIME");
  // These checks read what the last pass of the loop left. The target is sent whole as server, and
  // also split into ol_peer and stores in the options.
  EXPECT_EQ(g_seen.naming, 3);
  EXPECT_EQ(g_seen.server, "stores@ol_peer");
  EXPECT_EQ(g_seen.service, "sqlexec");
  EXPECT_EQ(g_seen.version, "9.201");
  EXPECT_EQ(g_seen.proto, "sqli");
  EXPECT_EQ(g_seen.protonum, 303);
  EXPECT_EQ(g_seen.optkind, 11);
  EXPECT_EQ(g_seen.optflags, 3);
  EXPECT_EQ(g_seen.optserver, "ol_peer");
  EXPECT_EQ(g_seen.optvalue, "stores");
  EXPECT_EQ(g_seen.userflag, 0);
  // A path database, a user, the implicit connection with and without a
  // database, CONNECT TO DEFAULT, the tape utility's service.
  char user[] = "al", pw[] = "pw";
  dlx_conn_user_t* u = dlx_alloc_conn_user(user, pw);
  sqli_connect_open(nullptr, 0, "/data/stores@ol_peer", "p", u, 0);
  // The pointer is passed by address and set to null, so it cannot be used again by mistake.
  dlx_free_conn_user(&u);
  EXPECT_EQ(u, nullptr);
  // A database given as a path changes the option flags from 3 to 2.
  EXPECT_EQ(g_seen.optflags, 2);
  EXPECT_EQ(g_seen.userflag, 1);
  EXPECT_EQ(g_seen.user, "al");
  sqli_connect_open(nullptr, 4, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(g_seen.naming, 7);
  // The implicit connection without a database and CONNECT TO DEFAULT share the naming 7 and are
  // told apart by the option kind, 6 against 11.
  EXPECT_EQ(g_seen.optkind, 6);
  sqli_connect_open(nullptr, 1, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(g_seen.naming, 7);
  EXPECT_EQ(g_seen.optkind, 11);
  sqli_connect_open(nullptr, 5, "@ol_peer", nullptr, nullptr, 0);
  EXPECT_EQ(g_seen.service, "vttape");
  // Puts the real layer back; the hook holds for the whole process and would refuse the connects
  // of later tests.
  sq_set_asf_call(nullptr);
  // Nothing of the failed connects is left.
  EXPECT_EQ(sq_conn_state()->list, nullptr);
  EXPECT_EQ(sq_conn_state()->defconn, nullptr);
  EXPECT_EQ(sq_conn_state()->mode, 0);
}

TEST_F(Sql, StatementTextFromAFile) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  connect("@ol_peer", "f");
  ASSERT_EQ(code(), 0);
  std::string path = dir + "/proc.sql";
  std::ofstream(path) << "create procedure p() end procedure";  // 34 bytes: even
  std::ofstream(dir + "/odd.sql") << "select 1";
  for (auto [file, text] : {std::pair{path, std::string("create procedure p() end procedure")},
                            {dir + "/odd.sql   ", std::string("select 1")}}) {
    size_t before = exchanges();
    _sqclrca(st);
    // The second file name ends in blanks and still opens, so blanks at the end of a name are not
    // part of it.
    EXPECT_EQ(sq_send_textfile(st, file.c_str()), 0);
    run_request();
    ASSERT_TRUE(wait_exchanges(before + 1));
    EXPECT_EQ(field(log_lines().back(), "hex"), expect("[[1,0,\"" + text + "\"]]") + "000c");
  }
  std::ofstream(dir + "/big.sql") << std::string(65536, 'b');
  _sqclrca(st);
  // A text of 65536 bytes is refused as in the other writers, but with -461, the code shared by
  // all failures of a statement file: too large, missing, or a name that is too long.
  EXPECT_EQ(sq_send_textfile(st, (dir + "/big.sql").c_str()), -461);
  EXPECT_EQ(sq_send_textfile(st, (dir + "/missing.sql").c_str()), -461);
  EXPECT_EQ(sq_send_textfile(st, (std::string(129, 'n')).c_str()), -461);
}

TEST_F(Sql, DisconnectAllLeavesConnectionsHeldByOtherThreads) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  // The stage orders the two threads: the holder sets 1 once connected or -1 on failure, the main
  // thread sets 2 after its DISCONNECT ALL, and the holder answers 3 if its connection is still
  // current or -3 if not. Both waits end after 10 seconds, so a failure on one side does not block
  // the other for good.
  std::atomic<int> stage{0};
  std::thread holder([&] {
    sqli_connect_open(nullptr, 0, "stores@ol_peer", "held", nullptr, 1);
    stage = *fnsqlcode() == 0 ? 1 : -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stage == 1 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Still usable here after the other thread's DISCONNECT ALL.
    stage = dlx_getcur_conn_name() && std::strcmp(dlx_getcur_conn_name(), "held") == 0 ? 3 : -3;
    sqlexit();
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stage == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(stage.load(), 1);
  connect("stores@ol_peer", "mine");
  ASSERT_EQ(code(), 0);
  // With 2 as the third argument, a connection held elsewhere makes the call return -1810. The
  // caller's own connection is closed even so, which the two checks after it show.
  EXPECT_EQ(sqli_connect_close(2, nullptr, 2, 0), -1810);
  EXPECT_EQ(service13(), nullptr);
  ASSERT_NE(sq_conn_state()->list, nullptr);
  EXPECT_STREQ(sq_conn_state()->list->cn_name, "held");
  // Lets the holder go on; only after the join is the list certain to be empty, because the holder
  // closes its connection itself.
  stage = 2;
  holder.join();
  EXPECT_EQ(stage.load(), 3);
  EXPECT_EQ(sq_conn_state()->list, nullptr);
}

TEST_F(Sql, HungServerBoundsTheExitWait) {
  setenv("SQLI_EXITWAIT", "200", 1);
  ASSERT_NO_FATAL_FAILURE(start({"hang56"}));
  sqli_connect_open(nullptr, 0, "stores@ol_peer", "e1", nullptr, 1);
  ASSERT_EQ(code(), 0);
  auto t0 = std::chrono::steady_clock::now();
  sqli_connect_close(3, nullptr, 0, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The missing answer to the exit request is reported, yet the record is removed all the same. A
  // caller must not try to close the connection again because of the negative code.
  EXPECT_EQ(code(), -27001);
  EXPECT_EQ(service13(), nullptr);
  EXPECT_EQ(sq_conn_state()->list, nullptr);
}

}  // namespace

namespace {

TEST_F(Sql, RedirectOfTheImplicitConnectionReconnects) {
  ASSERT_NO_FATAL_FAILURE(start({"redirect=ol_two:other"}));
  auto p2 = std::make_unique<Peer>(std::vector<std::string>{"serve", "--tcp", "--db", dir, "--log", dir + "/two.log"});
  int port2 = p2->port();
  std::string rd;
  ASSERT_TRUE(p2->read_line(&rd));
  ASSERT_NO_FATAL_FAILURE(entry("ol_two", "vnsoctcp", "127.0.0.1", std::to_string(port2)));
  ASSERT_EQ(sqlstart(), 0);
  sqlconn_t* before = service13();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(database("stores"), 0);
  ASSERT_EQ(st->st_redirpending, 1);
  // Unlike an explicit connection, which is refused with -1808, the implicit one has no name the
  // program relies on, so the runtime replaces it with one to the new server.
  EXPECT_EQ(sq_redirect(st), 0) << st->st_sqlca->sqlerrm;
  sqlconn_t* now = service13();
  ASSERT_NE(now, nullptr);
  EXPECT_STREQ(now->cn_dbspec, "other@ol_two");
  EXPECT_STREQ(now->cn_server, "ol_two");
  EXPECT_EQ(sq_conn_is_implicit(st), 1);
  // The default connection has to point to the new record; the old one is no longer current.
  EXPECT_EQ(sq_conn_state()->defconn, now);
  // The new connection answers: the second peer logs the statement.
  EXPECT_EQ(statement("raise -201"), -201);
  // Exactly one line shows that the statement went to the second server and that the reconnect
  // sent no request of its own.
  EXPECT_EQ(log_lines(dir + "/two.log").size(), 1u);
}

TEST_F(Sql, ThreadEndRollsBackAnOpenTransaction) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  std::thread([&] {
    sqlthread_t* t = CheckGlobInit();
    sqli_connect_open(nullptr, 0, "stores@ol_peer", "ends", nullptr, 0);
    _sqclrca(t);
    sq_send_dbopen(t, "stores", 0);
    sqlcurs_t c{};
    sq_getreplies(&c, 0, t);
    // The transaction is left open on purpose and the thread simply ends. The clean-up runs in the
    // ending thread, so its requests are complete when join returns.
    sq_send_begin(t);
    sq_getreplies(&c, 0, t);
  }).join();
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 4u);
  // The last two requests come from the clean-up: 84 asks whether a transaction is open, and 20
  // rolls it back after the answer. At least four lines are needed because the database and begin
  // requests precede them.
  EXPECT_EQ(field(lines[lines.size() - 2], "req"), "[84, 12]");
  EXPECT_EQ(field(lines.back(), "req"), "[20, 12]");
  // The connection is left, unclaimed, for another thread.
  EXPECT_EQ(sqli_connect_set(0, "ends", 0), 0);
}

TEST_F(Sql, OldServerWithADatabaseOpenStopsASwitch) {
  ASSERT_NO_FATAL_FAILURE(start({"proto=0", "version=5.01"}));
  connect("stores@ol_peer", "old");  // no bit 0x1: floats as decimals, sqlwarn4
  ASSERT_EQ(code(), 0);
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn4, 'W');
  ASSERT_NO_FATAL_FAILURE(start({}, "n"));
  connect("stores@ol_peer", "new");
  // The old connection has a database open and must be left before the new one can become current.
  // An unknown transaction state counts as open, hence the same -1801.
  ASSERT_EQ(code(), -1801);  // the old server cannot say whether a transaction is open
}

TEST_F(Sql, SetConnectionWarningsAndDone) {
  ASSERT_NO_FATAL_FAILURE(start({"proto=0", "version=5.01"}));
  connect("@ol_peer", "old");  // a server alone: no database, so switching away needs no answer
  ASSERT_EQ(code(), 0);
  connect("@ol_pipe", "other");
  ASSERT_EQ(code(), 0);
  // Selecting a connection sets its warnings again, so sqlwarn4 is back although the connect to
  // the other server came in between.
  EXPECT_EQ(sqli_connect_set(0, "old", 0), 0);
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn0, 'W');
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn4, 'W');
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn5, ' ');  // DBANSIWARN is unset
  EXPECT_EQ(_iqftodflag(st), 1);
  EXPECT_EQ(sqldone(), 0);
  // Set by hand to stand for a request in progress, for which sqldone returns -439. It is put back
  // to 0 afterwards, or the runtime would go on treating this thread as busy.
  st->st_inrequest = 1;
  EXPECT_EQ(sqldone(), -439);
  st->st_inrequest = 0;
}

}  // namespace

namespace {

// The describe and row replies of an object-relational server (bit 4):
// 32-bit value offsets and lengths, extended type ids and names.
TEST_F(Sql, DescribeAndRowsFromAnObjectRelationalServer) {
  R d;
  // The fields are the reply code 8, statement type 2, id 3, the number 9 for sqlerrd[3], a row
  // size of 12, three columns and 6 bytes of names.
  d.s(8).s(2).s(3).l(9).s(12).s(3).s(6);
  d.s(0).l(0).s(0x802).l(0).str("").str("").s(0).s(0).l(0).l(4);             // a distinct INTEGER
  d.s(2).l(4).s(40).l(1).str("daltrix").str("lvarchar").s(0).s(0).l(0).l(4);  // becomes 43
  d.s(4).l(8).s(41).l(5).str("daltrix").str("boolean").s(0).s(0).l(0).l(4);   // becomes 45
  d.raw(std::string("a\0b\0c\0", 6));
  R row;
  // The row length takes 32 bits here, where the older server sends 16. Reading it in the old
  // width would take two bytes of the length as row data.
  row.s(14).s(0).l(12).raw(std::string(12, '\x01'));
  ASSERT_NO_FATAL_FAILURE(start({"replyat=1:" + d.hex() + row.hex()}));
  connect("stores@ol_peer", "wide");
  ASSERT_EQ(code(), 0);
  _sqclrca(st);
  sqlcurs_t c{};
  EXPECT_EQ(sq_getreplies(&c, 0, st), 0);
  ASSERT_EQ(c.cs_ncols, 3);
  EXPECT_EQ(st->st_sqlca->sqlerrd[3], 9);
  EXPECT_EQ(c.cs_id, 3);
  EXPECT_EQ(c.cs_cols[0].cd_type, 40);
  // The type word 0x802 is the distinct flag 0x800 and the base type 2. The column is reported as
  // type 40, and the base type is kept in cd_v3 with its length in cd_baselen.
  EXPECT_EQ(c.cs_cols[0].cd_v3, 2);
  EXPECT_EQ(c.cs_cols[0].cd_baselen, 4);
  EXPECT_TRUE(c.cs_cols[0].cd_flags & SQ_CD_DISTINCT);
  EXPECT_EQ(c.cs_cols[1].cd_type, 43);
  EXPECT_STREQ(c.cs_cols[1].cd_typename, "lvarchar");
  EXPECT_STREQ(c.cs_cols[1].cd_owner, "daltrix");
  EXPECT_EQ(c.cs_cols[2].cd_type, 45);
  EXPECT_EQ(c.cs_cols[2].cd_valoff, 8);
  EXPECT_EQ(c.cs_nrows, 1);
  // The last of the 12 bytes is checked because a shifted or shortened row would show there first.
  EXPECT_EQ(c.cs_buf[11], '\x01');
  sq_curs_clear(&c);
}

}  // namespace

#include "../../values/tests/child_process.h"

namespace {

// A client in UTF-8 and a database in latin-1: statement text goes out
// converted, the server's message comes back converted (a child process:
// the locale is loaded once per process).
using SqlChild = InChild<Sql>;

TEST_F(SqlChild, TextsConvertBetweenTheClientAndDatabaseCodeSets) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  childtest::run({{"CLIENT_LOCALE", "en_US.UTF-8"}, {"DB_LOCALE", "en_US.8859-1"}}, [this](childtest::Checker& k) {
    child_connect(k);
    sqlthread_t* t = st;
    k.expect(cv_client_to_db != nullptr, "converter");
    _sqclrca(t);
    // The accented letter is the two bytes c3 a9 in UTF-8 and the single byte e9 in latin-1. The
    // peer sends the text back as its message, so one statement covers both directions.
    const char* pieces[] = {"raise -201 IX000 caf\xc3\xa9", nullptr};
    k.eq(sq_send_command(t, 0, pieces), 0, "write");
    sqlcurs_t c{};
    k.eq(sq_getreplies(&c, 0, t), -201, "reply");
    k.eq(std::string(t->st_sqlca->sqlerrm), std::string("caf\xc3\xa9"), "message in the client's code set");
    sqlexit();
    bool sent = false;
    // 636166e9 is caf and the one-byte letter. Without the conversion the log would show
    // 636166c3a9 and the search would fail.
    for (auto& l : log_lines())
      if (field(l, "hex").find("636166e9") != std::string::npos) sent = true;
    k.expect(sent, "text sent in the database's code set");
  });
}

}  // namespace

namespace {

// An exit reply in place of the end of the dormancy answer: the check
// fails (-408), the association is released, and the record is still the
// caller's to close (it was freed under the check before).
TEST_F(Sql, ExitDuringTheDormancyCheckLeavesTheRecordToItsOwner) {
  // The bytes are 0054, the dormancy reply 84, then 0000, then 0038, which is 56, the exit code. A
  // normal answer would end with 000c there.
  ASSERT_NO_FATAL_FAILURE(start({"replyat=1:005400000038"}));
  connect("stores@ol_peer", "a");
  ASSERT_EQ(code(), 0);
  connect("stores@ol_peer", "b");  // the check of "a" is a's first request
  EXPECT_EQ(code(), -408);
  // The connect to b fails, but a stays current although its server is gone. It remains in the
  // list until it is closed, and that close must succeed without an answer from the server.
  ASSERT_NE(service13(), nullptr);
  EXPECT_STREQ(dlx_getcur_conn_name(), "a");
  EXPECT_EQ(sqli_connect_close(0, "a", 0, 0), 0);
  EXPECT_EQ(sq_conn_state()->list, nullptr);
}

}  // namespace
