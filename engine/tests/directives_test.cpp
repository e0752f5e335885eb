// Directive files and their grammar: the parser against GNU bison over a
// corpus, the scanner's edge cases, specification rules, keywords, the work
// list, prototypes and ASMINHERIT.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cbx/util.h"
#include "hostbase/output.h"
#include "ntest/child.h"
#include "ntshim/testroot.h"
#include "xfer/xfer.h"

namespace {

// The trace callback receives a line and no context pointer, so the destination has to be global.
// It is non-null while run_ours parses; at other times collect drops what it gets.
std::vector<std::string>* g_events = nullptr;
void collect(const char* line) {
  if (g_events) g_events->push_back(line);
}

struct MemCursor {
  const char* p;
};
// Works like fgets over memory: at most size - 1 characters, stopping after a newline, which is
// kept, and null at the end of the text. With size 4, "abcdef\n" comes back as "abc", "def" and
// "\n".
char* mem_line(char* buf, int32_t size, void* src) {
  auto* m = static_cast<MemCursor*>(src);
  if (!*m->p) return nullptr;
  int32_t n = 0;
  while (n < size - 1 && m->p[n])
    if (m->p[n++] == '\n') break;
  std::memcpy(buf, m->p, n);
  buf[n] = '\0';
  m->p += n;
  return buf;
}

// The token stream of a text as "code line text" lines.
std::string tokens_of(const std::string& text) {
  char buf[512], tok[512];
  MemCursor c{text.c_str()};
  // The reader borrows these local buffers, and the 512 has to match the size of buf because
  // mem_line trusts it as its bound.
  asm_reader r{mem_line, &c, 512, buf, tok, nullptr};
  *asm_parse_line() = 0;
  std::string out;
  for (;;) {
    // Code 0 ends the stream and is left out of the result.
    int32_t code = asm_token(&r);
    if (code == 0) break;
    // The line counter is read after the scan, so a newline token shows the count already
    // advanced: "# comment\n" gives "260 1 ".
    out += std::to_string(code) + " " + std::to_string(*asm_parse_line()) + " " + tok + "\n";
  }
  return out;
}

// Feeds the token lines to the bison-built program on standard input and returns its output lines.
// Without XFER_ORACLE the result is empty, which is why the corpus test skips itself in that
// build.
std::vector<std::string> run_oracle(const std::string& tokens) {
#ifdef XFER_ORACLE
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char in[] = "/tmp/xfer_oracle_in.XXXXXX";
  int fd = mkstemp(in);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, tokens.data(), tokens.size()), static_cast<ssize_t>(tokens.size()));
  close(fd);
  // The timeout keeps a parser that loops from stalling the test run, and leak reports are
  // switched off for this process.
  std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 timeout 10 ") + XFER_ORACLE + " < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char b[2048];
  while (p && std::fgets(b, sizeof b, p)) {
    std::string l = b;
    // The newline goes so that each line can compare equal to a traced event, which carries none.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  if (p) pclose(p);
  unlink(in);
  return lines;
#else
  (void)tokens;
  return {};
#endif
}

// Parses the text with tracing on and returns the events in order. Prototypes and the ignore
// counter are global, so both are reset afterwards; otherwise a corpus text such as "ignore" would
// affect the next one.
std::vector<std::string> run_ours(const std::string& text) {
  std::vector<std::string> ev;
  g_events = &ev;
  asm_set_parse_trace(collect);
  protomem_nochdir(text.c_str(), "corpus");
  // The callback is removed and g_events cleared before returning, because g_events points at the
  // local ev.
  asm_set_parse_trace(nullptr);
  g_events = nullptr;
  protoreset();
  *getIgnor() = 0;
  return ev;
}

// Gives each test the same starting globals. Prototypes live in a global table rather than in an
// asm_directives, so freeing a record does not remove them and TearDown resets the table.
class Directives : public ::testing::Test {
 protected:
  void SetUp() override {
    Vflag = 0;
    Debug = 0;
    *getIgnor() = 0;
  }
  void TearDown() override {
    protoreset();
    Vflag = 0;
  }
  ntshim::TempRoot root_;
};

// Hand-picked inputs for the grammar's edges: empty text, a last line without a newline, a
// continuation at end of text, unclosed quotes and blocks, control characters and repeated colons.
const char* kCorpus[] = {
    "",
    "\n",
    "# only a comment\n",
    "compressasm : *.txt *.doc\n",
    "+holey : *.db\n",
    "skip: *.tmp\n",
    "skip\n",
    "fooasm -x -y\n",
    "compressasm bad -ok : *.c\n",
    "skip : a\\b .. ok\n",
    ": *.c\n",
    "skip : *.c : *.d\n",
    "+ + skip : x\n",
    "<<\"/x/y\">>\n skip : *.o\n<</z>>\n+ compressasm : *.z\n",
    "<< /a >> junk\n",
    "__trace__\n__TRACE__\n",
    "__trace__ x\n",
    "'unterminated\nskip : *.q\n",
    "compressasm : 'a b' \"c d\"\n",
    "skip : *.tmp \\\n  *.bak\nbad : :\n",
    "ignore\nallow\nforget\npassword -pw\n",
    "skip : *.o",
    "skip : *.o \\",
    "a\x01 b\n",
    "<<'/q\n",
    "<</q\n",
    "+\n",
    "COLON\n:\n:\n:\nskip : y\n",
    ": : : : :\n",
    "skip : x # trailing comment\n",
    "\t  \r\n skip\t:\t*.t\r\n",
};

// Joins 0 to 30 random fragments. Space and newline are each listed three times among the 26
// entries, which raises their share and breaks the text into more words and lines.
std::string random_text(std::mt19937& rng) {
  static const char* frags[] = {"skip", "compressasm", "fooasm", "-v", "x", "*.c", ":", "+", "#c", "'q",
                                "\"w w\"", "<<\"/d\">>", "<</e>>", "__trace__", "\\\n", "\x02", "..", "a\\b",
                                "ignore", "<<bad", " ", " ", " ", "\n", "\n", "\n"};
  std::uniform_int_distribution<size_t> pick(0, std::size(frags) - 1), len(0, 30);
  std::string s;
  size_t n = len(rng);
  for (size_t i = 0; i < n; ++i) {
    s += frags[pick(rng)];
    // About one fragment in three gets no space, so neighbours fuse into forms such as "skip:" or
    // "-vx".
    if (rng() % 3) s += ' ';
  }
  return s;
}

TEST_F(Directives, ParserAgreesWithBisonOnCorpus) {
#ifndef XFER_ORACLE
  GTEST_SKIP() << "bison was not found when the tests were configured";
#endif
  std::vector<std::string> texts(std::begin(kCorpus), std::end(kCorpus));
  // A fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(21);
  for (int i = 0; i < 400; ++i) texts.push_back(random_text(rng));
  int accepted = 0, rejected = 0, recovered = 0;
  testing::internal::CaptureStderr();
  for (const std::string& t : texts) {
    // The oracle receives tokens from our own scanner, so this comparison covers the grammar
    // alone; scanner mistakes have to be caught by the token test below.
    std::vector<std::string> oracle = run_oracle(tokens_of(t));
    std::vector<std::string> ours = run_ours(t);
    ASSERT_EQ(ours, oracle) << "text: [" << t << "]";
    // The last event is the verdict on the whole text, and ABORT means rejection.
    if (ours.back() == "ABORT") ++rejected;
    else ++accepted;
    // Counts a text once however many errors it holds, whether it was accepted or rejected.
    for (const auto& e : ours)
      if (e.rfind("ERROR", 0) == 0) {
        ++recovered;
        break;
      }
  }
  testing::internal::GetCapturedStderr();
  // The corpus holds both kinds and recovered errors.
  EXPECT_GT(accepted, 20);
  // These floors guard against a corpus that agrees merely because every text takes the same path.
  EXPECT_GE(rejected, 2);
  EXPECT_GT(recovered, 20);
}

TEST_F(Directives, ScannerTokensAndLineCounting) {
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"# comment\n", "260 1 \n"},
      {"a \\\nb\n", "263 0 a\n263 1 b\n260 2 \n"},
      {"+x:'y z'\n", "261 0 \n263 0 x\n259 0 \n263 0 y z\n260 1 \n"},
      {"<< \"/d d\" >>\n", "264 0 /d d\n260 1 \n"},
      {"__Trace__\n", "258 0 __Trace__\n260 1 \n"},
      {"w\\:x#y\n", "263 0 w:x#y\n260 1 \n"},
      {"'open\n", "262 0 \n260 1 \n"},
      {"last", "263 0 last\n260 0 \n"},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad quoted string, line 0 of"), std::string::npos);
}

TEST_F(Directives, MessagesCountJoinedLines) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(protomem("skip : a \\\n b\n: oops\n", "cmd"), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cmd line 2: parse error"), std::string::npos) << err;
}

// Directive file parse into a level record.
asm_directives parse_file(const std::string& dir, const std::string& text, std::string* err) {
  std::string path = dir + "/cbx.dir";
  // Mode w+ lets one handle write the text and then read it back.
  FILE* f = std::fopen(path.c_str(), "w+");
  std::fputs(text.c_str(), f);
  // C requires a repositioning call between writing and reading on the same stream; this one also
  // returns to the start.
  std::rewind(f);
  asm_directives da{};
  testing::internal::CaptureStderr();
  asm_parse_stream(f, path.c_str(), &da);
  *err = testing::internal::GetCapturedStderr();
  std::fclose(f);
  // The record is copied with its pointers, so the lists now belong to the caller, who releases
  // them with free_directives.
  return da;
}

// The specifications form one list, and inheritable and inherited point to the nodes where the
// later segments begin. The output marks own entries with a space, inheritable ones with + and
// inherited ones with I, as in " skip,:*.a,;+holey,-v,:*.b,*.c,;".
std::string segments(const asm_directives& da) {
  std::string s;
  int seg = 0;
  for (const asmspec* p = da.specs; p; p = p->next) {
    if (p == da.inheritable && seg < 1) seg = 1;
    // Tested second and guarded by seg, so when both pointers name the same node the marker ends
    // at I, and it does not fall back later.
    if (p == da.inherited && seg < 2) seg = 2;
    s += " +I"[seg];
    for (const id* m = p->modlist; m; m = m->next) s += std::string(m->name) + ",";
    s += ":";
    for (const id* m = p->patterns; m; m = m->next) s += std::string(m->name) + ",";
    s += ";";
  }
  return s;
}

TEST_F(Directives, SpecificationRules) {
  char tmpl[] = "/tmp/xfer_dir.XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string err;
  asm_directives da = parse_file(tmpl,
                                 "compressasm keep -v : *.txt\n"
                                 "skip : 'a\\b' .. *.tmp\n"
                                 "compressasm\n"
                                 "fooasm -q\n"
                                 "+holey : *.db\n"
                                 "/tmp/x/evilasm : *\n"
                                 "../evilasm : *\n"
                                 "evil.asm : *\n"
                                 "notamodule : *\n"
                                 "+ barasm : *.bar\n",
                                 &err);
  // Bad parts are dropped singly: keep goes but -v stays, and a\b and .. go but *.tmp stays. The
  // bare compressasm line leaves no entry, while fooasm without patterns does.
  EXPECT_EQ(segments(da), " compressasm,-v,:*.txt,; skip,:*.tmp,; fooasm,-q,:;+holey,:*.db,;+barasm,:*.bar,;");
  EXPECT_NE(err.find("ignored bad ASM argument 'keep'"), std::string::npos);
  EXPECT_NE(err.find("bad file name a\\b in"), std::string::npos);
  EXPECT_NE(err.find("bad file name .. in"), std::string::npos);
  // Two of these names carry a path, one contains a dot and the last lacks the asm ending. None of
  // them reaches the expected list.
  for (const char* n : {"/tmp/x/evilasm", "../evilasm", "evil.asm", "notamodule"})
    EXPECT_NE(err.find(std::string("ignoring illegal external ASM name `") + n + "'"), std::string::npos) << n;
  free_directives(&da, nullptr);
  std::string cmd = std::string("rm -rf ") + tmpl;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Directives, BlocksOutsideTheDirectoryAreIgnored) {
  char tmpl[] = "/tmp/xfer_dir.XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string err;
  // The first block leaves the temporary directory and is refused; the second is relative and
  // resolves beneath it.
  asm_directives da = parse_file(tmpl, "<</etc>>\nskip : *.x\n<<sub>>\nskip : *.y\n", &err);
  EXPECT_NE(err.find("not contained within directory"), std::string::npos) << err;
  EXPECT_EQ(da.specs, nullptr);  // both blocks' specifications went elsewhere
  std::string sub = std::string(tmpl) + "/sub\\";
  char canonbuf[1100];
  canon(sub.c_str(), canonbuf);
  // Prototype keys end in a backslash, so one is added to the canonical path before the lookup.
  std::string key = std::string(canonbuf) + "\\";
  asm_proto* p = find_proto(key.c_str());
  ASSERT_NE(p, nullptr) << key;
  ASSERT_NE(p->records, nullptr);
  EXPECT_EQ(segments(*p->records), " skip,:*.y,;");
  // The refused block must not leave a prototype under its own path either.
  EXPECT_EQ(find_proto("\\etc\\"), nullptr);
  free_directives(&da, nullptr);
  std::string cmd = std::string("rm -rf ") + tmpl;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Directives, AsminheritEncodesOwnSpecification) {
  asm_directives da{};
  ASSERT_EQ(setenv("ASMINHERIT", "\n  compressasm : *.txt \n", 1), 0);
  ASSERT_EQ(decode_asminherit(&da), 1);
  unsetenv("ASMINHERIT");
  // The encoder compares prototype directories with this name to decide which ones to pass on.
  std::strcpy(getName(), "C:\\top\\");
  char* text = encode_asminherit(&da);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "ASMINHERIT=\n  compressasm : *.txt \n");
  // The encoded text is allocated for the caller, who must free it.
  std::free(text);
  free_directives(&da, nullptr);
}

TEST_F(Directives, AsminheritRoundTripsSegmentsAndPrototypes) {
  // One prototype lies below C:\top\, the directory set as the name further down, and the other is
  // on another drive.
  ASSERT_EQ(protomem_nochdir("<<'C:\\top\\sub'>>\nskip : *.o\n+holey : *.db\n<<'D:\\other'>>\nskip : *\n", "cmd"), 1);
  asm_directives da{};
  ASSERT_EQ(setenv("ASMINHERIT", "\n  skip : *.a \n+ holey -v : *.b *.c \nI compressasm : *.d \n", 1), 0);
  ASSERT_EQ(decode_asminherit(&da), 1);
  EXPECT_EQ(segments(da), " skip,:*.a,;+holey,-v,:*.b,*.c,;Icompressasm,:*.d,;");
  std::strcpy(getName(), "C:\\top\\");
  testing::internal::CaptureStderr();
  // Raised just around the encoding, so that the message about the skipped prototype can be
  // checked.
  Vflag = 3;
  char* text = encode_asminherit(&da);
  Vflag = 0;
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(text, nullptr);
  // Each line starts with its segment marker. A D line names a prototype directory, and the lines
  // after it are that prototype's specifications.
  EXPECT_STREQ(text,
               "ASMINHERIT=\n  skip : *.a \n+ holey -v : *.b *.c \nI compressasm : *.d \n"
               "D C:\\top\\sub\\ \n  skip : *.o \n+ holey : *.db \n");
  EXPECT_NE(err.find("skipping proto dir D:\\other\\"), std::string::npos) << err;
  // Decoded in a child module: the same specifications and prototype.
  free_directives(&da, nullptr);
  // Without this reset, the lookup below could find the original prototype and prove nothing about
  // the decoding.
  protoreset();
  // setenv wants the value without the name. It copies the string, so text can be freed straight
  // away.
  ASSERT_EQ(setenv("ASMINHERIT", text + std::strlen("ASMINHERIT="), 1), 0);
  std::free(text);
  asm_directives back{};
  ASSERT_EQ(decode_asminherit(&back), 1);
  EXPECT_EQ(segments(back), " skip,:*.a,;+holey,-v,:*.b,*.c,;Icompressasm,:*.d,;");
  asm_proto* p = find_proto("C:\\top\\sub\\");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(segments(*p->records), " skip,:*.o,;+holey,:*.db,;");
  free_directives(&back, nullptr);
  // A malformed line ends the decoding and counts as absent.
  ASSERT_EQ(setenv("ASMINHERIT", "\n  skip : *.a \nX nonsense\n", 1), 0);
  asm_directives bad{};
  testing::internal::CaptureStderr();
  // Failure still leaves the specifications decoded before the bad line in the record, so it has
  // to be freed as well.
  EXPECT_EQ(decode_asminherit(&bad), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad ASM spec: X nonsense"), std::string::npos);
  EXPECT_EQ(segments(bad), " skip,:*.a,;");
  free_directives(&bad, nullptr);
  unsetenv("ASMINHERIT");
}

TEST_F(Directives, KeywordsAndWorkList) {
  asm_directives da{};
  id allow_kw{const_cast<char*>("ignore"), nullptr};
  // The keyword raises the counter at once and queues an allow entry to undo it when the work list
  // runs.
  ignore(&allow_kw, &da, 0);
  EXPECT_EQ(*getIgnor(), 1);
  ASSERT_NE(da.work, nullptr);
  EXPECT_STREQ(da.work->modlist->name, "allow");
  EXPECT_STREQ(da.work->names->name, "/<ignore fixup>/");
  // Two names for one external module gather under one node.
  id ext{const_cast<char*>("fooasm"), nullptr};
  // New names go to the front of their node, so queuing a and then b reads back as b, a. The node
  // itself goes behind the fix-up already waiting.
  queue_work(&da, "a", &ext);
  queue_work(&da, "b", &ext);
  ASSERT_NE(da.work->next, nullptr);
  EXPECT_STREQ(da.work->next->names->name, "b");
  EXPECT_STREQ(da.work->next->names->next->name, "a");
  EXPECT_EQ(da.work->next->next, nullptr);
  save_context sc{};
  sc.da = &da;
  testing::internal::CaptureStderr();
  // No fooasm program beside this one: its names are reported not saved.
  EXPECT_EQ(run_work_list(&sc), ASM_FATAL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("external ASM `fooasm' not found or not executable"), std::string::npos) << err;
  EXPECT_NE(err.find("were not successfully saved"), std::string::npos) << err;
  EXPECT_EQ(*getIgnor(), 0);  // the fix-up ran allow again
  // The list is emptied even though one of its entries failed.
  EXPECT_EQ(da.work, nullptr);
  // password takes exactly one argument, without its dash.
  id pwarg{const_cast<char*>("-secret"), nullptr};
  // The keyword heads the list and its argument follows through the next pointer.
  id pw{const_cast<char*>("password"), &pwarg};
  password(&pw, &da, 0);
  EXPECT_STREQ(getEncryptedkey(), "secret");
}

TEST_F(Directives, ForgetCutsInheritedSpecifications) {
  asm_directives da{};
  ASSERT_EQ(setenv("ASMINHERIT", "\n  skip : *.a \n+ skip : *.b \nI skip : *.c \n", 1), 0);
  ASSERT_EQ(decode_asminherit(&da), 1);
  unsetenv("ASMINHERIT");
  id f{const_cast<char*>("forget"), nullptr};
  forget(&f, &da, 0);
  // The inherited *.c entry is cut; the own and inheritable entries stay in place.
  EXPECT_EQ(segments(da), " skip,:*.a,;+skip,:*.b,;");
  free_directives(&da, nullptr);
}

// The text crosses a child program's environment unchanged: handed to a
// started program (printenv) and read back, it decodes to the same
// specifications.
TEST_F(Directives, AsminheritHandedToAChildProgram) {
  ASSERT_EQ(setenv("ASMINHERIT", "\n  skip : *.a \n+ holey -v : *.b \n", 1), 0);
  asm_directives da{};
  ASSERT_EQ(decode_asminherit(&da), 1);
  unsetenv("ASMINHERIT");
  char* text = encode_asminherit(&da);
  ASSERT_NE(text, nullptr);
  ntest::Forked child = ntest::run_forked(
      [&] {
        char* argv[] = {const_cast<char*>("printenv"), const_cast<char*>("ASMINHERIT"), nullptr};
        // The encoded string already has the NAME=value form, so it serves as the child's entire
        // environment without a setenv.
        char* envp[] = {text, nullptr};
        // execve returns only on failure, so the 127 below reaches the exit code check as a
        // program that did not start.
        execve("/usr/bin/printenv", argv, envp);
        return 127;
      },
      10, ntest::Output::Stdout);
  std::string got = child.out;
  ASSERT_EQ(child.exit_code(), 0) << "printenv did not run";
  ASSERT_FALSE(got.empty());
  // The value ends in a newline of its own, so the output ends in two and exactly one is removed.
  got.pop_back();  // printenv's own newline
  // printenv prints the value alone, so the name is put back before comparing.
  EXPECT_EQ("ASMINHERIT=" + got, std::string(text));
  ASSERT_EQ(setenv("ASMINHERIT", got.c_str(), 1), 0);
  asm_directives back{};
  ASSERT_EQ(decode_asminherit(&back), 1);
  unsetenv("ASMINHERIT");
  EXPECT_EQ(segments(back), segments(da));
  std::free(text);
  free_directives(&da, nullptr);
  free_directives(&back, nullptr);
}

}  // namespace
