// Report specifications, the heading and data-line layout, column values,
// sorting and the long save-set form, against texts written by hand.
#include <gtest/gtest.h>
#include <stdio.h>

#include <qev/values.h>
#include <string>
#include <vector>

#include "mediarpt.h"
#include "rpt_test_util.h"

namespace {

using rpttest::Db;
// Cases on this fixture build their own records or none at all; the layout cases further down
// start from a ready save set and volume.
struct MediarptReport : rpttest::Fixture {};

// Spells out runs of blanks in the expected texts, so that a column's padding can be read as a
// number. The count must not be negative, since the cast would turn it into a huge length.
std::string sp(int n) { return std::string(static_cast<size_t>(n), ' '); }

// Runs f and returns what it wrote to stdout. An ASSERT inside f leaves f alone, so the calling
// test goes on to its own comparison afterwards.
template <typename F>
std::string captured(F f) {
  // Text still buffered from before must go out first, or it would end up in the capture and be
  // compared as part of the report.
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// parse_report returns null for a specification it accepts and a message otherwise. The second row
// shows that blanks around names, widths and commas are ignored; the width rows show 0 and 256
// refused, while 255 is used as a valid width further down.
TEST_F(MediarptReport, ReportMessages) {
  struct Case {
    const char* spec;
    const char* message;
  } cases[] = {
      {"volume", ""},
      {"  volume (20 ) , client", ""},
      {"", "unknown report constraint: "},
      {"bogus", "unknown report constraint: bogus"},
      {"volume(256)", "column width of `volume' is invalid"},
      {"volume(0)", "column width of `volume' is invalid"},
      {"volume(5", "missing close parenthesis after report constraint `volume'"},
      {"volume(5) client", "missing comma after report constraint `volume'"},
      {"full", "constraint `full' is only valid for queries"},
  };
  for (const Case& c : cases) {
    // parse_report appends to the current report, so columns of the previous row have to be
    // dropped first.
    reset();
    const char* m = parse_report(c.spec);
    // EXPECT_STREQ treats a null pointer and an empty string as different, so null is mapped to
    // the empty text that stands for success in the table.
    EXPECT_STREQ(m ? m : "", c.message) << c.spec;
  }
}

// A report that already ends in a newline column gets no second one, so the count stays at 2, and
// an empty report stays empty instead of becoming a lone newline.
TEST_F(MediarptReport, NewlineIsAddedOnce) {
  ASSERT_EQ(parse_report("volume, newline"), nullptr);
  end_report_with_newline();
  int n = 0;
  for (rptcol_t* c = Rpt.report; c; c = c->next) ++n;
  EXPECT_EQ(n, 2);
  reset();
  end_report_with_newline();
  EXPECT_EQ(Rpt.report, nullptr);
}

// One save set of 6000 bytes in two fragments, bytes 0 to 3999 and 4000 to 5999, both on volume
// 501. The expected texts below follow from these numbers, so a change here shifts many of them.
struct MediarptLayout : rpttest::Fixture {
  Db db;
  ss_t* s = nullptr;
  vol_t* v = nullptr;
  void SetUp() override {
    // The base SetUp clears the report state and installs the exit hook; it has to run even though
    // this override adds records of its own.
    rpttest::Fixture::SetUp();
    // 1700000000 is 22:13:20 on 14 November 2023 in UTC, the time that appears in the expected
    // lines.
    s = db.ss(1001, 1700000000, "alpha", "/home", 0, 0x304, 6000);
    s->nfiles = 12;
    // Thirty days after the save time (30 * 86400 = 2592000), printed as 12/14/23 in the long
    // form. It replaces the one-day default set by ss().
    s->expiration = 1702592000;
    Db::clone(s, 1700000000, {{0, 501, 1, 0}, {4000, 501, 2, 0}});
    // The volume's amounts print as kilobytes with 1000 to the megabyte: 1000000 becomes 1000 MB,
    // 5000 becomes 5.0 MB and the 10 read becomes 10 KB.
    v = db.vol(501, "VOL501", 1000000, 5000, 0);
    v->read = 10;
    v->mounts = 5;
  }
  // Parses spec, closes it with a newline and returns the heading, if wanted, plus one line for s
  // on v. The columns stay in Rpt afterwards, so a second call in the same test needs reset() in
  // between.
  std::string report(const char* spec, bool header = true) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(parse_report(spec), nullptr);
    end_report_with_newline();
    return captured([&] {
      if (header) print_header();
      print_line(v, s, nullptr, nullptr, 1);
    });
  }
};

// No fragment is passed, so sumsize covers the part of the save set on this volume. Both fragments
// are on 501, which gives 6000 bytes, shown as 6 KB. Level 0 prints as full.
TEST_F(MediarptLayout, DefaultReport) {
  const std::string got = report("volume, client, savetime, sumsize, space(2), level(6), space(2), name");
  const std::string want = " volume" + sp(8) + "client" + sp(7) + "date" + sp(6) + "size" + sp(2) + " level" + sp(2) +
                           "name\n" + "VOL501" + sp(9) + "alpha" + sp(7) + "11/14/23" + sp(3) + "6 KB" + sp(4) +
                           "full" + sp(2) + "/home\n";
  EXPECT_EQ(got, want);
}

// A volume line needs no save set, so print_line gets null for it. The state column is three
// blanks for a volume with flags 0, and 5000 of 1000000 written gives 0.5%.
TEST_F(MediarptLayout, VolumeReport) {
  const std::string got =
      captured([&] {
        ASSERT_EQ(parse_report("state, volume, written, %used, read, space, volexp, mounts(5), space(2), capacity"),
                  nullptr);
        end_report_with_newline();
        print_header();
        print_line(v, nullptr, nullptr, nullptr, 0);
      });
  const std::string want = sp(3) + "volume" + sp(9) + "written" + sp(2) + "(%)" + sp(4) + "read" + sp(2) + "expires" +
                           " mounts" + " capacity\n" + sp(3) + "VOL501" + sp(10) + "5.0 MB" + " 0.5%" + sp(3) + "10 KB" +
                           sp(2) + "03/17/30" + sp(4) + "5" + sp(3) + "1000 MB\n";
  EXPECT_EQ(got, want);
}

// Without a fragment argument the position shown is that of the first fragment, file 1 record 0,
// and not file 2 of the second. At width 17 savetime shows the time of day as well as the date.
TEST_F(MediarptLayout, MediaPositionReport) {
  const std::string got =
      report("savetime(17), space, level(6), ssid, mediafile(6), mediarec(8), space(3), volume");
  EXPECT_EQ(got, "  date     time" + sp(3) + " level" + sp(7) + "ssid" + sp(2) + "file" + sp(2) + "record" + sp(3) +
                     "volume\n" + "11/14/23 22:13:20" + sp(3) + "full" + sp(7) + "1001" + sp(5) + "1" + sp(7) + "0" +
                     sp(3) + "VOL501\n");
}

// -m -v -V: the volume form with the verbose columns appended.
TEST_F(MediarptLayout, VerboseVolumeReport) {
  // Three parse_report calls build one report, because each call adds its columns to the end of
  // the list. The closing newline is therefore added once, after the last of them.
  const std::string got = captured([&] {
    ASSERT_EQ(parse_report("state, volume, written, %used, read, space, volexp, mounts(5), space(2), capacity"),
              nullptr);
    ASSERT_EQ(parse_report("volid, next, space, type"), nullptr);
    ASSERT_EQ(parse_report("space, volflags"), nullptr);
    end_report_with_newline();
    print_header();
    // Set after the heading and before the line, since the flags matter to the data line alone.
    // They print as dr in the flags column, while the state column stays blank.
    v->flags = 0x22;
    print_line(v, nullptr, nullptr, nullptr, 0);
  });
  const std::string want = sp(3) + "volume" + sp(9) + "written" + sp(2) + "(%)" + sp(4) + "read" + sp(2) + "expires" +
                           " mounts" + " capacity" + sp(6) + "volid" + " next" + " type" + sp(4) + "flags\n" + sp(3) +
                           "VOL501" + sp(10) + "5.0 MB" + " 0.5%" + sp(3) + "10 KB" + sp(2) + "03/17/30" + sp(4) + "5" +
                           sp(3) + "1000 MB" + sp(8) + "501" + sp(4) + "0" + " LTO" + sp(5) + "dr\n";
  EXPECT_EQ(got, want);
}

// The heading is asked for here but not printed for a report of one column. The name is also
// followed directly by the line break, without the padding it gets in front of another column.
TEST_F(MediarptLayout, OneColumnHasNoHeading) {
  EXPECT_EQ(report("volume"), "VOL501\n");
}

TEST_F(MediarptLayout, VerboseTimesAndLongNames) {
  // The long time fits a 17-wide column; a name past its 31 columns pushes
  // the next column right until a space column absorbs it.
  free(s->name);
  // The name must come from malloc, because Db releases it together with the save set.
  s->name = strdup("/a/very/long/name/of/thirty-five/");
  // The widths before client add up to 17 + 31 + 4 + 40 = 92. The time, the 33-character name, the
  // ssid and two separating blanks take 56, so 36 blanks are left to bring client back to column
  // 92.
  const std::string got = report("savetime(17), name, ssid(4), space(40), client", false);
  EXPECT_EQ(got, "11/14/23 22:13:20 /a/very/long/name/of/thirty-five/ 1001" + sp(36) + "alpha\n");
}

// Below ten percent one decimal is shown, at 50 none. An unwritten volume gives an empty text, yet
// with flag 1 set the result is full although written is still 0, so the flag takes precedence
// over the amounts.
TEST_F(MediarptLayout, PercentUsedAndSizes) {
  char buf[64];
  percent_used(v, buf);
  EXPECT_STREQ(buf, "0.5%");
  v->written = 500000;
  percent_used(v, buf);
  EXPECT_STREQ(buf, "50%");
  v->written = 0;
  percent_used(v, buf);
  EXPECT_STREQ(buf, "");
  v->flags = 1;
  percent_used(v, buf);
  EXPECT_STREQ(buf, "full");
  v->flags = 0;
  v->capacity = 1000;
  v->written = 1;
  percent_used(v, buf);
  EXPECT_STREQ(buf, "0.1%");
  // At width 12 the size is printed in bytes. At the default width of 11 it becomes an amount:
  // 123456789 / 1024 is about 120563 KB, which is 121 MB after dividing by 1000 and rounding.
  s->size = 123456789;
  EXPECT_EQ(report("totalsize(12)", false), "   123456789\n");
  // Without this the second report would still begin with the totalsize(12) column of the first.
  reset();
  EXPECT_EQ(report("totalsize", false), "     121 MB\n");
}

// The same flag bits are turned into letters according to the kind passed as the second argument,
// and a value that has no letter under that kind gives a question mark.
TEST_F(MediarptLayout, FlagsAndFragmentColumns) {
  char buf[32];
  flag_letters(0x304, 'r', buf);
  EXPECT_STREQ(buf, "vrF");
  flag_letters(0x831f01, 'a', buf);
  EXPECT_STREQ(buf, "CvaSEisI");
  flag_letters(0x2, 'r', buf);
  EXPECT_STREQ(buf, "?");
  // first, last, fragsize and fragflags of each fragment of the clone.
  ssclone_t* c = &s->clones.clones_val[0];
  // A fragment's last byte is one before the next fragment's offset, 4000 - 1 = 3999, or one
  // before the end of the save set for the final fragment, 6000 - 1 = 5999. fragflags differs
  // between the two lines, h then t, while sumflags is c on both because the whole clone is on
  // this volume.
  ASSERT_EQ(parse_report("first(6), last(6), fragsize(6), fragflags, sumflags, mediafile(4)"), nullptr);
  end_report_with_newline();
  const std::string got = captured([&] {
    print_line(v, s, c, &c->frags.frags_val[0], 0);
    print_line(v, s, c, &c->frags.frags_val[1], 0);
  });
  EXPECT_EQ(got, "     0  3999  4 KB hr cr   1\n  4000  5999  2 KB tr cr   2\n");
}

// Lines longer than any fixed buffer are written whole.
TEST_F(MediarptLayout, WideLines) {
  // Twenty values of 60 characters make a list of well over 1200 characters, so each attrs(255)
  // column is filled to its last position.
  for (int i = 0; i < 20; ++i) attrlist_add(&s->attrs, ("attribute" + std::to_string(i)).c_str(), std::string(60, 'v').c_str());
  const std::string got = report("attrs(255), attrs(255), attrs(255), attrs(255), attrs(255), space(255), client", false);
  // Five full columns with 4 separating blanks take 1279 positions. The space column then supplies
  // 251 blanks to reach the sum of the widths, 6 * 255 = 1530, and alpha and the newline bring the
  // total to 1536.
  EXPECT_EQ(got.size(), 5 * 255 + 4 + 251 + 5 + 1u) << got;
  EXPECT_EQ(got.substr(got.size() - 6), "alpha\n");
}

// The annotation column shows the first value alone, while attrs lists every name with its values,
// joined by a comma within a name and by a semicolon between names.
TEST_F(MediarptLayout, AttributeList) {
  attrlist_add(&s->attrs, "annotation", "weekly");
  attrlist_add(&s->attrs, "annotation", "tape");
  attrlist_add(&s->attrs, "group", "g1");
  EXPECT_EQ(report("annotation(10), attrs(60)", false), "weekly    annotation:weekly, tape; group:g1\n");
}

TEST_F(MediarptLayout, LongSaveSetForm) {
  // With S set, print_line writes the long form by itself; no report specification is parsed for
  // it.
  Rpt.S = 1;
  const std::string got = captured([&] { print_line(v, s, nullptr, nullptr, 0); });
  EXPECT_EQ(got,
            "ssid=      1001 savetime=11/14/23 22:13:20 (1700000000) alpha:/home\n"
            "  level=full sflags=vrF      size=6000        files=12          exp=12/14/23\n"
            "  Clone #1: cloneid=1700000000  time=11/14/23 22:13:20  flags=\n"
            "    frag@         0 volid=       501 file/rec=       1/0     rn=0 last=undef\n"
            "    frag@      4000 volid=       501 file/rec=       2/0     rn=0 last=undef\n");
}

// The -v save-set form: a clone on one volume ("c"), and one that runs from
// VOL501 ("h", its part up to the fragment on VOL502) onto VOL502 ("t").
TEST_F(MediarptLayout, VerboseSaveSetReport) {
  // 4096 bytes split at 2048 over two volumes. Each volume's line therefore shows 2 KB, the part
  // it holds, and not the 4 KB of the whole save set. The save time is one hour after that of s.
  ss_t* s2 = db.ss(1002, 1700003600, "alpha", "/var", 1, 0x304, 4096);
  Db::clone(s2, 1700003600, {{0, 501, 3, 0}, {2048, 502, 1, 0}});
  vol_t* v2 = db.vol(502, "VOL502", 1000000, 100, 0);
  ASSERT_EQ(parse_report("volume, client, savetime(17), space, sumsize, ssid(11), sumflags(3), level, space, name"),
            nullptr);
  end_report_with_newline();
  const std::string got = captured([&] {
    print_header();
    print_line(v, s, nullptr, nullptr, 1);
    print_line(v, s2, nullptr, nullptr, 1);
    print_line(v2, s2, nullptr, nullptr, 1);
  });
  const std::string want =
      " volume" + sp(8) + "client" + sp(6) + " date     time" + sp(6) + "size" + sp(7) + "ssid" + " fl" + "  lvl" +
      " name\n" +
      "VOL501" + sp(9) + "alpha" + sp(6) + "11/14/23 22:13:20" + sp(4) + "6 KB" + sp(7) + "1001" + " cr" + " full" +
      " /home\n" +
      "VOL501" + sp(9) + "alpha" + sp(6) + "11/14/23 23:13:20" + sp(4) + "2 KB" + sp(7) + "1002" + " hr" + sp(4) + "1" +
      " /var\n" +
      "VOL502" + sp(9) + "alpha" + sp(6) + "11/14/23 23:13:20" + sp(4) + "2 KB" + sp(7) + "1002" + " tr" + sp(4) + "1" +
      " /var\n";
  EXPECT_EQ(got, want);
}

// The -V save-set form: two lines a fragment, the second of numbers
// (totalsize at its default width 11 shows an amount, not bytes).
TEST_F(MediarptLayout, MoreVerboseSaveSetReport) {
  // The newline in the middle of the specification breaks the heading and the data in the same
  // place. totalsize repeats the 6 KB of the whole save set on both fragments, while fragsize
  // gives 4 KB and 2 KB.
  ASSERT_EQ(parse_report("volume, client, savetime(17), space, fragsize, space(2), level(6), space(2), name, newline, "
                         "nsavetime, ssid, first, last, mediafile, mediarec, volid, totalsize, fragflags"),
            nullptr);
  end_report_with_newline();
  ssclone_t* c = &s->clones.clones_val[0];
  const std::string got = captured([&] {
    print_header();
    print_line(v, s, c, &c->frags.frags_val[0], 0);
    print_line(v, s, c, &c->frags.frags_val[1], 0);
  });
  const std::string want =
      " volume" + sp(8) + "client" + sp(6) + " date     time" + sp(6) + "size" + sp(2) + " level" + sp(2) + "name\n" +
      sp(2) + "save time" + sp(7) + "ssid" + sp(6) + "first" + sp(7) + "last" + " file" + sp(2) + "rec" + sp(6) +
      "volid" + sp(6) + "total" + " fl\n" +
      "VOL501" + sp(9) + "alpha" + sp(6) + "11/14/23 22:13:20" + sp(4) + "4 KB" + sp(4) + "full" + sp(2) + "/home\n" +
      " 1700000000" + sp(7) + "1001" + sp(10) + "0" + sp(7) + "3999" + sp(4) + "1" + sp(4) + "0" + sp(8) + "501" +
      sp(7) + "6 KB" + " hr\n" +
      "VOL501" + sp(9) + "alpha" + sp(6) + "11/14/23 22:13:20" + sp(4) + "2 KB" + sp(4) + "full" + sp(2) + "/home\n" +
      " 1700000000" + sp(7) + "1001" + sp(7) + "4000" + sp(7) + "5999" + sp(4) + "2" + sp(4) + "0" + sp(8) + "501" +
      sp(7) + "6 KB" + " tr\n";
  EXPECT_EQ(got, want);
}

// -S of a continued save set with attributes and three clones: one over
// two volumes, a suspect and aborted one with a negative media file, and an
// incomplete one without fragments. The attributes in the resource form,
// names right-aligned.
TEST_F(MediarptLayout, LongSaveSetFormWithAttributesAndClones) {
  // Level 10 prints as incr. The flags are those of the other save set plus one more bit, which
  // adds the C in front of vrF.
  ss_t* c = db.ss(2001, 1700000000, "beta", "/data", 10, 0x800304, 123456);
  // A nonzero predecessor brings in the extra line about the previous ssid; the plain long form
  // above has no such line.
  c->prev_ssid = 2000;
  c->nfiles = 42;
  c->expiration = 1702592000;
  attrlist_add(&c->attrs, "annotation", "weekly");
  attrlist_add(&c->attrs, "annotation", "tape");
  attrlist_add(&c->attrs, "group", "g1");
  ssclone_t* c1 = Db::clone(c, 1700000000, {{0, 501, 3, 7}, {100000, 502, 1, 0}});
  // These two edits have to come before the next Db::clone call, which reallocates the clone array
  // and may leave c1 pointing at freed memory.
  c1->frags.frags_val[1].mediamark = 2;
  // One day after the save time, so this fragment shows a date where the untouched ones show
  // undef.
  c1->frags.frags_val[1].last_access = 1700086400;
  // The largest unsigned media file number is printed as signed and comes out as -1.
  Db::clone(c, 1700500000, {{0, 503, 0xffffffffu, 4}}, 0x20200);
  // With no fragments the clone still gets its heading line, with nothing below it.
  Db::clone(c, 1701000000, {}, 0x10000);
  Rpt.S = 1;
  const std::string got = captured([&] { print_line(v, c, nullptr, nullptr, 0); });
  EXPECT_EQ(got,
            "ssid=      2001 savetime=11/14/23 22:13:20 (1700000000) beta:/data\n"
            "  continued from previous ssid=       2000\n"
            "  level=incr sflags=CvrF     size=123456      files=42          exp=12/14/23\n"
            "                  annotation: weekly, tape;\n"
            "                       group: g1;\n"
            "  Clone #1: cloneid=1700000000  time=11/14/23 22:13:20  flags=\n"
            "    frag@         0 volid=       501 file/rec=       3/7     rn=0 last=undef\n"
            "    frag@    100000 volid=       502 file/rec=       1/0     rn=2 last=11/15/23\n"
            "  Clone #2: cloneid=1700500000  time=11/20/23 17:06:40  flags=as\n"
            "    frag@         0 volid=       503 file/rec=      -1/4     rn=0 last=undef\n"
            "  Clone #3: cloneid=1701000000  time=11/26/23 12:00:00  flags=i\n");
}

TEST_F(MediarptReport, RowOrderAndItsReverse) {
  Db db;
  vol_t* va = db.vol(1, "a", 1000, 1, 0);
  vol_t* vb = db.vol(2, "B", 1000, 1, 0);
  ss_t* s1 = db.ss(1, 100, "c1", "n", 0, 0, 1);
  ss_t* s2 = db.ss(2, 200, "c1", "n", 0, 0, 1);
  Db::clone(s1, 1, {{0, 1, 3, 0}, {10, 2, 1, 0}});
  Db::clone(s2, 1, {{0, 1, 3, 1}});
  // The rows are listed in the reverse of their sorted order, so the checks run from index 2 down
  // to 0. Rows 2 and 1 share volume a and media file 3 and differ in the record, 0 against 1.
  std::vector<rptrow_t> rows = {
      {nullptr, vb, s1, &s1->clones.clones_val[0], &s1->clones.clones_val[0].frags.frags_val[1]},
      {nullptr, va, s2, &s2->clones.clones_val[0], &s2->clones.clones_val[0].frags.frags_val[0]},
      {nullptr, va, s1, &s1->clones.clones_val[0], &s1->clones.clones_val[0].frags.frags_val[0]},
  };
  // A heap copy, because the order string is released with free before the next one is set.
  Rpt.order = strdup("mocntl");
  EXPECT_LT(compare_rows(&rows[2], &rows[1]), 0);  // same volume: media file, then record
  // A plain byte comparison would put B before a, since capital letters have the smaller codes.
  EXPECT_LT(compare_rows(&rows[1], &rows[0]), 0);  // volume names without regard to case
  free(Rpt.order);
  // A trailing R turns round the whole result, the volume names as well as the positions within
  // one volume.
  Rpt.order = strdup("mocntlR");
  EXPECT_GT(compare_rows(&rows[2], &rows[1]), 0);
  EXPECT_GT(compare_rows(&rows[1], &rows[0]), 0);
}

// Read as a signed number, 0x90000000 is negative and would sort ahead of 0x10. Comparing by a
// 32-bit subtraction would go wrong in the same way, so both comparisons have to work on unsigned
// values.
TEST_F(MediarptReport, UnsignedValuesPast2To31SortInOrder) {
  Db db;
  vol_t* a = db.vol(1, "a", 1000, 0x10u, 0);
  vol_t* b = db.vol(2, "b", 1000, 0x90000000u, 0);
  Rpt.order = strdup("l");
  EXPECT_LT(compare_volumes(a, b), 0);
  EXPECT_GT(compare_volumes(b, a), 0);
  ss_t* s1 = db.ss(1, 100, "c", "n", 0, 0, 1);
  ss_t* s2 = db.ss(2, 100, "c", "n", 0, 0, 1);
  // The media files are equal, so the order has to come from the records, 0x10 against 0x90000000.
  Db::clone(s1, 1, {{0, 1, 0x7fffffffu, 0x10u}});
  Db::clone(s2, 1, {{0, 1, 0x7fffffffu, 0x90000000u}});
  free(Rpt.order);
  Rpt.order = strdup("o");
  rptrow_t r1 = {nullptr, a, s1, s1->clones.clones_val, s1->clones.clones_val[0].frags.frags_val};
  rptrow_t r2 = {nullptr, a, s2, s2->clones.clones_val, s2->clones.clones_val[0].frags.frags_val};
  EXPECT_LT(compare_rows(&r1, &r2), 0);
}

// A heading far wider than its column doubles the column's width until the
// deficit is less than the width.
TEST_F(MediarptReport, HeadingDoublesNarrowColumns) {
  // The attrs width goes 1, 2, 4, 8: at 4 the ten letters of its heading are still 6 over, more
  // than the width, and at 8 they are 2 over, so the doubling stops.
  ASSERT_EQ(parse_report("attrs(1), ssid(3), client"), nullptr);
  const std::string got = captured([] { print_header(); });
  // The text has no line break because end_report_with_newline was not called for this report.
  EXPECT_EQ(got, " attributes ssid client");
  std::vector<int> widths;
  // Read from the column list after the heading is printed, so the stored widths are checked and
  // not just the text.
  for (rptcol_t* c = Rpt.report; c; c = c->next) widths.push_back(c->width);
  EXPECT_EQ(widths, (std::vector<int>{8, 6, 11}));
}

}  // namespace
