// Message files written by a Python script from the file layout: texts by
// number through both index forms, the language directory candidates, the
// read window, cut texts, fallback texts and broken files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../values/tests/child_process.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"
#include "sqlrt/msgfile.h"
#include "msgfile_fixture.h"

namespace {

// Keeps the helpers for the per-thread message-file state. A test that changes files or variables
// does its lookups on a new thread, since a thread that has already opened a file goes on using
// it.
class MsgFiles : public MsgFileFixture {
 public:
  // Runs fn on a new thread: a fresh per-thread message-file state.
  static void on_thread(const std::function<void()>& fn) {
    // Joined before returning, so the lambda may capture the caller's locals by reference. An
    // ASSERT inside fn ends only fn, not the test.
    std::thread t(fn);
    t.join();
  }
  // Returns the text and, when asked, the code through rc. The buffer is zero-filled and has at
  // least one byte, so a call that writes nothing reads as an empty string.
  static std::string get(int32_t number, int32_t* rc = nullptr, int32_t size = 256) {
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1));
    int32_t len = -1;
    int32_t r = rgetlmsg(number, buf.data(), size, &len);
    if (rc) *rc = r;
    return buf.data();
  }
};

TEST_F(MsgFiles, BothIndexFormsByteForByte) {
  // Check the script's bytes against the layout once: magic, count, entry,
  // text offset.
  write("msg/en_us/04E4/os.dxm", 0xFE68, {{30001, "abc"}, {-30002, "de"}});
  FILE* f = std::fopen((dir + "/msg/en_us/04E4/os.dxm").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char b[64];
  size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  // The entries are sorted by signed number, so -30002 comes first although it was passed second.
  // Its text starts at 0x14 = 20, after the 4-byte header and two entries of 8 bytes; the next
  // starts 2 bytes later at 0x16.
  const unsigned char want[] = {0xFE, 0x68, 0x00, 0x02,                          // magic, count
                                0x8A, 0xCE, 0x00, 0x02, 0x00, 0x00, 0x00, 0x14,  // -30002
                                0x75, 0x31, 0x00, 0x03, 0x00, 0x00, 0x00, 0x16,  // 30001
                                'd',  'e',  'a',  'b',  'c'};
  ASSERT_EQ(n, sizeof want);
  EXPECT_EQ(std::memcmp(b, want, n), 0);

  on_thread([&] {
    int32_t rc = 1;
    EXPECT_EQ(get(30001, &rc), "abc");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get(-30002, &rc), "de");
    EXPECT_EQ(rc, 0);
    // Numbers beyond 16 bits are not in a short-entry file, whatever their
    // low half says.
    get(30001 + 65536, &rc);
    EXPECT_EQ(rc, MSG_E_NOTFOUND);
  });
  // The numbers ±70000 do not fit in 16 bits and so need the other index form. The file replaces
  // the previous one at the same path, which the new thread below picks up.
  write("msg/en_us/04E4/os.dxm", 0xFE69, {{70000, "seventy"}, {-70000, "minus"}, {5, "x"}});
  on_thread([&] {
    int32_t rc = 1;
    EXPECT_EQ(get(70000, &rc), "seventy");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get(-70000, &rc), "minus");
    EXPECT_EQ(rc, 0);
  });
}

TEST_F(MsgFiles, EveryNumberOfALargeIndexIsFound) {
  for (uint16_t magic : {uint16_t{0xFE68}, uint16_t{0xFE69}}) {
    std::vector<Msg> msgs;
    // The numbers run from 28001 to 30998 in steps of 3, so number + 1 is never present and each
    // lookup of it has to end between two entries.
    for (int32_t i = 0; i < 1000; ++i) msgs.push_back({28001 + i * 3, "t" + std::to_string(i)});
    write("msg/en_us/04E4/os.dxm", magic, msgs);
    on_thread([&] {
      for (int32_t i = 0; i < 1000; ++i) {
        int32_t rc = 1;
        ASSERT_EQ(get(28001 + i * 3, &rc), "t" + std::to_string(i)) << i;
        ASSERT_EQ(rc, 0);
        get(28001 + i * 3 + 1, &rc);  // between two entries
        ASSERT_EQ(rc, MSG_E_NOTFOUND) << i;
      }
      // The two lookups that follow test the ends of the search: 28000 lies just below the first
      // entry and 31001 just above the last.
      int32_t rc = 1;
      get(28000, &rc);
      EXPECT_EQ(rc, MSG_E_NOTFOUND);
      get(28001 + 3000, &rc);
      EXPECT_EQ(rc, MSG_E_NOTFOUND);
    });
  }
}

TEST_F(MsgFiles, LanguageDirectoryCandidates) {
  struct Case {
    const char* dblang;         // "" unset
    const char* client_locale;  // "" unset
    const char* where;          // directory of the file below DALTRIXDIR
  } cases[] = {
      {"german", "", "msg/german/"},
      {"german", "", "german/"},
      {"", "en_US.CP1252", "msg/en_US.CP1252/"},
      {"", "", "msg/en_us/04E4/"},
      {"", "", "msg/en_US.1252/"},
      {"", "", "msg/"},
      {"", "", "msg/english/"},
      {"", "", ""},               // a missing variable: DALTRIXDIR and the name
      {"french", "", "msg/en_us/04E4/"},  // no French file: the default
  };
  for (const Case& c : cases) {
    // Only one candidate file may exist per round, or an earlier match would hide the one under
    // test. The asterisk stays outside the quotes so that the shell expands it, and the directory
    // itself remains.
    std::string wipe = "rm -rf '" + dir + "'/* ";
    ASSERT_EQ(std::system(wipe.c_str()), 0);
    // The message text is the directory name, so the lookup below also tells which file was read.
    // In the row with the empty name the text is empty too, and the path comparison carries the
    // check.
    write(std::string(c.where) + "os.dxm", 0xFE68, {{30000, c.where}});
    put(std::string("DBLANG=") + c.dblang);
    put(std::string("CLIENT_LOCALE=") + c.client_locale);
    // Has to come after both variables are set, as in the fixture's SetUp, so that the next lookup
    // starts from the new values.
    msg_reset_language();
    on_thread([&] {
      const char* p = rmsgfname("os.dxm");
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(p), dir + "/" + c.where + "os.dxm") << c.where;
      EXPECT_EQ(get(30000), c.where);
    });
  }
  // Directory names are case-sensitive: msg/EN_US/04E4 is not the default.
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'/*").c_str()), 0);
  write("msg/EN_US/04E4/os.dxm", 0xFE68, {{30000, "upper"}});
  put("DBLANG=");
  put("CLIENT_LOCALE=");
  msg_reset_language();
  // A file that is not found gives an empty name, whereas a path that does not fit gives a null
  // pointer, as the next test shows.
  on_thread([&] { EXPECT_STREQ(rmsgfname("os.dxm"), ""); });
}

TEST_F(MsgFiles, NoRoomForThePath) {
  // A slash and 100 letters leave no room for the rest of the path. The text then falls back to
  // the built-in one with the number in it.
  put("DALTRIXDIR=/" + std::string(100, 'd'));
  on_thread([&] {
    EXPECT_EQ(rmsgfname("os.dxm"), nullptr);
    int32_t rc = 1;
    std::string t = get(30000, &rc);
    EXPECT_EQ(rc, MSG_E_PATH);
    EXPECT_EQ(t, "Unknown error message number '30000'\n");
  });
}

TEST_F(MsgFiles, IndexIsReadOnceWhenTheFileOpens) {
  std::vector<Msg> msgs;
  for (int32_t i = 0; i < 40; ++i) msgs.push_back({30000 + i, "n" + std::to_string(i)});
  write("msg/en_us/04E4/os.dxm", 0xFE68, msgs);
  on_thread([&] {
    EXPECT_EQ(get(30020), "n20");
    // Spoil the index on disk: the open file's index is kept, so every
    // number is still found...
    std::string p = dir + "/msg/en_us/04E4/os.dxm";
    // Opened for update so that the bytes change in place in the very file the lookup has open; a
    // deleted and newly written file would be a different one.
    FILE* f = std::fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // 40 entries of 8 bytes, written from offset 4, cover exactly the index. The header and the
    // texts stay intact.
    std::vector<char> junk(40 * 8, '\x7f');
    std::fseek(f, 4, SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
    EXPECT_EQ(get(30021), "n21");
    EXPECT_EQ(get(30001), "n1");
    // ... until the file is opened again (another file was asked for).
    int32_t rc = 0;
    get(100, &rc);
    get(30001, &rc);
    // Which error comes back is left open; with the junk index the lookup merely has to fail.
    EXPECT_NE(rc, 0);
  });
}

TEST_F(MsgFiles, CutTextsAndSizes) {
  std::string thirty(30, 'x');
  for (int i = 0; i < 30; ++i) thirty[i] = static_cast<char>('a' + i % 26);
  write("msg/en_us/04E4/os.dxm", 0xFE68, {{30000, thirty}});
  on_thread([&] {
    char buf[16];
    int32_t len = 0;
    // Size 10 leaves 9 characters and the terminator, but the length reported is the full 30, so a
    // caller can see how much room is needed.
    EXPECT_EQ(rgetlmsg(30000, buf, 10, &len), MSG_E_CUT);
    EXPECT_EQ(std::string(buf), thirty.substr(0, 9));
    EXPECT_EQ(len, 30);
    std::vector<char> big(65536 + 16, '#');
    // The low 16 bits of 65536 are zero, so a size held in 16 bits would be refused like the 0
    // below.
    EXPECT_EQ(rgetlmsg(30000, big.data(), 65536, &len), 0);  // not taken as 0
    EXPECT_EQ(std::string(big.data()), thirty);
    EXPECT_EQ(rgetlmsg(30000, buf, 0, &len), -1);
    EXPECT_EQ(rgetlmsg(30000, nullptr, 10, &len), -1);
    std::vector<char> exact(31);
    // 30 characters and the terminator fit exactly in 31 bytes; with 30 the text is cut.
    EXPECT_EQ(rgetmsg(30000, exact.data(), 31), 0);
    EXPECT_EQ(rgetmsg(30000, exact.data(), 30), MSG_E_CUT);
    char* m = mmsgtext(30000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m), thirty);
    cexp_free(m);  // a copy of the caller's
  });
}

TEST_F(MsgFiles, FallbackTexts) {
  on_thread([&] {
    // No file at all: the built-in formats.
    int32_t rc = 0;
    EXPECT_EQ(get(100, &rc), "Cannot open file 'sql.dxm'\n");
    EXPECT_EQ(rc, MSG_E_OPEN);
    EXPECT_EQ(get(30000, &rc), "Cannot open file 'os.dxm'\n");
    char buf[8];
    int32_t len = 0;
    // The fallback text is cut to 7 characters and the terminator, yet the code stays MSG_E_OPEN
    // and does not turn into MSG_E_CUT.
    EXPECT_EQ(rgetlmsg(100, buf, sizeof buf, &len), MSG_E_OPEN);
    EXPECT_STREQ(buf, "Cannot ");
    get(32765, &rc);
    // 32765 is the number of the "cannot open" format itself, and asking for it without a file
    // gives -1.
    EXPECT_EQ(rc, -1);
  });
  // The file's own formats when they carry exactly the conversion; others
  // are not used as formats.
  write("msg/en_us/04E4/os.dxm", 0xFE68,
        {{32765, "No file %s."}, {32766, "No message %d (%%)."}, {30000, "t"}});
  on_thread([&] {
    int32_t rc = 0;
    // Only os.dxm exists, so number 100 still fails to open sql.dxm, but the wording now comes
    // from message 32765 in os.dxm.
    EXPECT_EQ(get(100, &rc), "No file sql.dxm.");
    EXPECT_EQ(rc, MSG_E_OPEN);
    EXPECT_EQ(get(30001, &rc), "No message 30001 (%).");
    EXPECT_EQ(rc, MSG_E_NOTFOUND);
    get(32766 + 65536, &rc);
    // 98302 has 32766 in its low 16 bits and must not be taken for that format message.
    EXPECT_EQ(rc, MSG_E_NOTFOUND);
  });
  // A format is filled with a single argument, a string for 32765 and a number for 32766. Two
  // conversions, a different one, a width or none at all therefore lead back to the built-in text.
  for (const char* bad : {"No file %s %s.", "No file %n.", "No file %d.", "No file.", "%5s"}) {
    write("msg/en_us/04E4/os.dxm", 0xFE68, {{32765, bad}, {32766, "%s"}});
    on_thread([&] {
      int32_t rc = 0;
      EXPECT_EQ(get(100, &rc), "Cannot open file 'sql.dxm'\n") << bad;
      EXPECT_EQ(get(30001, &rc), "Unknown error message number '30001'\n") << bad;
    });
  }
}

TEST_F(MsgFiles, BrokenFiles) {
  // In "text past the end" the entry for 30000 (0x7530) claims 16 bytes at offset 12, but the file
  // ends at 15. "short index" announces 5 entries, which need 40 bytes, and holds 12. An index of
  // zero entries is valid, so there the number is just not found.
  struct Case {
    const char* what;
    // The strings are built with explicit lengths because the bytes contain zeros, at which a
    // plain literal would end.
    std::string bytes;
    int32_t number, rc;
  } cases[] = {
      {"bad magic", std::string("\xFE\x67\x00\x01", 4) + std::string(8, '\0'), 30000, MSG_E_MAGIC},
      {"short header", std::string("\xFE", 1), 30000, MSG_E_MAGIC},
      {"short index", std::string("\xFE\x68\x00\x05", 4) + std::string(12, '\0'), 30000,
       MSG_E_INDEX},
      {"text past the end",
       std::string("\xFE\x68\x00\x01\x75\x30\x00\x10\x00\x00\x00\x0C" "abc", 15), 30000,
       MSG_E_INDEX},
      {"offset far away",
       std::string("\xFE\x68\x00\x01\x75\x30\x00\x02\xFF\xFF\xFF\xF0", 12), 30000, MSG_E_INDEX},
      {"empty index", std::string("\xFE\x69\x00\x00", 4), 30000, MSG_E_NOTFOUND},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "/msg/en_us/04E4'").c_str()), 0);
    FILE* f = std::fopen((dir + "/msg/en_us/04E4/os.dxm").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
    on_thread([&] {
      int32_t rc = 0;
      get(c.number, &rc);
      EXPECT_EQ(rc, c.rc) << c.what;
    });
  }
  // A negative text length is refused.
  write("msg/en_us/04E4/os.dxm", 0xFE68, {{30000, "abc", -3}});
  on_thread([&] {
    int32_t rc = 0;
    get(30000, &rc);
    EXPECT_EQ(rc, MSG_E_INDEX);
  });
}

TEST_F(MsgFiles, ExplicitFileServesEveryNumber) {
  write("mine.dxm", 0xFE69, {{100, "from mine"}, {30000, "also mine"}});
  write("msg/en_us/04E4/sql.dxm", 0xFE68, {{100, "from the table"}});
  on_thread([&] {
    EXPECT_EQ(get(100), "from the table");
    std::string p = dir + "/mine.dxm";
    // From here on one file answers for 100 and 30000, which otherwise come from sql.dxm and
    // os.dxm.
    EXPECT_EQ(_setmsgfile(p.c_str()), 0);
    EXPECT_EQ(get(100), "from mine");
    EXPECT_EQ(get(30000), "also mine");
    std::string too_long(128, 'a');
    // A name of 128 characters is refused and the earlier choice stays in force; only the empty
    // name below goes back to the language directories.
    EXPECT_EQ(_setmsgfile(too_long.c_str()), -1);
    EXPECT_EQ(get(100), "from mine");  // kept
    EXPECT_EQ(_setmsgfile(""), 0);
    EXPECT_EQ(get(100), "from the table");
    FILE* s = nullptr;
    EXPECT_EQ(rseekmsg(100, &s), 0);
    ASSERT_NE(s, nullptr);
    char b[16] = {};
    // The stream is left at the start of the text, whose length is 14 bytes. The zeroed 16-byte
    // buffer supplies the terminator.
    EXPECT_EQ(std::fread(b, 1, 14, s), 14u);
    EXPECT_STREQ(b, "from the table");
  });
}

TEST(MsgLocale, FixedTextWhenTheLocaleFails) {
  childtest::run({{"CLIENT_LOCALE", "xx_NOWHERE.none"}}, [](childtest::Checker& k) {
    char buf[64];
    int32_t len = 0;
    int32_t rc = rgetlmsg(100, buf, sizeof buf, &len);
    k.eq(rc, -23101, "locale error returned");
    k.eq(std::string(buf), std::string("Unable to load locale categories."), "fixed text");
    // A number from the other file range gets the same fixed text; size 7 leaves "Unable" and the
    // terminator.
    rc = rgetlmsg(30000, buf, 7, &len);
    k.eq(std::string(buf), std::string("Unable"), "cut fixed text");
  });
}

}  // namespace
