// Lists, key index and bitmaps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostbase/lists.h"

namespace {

struct Item {
  dlist link;
  int value;
};

std::vector<int> values(dlist* head) {
  std::vector<int> v;
  for (dlist* n = head->next; n != head; n = n->next) v.push_back(reinterpret_cast<Item*>(n)->value);
  return v;
}

TEST(Dlist, InsertBeforeAndRemove) {
  dlist head;
  EXPECT_EQ(dlist_init(&head), &head);
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
  EXPECT_EQ(dlist_insert(&a.link, &head), &a.link);  // on an empty list: first and last
  EXPECT_EQ(head.next, &a.link);
  EXPECT_EQ(head.prev, &a.link);
  dlist_insert(&b.link, &head);    // at the end
  dlist_insert(&c.link, &a.link);  // before a
  EXPECT_EQ(values(&head), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(dlist_remove(&a.link), &b.link);
  EXPECT_EQ(values(&head), (std::vector<int>{3, 2}));
  EXPECT_EQ(dlist_remove(&b.link), &head);
  EXPECT_EQ(dlist_remove(&c.link), &head);
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
}

TEST(KeyIndex, KeysCarryTheReuseSequence) {
  keyindex* ki = ki_alloc(2);
  ASSERT_NE(ki, nullptr);
  EXPECT_EQ(ki[0], 2u);
  EXPECT_EQ(ki_getkey(ki, 0), -1);  // free
  EXPECT_EQ(ki_newkey(ki), 65536);  // slot 0, sequence 1
  EXPECT_EQ(ki_newkey(ki), 65537);
  EXPECT_EQ(ki_newkey(ki), -1);
  EXPECT_EQ(ki_newslot(ki), -1);
  EXPECT_EQ(ki_getslot(ki, 65537), 1);
  EXPECT_EQ(ki_getkey(ki, 1), 65537);
  ki_invalidate(ki, 65536);
  EXPECT_EQ(ki_getslot(ki, 65536), -1);
  EXPECT_EQ(ki_getkey(ki, 0), -1);
  EXPECT_EQ(ki_newkey(ki), 131072);
  EXPECT_EQ(ki_getslot(ki, 65536), -1);  // stale key of the reused slot
  EXPECT_EQ(ki_getslot(ki, 131072), 0);
  // Out of range and the no-key value.
  EXPECT_EQ(ki_getslot(ki, -1), -1);
  EXPECT_EQ(ki_getslot(ki, 65536 + 5), -1);
  EXPECT_EQ(ki_getkey(ki, 2), -1);
  EXPECT_EQ(ki_getkey(ki, -3), -1);
  ki_invalidate(ki, 65536 * 3 + 9);  // slot not below n: ignored
  ki_free(ki);
}

TEST(KeyIndex, PrintAndCheck) {
  testing::internal::CaptureStderr();
  ki_print(65537);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("ki_print: 65537, slot 1, seq 1\n"), std::string::npos) << out;
  testing::internal::CaptureStderr();
  ki_check(65537);  // nothing is watched
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(KeyIndex, StaleOrRepeatedInvalidationKeepsTheFreeListSound) {
  keyindex* ki = ki_alloc(3);
  int32_t k0 = ki_newkey(ki);
  ki_invalidate(ki, k0);
  ki_invalidate(ki, k0);  // again: the slot must not enter the free list twice
  int32_t a = ki_newkey(ki), b = ki_newkey(ki), c = ki_newkey(ki);
  EXPECT_EQ(ki_newkey(ki), -1);
  EXPECT_NE(a & 0xFFFF, b & 0xFFFF);
  EXPECT_NE(b & 0xFFFF, c & 0xFFFF);
  EXPECT_NE(a & 0xFFFF, c & 0xFFFF);
  ki_invalidate(ki, k0);  // stale key of slot 0, now owned by a
  EXPECT_EQ(ki_getslot(ki, a), 0);
  ki_free(ki);
  EXPECT_EQ(ki_alloc(65536), nullptr);
  keyindex* big = ki_alloc(65535);
  ASSERT_NE(big, nullptr);
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(ki_newslot(big), i);
  EXPECT_EQ(ki_newslot(big), -1);
  ki_free(big);
}

TEST(KeyIndex, SequenceWrapsAt65536) {
  keyindex* ki = ki_alloc(1);
  int32_t k = -1;
  for (int i = 0; i < 65536; ++i) {
    k = ki_newkey(ki);
    ki_invalidate(ki, k);
  }
  EXPECT_EQ(k, 0);  // sequence 65536 mod 65536 on slot 0
  EXPECT_EQ(ki_newkey(ki), 65536);
  ki_free(ki);
}

TEST(Bitmap, SetClearSearchAndMark) {
  int32_t dirty = 0;
  vdbitmap* b = vdbitmap_new(40, nullptr, 0, &dirty);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->flags & VDBITMAP_OWNED, VDBITMAP_OWNED);
  EXPECT_EQ(b->words[0], 0u);
  EXPECT_EQ(b->words[1], 0u);
  EXPECT_EQ(b->hwm, -1);
  EXPECT_EQ(vdbitmap_next_set(b, 0), -1);
  vdbitmap_set(b, 33);
  EXPECT_EQ(dirty, 1);
  EXPECT_EQ(vdbitmap_next_set(b, 0), 33);
  EXPECT_EQ(vdbitmap_next_set(b, 33), 33);
  EXPECT_EQ(vdbitmap_next_set(b, 34), -1);
  EXPECT_EQ(b->hwm, 33);
  EXPECT_EQ(b->words[1], 2u);
  EXPECT_EQ(vdbitmap_isset(b, 33), 1);
  EXPECT_EQ(vdbitmap_isset(b, 32), 0);
  EXPECT_EQ(vdbitmap_next_set(b, 40), 41);
  vdbitmap_set(b, 5);
  EXPECT_EQ(b->hwm, 33);  // not lowered
  dirty = 0;
  vdbitmap_clr(b, 33);
  EXPECT_EQ(dirty, 1);
  EXPECT_EQ(b->hwm, 33);
  EXPECT_EQ(vdbitmap_sethwm(b), 5);
  EXPECT_EQ(vdbitmap_next_clr(b, 5), 6);
  EXPECT_EQ(vdbitmap_next_clr(b, 0), 0);
  EXPECT_EQ(vdbitmap_next_clr(b, 40), -1);
  dirty = 0;
  vdbitmap_set_all(b);
  EXPECT_EQ(dirty, 0);
  EXPECT_EQ(b->hwm, 39);
  // The whole last word is searched: bits 40..63 are set too.
  EXPECT_EQ(vdbitmap_next_clr(b, 0), -1);
  vdbitmap_clr_all(b);
  EXPECT_EQ(b->hwm, 39);
  EXPECT_EQ(vdbitmap_sethwm(b), -1);
  vdbitmap_free(&b);
  EXPECT_EQ(b, nullptr);
  vdbitmap_free(&b);
}

TEST(Bitmap, CallerWordsAndFill) {
  uint32_t words[2] = {0x12345678u, 0x9ABCDEF0u};
  vdbitmap* b = vdbitmap_new(64, words, 1, nullptr);  // fill 1: left alone
  EXPECT_EQ(b->flags & VDBITMAP_OWNED, 0);
  EXPECT_EQ(words[0], 0x12345678u);
  EXPECT_EQ(vdbitmap_next_set(b, 0), 3);
  EXPECT_EQ(vdbitmap_sethwm(b), 63);
  vdbitmap_free(&b);
  EXPECT_EQ(words[1], 0x9ABCDEF0u);  // caller's words survive
  b = vdbitmap_new(33, words, 0xAB, nullptr);
  EXPECT_EQ(words[0], 0xABABABABu);
  EXPECT_EQ(words[1], 0xABABABABu);
  vdbitmap_free(&b);
  b = vdbitmap_new(0, nullptr, 0, nullptr);  // owns one word
  EXPECT_EQ(vdbitmap_next_set(b, 0), 1);
  vdbitmap_free(&b);
}

TEST(Bitmap, GrowSetsTailBitsAndFillsNewWords) {
  int32_t dirty = 0;
  vdbitmap* b = vdbitmap_new(30, nullptr, 0, &dirty);
  vdbitmap_set(b, 3);
  dirty = 0;
  uint32_t* old = b->words;
  vdbitmap_grow(b, 10, 255);
  EXPECT_EQ(b->nbits, 40);
  EXPECT_NE(b->words, old);
  EXPECT_EQ(b->words[0], 0xC0000008u);  // bits 30, 31 set one by one
  EXPECT_EQ(b->words[1], 0xFFFFFFFFu);
  EXPECT_EQ(b->hwm, 31);
  EXPECT_EQ(dirty, 1);
  vdbitmap_free(&b);

  // Caller's words: after a grow that changes the word count, the bitmap
  // owns its words; the old ones stay with the caller.
  uint32_t words[1] = {0xFFFFFFFFu};
  b = vdbitmap_new(10, words, 1, nullptr);
  vdbitmap_grow(b, 5, 0);  // same word: only bits 10..14 cleared
  EXPECT_EQ(b->words, words);
  EXPECT_EQ(words[0], 0xFFFF83FFu);
  vdbitmap_grow(b, 40, 0x11);  // other fills leave the tail bits alone
  EXPECT_EQ(b->flags & VDBITMAP_OWNED, VDBITMAP_OWNED);
  EXPECT_NE(b->words, words);
  EXPECT_EQ(b->words[0], 0xFFFF83FFu);
  EXPECT_EQ(b->words[1], 0x11111111u);
  vdbitmap_free(&b);
}

}  // namespace
