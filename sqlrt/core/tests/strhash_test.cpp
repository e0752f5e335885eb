// String-keyed hash table: the hash, bucket order, hiding and removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlrt/strhash.h"

namespace {

// The table is handed only a pointer to the entry and reaches the text through it, so key stays
// the first member.
struct Entry {
  const char* key;
  int value;
};

TEST(StrHash, HashOfKnownTexts) {
  struct Case {
    const char* text;
    // The values fit a 16-bit hash that shifts left by four and adds the character: "AB" is 65 *
    // 16 + 66 = 1106. From the third character of "AAAA" on, the top four bits are folded back in
    // and cleared.
    uint16_t hash;
  } cases[] = {{"", 0}, {"A", 65}, {"AB", 1106}, {"AAAA", 257}, {"abcdefgh", 2184}};
  for (const auto& c : cases) EXPECT_EQ(strhash_hash(c.text), c.hash) << c.text;
}

TEST(StrHash, NewRefusesEmptyOrNegativeCounts) {
  EXPECT_EQ(strhash_new(0), nullptr);
  EXPECT_EQ(strhash_new(-3), nullptr);
}

TEST(StrHash, AddFindRemoveAndHiding) {
  strhash_t* t = strhash_new(13);
  ASSERT_NE(t, nullptr);
  Entry older{"curs1", 1}, newer{"curs1", 2}, other{"desc", 3};
  EXPECT_EQ(strhash_add(t, &older), 1);
  EXPECT_EQ(strhash_add(t, &other), 1);
  EXPECT_EQ(strhash_add(t, &newer), 1);
  EXPECT_EQ(strhash_find(t, "curs1"), &newer);
  EXPECT_EQ(strhash_find(t, "desc"), &other);
  EXPECT_EQ(strhash_find(t, "absent"), nullptr);
  // Removal takes the newest entry of that name and uncovers the older one.
  EXPECT_EQ(strhash_remove(t, "curs1"), &newer);
  EXPECT_EQ(strhash_find(t, "curs1"), &older);
  EXPECT_EQ(strhash_remove(t, "curs1"), &older);
  EXPECT_EQ(strhash_remove(t, "curs1"), nullptr);
  EXPECT_EQ(strhash_find(t, "desc"), &other);
  strhash_free(t);
}

TEST(StrHash, ManyKeysInFewBucketsStayApart) {
  // A single bucket puts all keys in one chain, so only comparing the texts can tell them apart.
  strhash_t* t = strhash_new(1);
  ASSERT_NE(t, nullptr);
  std::vector<std::string> keys;
  // Both vectors are filled before pointers into them are taken, because growth would move the
  // strings and entries.
  for (int i = 0; i < 200; ++i) keys.push_back("k" + std::to_string(i));
  std::vector<Entry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({keys[i].c_str(), i});
  for (auto& e : entries) ASSERT_EQ(strhash_add(t, &e), 1);
  for (int i = 0; i < 200; ++i) {
    auto* e = static_cast<Entry*>(strhash_find(t, keys[i].c_str()));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, i);
  }
  strhash_free(t);  // entries stay ours
}

TEST(StrHash, NoTableIsHarmless) {
  Entry e{"x", 0};
  EXPECT_EQ(strhash_add(nullptr, &e), 0);
  EXPECT_EQ(strhash_find(nullptr, "x"), nullptr);
  EXPECT_EQ(strhash_remove(nullptr, "x"), nullptr);
  strhash_free(nullptr);
}

}  // namespace
