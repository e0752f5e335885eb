// Index name spaces, the session context as authentication attributes and
// the backup level names.
#include <cbx/idxns.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the texts in list order, so the result outlives attrlist_free. A missing attribute and
// one without values both give an empty vector, so tests of absence call attrlist_find instead.
std::vector<std::string> values(const attr* list, const char* name) {
  std::vector<std::string> out;
  if (const attr* a = attrlist_find(list, name))
    for (const val* v = a->values; v; v = v->next) out.emplace_back(v->text);
  return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(IndexNameSpaces, NamesAndValues) {
  // "backup" matches in either case, and a null or empty name also means 1, but "SYBASE" gives 0
  // where "sybase" gives 15. An unknown name gives 0 as well.
  struct {
    const char* name;
    uint32_t value;
  } cases[] = {{nullptr, 1}, {"", 1},         {"backup", 1},  {"BACKUP", 1}, {"sybase", 15},
               {"SYBASE", 0}, {"daltrix", 13}, {"all", 0},     {"nothing", 0}, {"saporacle", 19}};
  for (auto& c : cases) EXPECT_EQ(itypetoi(c.name), c.value) << (c.name ? c.name : "(null)");
  EXPECT_STREQ(itoitype(21), "msmail");
  // A value without a name gives null and not an empty string, so callers must check before
  // printing.
  EXPECT_EQ(itoitype(5), nullptr);

  // Value 13 is written as its name and its number and reads back as 13.
  attrlist l = nullptr;
  ASSERT_EQ(idxns2attrs(13, &l), 1);
  EXPECT_EQ(values(l, "auth index name space"), (Texts{"daltrix", "13"}));
  uint32_t v = 0;
  EXPECT_EQ(attr2idxns(&v, l), 1);
  EXPECT_EQ(v, 13u);
  attrlist_free(l);

  // A value without a name travels as its number only and is read from it.
  l = nullptr;
  ASSERT_EQ(idxns2attrs(77, &l), 1);
  EXPECT_EQ(values(l, "auth index name space"), Texts{"77"});
  EXPECT_EQ(attr2idxns(&v, l), 1);  // a lone unknown text converts to 0
  EXPECT_EQ(v, 0u);
  attrlist_free(l);
  // The first null ends the values and the second ends the attribute list. "strange" is no known
  // name, so the number behind it decides.
  l = attrlist_build("auth index name space", "strange", "42", nullptr, nullptr);
  EXPECT_EQ(attr2idxns(&v, l), 1);
  EXPECT_EQ(v, 42u);
  attrlist_free(l);
  l = attrlist_build("auth index name space", "strange", "x42", nullptr, nullptr);
  EXPECT_EQ(attr2idxns(&v, l), 0);
  // v held 42 from the step before, so this shows that a failed conversion also sets the value to
  // 0.
  EXPECT_EQ(v, 0u);
  attrlist_free(l);
  EXPECT_EQ(attr2idxns(&v, nullptr), 0);

  // The argument is a session mode: 0, written as "save", defaults to name space 1, the one called
  // "backup". Mode 1 defaults to 0.
  EXPECT_EQ(defaultidxns(0), 1u);
  EXPECT_EQ(defaultidxns(1), 0u);
  EXPECT_EQ(defaultidxns(2), 0u);
}

TEST(SessionContext, AttributesBothWays) {
  attrlist l = nullptr;
  ASSERT_EQ(cbx_info2attrs(0, 1, "alpha", "/home", 1700000000, 10, 1702592000, 6000, -1, "server1", &l), nullptr);
  EXPECT_EQ(values(l, "auth mode"), Texts{"save"});
  EXPECT_EQ(values(l, "auth index name space"), (Texts{"backup", "1"}));
  EXPECT_EQ(values(l, "auth sstime"), Texts{"1700000000"});
  EXPECT_EQ(values(l, "auth level"), Texts{"incr"});
  // The store argument has three states: -1 is written as "No" and reads back as -1, while 0 means
  // not given and writes no attribute.
  EXPECT_EQ(values(l, "store index entries"), Texts{"No"});
  // Mode, level and store start with values other than the expected ones, so an output left
  // untouched would fail the checks.
  int32_t mode = -1, level = 0, store = 0;
  uint32_t ns = 0, t = 0, exp = 0, es = 0;
  char *index = nullptr, *ss = nullptr, *server = nullptr;
  ASSERT_EQ(cbx_attrs2info(&mode, &ns, &index, &ss, &t, &level, &exp, &es, &store, &server, l), nullptr);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(ns, 1u);
  EXPECT_STREQ(index, "alpha");
  EXPECT_STREQ(ss, "/home");
  EXPECT_EQ(t, 1700000000u);
  EXPECT_EQ(level, 10);
  EXPECT_EQ(exp, 1702592000u);
  EXPECT_EQ(es, 6000u);
  EXPECT_EQ(store, -1);
  EXPECT_STREQ(server, "server1");
  attrlist_free(l);

  // Absent values are not set and read back as absent.
  l = nullptr;
  // Time 0, level -2, store 0 and null strings stand for absent. Level 0 can't play that part
  // because it means full.
  ASSERT_EQ(cbx_info2attrs(1, 0, nullptr, nullptr, 0, -2, 0, 0, 0, nullptr, &l), nullptr);
  EXPECT_EQ(attrlist_find(l, "auth sstime"), nullptr);
  EXPECT_EQ(attrlist_find(l, "auth level"), nullptr);
  EXPECT_EQ(attrlist_find(l, "store index entries"), nullptr);
  // The variables still hold the first session's values, such as level 10 and store -1, so the
  // checks show that absent attributes reset their outputs. A null output pointer skips that
  // value.
  ASSERT_EQ(cbx_attrs2info(&mode, &ns, &index, nullptr, &t, &level, nullptr, nullptr, &store, nullptr, l), nullptr);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(level, -2);
  EXPECT_EQ(store, 0);
  EXPECT_EQ(index, nullptr);
  attrlist_free(l);

  errinfo* e = cbx_info2attrs(3, 1, nullptr, nullptr, 0, -2, 0, 0, 0, nullptr, &l);
  ASSERT_NE(e, nullptr);
  // The error number packs a type and a code, which the two macros take apart.
  EXPECT_EQ(ERR_TYPE(e->number), ERRT_SYSTEM);
  EXPECT_EQ(ERR_CODE(e->number), 22);

  // "recover" is browse; without a name-space attribute the mode's default.
  l = attrlist_build("auth mode", "recover", nullptr, nullptr);
  ASSERT_EQ(cbx_attrs2info(&mode, &ns, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, l),
            nullptr);
  EXPECT_EQ(mode, 1);
  // The same value that defaultidxns(1) returns.
  EXPECT_EQ(ns, 0u);
  attrlist_free(l);
  // "backup" names a name space, not a mode, so reading the mode fails.
  l = attrlist_build("auth mode", "backup", nullptr, nullptr);
  e = cbx_attrs2info(&mode, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, l);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_CODE(e->number), 22);
  attrlist_free(l);
  e = cbx_attrs2info(&mode, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(e, nullptr);
  // Without the mode asked for, no mode is needed.
  EXPECT_EQ(cbx_attrs2info(nullptr, &ns, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
}

TEST(SessionContext, LevelNamesAndStorageKinds) {
  // Shortened names such as "inc", "mig" and "s" are accepted, but "fully" is not. White space
  // ends the word, so "full x" is 0 and "5\n" is 5. A number of two digits, an empty text or null
  // gives -2.
  struct {
    const char* text;
    int32_t level;
  } names[] = {{"Full", 0}, {"inc", 10}, {"mig", -3}, {"s", -1},  {"fully", -2}, {"12", -2},
               {"x", -2},   {"5\n", 5},  {"5", 5},    {"full x", 0}, {nullptr, -2}, {"", -2}};
  for (auto& c : names) EXPECT_EQ(nametolevel(c.text), c.level) << (c.text ? c.text : "(null)");
  // Not a strict inverse of nametolevel: -5 is written as "full", which reads back as 0, and -2
  // becomes an empty string.
  struct {
    int32_t level;
    const char* name;
  } levels[] = {{11, "incr"}, {-5, "full"}, {-2, ""}, {-1, "skip"}, {-3, "migration"}, {0, "full"}, {7, "7"},
                {10, "incr"}};
  for (auto& c : levels) EXPECT_STREQ(leveltoname(c.level), c.name) << c.level;
  // Codes are compared with their case, so "R" is known and "r" is not.
  struct {
    const char* code;
    const char* name;
  } kinds[] = {{"B", "blobspace"}, {"CD", "crit dbspace"}, {"L", "logical log"}, {"MR", "mstr rootdbs"},
               {"ND", "dbspace"},  {"R", "rootdbs"},       {"r", "Unknown"},     {"", "Unknown"}};
  for (auto& c : kinds) EXPECT_STREQ(daltrix_convert_resource_to_str(c.code), c.name) << c.code;
}
