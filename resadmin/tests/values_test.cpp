// Values, attributes and the generic lists: the edge cases of their rules,
// the quoting and display forms, legality, matching, ordering.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qev/qev.h"

namespace {

// Copies the texts in list order. A null list gives an empty vector, which differs from a vector
// holding one empty text, so the tests can tell "no values" from "one empty value".
std::vector<std::string> texts(const val* v) {
  std::vector<std::string> r;
  for (; v != nullptr; v = v->next) r.push_back(v->text);
  return r;
}

std::vector<std::string> names(const attr* a) {
  std::vector<std::string> r;
  for (; a != nullptr; a = a->next) r.push_back(a->name);
  return r;
}

TEST(QevValues, SetAddAndDefaultKeepTheirRules) {
  attrlist l = nullptr;
  attrlist_set(&l, "b", "");
  ASSERT_NE(attrlist_find(l, "b"), nullptr);
  EXPECT_EQ(attrlist_find(l, "b")->values, nullptr) << "set to an empty text: present, no values";
  attrlist_add(&l, "b", "");
  EXPECT_EQ(texts(attrlist_find(l, "b")->values), std::vector<std::string>{""}) << "add of an empty text appends";
  attrlist_add(&l, "c", "");
  EXPECT_EQ(attrlist_find(l, "c")->values, nullptr) << "a missing attribute is created without values";
  attrlist_add(&l, "A", "x");
  // The lookup ignores case, so this value joins attribute "A", which keeps the spelling it was
  // created with.
  attrlist_add(&l, "a", "x");
  EXPECT_EQ(texts(attrlist_find(l, "a")->values), (std::vector<std::string>{"x", "x"})) << "duplicates kept";
  // Setting through another spelling replaces the values but leaves the stored name "b", unlike
  // attrlist_merge, which takes over the new spelling.
  attrlist_set(&l, "B", "y");
  EXPECT_EQ(names(l), (std::vector<std::string>{"A", "b", "c"})) << "ordered, each name once";
  // A default is applied only where there are no values: "c" is present but empty and receives
  // "d", while "a" keeps its two.
  attrlist_default(&l, "c", "d");
  attrlist_default(&l, "a", "zz");
  EXPECT_EQ(texts(attrlist_find(l, "c")->values), std::vector<std::string>{"d"});
  EXPECT_EQ(texts(attrlist_find(l, "a")->values).size(), 2u);
  EXPECT_STREQ(attrlist_find(l, "a")->name, "A") << "found ignoring case";
  attrlist_free(l);

  val* v = nullptr;
  // The result is 1 when the text was inserted and 0 when it was already there.
  EXPECT_EQ(vallist_addsort(&v, "b"), 1);
  EXPECT_EQ(vallist_addsort(&v, "a"), 1);
  EXPECT_EQ(vallist_addsort(&v, "B"), 0) << "equal ignoring case counts as present";
  EXPECT_EQ(vallist_addsort_exact(&v, "B"), 1);
  // The order is by byte value, so capital "B" comes before "a".
  EXPECT_EQ(texts(v), (std::vector<std::string>{"B", "a", "b"}));
  vallist_remove(&v, "a");
  EXPECT_EQ(texts(v), (std::vector<std::string>{"B", "b"}));
  vallist_free(v);
  val* n = val_new_nosp(const_cast<char*>("  \t "));
  EXPECT_EQ(n, nullptr);
  // A writable array, so that a change made to the caller's text would show up in the check below
  // instead of faulting on a literal.
  char t[] = "  in side \n";
  n = val_new_nosp(t);
  EXPECT_STREQ(n->text, "in side");
  EXPECT_STREQ(t, "  in side \n") << "the text is left as it was";
  val_free(n);
}

TEST(QevValues, BuildMakesEveryNamedAttribute) {
  // Each attribute is a name, its values and a null, and one more null in the place of a name ends
  // the list. Without that last null the call would read past its arguments. Here "m" gets one
  // empty value, whereas attrlist_set with an empty text would leave it with none.
  attrlist l = attrlist_build("z", "1", "2", nullptr, "a", nullptr, "m", "", nullptr, nullptr);
  EXPECT_EQ(names(l), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(attrlist_find(l, "a")->values, nullptr);
  EXPECT_EQ(texts(attrlist_find(l, "m")->values), std::vector<std::string>{""});
  EXPECT_EQ(texts(attrlist_find(l, "z")->values), (std::vector<std::string>{"1", "2"}));
  EXPECT_STREQ(attrlist_type(l), nullptr);
  attrlist_set(&l, "type", "NSR pool");
  EXPECT_STREQ(attrlist_type(l), "NSR pool");
  attrlist_free(l);
}

TEST(QevValues, MatchRules) {
  struct Case {
    const char* qv;  // query value, nullptr: no values
    const char* lv;  // list value, nullptr: no values
    int match, query;
  } cases[] = {
      {nullptr, "x", 1, 1}, {nullptr, nullptr, 1, 1}, {"x", nullptr, 1, 0}, {"X", "x", 1, 1}, {"y", "x", 0, 0},
  };
  for (const Case& c : cases) {
    attrlist q = nullptr, l = nullptr;
    attrlist_set(&q, "n", c.qv);
    attrlist_set(&l, "n", c.lv);
    // An attribute the query does not mention must not affect the result.
    attrlist_set(&l, "a", "other");
    EXPECT_EQ(attrlist_match(q, l), c.match) << (c.qv ? c.qv : "-") << " " << (c.lv ? c.lv : "-");
    EXPECT_EQ(query_match(q, l), c.query) << (c.qv ? c.qv : "-") << " " << (c.lv ? c.lv : "-");
    // Even without values, a query attribute needs its name in the list, so rows that matched
    // above now give 0.
    attrlist_set(&q, "missing", nullptr);
    EXPECT_EQ(attrlist_match(q, l), 0) << "a query attribute the list lacks";
    attrlist_free(q);
    attrlist_free(l);
  }
}

TEST(QevValues, PatternMatch) {
  // A lone star stands for any value; the other patterns are regular expressions, as in "BET.*",
  // which needs the dot.
  val* any = vallist_build("*", nullptr);
  val* vals = vallist_build("alpha", "Beta", nullptr);
  val* up = vallist_build("BET.*", nullptr);
  val* none = vallist_build("gamma", nullptr);
  // The pattern is a backslash and a parenthesis, which in basic regular expression syntax opens a
  // group that is not closed here.
  val* bad = vallist_build("\\(", nullptr);
  EXPECT_EQ(vallist_patmatch(any, vals), 1);
  EXPECT_EQ(vallist_patmatch(up, vals), 1) << "both sides lowered";
  EXPECT_EQ(vallist_patmatch(none, vals), 0);
  // A null pattern list sets no condition, so it matches.
  EXPECT_EQ(vallist_patmatch(nullptr, vals), 1);
  EXPECT_EQ(vallist_patmatch(bad, vals), 0) << "a pattern that does not compile";
  for (val* v : {any, vals, up, none, bad}) vallist_free(v);
}

TEST(QevValues, QuotingAndItsBufferBoundary) {
  struct Case {
    const char* in;
    int force;
    const char* out;
  } cases[] = {
      {"", 0, "\"\""},         {"in side", 0, "in side"},    {" lead", 0, "\" lead\""},
      {"trail\t", 0, "\"trail\t\""}, {"a,b", 0, "\"a,b\""},     {"#x", 0, "\"#x\""},
      {"q\"q", 0, "\"q\\\"q\""},   {"b\\s", 0, "\"b\\\\s\""}, {"plain", 1, "\"plain\""},
  };
  for (const Case& c : cases) EXPECT_STREQ(val_str(c.in, c.force), c.out) << c.in;
  // The longest quoted forms: every byte escaped, of a legal value and of
  // texts longer than any buffer of fixed size.
  for (size_t n : {size_t{1023}, size_t{1024}, size_t{5000}}) {
    std::string in(n, '"');
    std::string out = val_str(in.c_str(), 0);
    // Each character takes two bytes and the quotes add two: 1023 gives 2048, 1024 gives 2050 and
    // 5000 gives 10002.
    EXPECT_EQ(out.size(), 2 * n + 2);
    EXPECT_EQ(out.front(), '"');
    EXPECT_EQ(out.substr(1, 4), "\\\"\\\"");
  }
}

TEST(QevValues, DisplayForm) {
  attr* a = attr_new("name", "x");
  char buf[200];
  int32_t n = attr_sprintf(buf, sizeof buf, 80, a, 0, 0);
  EXPECT_EQ(std::string(buf), std::string(24, ' ') + "name: x;\n");
  // 24 spaces and the nine characters of "name: x;" with its newline. The terminating zero is not
  // counted.
  EXPECT_EQ(n, 33);
  EXPECT_EQ(attr_sprintf(nullptr, 0, 80, a, 0, 1), 33) << "measure only";
  // As with snprintf, the result is the full length even when the text was cut. Size 10 leaves
  // nine characters and the terminator.
  EXPECT_EQ(attr_sprintf(buf, 10, 80, a, 0, 0), 33);
  EXPECT_EQ(std::strlen(buf), 9u) << "never more than size bytes";
  attrlist_free(a);
  attr* e = attr_new("", "x");
  EXPECT_EQ(attr_sprintf(buf, sizeof buf, 80, e, 0, 0), 0);
  attrlist_free(e);
  // Values that do not fit on the line move to a new line indented by 30.
  attr* w = attr_new("w", nullptr);
  // Six values of 16 characters come to 96 before any separator, which cannot fit in 80 columns.
  for (int i = 0; i < 6; ++i) vallist_add(&w->values, "value-0123456789");
  std::string s(4096, 0);
  // The buffer is cut to the length returned. That is right only while the text fits in 4096
  // bytes, since the result can exceed the size given.
  s.resize(static_cast<size_t>(attr_sprintf(s.data(), 4096, 80, w, 0, 0)));
  EXPECT_NE(s.find(", \n" + std::string(30, ' ') + "value"), std::string::npos) << s;
  // q - p is the length of a line without its newline.
  for (size_t p = 0, q; (q = s.find('\n', p)) != std::string::npos; p = q + 1) EXPECT_LE(q - p, 80u);
  attrlist_free(w);
  // A long value starts on a line of its own and is broken with "\\\n".
  attr* l = attr_new("long", std::string(200, 'x').c_str());
  // The resize above shortened s, so it has to be brought back to 4096 bytes before it serves as a
  // buffer again.
  s.assign(4096, 0);
  s.resize(static_cast<size_t>(attr_sprintf(s.data(), 4096, 80, l, 0, 0)));
  // 24 spaces, the six characters of "long: " and the backslash with its newline make 32.
  EXPECT_EQ(s.substr(0, 32), std::string(24, ' ') + "long: \\\n");
  EXPECT_NE(s.find(std::string(78, 'x') + "\\\n"), std::string::npos) << s;
  attrlist_free(l);
}

TEST(QevValues, Legality) {
  struct Case {
    size_t name, value;
    int code;
  } cases[] = {{63, 1023, 0}, {64, 1, 30021}, {1, 1024, 30021}};
  // The longest legal name has 63 characters and the longest legal value 1023; the other two rows
  // are one over, each in one part only. These limits are one below what the codecs accept on the
  // wire (64 and 1024).
  for (const Case& c : cases) {
    attrlist l = nullptr;
    attrlist_set(&l, std::string(c.name, 'n').c_str(), std::string(c.value, 'v').c_str());
    errinfo* e = attrlist_legal(l);
    if (c.code == 0) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      // Only the leading 3 and the last three digits are compared; the thousands digit is left
      // open.
      EXPECT_EQ(e->number % 10000 % 1000, 21);
      EXPECT_EQ(e->number / 10000, 3);
      EXPECT_NE(std::strstr(e->text, c.name == 64 ? "name that is too long" : "value is too long"), nullptr);
    }
    attrlist_free(l);
  }
}

TEST(QevValues, MergeRemoveIntersectOrder) {
  attrlist into = attrlist_build("a", "1", nullptr, "b", "2", nullptr, "d", "4", nullptr, nullptr);
  attrlist from = attrlist_build("B", "20", nullptr, "c", "3", nullptr, nullptr);
  // An attribute present in both lists takes its values and its spelling from from; those found in
  // one list only are kept or added. Both lists must still be freed by the caller.
  attrlist_merge(&from, &into);
  EXPECT_EQ(names(into), (std::vector<std::string>{"a", "B", "c", "d"}));
  EXPECT_EQ(texts(attrlist_find(into, "b")->values), std::vector<std::string>{"20"});
  EXPECT_EQ(names(from).size(), 2u) << "from stays the caller's";

  attrlist keys = attrlist_build("a", nullptr, "zz", nullptr, nullptr);
  // This call changes both lists. "a" moves out of into with its value, although the key had none,
  // and the unmatched key "zz" is dropped from keys.
  attrlist_remove(&keys, &into);
  EXPECT_EQ(names(into), (std::vector<std::string>{"B", "c", "d"}));
  EXPECT_EQ(names(keys), std::vector<std::string>{"a"}) << "the key list receives the removed attributes";
  EXPECT_EQ(texts(keys->values), std::vector<std::string>{"1"});
  attrlist nokeys = attrlist_build("q", nullptr, nullptr);
  attrlist_remove(&nokeys, &into);
  EXPECT_EQ(names(nokeys), std::vector<std::string>{"q"}) << "nothing removed: keys unchanged";

  // The order list keeps its own order (not sorted by name).
  attrlist order = attr_new("d", nullptr);
  order->next = attr_new("missing", nullptr);
  order->next->next = attr_new("c", nullptr);
  attrlist_order(order, &into);
  // Attributes named in the order list come first, in its order; the rest follow, and a name that
  // into lacks is passed over.
  EXPECT_EQ(names(into), (std::vector<std::string>{"d", "c", "B"}));

  attrlist only = attrlist_build("b", nullptr, "c", nullptr, nullptr);
  attrlist sorted = attrlist_dup(into);
  attrlist s2 = nullptr;
  // into is in the order d, c, B by now, and attrlist_dup keeps that. Setting the attributes one
  // by one builds s2 in name order for the intersection.
  for (attr* a = sorted; a != nullptr; a = a->next) attrlist_setlist(&s2, a->name, a->values);
  attrlist_intersect(&only, &s2);
  EXPECT_EQ(names(s2), (std::vector<std::string>{"B", "c"}));
  EXPECT_EQ(attrlist_subset(s2, s2), 1);
  EXPECT_EQ(attrlist_equal(s2, s2), 1);
  for (attrlist x : {into, from, keys, nokeys, order, only, sorted, s2}) attrlist_free(x);
}

int cmp_text(const void* a, const void* b) {
  return std::strcmp(static_cast<const val*>(a)->text, static_cast<const val*>(b)->text);
}
// list_sort passes pointers to node pointers, as qsort does for an array of pointers, while the
// other list functions pass the nodes themselves. Hence the extra dereference; the two comparison
// functions cannot be exchanged.
int cmp_entries(const void* a, const void* b) {
  return cmp_text(*static_cast<val* const*>(a), *static_cast<val* const*>(b));
}

TEST(QevValues, GenericLists) {
  val* a = vallist_build("a", nullptr);
  val* ab = vallist_build("a", "b", nullptr);
  // A list that is the beginning of a longer one sorts before it.
  EXPECT_EQ(list_cmp(a, ab, cmp_text), -1);
  EXPECT_EQ(list_cmp(ab, a, cmp_text), 1);
  EXPECT_EQ(list_subset(a, ab, cmp_text), 1);
  EXPECT_EQ(list_subset(ab, a, cmp_text), 0);
  val* s = vallist_build("d", "b", "c", "a", nullptr);
  // Sorting can put another node first, so the returned head must replace the old one.
  s = static_cast<val*>(list_sort(s, 0, cmp_entries));
  EXPECT_EQ(texts(s), (std::vector<std::string>{"a", "b", "c", "d"}));
  void* found = nullptr;
  val* dup = val_new("c");
  // When an equal element exists, found points to it and the new node is not linked, so the caller
  // still owns dup. When found comes back null, as for "bb" below, the node belongs to the list.
  list_addelem(dup, &s, &found, cmp_text);
  EXPECT_STREQ(static_cast<val*>(found)->text, "c");
  val_free(dup);
  val* nv = val_new("bb");
  list_addelem(nv, &s, &found, cmp_text);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(texts(s), (std::vector<std::string>{"a", "b", "bb", "c", "d"}));
  val* keys = vallist_build("b", "d", "e", nullptr);
  void* removed = nullptr;
  list_remove(&keys, &s, &removed, cmp_text);
  EXPECT_EQ(texts(s), (std::vector<std::string>{"a", "bb", "c"}));
  EXPECT_EQ(texts(static_cast<val*>(removed)), (std::vector<std::string>{"b", "d"}));
  vallist_free(static_cast<val*>(removed));
  // The nodes were just freed, so the old pointer must not be carried into the next call.
  removed = nullptr;
  val* empty = nullptr;
  list_intersect(&empty, &s, &removed, cmp_text);
  EXPECT_EQ(s, nullptr) << "an empty key list removes all";
  // s is not in this list: its nodes moved to removed and are freed through that.
  for (val* v : {a, ab, keys, static_cast<val*>(removed)}) vallist_free(v);
}

TEST(QevValues, NameTranslationWithoutCatalog) {
  EXPECT_STREQ(i18n_qevattr("type"), "type");
  EXPECT_STREQ(i18n_qevval("type"), "type");
  const char* other = "Type";
  // Comparing the pointers checks that the very text passed in comes back, not a copy that someone
  // would have to free.
  EXPECT_EQ(i18n_qevattr(other), other);
  EXPECT_EQ(i18n_qevval(other), other);
  EXPECT_STREQ(i18n_qevattr("ONC program number"), "ONC program number");
}

TEST(QevValues, ValueScrambling) {
  setqevcryptkey("0123456789");
  // A null list returns the key in use, which shows that it was cut to seven characters.
  EXPECT_STREQ(qev_crypt(nullptr), "0123456");
  val* v = vallist_build("0ab3456789xyz", "", nullptr);
  std::string before = v->text;
  qev_crypt(v);
  // XOR of equal characters would give zero and end the text early, so such a character is left as
  // it is.
  EXPECT_EQ(v->text[0], '0') << "equal to the key character: unchanged";
  EXPECT_EQ(v->text[3], '3');
  EXPECT_EQ(v->text[1], 'a' ^ '1');
  EXPECT_EQ(v->text[7], '7' ^ '0') << "the key starts again after 7 characters";
  EXPECT_EQ(std::strlen(v->text), before.size()) << "no zero byte";
  // The same call restores the text. A changed character cannot come out equal to its key
  // character, since it would have to have been zero before, so the second pass changes exactly
  // the characters the first one did.
  qev_crypt(v);
  EXPECT_EQ(before, v->text);
  setqevcryptkey("");
  qev_crypt(v);
  EXPECT_EQ(before, v->text);
  vallist_free(v);
}

}  // namespace
