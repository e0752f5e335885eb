// The resource text format: a corpus written from the grammar, every error
// with its location, the recovering readers, the writer and the annotation
// of a bad file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "qev/qev.h"

namespace {

// "name=[v1][v2] name2=" per resource, resources joined by " / ".
std::string flat(const attr* a) {
  // An attribute without values gives "a=", while one with a single empty value gives "a=[]", so
  // the cases can tell the two apart.
  std::string s;
  for (; a != nullptr; a = a->next) {
    if (!s.empty()) s += ' ';
    s += a->name;
    s += '=';
    for (const val* v = a->values; v != nullptr; v = v->next) s += "[" + std::string(v->text) + "]";
  }
  return s;
}
// Identifiers are left out of the text, so tests that care about them compare resid_string
// separately.
std::string flat(const reslist* r) {
  std::string s;
  for (; r != nullptr; r = r->next) {
    if (!s.empty()) s += " / ";
    s += flat(r->attrs);
  }
  return s;
}

struct Parsed {
  std::string text;  // flattened resources, or the error text
  int32_t line = 0;
  int32_t col = 0;
  bool error = false;
  int32_t number = 0;
};

// Runs the in-memory reader. Text and number are copied into the result before the list is freed,
// so a Parsed owns all it holds.
Parsed parse_buf(const std::string& in) {
  Parsed p;
  const char* cur = in.c_str();
  reslist* l = nullptr;
  errinfo* e = reslist_parsebuf(&cur, &p.line, &p.col, &l);
  if (e != nullptr) {
    p.error = true;
    p.number = e->number;
    p.text = e->text;
  } else {
    p.text = flat(l);
  }
  reslist_free(l);
  return p;
}

// The stream version of parse_buf. The stream is opened for reading only, so the const_cast leads
// to no write. bufsize is the space the reader gets for a piece of a line, and a small value
// forces long lines to be split.
Parsed parse_fp(const std::string& in, int bufsize = 2048) {
  Parsed p;
  FILE* fp = fmemopen(const_cast<char*>(in.data()), in.size(), "r");
  std::string buf(static_cast<size_t>(bufsize), '\0');
  reslist* l = nullptr;
  errinfo* e = reslist_parsefp(fp, buf.data(), bufsize, &p.line, &p.col, &l);
  if (e != nullptr) {
    p.error = true;
    p.number = e->number;
    p.text = e->text;
  } else {
    p.text = flat(l);
  }
  reslist_free(l);
  std::fclose(fp);
  return p;
}

struct Case {
  const char* what;
  std::string in;
  std::string want;  // flattened resources, or the error text
  bool error;
  int32_t line;  // of the error
};

// The longest accepted and the shortest refused lengths of values and names. They must stay above
// kCases, because objects in one source file are initialised in the order of their definition and
// the table copies these strings.
const std::string k1023(1023, 'v');
const std::string k1024(1024, 'v');
const std::string k63(63, 'n');
const std::string k64(64, 'n');

// The ending of a value decides how parsing goes on. After a semicolon the next line belongs to
// the same resource, so "a: 1;\na: 2;\n\n" is one attribute with two values; after a bare newline
// the resource is over, so "name: a\nother: b;\n\n" gives two resources.
const Case kCases[] = {
    {"values separated by a comma", "name: a, b;\n\n", "name=[a][b]", false, 0},
    {"the comma swallows a newline and blanks", "name: a,\n    b;\n\n", "name=[a][b]", false, 0},
    {"a value ended by a newline ends the resource", "name: a\nother: b;\n\n", "name=[a] / other=[b]", false, 0},
    {"a name and a colon ended by a newline", "name:\n", "name=", false, 0},
    {"a semicolon alone gives no values", "x: ;\ny;\n\n", "x= y=", false, 0},
    {"blanks inside a word are kept, trailing ones cut", "name: a b ;\n\n", "name=[a b]", false, 0},
    {"a quoted trailing blank is kept", "name: \"a \" ;\n\n", "name=[a ]", false, 0},
    {"a comment after a value joins the next line", "name: a# note\nb;\n\n", "name=[ab]", false, 0},
    {"a value of 1023 characters", "name: " + k1023 + ";\n\n", "name=[" + k1023 + "]", false, 0},
    {"a name of 63 bytes", k63 + ": a;\n\n", k63 + "=[a]", false, 0},
    {"the identifier is no attribute", "name: a;\nresource identifier: 1.2.3(4)\n", "name=[a]", false, 0},
    {"a comment line does not end the resource", "a: 1;\n# note\nb: 2;\n\n", "a=[1] b=[2]", false, 0},
    {"a last resource without an empty line", "a: 1;", "a=[1]", false, 0},
    {"a repeated name continues the attribute", "a: 1;\na: 2;\n\n", "a=[1][2]", false, 0},
    {"quotes take newlines and separators", "a: \"x,y;\nz:\";\n\n", "a=[x,y;\nz:]", false, 0},
    {"a backslash escapes a separator", "a: x\\,y;\n\n", "a=[x,y]", false, 0},
    {"a backslash-newline joins the lines", "a: x\\\ny;\n\n", "a=[xy]", false, 0},
    {"an empty quoted value", "a: \"\";\n\n", "a=[]", false, 0},
    {"empty lines between resources", "\n\na: 1;\n\n\nb: 2;\n\n", "a=[1] / b=[2]", false, 0},
    // Errors, each with its line (counted from 0).
    {"a comma directly after the colon", "name:, a;\n\n", "missing separator between values", true, 0},
    {"a value of 1024 characters", "name: " + k1024 + ";\n\n", "value too large", true, 0},
    {"a name of 64 bytes", k64 + ": a;\n\n", "name too large", true, 0},
    {"a comma first", ", a;\n", "missing attribute name", true, 0},
    {"a colon first", "x: 1;\n: a;\n", "missing attribute name", true, 1},
    {"a name without colon", "a: 1;\nname, a;\n", "missing separator", true, 1},
    {"a colon in the values", "a: 1;\nb: 1: 2;\n", "unterminated value list", true, 1},
    {"a colon after a comma", "a: 1,: 2;\n", "unterminated value list", true, 0},
    {"quoted parts with a blank between are one word", "b: \"x\" \"y\";\n\n", "b=[x y]", false, 0},
    {"end of input inside an attribute", "a: 1;\nb: 2,", "Unexpected end of input", true, 1},
    {"end of input after a name", "a", "Unexpected end of input", true, 0},
    {"end of input in a quote", "a: \"open\n", "Unexpected end of input", true, 1},
};

TEST(ResText, CorpusFromTheGrammar) {
  for (const Case& c : kCases) {
    // Both readers have to meet the same expectation, including the error text and the line, so a
    // difference between them shows up here.
    for (int reader = 0; reader < 2; ++reader) {
      Parsed p = reader == 0 ? parse_buf(c.in) : parse_fp(c.in);
      SCOPED_TRACE(std::string(c.what) + (reader == 0 ? " (text)" : " (stream)"));
      EXPECT_EQ(p.error, c.error);
      EXPECT_EQ(p.text, c.want);
      // The position is checked only for errors; the line in the other cases is a filler.
      if (c.error) {
        EXPECT_EQ(ERR_TYPE(p.number), ERRT_QEV);
        EXPECT_EQ(ERR_CODE(p.number), 21);
        EXPECT_EQ(p.line, c.line);
      }
    }
  }
}

TEST(ResText, LongLinesThroughASmallBuffer) {
  // The lexer keeps a token across the pieces of a line longer than the buffer.
  std::string in = "name: " + std::string(300, 'a') + ", " + std::string(200, 'b') + ";\n\n";
  // The first line has 509 characters before its newline, and the value of 300 alone fills more
  // than eighteen buffers of 16 bytes.
  Parsed p = parse_fp(in, 16);
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.text, "name=[" + std::string(300, 'a') + "][" + std::string(200, 'b') + "]");
}

TEST(ResText, ColumnPointsAtTheOffendingCharacter) {
  Parsed p = parse_buf("a: 1;\nbb: 1: 2;\n");
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.line, 1);
  EXPECT_EQ(p.col, 6) << "the second colon is the sixth character of its line";
}

TEST(ResText, IdentifierIsRead) {
  const char* in = "name: a;\nresource identifier: 1.2.3(4)\n";
  resource r{};
  int32_t line = 0;
  int32_t col = 0;
  ASSERT_EQ(res_parsebuf(&in, &line, &col, &r), nullptr);
  EXPECT_STREQ(resid_string(&r.rid), "1.2.3(4)");
  EXPECT_EQ(r.rid.seq, 4u);
  attrlist_free(r.attrs);
}

TEST(ResText, HandWrittenFile) {
  // QEV_CORPUS has to be a string literal set by the build, since it is joined to the file name at
  // compile time.
  FILE* fp = std::fopen(QEV_CORPUS "/good.res", "r");
  ASSERT_NE(fp, nullptr);
  char buf[2048];
  int32_t line = 0;
  int32_t col = 0;
  reslist* l = nullptr;
  errinfo* e = reslist_parsefp(fp, buf, sizeof buf, &line, &col, &l);
  std::fclose(fp);
  // The message is built only if the assertion fails, so a null e is not dereferenced on success.
  ASSERT_EQ(e, nullptr) << e->text << " line " << line;
  EXPECT_EQ(flat(l),
            "comment=[leading blank kept: ][a b] name=[alpha][beta][gamma] path=[C:\\Program Files\\x][quote \" "
            "inside] remote access= type=[NSR client]"
            " / empty-values= escaped=[,comma;semi:colon] hash=[one two] name=[long joined] type=[NSR client]"
            " / type=[NSR pool]");
  EXPECT_STREQ(resid_string(&l->rid), "1.2.3(4)");
  reslist_free(l);
}

TEST(ResText, RecoveringReaderKeepsTheGoodOnes) {
  // The error in b discards everything up to the next empty line. That takes the well-formed c
  // with it, while d starts a new resource and is kept.
  std::string in = "a: 1;\n\nb: 1: 2;\nc: 3;\n\nd: 4;\n\n";
  FILE* fp = fmemopen(in.data(), in.size(), "r");
  char buf[64];
  reslist* l = nullptr;
  // The result is -1 although the list has been filled, so a caller must free the list in both
  // cases.
  EXPECT_EQ(reslist_parsefp_all(fp, buf, sizeof buf, &l), -1);
  EXPECT_EQ(flat(l), "a=[1] / d=[4]");
  reslist_free(l);
  std::fclose(fp);
  resource r{};
  EXPECT_EQ(res_parsefp_recover(nullptr, buf, sizeof buf, nullptr), -1);
  (void)r;
}

TEST(ResText, StrictReaderLeavesNothing) {
  Parsed p = parse_fp("a: 1;\n\nb: 1: 2;\n");
  EXPECT_TRUE(p.error);
  const char* in = "x";
  int32_t line = 0;
  int32_t col = 0;
  EXPECT_NE(res_parsebuf(&in, &line, &col, nullptr), nullptr) << "a null resource is refused";
}

TEST(ResText, ParseLinePrintsTheLocatedError) {
  resource r{};
  // The message goes to the standard error stream and not to the caller, so it is captured for the
  // comparison.
  testing::internal::CaptureStderr();
  EXPECT_EQ(res_parseline("a: 1: 2;\n", &r), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // The second colon is the fifth character of the line, so four blanks come before the caret.
  EXPECT_EQ(err, "Resource parse error: unterminated value list\na: 1: 2;\n    ^\n");
  // Nothing parsed before the error is left in r, so the same resource can be used for the next
  // call without freeing.
  EXPECT_EQ(r.attrs, nullptr);
  EXPECT_EQ(res_parseline("a: 1;\n", &r), 0);
  EXPECT_EQ(flat(r.attrs), "a=[1]");
  attrlist_free(r.attrs);
}

std::string print(const resource& r) {
  char* out = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&out, &len);
  EXPECT_EQ(res_fprint(fp, &r), 0);
  // Closing the stream brings out and len up to date, so the string is built only afterwards. The
  // buffer then has to be released with free.
  std::fclose(fp);
  std::string s(out, len);
  std::free(out);
  return s;
}

TEST(ResText, WriterLayoutByteForByte) {
  resource r{};
  attrlist_add(&r.attrs, "type", "NSR client");
  attrlist_add(&r.attrs, "name", "a");
  attrlist_add(&r.attrs, "name", "b");
  attrlist_add(&r.attrs, "empty", nullptr);
  string_resid("1.2.3(4)", &r.rid);
  // The attributes were added as type, name, empty and come out sorted by name. An attribute
  // without values is written as a colon directly followed by a semicolon.
  EXPECT_EQ(print(r), "empty:;\nname: a, b;\ntype: NSR client;\nresource identifier: 1.2.3(4)\n");
  attrlist_free(r.attrs);
  // Values that do not fit in 79 columns go to the next line; a first value
  // there is joined with a backslash.
  resource w{};
  std::string v70(70, 'x');
  attrlist_add(&w.attrs, "n", "short");
  // "n: short," takes 9 columns; a blank and 70 more characters would make 80, one over the limit,
  // so the value moves to the next line.
  attrlist_add(&w.attrs, "n", v70.c_str());
  // 80 characters fit on no line. As the first value it follows a backslash-newline, which the
  // reader removes again.
  attrlist_add(&w.attrs, "m", (std::string(80, 'y')).c_str());
  EXPECT_EQ(print(w), "m:\\\n" + std::string(80, 'y') + ";\nn: short,\n" + v70 + ";\nresource identifier: " +
                          std::string(resid_string(&w.rid)) + "\n");
  attrlist_free(w.attrs);
  EXPECT_EQ(res_fprint(nullptr, &w), -1);
  EXPECT_EQ(res_fprint(stdout, nullptr), -1);
}

TEST(ResText, WrittenTextReadsBackTheSame) {
  const char* awkward[] = {"a,b", "c:d", "say \"hi\"", "  leading", "trailing  ", "semi;colon", "#hash",
                           "back\\slash", "", "new\nline", std::string(1023, 'z').c_str()};
  std::string z(1023, 'z');
  // z lives until the test ends, while the temporary string in the initialiser is gone after that
  // statement, so entry 10 has to point into z before the loop reads it.
  awkward[10] = z.c_str();
  resource r{};
  for (const char* v : awkward) attrlist_add(&r.attrs, "values", v);
  // The name itself holds a colon and a blank, so the writer has to protect names as well as
  // values.
  attrlist_add(&r.attrs, "weird: name", "x");
  attrlist_add(&r.attrs, "none", nullptr);
  resid_set(&r.rid);
  // The added newline makes the empty line that ends a resource; res_fprint does not write it.
  std::string text = print(r) + "\n";
  const char* cur = text.c_str();
  int32_t line = 0;
  int32_t col = 0;
  resource back{};
  ASSERT_EQ(res_parsebuf(&cur, &line, &col, &back), nullptr) << text;
  EXPECT_TRUE(attrlist_equal(r.attrs, back.attrs)) << flat(back.attrs);
  EXPECT_EQ(resid_cmp(&r.rid, &back.rid), 0);
  EXPECT_EQ(r.rid.seq, back.rid.seq);
  attrlist_free(r.attrs);
  attrlist_free(back.attrs);
}

// Gives each test its own bad.res. TearDown removes the file and a possible temporary first,
// because rmdir succeeds only on an empty directory.
class MarkTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qevmarkXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/bad.res";
  }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((path_ + "~").c_str());
    rmdir(dir_.c_str());
  }
  // The mode is set after writing, since the stream creates the file with permissions that depend
  // on the umask.
  void write(const std::string& s, mode_t mode) {
    std::ofstream(path_) << s;
    chmod(path_.c_str(), mode);
  }
  std::string read() {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Parses strictly and annotates, as the file database does.
  void parse_and_mark() {
    // The same stream is read by the parser and then passed to res_mark_parse_error, so it is
    // opened for reading and writing and closed only after the marking.
    FILE* fp = std::fopen(path_.c_str(), "r+");
    ASSERT_NE(fp, nullptr);
    char buf[2048];
    int32_t line = 0;
    int32_t col = 0;
    reslist* l = nullptr;
    errinfo* e = reslist_parsefp(fp, buf, sizeof buf, &line, &col, &l);
    ASSERT_NE(e, nullptr);
    // Holds its own copy of the text, so the message stays the same whatever happens to the error
    // record of the library during the marking.
    errinfo keep{e->number, strdup(e->text)};
    res_mark_parse_error(fp, line, col, &keep);
    free(keep.text);
    std::fclose(fp);
  }
  std::string dir_, path_;
};

TEST_F(MarkTest, AnnotatesBelowTheLineAndKeepsComments) {
  // The comments before and after the bad line must both survive, which shows that the file is
  // annotated and not written anew from the parsed resources.
  write("# admin's comment\na: 1;\n\nb: 1: 2;\n# admin's later comment\nc: 3;\n\n", 0640);
  parse_and_mark();
  std::string want =
      "# admin's comment\na: 1;\n\nb: 1: 2;\n#   ^\n# *** Parse error: unterminated value list ***\n#\n"
      "# admin's later comment\nc: 3;\n\n";
  // The comment sign takes the first column of the marker line, so three blanks put the caret in
  // column 5, below the second colon of "b: 1: 2;".
  EXPECT_EQ(read(), want);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  EXPECT_NE(access((path_ + "~").c_str(), F_OK), 0) << "no temporary file is left";
  // The file is still wrong: a second run replaces the old annotation.
  parse_and_mark();
  // The same bytes are expected again: annotations do not pile up, and the administrator's comment
  // right after the old annotation is not taken for a part of it.
  EXPECT_EQ(read(), want);
}

TEST_F(MarkTest, UnreachableLineAppendsTheOneLineForm) {
  write("a: 1;\n", 0600);
  FILE* fp = std::fopen(path_.c_str(), "r+");
  // The text is a literal behind a const_cast, so it must be neither changed nor freed.
  errinfo e{30021, const_cast<char*>("missing separator")};
  res_mark_parse_error(fp, 40, 3, &e);
  std::fclose(fp);
  EXPECT_EQ(read(), "a: 1;\n# Parse error on line 40: missing separator\n");
}

}  // namespace
