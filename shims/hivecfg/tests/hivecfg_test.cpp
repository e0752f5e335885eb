// The registry environment: values of the user's key and of the instance's
// key land at their rows' offsets of the block, by kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ntshim/hivecfg.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"

namespace reg = ntshim::reg;

namespace {

void put(reg::Root root, const std::string& key, const char* name, const char* value) {
  reg::Key k;
  ASSERT_EQ(reg::create_key(reg::local_root(root), key, reg::kAllAccess, "", k), reg::kOk);
  ASSERT_EQ(reg::set_string(k, name, value), reg::kOk);
}

const char* text_at(void* block, int32_t offset) {
  return reinterpret_cast<const char*>(static_cast<hivecfg_env_block*>(block)->bytes + offset);
}

constexpr const char* kUser = "SOFTWARE\\Daltrix\\Environment";

TEST(HiveCfg, LayoutIsTheBlocksOwn) {
  // Rows keep their documented order; buffers lie inside the byte block and
  // do not overlap (DALTRIXDIR takes 257 bytes; pointers 4).
  EXPECT_STREQ(hivecfg_env_layout[0].name, "DALTRIXDIR");
  EXPECT_STREQ(hivecfg_env_layout[52].name, "NODEFDAC");
  std::string used(HIVECFG_ENV_BYTES, '.');
  for (const hivecfg_env_row& r : hivecfg_env_layout) {
    int32_t size = r.offset == 355 ? 257 : r.maximum;
    ASSERT_LE(r.offset + size, HIVECFG_ENV_BYTES) << r.name;
    for (int32_t i = r.offset; i < r.offset + size; ++i) {
      ASSERT_EQ(used[i], '.') << r.name << " overlaps at " << i;
      used[i] = 'x';
    }
  }
}

TEST(HiveCfg, UserAndInstanceValuesByKind) {
  ntshim::TempRoot root;
  put(reg::Root::CurrentUser, kUser, "DBDATE", "Y4MD-");
  put(reg::Root::CurrentUser, kUser, "DALTRIXSERVER", "ol_one");
  put(reg::Root::CurrentUser, kUser, "DELIMIDENT", "yes");
  put(reg::Root::CurrentUser, kUser, "DBANSIWARN", "Y");
  put(reg::Root::CurrentUser, kUser, "CLIENT_LOCALE", "en_US.8859-1");
  put(reg::Root::CurrentUser, kUser, "DBMONEYSCALE", "toolong");  // 7 >= 6
  put(reg::Root::CurrentUser, kUser, "WIN32PASS", "secret");      // never filled
  const std::string inst = "SOFTWARE\\Daltrix\\Vantor\\ol_one\\Environment";
  put(reg::Root::LocalMachine, inst, "DBDATE", "DMY4/");  // the user's wins
  put(reg::Root::LocalMachine, inst, "DALTRIXDIR", "/opt/dx");
  put(reg::Root::LocalMachine, inst, "DB_LOCALE", "en_US.819");

  void* block = nullptr;
  ASSERT_EQ(DltxRegEnv(0x80000001u, 1, &block, std::realloc), 0);
  auto* b = static_cast<hivecfg_env_block*>(block);
  EXPECT_STREQ(text_at(block, 148), "Y4MD-");
  EXPECT_STREQ(text_at(block, 0), "ol_one");
  EXPECT_EQ(std::memcmp(text_at(block, 1120), "y\0", 2), 0);
  EXPECT_EQ(b->bytes[354], 'Y');
  EXPECT_EQ(b->bytes[355], '/');  // DALTRIXDIR follows the character
  EXPECT_STREQ(text_at(block, 355), "/opt/dx");
  EXPECT_STREQ(text_at(block, 1847), "");
  EXPECT_STREQ(text_at(block, 1162), "");
  ASSERT_NE(b->ptr[0], nullptr);
  ASSERT_NE(b->ptr[1], nullptr);
  EXPECT_STREQ(b->ptr[0], "en_US.8859-1");
  EXPECT_STREQ(b->ptr[1], "en_US.819");
  std::free(block);

  // Without bit 1 the instance's values stay out.
  block = nullptr;
  ASSERT_EQ(DltxRegEnv(0x80000001u, 0, &block, std::realloc), 0);
  EXPECT_STREQ(text_at(block, 355), "");
  EXPECT_EQ(static_cast<hivecfg_env_block*>(block)->ptr[1], nullptr);
  std::free(block);
}

TEST(HiveCfg, EmptyStoreAndSingleValues) {
  ntshim::TempRoot root;
  void* block = nullptr;
  ASSERT_EQ(DltxRegEnv(0x80000001u, 1, &block, std::realloc), 0);
  const auto* b = static_cast<hivecfg_env_block*>(block);
  for (int i = 0; i < HIVECFG_ENV_BYTES; ++i) ASSERT_EQ(b->bytes[i], 0) << i;
  std::free(block);
  EXPECT_EQ(DltxRegEnv(0x80000001u, 1, nullptr, std::realloc), 87);

  char buf[16];
  EXPECT_EQ(DltxRegGetEnv(0x80000002u, "DALTRIXSQLHOSTS", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "");
  put(reg::Root::LocalMachine, kUser, "DALTRIXSQLHOSTS", "hostsmachine");
  EXPECT_EQ(DltxRegGetEnv(0x80000002u, "DALTRIXSQLHOSTS", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "hostsmachine");
  EXPECT_EQ(DltxRegGetEnv(0x80000002u, "DALTRIXSQLHOSTS", buf, 12), 234);
}

}  // namespace
