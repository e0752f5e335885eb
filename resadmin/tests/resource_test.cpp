// Resources, identifiers and identifier lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qev/qev.h"

namespace {

// Checks identifiers, identifier lists, resource lists and some helpers directly in memory,
// without a database. rid_of fills the leading bytes and leaves the rest zero, which gives fixed
// texts and a fixed order; it must not be given more bytes than the id holds. Where a test needs
// fresh identifiers it calls resid_set, whose counter lives on between calls.
resid rid_of(std::initializer_list<int> bytes, uint32_t seq) {
  resid r{};
  int i = 0;
  for (int b : bytes) r.id[i++] = static_cast<unsigned char>(b);
  r.seq = seq;
  return r;
}

TEST(QevResources, TextForms) {
  struct Case {
    resid r;
    const char* text;
  } cases[] = {
      {rid_of({1, 2, 3}, 4), "1.2.3(4)"},
      {rid_of({10, 0, 5}, 0), "10.0.5(0)"},
      {rid_of({}, 7), "0(7)"},
      {rid_of({1, 0, 12}, 7), "1.0.12(7)"},
  };
  // Each case is checked both ways. Trailing zero bytes are not written but inner ones are, so 10,
  // 0, 5 gives "10.0.5", and an id of zeros only gives "0".
  for (const Case& c : cases) {
    EXPECT_STREQ(resid_string(&c.r), c.text);
    resid back{};
    string_resid(c.text, &back);
    EXPECT_EQ(resid_cmp(&back, &c.r), 0) << c.text;
  }
  resid r{};
  string_resid("1.300.2", &r);
  // A part above 255 keeps its low eight bits: 300 becomes 44.
  EXPECT_EQ(r.id[1], 300 & 0xFF);
  EXPECT_EQ(r.seq, 0u) << "no parenthesis";
  string_resid("x.1", &r);
  EXPECT_EQ(r.id[0], 0);
  resid all{};
  std::memset(all.id, 255, 32);
  all.seq = 4294967295u;
  // The longest text: 32 parts of three digits with 31 dots make 127 characters, and
  // "(4294967295)" adds 12, giving 139.
  EXPECT_EQ(std::strlen(resid_string(&all)), 32 * 4 - 1 + 12u);
}

TEST(QevResources, NewIdsDifferInTheCounterAndTakeANewBaseWhenItWraps) {
  resid a{}, b{};
  resid_set(&a);
  resid_set(&b);
  EXPECT_EQ(a.seq, 1u);
  EXPECT_NE(std::memcmp(a.id, b.id, 2), 0);
  EXPECT_EQ(std::memcmp(a.id + 2, b.id + 2, 30), 0) << "only bytes 0-1 differ";
  uint16_t pid = 0;
  // Bytes 2 and 3 hold the low 16 bits of the process id, in the byte order of the machine.
  std::memcpy(&pid, a.id + 2, 2);
  EXPECT_EQ(pid, static_cast<uint16_t>(getpid()));
  b.seq = 9;
  resid_set(&b);
  EXPECT_EQ(b.seq, 9u) << "a set sequence number is kept";
  // 65536 more ids: none repeats one made before.
  std::vector<resid> seen = {a};
  // Bytes 0-1 can take 65536 values, so this many calls are sure to pass the wrap, where a changed
  // base must prevent a repeat.
  for (int i = 0; i < 65536; ++i) {
    resid r{};
    resid_set(&r);
    ASSERT_NE(resnum_cmp(r.id, a.id), 0) << "id " << i << " repeats the first";
    if (i > 65530) seen.push_back(r);
  }
  uint16_t c = 0;
  std::memcpy(&c, seen.back().id, 2);
  EXPECT_NE(std::memcmp(seen.back().id + 4, a.id + 4, 4), 0) << "a new base after the wrap";
}

TEST(QevResources, IdListsAndResourceLists) {
  residlist* l = nullptr;
  resid r1 = rid_of({2}, 1), r2 = rid_of({1}, 1);
  residlist_add(&l, r1.id, 1);
  residlist_add(&l, r2.id, 1);
  // An id already in the list is updated in place, and the list is kept in id order, so r2 stands
  // before r1.
  residlist_add(&l, r1.id, 5);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->rid.id[0], 1);
  ASSERT_NE(l->next, nullptr);
  EXPECT_EQ(l->next->rid.seq, 5u) << "only the sequence number changes";
  EXPECT_EQ(l->next->next, nullptr);
  residlist* keys = nullptr;
  residlist_add(&keys, r1.id, 0);
  // The second list is the one reduced: only ids that are also in keys stay in l.
  residlist_intersect(&keys, &l);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->rid.id[0], 2);
  EXPECT_EQ(l->next, nullptr);
  residlist_merge(&keys, &l);
  EXPECT_EQ(l->rid.seq, 0u) << "merged copy replaces";
  residlist_free(keys);
  residlist_free(l);

  reslist* rl = nullptr;
  reslist** tail = &rl;
  for (const char* v : std::vector<const char*>{"b", nullptr, "a", "c"}) {
    resid r{};
    resid_set(&r);
    attrlist at = nullptr;
    if (v != nullptr) attrlist_set(&at, "name", v);
    *tail = reslist_new(&r, at);
    tail = &(*tail)->next;
  }
  // A copy of the identifier of the third resource, "a".
  resid probe = rl->next->next->rid;
  probe.seq = 99;
  EXPECT_EQ(reslist_find(rl, &probe), rl->next->next) << "sequence numbers are not compared";
  // Reads the values without a null check, so the sort itself has to place resources that lack the
  // attribute.
  auto by_text = [](const attr* a, const attr* b) { return std::strcmp(a->values->text, b->values->text); };
  rl = reslist_qsort(rl, by_text, "name", 1);
  EXPECT_EQ(attrlist_find(rl->attrs, "name"), nullptr) << "without the attribute: first ascending";
  EXPECT_STREQ(rl->next->attrs->values->text, "a");
  rl = reslist_qsort(rl, by_text, "name", 0);
  reslist* last = rl;
  while (last->next != nullptr) last = last->next;
  EXPECT_EQ(last->attrs, nullptr) << "and last descending";
  EXPECT_STREQ(rl->attrs->values->text, "c");
  reslist* copy = reslist_dup(rl);
  EXPECT_STREQ(copy->attrs->values->text, "c");
  reslist_free(copy);
  reslist_free(rl);
}

TEST(QevResources, UserAndHostTexts) {
  char a[] = "joe@host";
  char* user = nullptr;
  char* host = nullptr;
  char sep = 0;
  // The text is cut in place, hence the writable arrays. The separator goes into sep and its
  // position is returned, so writing it back restores the text.
  char* p = parse_user_host(a, &user, &host, &sep, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(user, "joe");
  EXPECT_STREQ(host, "host");
  *p = sep;
  EXPECT_STREQ(a, "joe@host");
  char b[] = "host/joe";
  parse_user_host(b, &user, &host, &sep, 0);
  EXPECT_STREQ(user, "joe");
  EXPECT_STREQ(host, "host");
  char c[] = "alone";
  // Without a separator the result is null, and the last argument decides whether the word is the
  // user (1) or the host (0).
  EXPECT_EQ(parse_user_host(c, &user, &host, &sep, 1), nullptr);
  EXPECT_STREQ(user, "alone");
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(parse_user_host(c, &user, &host, &sep, 0), nullptr);
  EXPECT_STREQ(host, "alone");
}

TEST(QevResources, ThreadRecordsAndIssock) {
  qev_t* mine = get_qev_t();
  qev_t* other = nullptr;
  // Only the addresses are compared; the record of the finished thread is not read.
  std::thread([&] { other = get_qev_t(); }).join();
  EXPECT_NE(mine, other);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(issock(fds[0]), 1) << "a pipe counts";
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(issock(0) == 0 || issock(0) == 1, true);
  EXPECT_EQ(restype_lookup("x"), nullptr);
}

}  // namespace
