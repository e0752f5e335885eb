// Module state and module tables.
#include <unistd.h>

#include <thread>

#include "helpers.h"
#include "hostbase/output.h"

namespace {

using xt::EngineTest;

// The module state is kept per thread, so a new thread must see the defaults whatever the main
// thread's record holds by now.
TEST_F(EngineTest, NewThreadStartsWithDefaults) {
  struct Seen {
    char mode, answer;
    std::string suffix;
    int32_t logfd, perm;
    const void* handlers;
  } seen{};
  std::thread t([&] {
    // The values are copied inside the thread and before T_threadexit(), since the same accessors
    // called from the main thread would reach that thread's record. The handlers pointer is only
    // compared with null later, not followed.
    seen = {*getMode(), *getIflg(), getSufx(), *getLogfd(), *getPerm(), asm_state()->handlers};
    T_threadexit();
  });
  // Joining first makes it valid to read seen here without a lock.
  t.join();
  EXPECT_EQ(seen.mode, 0);
  EXPECT_EQ(seen.answer, 'n');
  EXPECT_EQ(seen.suffix, ".R");
  EXPECT_EQ(seen.logfd, -1);
  EXPECT_EQ(seen.perm, 0);
  EXPECT_NE(seen.handlers, nullptr);
}

TEST_F(EngineTest, AccessorsReachTheThreadsOwnRecord) {
  asm_t* a = asm_state();
  *getEflg() = 7;
  EXPECT_EQ(a->eflg, 7);
  // Both sides are char pointers, so this compares addresses, not text: the accessor must return
  // the record's own array.
  EXPECT_EQ(getName(), a->name);
  EXPECT_EQ(getEncryptedkey(), a->key);
  // The primary buffer's three words open the record.
  EXPECT_EQ(static_cast<void*>(&a->pri_alloc), static_cast<void*>(a));
  *getEflg() = 0;
}

// getpwd takes the name from the thread's record and the directory from its argument, and may
// change either. A pseudo volume name gains its backslash while the buffer stays; with a drive
// name the buffer "D:" becomes "D:\" and the name stays.
TEST_F(EngineTest, GetpwdPseudoDirectoriesAndDrives) {
  struct Case {
    const char* name;
    const char* buf_in;
    const char* name_out;
    const char* buf_out;
  } cases[] = {
      {"REGISTRY:", "keep", "REGISTRY:\\", "keep"},
      {"REPAIRDISK:", "keep", "REPAIRDISK:\\", "keep"},
      {"/pseudo", "keep", "/pseudo", "keep"},
      {"C:\\file", "D:", "C:\\file", "D:\\"},
  };
  for (const auto& c : cases) {
    std::strcpy(getName(), c.name);
    char buf[1100];
    std::strcpy(buf, c.buf_in);
    EXPECT_EQ(getpwd(buf), buf);
    EXPECT_STREQ(getName(), c.name_out) << c.name;
    EXPECT_STREQ(buf, c.buf_out) << c.name;
  }
  // With no name and an empty buffer getpwd has to supply a directory itself; which one depends on
  // where the test runs, so only the closing backslash is checked.
  getName()[0] = '\0';
  char buf[1100] = "";
  getpwd(buf);
  size_t n = std::strlen(buf);
  // Must stop the test on failure: with n at 0 the index n - 1 would wrap around.
  ASSERT_GT(n, 0u);
  EXPECT_EQ(buf[n - 1], '\\');
}

// Both kinds of slash end the directory part, and the suffixes .pure and .q are dropped.
TEST_F(EngineTest, MynameDropsDirectoryAndPureSuffix) {
  char saved[1024];
  std::strncpy(saved, getMyname() ? getMyname() : "", sizeof saved - 1);
  setMyname("C:\\cbx\\bin\\uasm.pure");
  EXPECT_STREQ(asm_myname(), "uasm");
  setMyname("/opt/cbx/bin/uasm.pure");
  EXPECT_STREQ(asm_myname(), "uasm");
  setMyname("D:\\x\\tool.q");
  EXPECT_STREQ(asm_myname(), "tool");
  setMyname(saved);
}

TEST_F(EngineTest, KeySlotKeepsTwentyCharacters) {
  assignEncryptedkey("abcdefghijklmnopqrstuvwxyz0123");
  // Twenty characters fill the slot without a terminator being written, so reading it as a string
  // relies on byte 20 being zero already.
  EXPECT_EQ(std::string(getEncryptedkey()), "abcdefghijklmnopqrst");
  // A marker behind the slot: assigning "ab" must zero bytes 2 to 19 and leave this one alone. The
  // comparison uses memcmp because a string compare would stop at the first zero.
  getEncryptedkey()[20] = 'Z';
  assignEncryptedkey("ab");
  EXPECT_EQ(std::memcmp(getEncryptedkey(), "ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0Z", 21), 0)
      << "the 21st byte is not written";
  // Unlike assigning, clearing covers all 21 bytes, the marker included.
  char* k = clearEncryptedkey();
  for (int i = 0; i < 21; ++i) EXPECT_EQ(k[i], 0);
}

TEST_F(EngineTest, ArInitBuildsTheArgumentList) {
  char a0[] = "compressasm", a1[] = "-vv";
  char* argv[] = {a0, a1, nullptr};
  asm_args rec{};
  ASSERT_EQ(ar_init(&rec, argv, nullptr), &rec);
  ASSERT_NE(rec.args, nullptr);
  EXPECT_STREQ(rec.args->name, "compressasm");
  ASSERT_NE(rec.args->next, nullptr);
  EXPECT_STREQ(rec.args->next->name, "-vv");
  EXPECT_EQ(rec.args->next->next, nullptr);
  for (id* n = rec.args; n;) {
    id* next = n->next;
    free(n->name);
    free(n);
    n = next;
  }
  // A vector holding only its terminator has no program name, and ar_init reports that with null
  // instead of the record.
  char* empty[] = {nullptr};
  EXPECT_EQ(ar_init(&rec, empty, nullptr), nullptr);
}

// Comparing whole vectors fixes both the order and the membership of the linked tables, so a row
// added, moved or removed has to be changed here too. The two lists differ on purpose:
// ntuserdatasm is a recover row only, while null, nullasm, skip, posixcrcasm and always are save
// rows only.
TEST_F(EngineTest, TablesInSearchOrder) {
  std::vector<std::string> rnames, snames;
  for (const asm_rrow* r = *getAsmrfuncs(); r; r = r->next) rnames.push_back(r->name);
  for (const asm_srow* r = *getAsmsfuncs(); r; r = r->next) snames.push_back(r->name);
  EXPECT_EQ(rnames, (std::vector<std::string>{"asm", "xlateasm", "compressasm", "logasm", "holey", "mailasm",
                                              "swapasm", "atimeasm", "rawasm", "bigasm", "pw2", "pw1", "rdiskasm",
                                              "registryasm", "ntuserdatasm"}));
  EXPECT_EQ(snames, (std::vector<std::string>{"asm", "null", "nullasm", "skip", "posixcrcasm", "xlateasm",
                                              "compressasm", "logasm", "mailasm", "holey", "atimeasm", "swapasm",
                                              "always", "rawasm", "bigasm", "pw2", "pw1", "rdiskasm",
                                              "registryasm"}));
  // The heads are compared as pointers; the same first row means the same list.
  EXPECT_EQ(*getDefaultrfuncs(), *getAsmrfuncs());
  std::vector<std::string> kw;
  for (const asm_keyword* k = asm_keywords(); k; k = k->next) kw.push_back(k->keyword);
  EXPECT_EQ(kw, (std::vector<std::string>{"ignore", "allow", "forget", "password"}));
  EXPECT_EQ(find_recover_row("compressasm")->chunkfilter, compress_filterdata);
  EXPECT_EQ(find_recover_row("xlateasm")->recover, xlateasm_recover);
  EXPECT_EQ(find_save_row("skip")->sw[2], 1);
  EXPECT_EQ(find_save_row("nullasm")->sw[2], 0);
  EXPECT_STREQ(Cbx_directive, "C:\\CORBELIN.CFG");
  EXPECT_STREQ(Logfile, "C:\\CORBELIN.LOG");
}

TEST_F(EngineTest, ApplyingSaveRowsSetsTheOptions) {
  *getWhen() = 12345;
  save_options o{};
  // Values that the "asm" row must overwrite: when comes from getWhen(), and sparse goes back to
  // 0.
  o.when = 99;
  o.sparse = 3;
  // The caller supplies the chain nodes, and they must live as long as the options that link them.
  asdf_chain n1{}, n2{}, n3{}, n4{};
  asm_apply_srow(&o, find_save_row("asm"), &n1);
  EXPECT_EQ(o.when, 12345);
  EXPECT_EQ(o.sparse, 0);
  EXPECT_EQ(o.chain, nullptr);
  asm_apply_srow(&o, find_save_row("holey"), &n1);
  // Applied twice to show that sparse is set to 2, not added up.
  asm_apply_srow(&o, find_save_row("holey"), &n1);
  EXPECT_EQ(o.sparse, 2);
  asm_apply_srow(&o, find_save_row("always"), &n1);
  EXPECT_EQ(o.when, 0);
  // n1 was offered to the earlier rows too but is linked only now, by the first row that brings a
  // wrapper.
  asm_apply_srow(&o, find_save_row("compressasm"), &n1);
  EXPECT_EQ(o.filterdata, compress_filterdata);
  EXPECT_EQ(o.estpct, 55);
  asm_apply_srow(&o, find_save_row("posixcrcasm"), &n2);
  asm_apply_srow(&o, find_save_row("compressasm"), &n3);  // already in the chain
  asm_apply_srow(&o, find_save_row("xlateasm"), &n4);
  // New nodes go to the front, so the chain runs xlate, CRC, compress, the reverse of the order
  // applied; n3 stays out.
  ASSERT_EQ(o.chain, &n4);
  EXPECT_EQ(n4.row, &Xlate_wrapper);
  EXPECT_EQ(n4.next, &n2);
  EXPECT_EQ(n2.row, &PosixCRC_wrapper);
  EXPECT_EQ(n2.next, &n1);
  EXPECT_EQ(n1.row, &Compress_wrapper);
  EXPECT_EQ(n1.next, nullptr);
  // The shared rows stay unlinked.
  EXPECT_EQ(Compress_wrapper.next, nullptr);
  EXPECT_EQ(Xlate_wrapper.next, nullptr);
  asm_apply_srow(&o, find_save_row("logasm"), nullptr);
  EXPECT_EQ(o.sw[0], 1);
  // The "asm" row also clears the switch that logasm set.
  asm_apply_srow(&o, find_save_row("asm"), nullptr);
  EXPECT_EQ(o.sw[0], 0);
  *getWhen() = 0;
}

}  // namespace
