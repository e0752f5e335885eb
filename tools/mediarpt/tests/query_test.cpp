// The query language: constraints, merging, their order and messages, and
// the tests of volumes, save sets and fragments.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cbx/timeconv.h>
#include <qev/values.h>
#include <string>
#include <vector>

#include "mediarpt.h"
#include "rpt_test_util.h"

namespace {

// Rpt.query outlives a single parse and later constraints merge into it, so tests that parse
// several texts call reset() between them.
struct MediarptQuery : rpttest::Fixture {};

// The length argument covers the trailing blanks, so the lookup itself has to drop them. A prefix
// such as "vol" must not find "volume".
TEST_F(MediarptQuery, LookupIgnoresCaseAndTrailingBlanks) {
  ASSERT_NE(lookup_attr("VOLUME  ", 8), nullptr);
  EXPECT_STREQ(lookup_attr("VOLUME  ", 8)->name, "volume");
  EXPECT_EQ(lookup_attr("vol", 3), nullptr);
  EXPECT_EQ(lookup_attr("", 0), nullptr);
  // Pins the size of the attribute table; adding or removing an attribute means changing this
  // number too.
  EXPECT_EQ(rpt_nattrs, 67);
}

// Each query text and the message it gives ("" for none).
TEST_F(MediarptQuery, Messages) {
  // The numeric cases sit at the edges of their types: 4294967301 is 2^32 + 5 and would become 5
  // if it wrapped, and 2147483648 is one more than a signed 32-bit number holds.
  // "written>5,written<3" means 6 to 2, which is empty, while two lower bounds count as a
  // repetition.
  struct Case {
    const char* query;
    const char* message;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"capacity", "need a value for query constraint `capacity'"},
      {"volflags=1", "constraint `volflags' is only valid for reports"},
      {"volume>a", "invalid comparator for query constraint `volume'"},
      {"bogus=1", "unknown query constraint: bogus"},
      {"ssid=1, ssid=2", "query constraint `ssid' specified more than once"},
      {"full, full", "query constraint `full' specified more than once"},
      {"full, !full", "query constraint `full' specified more than once"},
      {"level>incr", "invalid value specified for `level'"},
      {"level<migration", "invalid value specified for `level'"},
      {"level=skip", "invalid value specified for `level'"},
      {"level=bogus", "invalid value specified for `level'"},
      {"level=manual", ""},
      {"volume=\"" + std::string(65, 'v') + "\"" == "" ? "" : "", ""},
      {"ssid=4294967301", "invalid value specified for `ssid'"},
      {"ssid=-1", "invalid value specified for `ssid'"},
      {"mediafile=2147483648", "invalid value specified for `mediafile'"},
      {"ssid=12x", "invalid value specified for `ssid'"},
      {"nfiles<0", "invalid value specified for `nfiles'"},
      {"ssid<5", "invalid comparator for query constraint `ssid'"},
      {"mediafile>2147483647", "invalid value specified for `mediafile'"},
      {"name='abc", "invalid value specified for `name'"},
      {"!client=a", "invalid comparator for query constraint `client'"},
      {"not client=a", "invalid comparator for query constraint `client'"},
      {"full=maybe", "invalid value specified for `full'"},
      {"full=t", ""},
      {"savetime=nonsense words", "invalid value specified for `savetime'"},
      {"written>5,written<3", "non-overlapping range specified for `written'"},
      {"written>5,written>7", "query constraint `written' specified more than once"},
      {"totalsize<4194303M", "invalid value specified for `totalsize'"},
  };
  for (const Case& c : cases) {
    reset();
    // parse_query returns null on success, which is compared as the empty string.
    const char* m = parse_query(c.query);
    EXPECT_STREQ(m ? m : "", c.message) << c.query;
  }
  reset();
  // Both sides of the length limit: 65 characters are refused here and 64 are accepted below. The
  // quotes do not count towards the length.
  const std::string long_name = "volume=\"" + std::string(65, 'v') + "\"";
  const char* m = parse_query(long_name.c_str());
  EXPECT_STREQ(m ? m : "", "value of `volume' is too long");
  reset();
  const std::string ok_name = "volume=\"" + std::string(64, 'v') + "\"";
  EXPECT_EQ(parse_query(ok_name.c_str()), nullptr);
}

// A flag constraint keeps the bits to test in low and the values they must have in high, so
// several flag words fit in a single list entry.
TEST_F(MediarptQuery, FlagsOfOneWordMergeIntoOneConstraint) {
  ASSERT_EQ(parse_query("full, !readonly"), nullptr);
  qconstraint_t* q = find_constraint(Rpt.query, AC_VOLFLAGS);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->op, QO_FLAG);
  // Here 0x21 is 0x1 for full plus 0x20 for readonly. Only full must be set, so high is 0x1.
  EXPECT_EQ(q->low, 0x21u);
  EXPECT_EQ(q->high, 0x1u);
  EXPECT_EQ(q->next, nullptr);
  reset();
  // The "=f" form means the same as "!", so the tested bits stay 0x21 and the wanted value turns
  // round to 0x20.
  ASSERT_EQ(parse_query("full=f, readonly=true"), nullptr);
  q = find_constraint(Rpt.query, AC_VOLFLAGS);
  EXPECT_EQ(q->low, 0x21u);
  EXPECT_EQ(q->high, 0x20u);
}

TEST_F(MediarptQuery, StrictBoundsBecomeInclusiveAndRangesMerge) {
  ASSERT_EQ(parse_query("written>500"), nullptr);
  qconstraint_t* q = find_constraint(Rpt.query, AC_WRITTEN);
  EXPECT_EQ(q->op, uint32_t{QO_LOWER | QO_EQ});
  EXPECT_EQ(q->low, 501u);  // more than 500 KB
  reset();
  ASSERT_EQ(parse_query("totalsize>2M"), nullptr);
  // The suffix M counts 1024 * 1000 here, so 2M is 2048000, and the strict bound adds one.
  EXPECT_EQ(find_constraint(Rpt.query, AC_TOTALSIZE)->low, 2048001u);
  reset();
  // The upper bound comes first on purpose of the merge: "<10" is stored as 9 in high, then ">=3"
  // fills low of the same constraint and QO_BOTH is set.
  ASSERT_EQ(parse_query("nfiles<10, nfiles>=3"), nullptr);
  q = find_constraint(Rpt.query, AC_NFILES);
  EXPECT_EQ(q->op, uint32_t{QO_UPPER | QO_LOWER | QO_EQ | QO_BOTH});
  EXPECT_EQ(q->low, 3u);
  EXPECT_EQ(q->high, 9u);
  reset();
  // A plain number on a byte attribute stays bytes.
  ASSERT_EQ(parse_query("totalsize>=5000"), nullptr);
  EXPECT_EQ(find_constraint(Rpt.query, AC_TOTALSIZE)->low, 5000u);
  reset();
  ASSERT_EQ(parse_query("%used=full"), nullptr);
  // The word full is stored as 101, one above any percentage up to 100, so it stays distinct from
  // "%used=100".
  EXPECT_EQ(find_constraint(Rpt.query, AC_PCTUSED)->low, 101u);
}

// The bounds must end up in the same fields whichever is written first. When they cross, the
// second one is refused with the overlap message.
TEST_F(MediarptQuery, SavetimeRangeInEitherOrder) {
  ASSERT_EQ(parse_query("savetime>=yesterday, savetime<=tomorrow"), nullptr);
  qconstraint_t* a = find_constraint(Rpt.query, AC_SAVETIME);
  const uint32_t lo = a->low, hi = a->high;
  EXPECT_EQ(static_cast<int32_t>(lo), cbx_getdate("yesterday"));
  reset();
  ASSERT_EQ(parse_query("savetime<=tomorrow, savetime>=yesterday"), nullptr);
  a = find_constraint(Rpt.query, AC_SAVETIME);
  EXPECT_EQ(a->low, lo);
  EXPECT_EQ(a->high, hi);
  reset();
  const char* m = parse_query("savetime>=today, savetime<=yesterday");
  EXPECT_STREQ(m ? m : "", "non-overlapping range specified for `savetime'");
}

TEST_F(MediarptQuery, LevelsAndTextValues) {
  ASSERT_EQ(parse_query("level=full"), nullptr);
  EXPECT_EQ(find_constraint(Rpt.query, AC_LEVEL)->low, 0u);
  reset();
  ASSERT_EQ(parse_query("level<incr"), nullptr);
  // The level incr is 10, so the strict comparison is stored as an inclusive upper bound of 9.
  EXPECT_EQ(static_cast<int32_t>(find_constraint(Rpt.query, AC_LEVEL)->high), 9);
  reset();
  // A comma inside quotes does not end the constraint, and a doubled quote stands for one. The
  // unquoted value loses the blanks at both ends but keeps the one in the middle.
  ASSERT_EQ(parse_query("name='a,b''c'  , client = x y  "), nullptr);
  qconstraint_t* n = find_constraint(Rpt.query, AC_NAME);
  // For a text constraint low holds the number of entries in texts, not a value.
  ASSERT_EQ(n->low, 1u);
  EXPECT_STREQ(n->texts[0], "a,b'c");
  EXPECT_STREQ(find_constraint(Rpt.query, AC_CLIENT)->texts[0], "x y");
  reset();
  // Repeating a text attribute builds a list of alternatives, whereas repeating a number such as
  // ssid is an error.
  ASSERT_EQ(parse_query("client=a, client=b"), nullptr);
  qconstraint_t* c = find_constraint(Rpt.query, AC_CLIENT);
  EXPECT_EQ(c->op, uint32_t{QO_LIST | QO_EQ});
  ASSERT_EQ(c->low, 2u);
  EXPECT_STREQ(c->texts[1], "b");
}

// Codes of 50 and above first, highest first (equal codes in the order
// given), then the lower ones in the order given.
TEST_F(MediarptQuery, ListOrder) {
  // Seven different attributes, so nothing merges and the seven codes show the order alone.
  ASSERT_EQ(parse_query("nfiles>1, client=a, written>3, ssid=5, volume=v, level=full, pssid=2"), nullptr);
  std::vector<int> codes;
  for (qconstraint_t* q = Rpt.query; q; q = q->next) codes.push_back(q->attr->code);
  EXPECT_EQ(codes, (std::vector<int>{173, 150, 57, 55, 7, 4, 1}));
}

// The two records differ in client, case of the name, level, save time and the 0x10000 bit that
// incomplete tests, so most queries here separate them.
TEST_F(MediarptQuery, SaveSetTests) {
  rpttest::Db db;
  ss_t* a = db.ss(1, 1700000000, "Alpha", "/Home", 0, 0x304, 100);
  ss_t* b = db.ss(2, 1700086400, "beta", "/home", 10, 0x10304, 100);
  // Only the first record gets an annotation, so the second fails both annotation patterns. The
  // value begins with "weekly", which is why "^tape" matches neither record.
  attrlist_set(&a->attrs, "annotation", "weekly tape 7");
  struct Case {
    const char* query;
    bool a, b;
  } cases[] = {
      {"client=alpha", true, false},         // client without regard to case
      {"name=/home", true, true},            // one name without regard to case
      {"name=/home, name=/var", false, true},  // a list of names with regard to case
      {"!incomplete", true, false},
      {"incomplete", false, true},
      {"level=full", true, false},
      {"level>full", false, true},
      {"savetime>1700000000", false, true},
      {"savetime<1700086400", true, false},
      {"annotation=tape [0-9]", true, false},
      {"annotation=^tape", false, false},
      {"ssid=2", false, true},
  };
  for (const Case& c : cases) {
    reset();
    // The query must parse before it is matched; otherwise a failed parse could look like a
    // mismatch or a match.
    ASSERT_EQ(parse_query(c.query), nullptr) << c.query;
    EXPECT_EQ(match_ss_level(a, Rpt.query), c.a) << c.query;
    EXPECT_EQ(match_ss_level(b, Rpt.query), c.b) << c.query;
  }
}

// Volume names are compared with regard to case, unlike clients of save sets.
TEST_F(MediarptQuery, VolumeTests) {
  rpttest::Db db;
  // Only 5000 of 1000000 KB are written, or 0.5 percent, yet the full flag 0x1 makes "%used=full"
  // pass and "%used<100" fail: the flag outranks the arithmetic.
  vol_t* v = db.vol(7, "Tape7", 1000000, 5000, 0x1);
  struct Case {
    const char* query;
    bool pass;
  } cases[] = {
      {"volume=Tape7", true},   {"volume=tape7", false}, {"full", true},          {"!full", false},
      {"%used=full", true},     {"%used<100", false},    {"written>4999", true},  {"written>5000", false},
      {"capacity=1000000", true}, {"volid=7", true},     {"volid=8", false},      {"volume=a, volume=Tape7", true},
  };
  for (const Case& c : cases) {
    reset();
    ASSERT_EQ(parse_query(c.query), nullptr) << c.query;
    EXPECT_EQ(match_volume(v, Rpt.query), c.pass) << c.query;
  }
}

// Option constraints: a value with a comma goes in double quotes with its
// own double quotes doubled; a quoted value goes in unchanged.
TEST_F(MediarptQuery, OptionConstraints) {
  // The first value shows the round trip: a"b,c is passed on as "a""b,c" and must come back from
  // the parser in its original form. A value that already starts with a quote, even after blanks,
  // is not quoted again.
  struct Case {
    const char* kind;
    const char* value;
    const char* message;  // "" for none
    const char* text;     // the constraint's value
  } cases[] = {
      {"name", "a\"b,c", "", "a\"b,c"},
      {"name", "'x,y'", "", "x,y"},
      {"name", "  \"p,q\"", "", "p,q"},
      {"name", "plain", "", "plain"},
      {"volume", "VOL1", "", "VOL1"},
      {"bogus", "x", "impossible option", nullptr},
  };
  for (const Case& c : cases) {
    reset();
    const char* m = add_option_constraint(c.kind, c.value);
    EXPECT_STREQ(m ? m : "", c.message) << c.value;
    // A refused option leaves no constraint to inspect.
    if (!c.text) continue;
    qconstraint_t* q = find_constraint(Rpt.query, lookup_attr(c.kind, strlen(c.kind))->code);
    ASSERT_NE(q, nullptr) << c.value;
    EXPECT_STREQ(q->texts[0], c.text);
  }
  reset();
  // The limit depends on the attribute: a name of 256 characters is too long, while a volume is
  // refused from 65.
  const std::string long_value(256, 'n');
  const char* m = add_option_constraint("name", long_value.c_str());
  EXPECT_STREQ(m ? m : "", "value of `name' is too long");
  reset();
  // As an option, a bare savetime sets an inclusive lower bound, not the equality that "savetime="
  // gives in a query.
  ASSERT_EQ(add_option_constraint("savetime", "yesterday"), nullptr);
  qconstraint_t* q = find_constraint(Rpt.query, AC_SAVETIME);
  EXPECT_EQ(q->op, uint32_t{QO_LOWER | QO_EQ});
  EXPECT_EQ(static_cast<int32_t>(q->low), cbx_getdate("yesterday"));
  reset();
  // Each further call adds to the list, so low, the number of texts, becomes 2.
  ASSERT_EQ(add_option_constraint("client", "a"), nullptr);
  ASSERT_EQ(add_option_constraint("client", "b"), nullptr);
  EXPECT_EQ(find_constraint(Rpt.query, AC_CLIENT)->low, 2u);
}

// What the request satisfied is dropped, the rest stays.
TEST_F(MediarptQuery, PruneQuery) {
  ASSERT_EQ(parse_query("ssid=5, client=a, nfiles>2"), nullptr);
  // The argument names the attribute the request was made by; constraints it did not cover must
  // stay for later filtering.
  prune_query(AC_SSID);
  EXPECT_EQ(find_constraint(Rpt.query, AC_SSID), nullptr);
  EXPECT_NE(find_constraint(Rpt.query, AC_CLIENT), nullptr);
  EXPECT_NE(find_constraint(Rpt.query, AC_NFILES), nullptr);
  reset();
  ASSERT_EQ(parse_query("family=tape, type=LTO, full, pool=p"), nullptr);
  // Pruning by family drops the type and volume flag constraints as well, but leaves pool.
  prune_query(AC_FAMILY);
  EXPECT_EQ(find_constraint(Rpt.query, AC_FAMILY), nullptr);
  EXPECT_EQ(find_constraint(Rpt.query, AC_TYPE), nullptr);
  EXPECT_EQ(find_constraint(Rpt.query, AC_VOLFLAGS), nullptr);
  EXPECT_NE(find_constraint(Rpt.query, AC_POOL), nullptr);
  reset();
  // A text list is never dropped; a range keeps its own constraint.
  ASSERT_EQ(parse_query("volume=a, volume=b, written>1, written<9"), nullptr);
  prune_query(AC_VOLUME);
  EXPECT_NE(find_constraint(Rpt.query, AC_VOLUME), nullptr);
  // Both bounds of written share one constraint, which must survive being pruned by its own
  // attribute.
  prune_query(AC_WRITTEN);
  EXPECT_NE(find_constraint(Rpt.query, AC_WRITTEN), nullptr);
}

// All three save sets belong to client a, so the fragments decide. The first lies on volume 7 in
// media file 5 and stays; the second lies on volume 8; the third is on volume 7, but its media
// file 1 fails "mediafile>2".
TEST_F(MediarptQuery, FilterSaveSetsOnAVolume) {
  rpttest::Db db;
  vol_t* v = db.vol(7, "V7", 1000, 10, 0);
  ss_t* a = db.ss(1, 1700000000, "a", "/x", 0, 0x104, 10);
  ss_t* b = db.ss(2, 1700000001, "a", "/x", 0, 0x104, 10);
  ss_t* c = db.ss(3, 1700000002, "a", "/x", 0, 0x104, 10);
  rpttest::Db::clone(a, 1, {{0, 7, 5, 0}});
  rpttest::Db::clone(b, 1, {{0, 8, 5, 0}});  // not on the volume
  rpttest::Db::clone(c, 1, {{0, 7, 1, 0}});
  ASSERT_EQ(parse_query("client=a, mediafile>2"), nullptr);
  // The list owns copies of the records.
  ss_lst* list = nullptr;
  for (ss_t* s : {a, b, c}) {
    auto* n = static_cast<ss_lst*>(calloc(1, sizeof(ss_lst)));
    n->ss = static_cast<ss_t*>(calloc(1, sizeof(ss_t)));
    *n->ss = *s;
    // The structure assignment above copies pointers only. Client, name, clones and fragments get
    // their own allocations, so freeing a list record does not release those parts of the Db's
    // record.
    n->ss->client = strdup(s->client);
    n->ss->name = strdup(s->name);
    n->ss->clones.clones_val = static_cast<ssclone_t*>(calloc(1, sizeof(ssclone_t)));
    n->ss->clones.clones_val[0] = s->clones.clones_val[0];
    n->ss->clones.clones_val[0].frags.frags_val = static_cast<ssfrag_t*>(calloc(1, sizeof(ssfrag_t)));
    // One element each is enough, because every record was given one clone with one fragment.
    n->ss->clones.clones_val[0].frags.frags_val[0] = s->clones.clones_val[0].frags.frags_val[0];
    // Prepending reverses the order, so the record that survives is last in the list and the
    // filter has to move the head, which is why it takes the list by address.
    n->next = list;
    list = n;
  }
  int fragtest = 0;
  EXPECT_EQ(filter_savesets(v, &list, Rpt.query, 1, &fragtest), 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ss->ssid, 1u);
  EXPECT_EQ(fragtest, 0);
  int count = 0;
  // One save set with one matching fragment expands to one row, and that row must refer to the
  // fragment in media file 5.
  rptrow_t* rows = expand_rows(v, list, &count, 1);
  EXPECT_EQ(count, 1);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->frag->mediafile, 5u);
  free_rows(rows);
  // xdr_free releases what the record points to but not the record, so the record and its list
  // node are freed separately afterwards.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_ss_t), reinterpret_cast<char*>(list->ss));
  free(list->ss);
  free(list);
}

}  // namespace
