// The cursors' C program (public headers and the shared library alone)
// against the stand-in server over TCP: the 1000-row table fetched
// sequentially at three buffer sizes, in arrays of 100 and by SCROLL,
// every value and null equal to Python's sqlite3 reading the file; the
// message sequences of OPTOFC on and off, deferred prepare and AUTOFREE in
// the peer's log; WITH HOLD across COMMIT; 1000 rows PUT; BYTE and TEXT
// values of every size through every locator kind and file host
// variables, by INSERT and by PUT, held by sqlite exactly as sent.
#include "sql_fixture.h"

namespace {

std::string tool() { return std::string("python3 ") + SQLRT_CORE_TOOLS + "/curs_table.py "; }

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char ch : s) {
    if (ch == sep) out.emplace_back();
    else out.back().push_back(ch);
  }
  return out;
}

// A printed row against the dump's (floats by value).
bool same_row(const std::string& got, const std::string& want) {
  auto a = split(got, '|'), b = split(want, '|');
  if (a.size() != 7 || b.size() != 7) return false;
  for (size_t k = 0; k < 7; ++k) {
    if (k == 5 && a[k] != "NULL" && b[k] != "NULL") {
      if (std::strtod(a[k].c_str(), nullptr) != std::strtod(b[k].c_str(), nullptr)) return false;
    } else if (a[k] != b[k]) {
      return false;
    }
  }
  return true;
}

class CursProgram : public Sql {
 public:
  std::vector<std::string> want;
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(std::system((tool() + "make " + dir + "/stores.db 1000").c_str()), 0);
    want = lines_of(run(tool() + "dump " + dir + "/stores.db"));
    ASSERT_EQ(want.size(), 1000u);
    ASSERT_NO_FATAL_FAILURE(start({"putblobs=1", "blobtable=bt", "blobchunk=1024"}));
  }
  // The program's output (its standard error too) in mode `mode` with the
  // environment settings `env` ("NAME=VALUE ...").
  std::string program(const std::string& mode, const std::string& env = "") {
    return run("env " + env + " " + SQLRT_CURS_PROGRAM + " " + mode + " 2>&1");
  }
  std::vector<std::string> requests(size_t from = 0) {
    std::vector<std::string> out;
    auto l = log_lines();
    for (size_t i = from; i < l.size(); ++i) out.push_back(field(l[i], "req"));
    return out;
  }
  // Exchanges from `from` on whose requests hold `code`.
  int count_req(int code, size_t from = 0) {
    int n = 0;
    for (auto& req : requests(from))
      for (auto& x : split(req.substr(1, req.size() - 2), ','))
        if (std::atoi(x.c_str()) == code) ++n;
    return n;
  }
  std::string sqlite(const std::string& py) {
    std::ofstream(dir + "/q.py") << "import sqlite3, hashlib\nd = sqlite3.connect('" + dir + "/stores.db')\n" + py;
    return run("python3 " + dir + "/q.py");
  }
  // Rows printed by the program (lines with six '|') against the dump.
  void expect_rows(const std::vector<std::string>& got, size_t first, size_t n) {
    ASSERT_EQ(got.size(), n);
    for (size_t k = 0; k < n; ++k) ASSERT_TRUE(same_row(got[k], want[first + k])) << k << ": " << got[k];
  }
  static std::vector<std::string> rows_in(const std::vector<std::string>& out) {
    std::vector<std::string> r;
    for (auto& l : out)
      if (std::count(l.begin(), l.end(), '|') == 6) r.push_back(l);
    return r;
  }
};

TEST_F(CursProgram, TableFetchedSequentiallyAtThreeBufferSizes) {
  struct Case {
    const char* env;
    int bufsize;
  } cases[] = {{"", 4096}, {"FET_BUF_SIZE=8192", 8192}, {"FET_BUF_SIZE=32767", 32767}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.bufsize);
    size_t from = exchanges();
    auto out = lines_of(program("seq", k.env));
    ASSERT_EQ(out.back(), "ok") << out.back();
    ASSERT_NO_FATAL_FAILURE(expect_rows(rows_in(out), 0, 1000));
    const int per = k.bufsize / 94;  // row size of t
    EXPECT_EQ(count_req(9, from), (1000 + per - 1) / per);
  }
}

TEST_F(CursProgram, TableFetchedInArraysOfHundred) {
  size_t from = exchanges();
  auto out = lines_of(program("array"));
  ASSERT_EQ(out.back(), "ok") << out.back();
  ASSERT_NO_FATAL_FAILURE(expect_rows(rows_in(out), 0, 1000));
  EXPECT_EQ(std::count(out.begin(), out.end(), "round 10"), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), "round 11"), 0);
  EXPECT_EQ(count_req(9, from), 10);
}

TEST_F(CursProgram, TableFetchedByScrollPositions) {
  auto out = lines_of(program("scroll"));
  ASSERT_EQ(out.back(), "ok") << out.back();
  // Direction, position, SQLCODE and the row expected (0: none).
  struct Step {
    const char* head;
    int row;
  } steps[] = {{"5 0 -423", 0}, {"3 0 0", 1},    {"1 0 0", 2},    {"2 0 0", 1},     {"2 0 100", 0},  {"4 0 0", 1000},
               {"6 1 0", 1},    {"6 500 0", 500}, {"6 1000 0", 1000}, {"6 1001 100", 0}, {"6 500 0", 500}, {"7 -10 0", 490},
               {"5 0 0", 490},  {"1 0 0", 491},  {"4 0 0", 1000},  {"1 0 100", 0},   {"6 0 100", 0}};
  ASSERT_EQ(out.size(), sizeof steps / sizeof steps[0] + 1);
  for (size_t k = 0; k < sizeof steps / sizeof steps[0]; ++k) {
    SCOPED_TRACE(out[k]);
    std::string head = steps[k].head;
    ASSERT_EQ(out[k].substr(0, head.size() + 1), head + " ");
    std::string rest = out[k].substr(head.size() + 1);
    if (steps[k].row == 0) EXPECT_EQ(rest, "-");
    else EXPECT_TRUE(same_row(rest, want[static_cast<size_t>(steps[k].row - 1)]));
  }
}

// OPEN sends its request 6 at once without OPTOFC, with the first FETCH
// (one exchange) under it; an OPEN closed before any FETCH sends nothing
// under OPTOFC, and FETCH after a CLOSE is -400 either way.
TEST_F(CursProgram, OpenWithAndWithoutOptofc) {
  for (bool optofc : {false, true}) {
    SCOPED_TRACE(optofc);
    size_t from = exchanges();
    auto out = lines_of(program("open", optofc ? "OPTOFC=1" : "OPTOFC=0"));
    ASSERT_EQ(out.back(), "ok") << out.back();
    ASSERT_NO_FATAL_FAILURE(expect_rows(rows_in(out), 0, 3));
    EXPECT_NE(std::find(out.begin(), out.end(), "fetch after close -400"), out.end());
    auto req = requests(from);
    int open_alone = 0, open_fetch = 0;
    for (auto& r : req) {
      if (r.find(" 6,") == std::string::npos && r.find("[6,") == std::string::npos) continue;
      if (r.find(" 9,") != std::string::npos) ++open_fetch;
      else ++open_alone;
    }
    if (optofc) {
      EXPECT_EQ(open_alone, 0);
      EXPECT_EQ(open_fetch, 1);  // the second OPEN was never sent
    } else {
      EXPECT_EQ(open_alone, 2);
      EXPECT_EQ(open_fetch, 0);
    }
  }
}

TEST_F(CursProgram, DeferredPrepareOpensAndFetchesInOneExchange) {
  size_t from = exchanges();
  auto out = lines_of(program("defprep", "OPTOFC=1 DLX_DEFERRED_PREPARE=1"));
  ASSERT_EQ(out.back(), "ok") << out.back();
  ASSERT_NO_FATAL_FAILURE(expect_rows(rows_in(out), 0, 50));
  auto req = requests(from);
  // The statement text, its describe, the cursor's name, OPEN and FETCH.
  EXPECT_NE(std::find(req.begin(), req.end(), "[1, 111, 49, 3, 6, 9, 12]"), req.end());
  EXPECT_EQ(count_req(22, from), 0);
}

TEST_F(CursProgram, WithHoldCursorOutlivesCommit) {
  auto out = lines_of(program("hold"));
  ASSERT_EQ(out.back(), "ok") << out.back();
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0].substr(0, 20), "hold after commit 0 ");
  EXPECT_TRUE(same_row(out[0].substr(20), want[5])) << out[0];
  EXPECT_EQ(out[1], "plain after commit -400");
  EXPECT_EQ(out[2], "hold rows 1000");
}

// Under AUTOFREE OPEN sends 108 before 6; the server closes and frees the
// cursor at its end (10 after 15), so nothing sends 10 or 11 for it. With
// OPTOFC the FETCH after the end frees the record too: CLOSE and OPEN find
// no cursor of that name (-404); without it CLOSE succeeds and OPEN opens
// the cursor again.
TEST_F(CursProgram, AutofreeFreesTheCursorAtItsEnd) {
  for (bool optofc : {false, true}) {
    SCOPED_TRACE(optofc);
    size_t from = exchanges();
    auto out = lines_of(program("autofree", optofc ? "OPTOFC=1" : "OPTOFC=0"));
    ASSERT_EQ(out.back(), "ok") << out.back();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "rows 3 end 100");
    EXPECT_EQ(out[1], optofc ? "close -404" : "close 0");
    EXPECT_EQ(out[2], optofc ? "reopen -404" : "reopen 0");
    auto l = log_lines();
    int opens = 0;
    for (size_t i = from; i < l.size(); ++i) {
      auto req = field(l[i], "req");
      if (req.find(" 6,") == std::string::npos) continue;
      ++opens;
      EXPECT_NE(req.find("108"), std::string::npos) << req;
      EXPECT_LT(req.find("108"), req.find(" 6,")) << req;
    }
    EXPECT_EQ(opens, optofc ? 2 : 3);
    EXPECT_EQ(count_req(10, from), 0);
    EXPECT_EQ(count_req(11, from), 0);
  }
}

TEST_F(CursProgram, PutThousandRowsAndTransactionEnds) {
  size_t from = exchanges();
  auto out = lines_of(program("put"));
  ASSERT_EQ(out.back(), "ok") << out.back();
  // 4096 / 100: forty rows a request 17, the last ones at FLUSH.
  EXPECT_EQ(count_req(17, from), 25 + 1);
  EXPECT_EQ(out[0], "flushed 0");
  EXPECT_EQ(sqlite("print(d.execute('select count(*), sum(k), count(distinct s), min(s), max(s) from p').fetchone())"),
            "(1000, 500500, 1000, 'row 1', 'row 999')");
  EXPECT_EQ(sqlite("print(d.execute(\"select count(*), sum(k), min(v) from q\").fetchone())"), "(10, 55, 'kept 1')");
}

// Rows 1 to 40 by INSERT (request 41), 41 to 80 by PUT (streams after
// request 17); per locator kind a null then the sizes 0 to 70000.
TEST_F(CursProgram, TextAndByteThroughEveryLocatorKind) {
  auto out = program("blob " + dir);
  ASSERT_NE(out.find("values 80 checked 350"), std::string::npos) << out;
  // Read back through the rows' descriptors, in arrays and one row a FETCH.
  EXPECT_NE(out.find("array rows 80 checked 160"), std::string::npos) << out;
  EXPECT_NE(out.find("single rows 80 checked 160"), std::string::npos) << out;
  ASSERT_EQ(out.substr(out.size() - 2), "ok") << out;
  // sqlite holds exactly what the program sent (its generator again).
  std::string py =
      "sizes = [None, 0, 1, 1023, 1024, 1025, 2048, 70000]\n"
      "def value(i, col, n):\n"
      "    x, out = i * 7 + col, bytearray()\n"
      "    for _ in range(n):\n"
      "        x = (x * 1103515245 + 12345) & 0xFFFFFFFF\n"
      "        out.append(x >> 24)\n"
      "    return bytes(out)\n"
      "bad = []\n"
      "rows = {r[0]: r[1:] for r in d.execute('select id, b, x from bt')}\n"
      "for i in range(1, 81):\n"
      "    n = sizes[(i - 1) % 8]\n"
      "    for col in (1, 2):\n"
      "        got = rows.get(i, (b'x', b'x'))[col - 1]\n"
      "        if isinstance(got, str): got = got.encode('latin-1')\n"
      "        if n is None:\n"
      "            if got is not None: bad.append((i, col))\n"
      "        elif got is None or hashlib.sha256(got).digest() != hashlib.sha256(value(i, col, n)).digest():\n"
      "            bad.append((i, col))\n"
      "print(len(rows), bad)\n";
  EXPECT_EQ(sqlite(py), "80 []");
  // Each PUT row with values went at once, its streams after request 17.
  int puts_with_streams = 0;
  for (auto& r : requests())
    if (r.find("17, 39") != std::string::npos) ++puts_with_streams;
  EXPECT_EQ(puts_with_streams, 5 * 7);
}

}  // namespace
