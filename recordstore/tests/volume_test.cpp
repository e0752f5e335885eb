// Volumes: the VolHdr format byte for byte, mount counting, dirty word,
// header checks, destroy and rename, the whole-file lock between processes.
#include <fcntl.h>
#include <sys/stat.h>

#include "kesp_testutil.h"

using namespace kesp_test;

namespace {

// Builds the whole 8192-byte image, so a comparison also proves that unused bytes are zero. The
// title is copied without a terminator; the zero fill supplies it, which holds for titles of up to
// 39 characters because the next word starts at offset 40.
std::vector<unsigned char> expected_fresh_header(const std::string& title, int32_t pps) {
  std::vector<unsigned char> b(8192, 0);
  memcpy(b.data(), title.data(), title.size());
  le32(b, 40, 199703);
  le32(b, 52, 263415);
  le32(b, 64, pps);
  for (int i = 0; i < 56; ++i) {
    // Entries are 144 bytes apart after a 68-byte head: entry 0 starts at 68, entry 55 at 7988,
    // and the table ends at 8132, leaving 60 zero bytes. A free entry is not all zero, since five
    // of its words hold -1.
    size_t e = 68 + size_t(i) * 144;
    for (size_t off : {112, 116, 120, 124, 128}) le32(b, e + off, -1);
  }
  return b;
}

class KespVolume : public StoreTest {};

TEST_F(KespVolume, FormatWritesTheHeaderByteForByte) {
  ASSERT_EQ(kesp_format(vol().c_str(), "test volume"), 0);
  EXPECT_EQ(read_file(vol() + "/VolHdr"), expected_fresh_header("test volume", 262143));
  struct stat st;
  ASSERT_EQ(stat((vol() + "/VolHdr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The title field is 40 bytes including its terminating zero, so 40 characters give -531 and 39
  // still fit. The second call also shows that formatting over an existing volume succeeds.
  EXPECT_EQ(kesp_format(vol().c_str(), std::string(40, 't').c_str()), -531);
  EXPECT_EQ(kesp_format(vol().c_str(), std::string(39, 't').c_str()), 0);
}

// Follows one header image through two states, with the file open and after a clean dismount. The
// expectation is patched word by word from the fresh header, so a change to some other byte fails
// the comparison too.
TEST_F(KespVolume, EntryAndDirtyWordAfterCreateAndCleanDismount) {
  int32_t v = mounted();
  EXPECT_EQ(kesp_isdirty(v), 0);
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "media", 1, 0, nullptr), 0);
  int32_t page;
  ASSERT_EQ(kesp::kesp_page_alloc(ofn, 1, &page), 0);
  ASSERT_EQ(page, 0);
  ASSERT_EQ(kesp::kesp_file_setword(ofn, 0x12345678), 0);
  // The header on disk now carries the new entry and dirty 1.
  auto b = read_file(vol() + "/VolHdr");
  std::vector<unsigned char> want = expected_fresh_header("test volume", 262143);
  le32(want, 44, 1);
  // The first file created takes entry 0, which starts right after the 68-byte head.
  size_t e = 68;
  memcpy(&want[e], "media", 5);
  le32(want, e + 40, 1);           // segment 0 given to the file
  le32(want, e + 104, 1);          // page bitmap changed while open
  le32(want, e + 108, 0x12345678);  // user word
  // This word holds the open file number while the file is open and goes back to -1 once it is
  // closed.
  le32(want, e + 112, ofn);
  le32(want, e + 116, 0);
  EXPECT_EQ(b, want);
  EXPECT_EQ(kesp_isdirty(v), 1);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  b = read_file(vol() + "/VolHdr");
  // Just three words return to their idle values. The segment count, the user word and the 0 at
  // offset 116 stay as they were, so they outlive the dismount.
  le32(want, 44, 0);
  le32(want, e + 104, 0);
  le32(want, e + 112, -1);
  EXPECT_EQ(b, want);
  // The page bitmap file holds one segment's words, bit 0 set.
  auto bm = read_file(vol() + "/media");
  // One bit per page, rounded up to whole 32-bit words: (262143 + 31) / 32 gives 8192 words, or
  // 32768 bytes.
  ASSERT_EQ(bm.size(), size_t((262143 + 31) / 32 * 4));
  EXPECT_EQ(bm[0], 1);
  // With 32767 zero bytes, the first byte is the one that is set: page 0, the single page
  // allocated, and no other.
  EXPECT_EQ(std::count(bm.begin(), bm.end(), 0), ptrdiff_t(bm.size() - 1));
  v = kesp_mount(vol().c_str(), 0, 0, 0);
  ASSERT_GE(v, 0);
  EXPECT_EQ(kesp_isdirty(v), 0);
  EXPECT_EQ(kesp_dismount(v, 1), 0);
}

// A second mount of the same path returns the same handle and adds a use, so two dismounts are
// needed before the handle becomes invalid and a third gives -521.
TEST_F(KespVolume, MountCountsUses) {
  int32_t v = mounted();
  EXPECT_EQ(kesp_mount(vol().c_str(), 1, 0, 0), v);
  EXPECT_EQ(kesp_dismount(v, 1), 0);
  EXPECT_EQ(kesp_isdirty(v), 0);  // still mounted
  EXPECT_EQ(kesp_dismount(v, 1), 0);
  EXPECT_EQ(kesp_dismount(v, 1), -521);
  // For a handle that is no longer mounted the answer is 1, not an error code, so a result of 1
  // does not by itself prove a mounted dirty volume.
  EXPECT_EQ(kesp_isdirty(v), 1);
  EXPECT_EQ(kesp_flushvol(v), -521);
  // Handles outside the table, negative or too large, must be refused like a stale one.
  EXPECT_EQ(kesp_dismount(-1, 0), -521);
  EXPECT_EQ(kesp_dismount(100000, 0), -521);
}

TEST_F(KespVolume, MountRefusals) {
  std::ofstream(vol("plain")) << "x";
  EXPECT_EQ(kesp_mount(vol("plain").c_str(), 1, 0, 0), -526);
  EXPECT_EQ(kesp_mount(vol("absent").c_str(), 0, 0, 0), -ENOENT);
  // A directory that is not a volume: refused, and no empty VolHdr left.
  fs::create_directory(vol("empty"));
  // The writable attempt comes first on purpose: had it left an empty VolHdr behind, the read-only
  // mount after it would find a file and not report -ENOENT.
  EXPECT_EQ(kesp_mount(vol("empty").c_str(), 1, 0, 0), -525);
  EXPECT_EQ(kesp_mount(vol("empty").c_str(), 0, 0, 0), -ENOENT);  // read-only: as the open says
  EXPECT_FALSE(fs::exists(vol("empty") + "/VolHdr"));
  // Wrong seal or magic, and a short header.
  ASSERT_EQ(kesp_format(vol().c_str(), "t"), 0);
  auto good = read_file(vol() + "/VolHdr");
  struct Case {
    size_t off;
    int32_t value;
  } cases[] = {{40, 199704}, {52, 0}, {56, 56}, {64, 0}};
  // Each case starts again from the good header and spoils one word, so every refusal is due to
  // that word alone.
  for (const Case& c : cases) {
    auto b = good;
    le32(b, c.off, c.value);
    std::ofstream(vol() + "/VolHdr", std::ios::binary).write(reinterpret_cast<char*>(b.data()), 8192);
    EXPECT_EQ(kesp_mount(vol().c_str(), 1, 0, 0), -525) << c.off;
  }
  // The first 100 bytes are intact and cover the words at 40, 52, 56 and 64 tested above. What is
  // wrong here is the length, so the refusal must come from the short read.
  std::ofstream(vol() + "/VolHdr", std::ios::binary).write(reinterpret_cast<char*>(good.data()), 100);
  EXPECT_EQ(kesp_mount(vol().c_str(), 1, 0, 0), -525);
}

TEST_F(KespVolume, VolckChecksMagicAndSeal) {
  ASSERT_EQ(kesp_format(vol().c_str(), "t"), 0);
  EXPECT_EQ(kesp_volck(vol().c_str()), 0);
  auto b = read_file(vol() + "/VolHdr");
  // Offset 52 is the seal; the magic at offset 40 stays good, so the seal alone causes the -525.
  le32(b, 52, 1);
  std::ofstream(vol() + "/VolHdr", std::ios::binary).write(reinterpret_cast<char*>(b.data()), 8192);
  testing::internal::CaptureStderr();
  // The header fields are looked for in the captured error output at this level. It is set back to
  // 0 right after the call so that later tests do not inherit it.
  Debug = 2;
  EXPECT_EQ(kesp_volck(vol().c_str()), -525);
  Debug = 0;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\tseal\t0x1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\tpages per seg 262143\n"), std::string::npos) << err;
  EXPECT_EQ(kesp_volck(vol("absent").c_str()), -ENOENT);
}

TEST_F(KespVolume, MissingFileFailsWritableMountAndIsRepairedWithFlag4) {
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "gone", 1, 0, nullptr), 0);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  // Removed behind the library's back after a clean dismount: the header still has the entry, but
  // its file is gone.
  fs::remove(vol() + "/gone");
  testing::internal::CaptureStderr();
  EXPECT_EQ(kesp_mount(vol().c_str(), 1, 0, 0), -525);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing file gone"), std::string::npos) << err;
  // A read-only mount only warns.
  testing::internal::CaptureStderr();
  v = kesp_mount(vol().c_str(), 0, 0, 0);
  testing::internal::GetCapturedStderr();
  ASSERT_GE(v, 0);
  ASSERT_EQ(kesp_dismount(v, 0), 0);
  testing::internal::CaptureStderr();
  // Flags 5 are the writable bit 1 plus the repair bit 4. The same volume was refused above with
  // flags 1.
  v = kesp_mount(vol().c_str(), 5, 0, 0);
  err = testing::internal::GetCapturedStderr();
  ASSERT_GE(v, 0);
  EXPECT_NE(err.find("missing file gone; deleting from volume header"), std::string::npos) << err;
  // The repair changed the header, so the volume counts as dirty until the dismount below.
  EXPECT_EQ(kesp_isdirty(v), 1);
  kesp_fstat st[4];
  EXPECT_EQ(kesp_dirstat(v, st, 4), 0);
  EXPECT_EQ(kesp_dismount(v, 1), 0);
  // Deleting the entry must restore its fresh form completely, with no remains of the name or
  // counts, and the dismount must clear the dirty word.
  EXPECT_EQ(read_file(vol() + "/VolHdr"), expected_fresh_header("test volume", 262143));
}

// With the open-file table full (16 slots, all taken by files of another
// volume) the files of a volume being mounted cannot be opened for the
// check. They are not missing: a mount with flags 5 keeps their entries and
// fails like a writable mount with a file it cannot check.
TEST_F(KespVolume, FullOpenFileTableRemovesNoEntriesChild) {
  // The loop below fills the table exactly only when the limit is 16, which the test
  // FullOpenFileTableRemovesNoEntries sets in the environment of its child run.
  KESP_CHILD_ONLY();
  int32_t a = mounted("a");
  std::vector<int32_t> open;
  for (int i = 0; i < 16; ++i) {
    int32_t ofn;
    ASSERT_GE(kesp_createfile(&ofn, a, ("f" + std::to_string(i)).c_str(), 1, 0, nullptr), 0) << i;
    open.push_back(ofn);
  }
  ASSERT_EQ(kesp_format(vol("b").c_str(), "b"), 0);
  int32_t b = kesp_mount(vol("b").c_str(), 1, 0, 0);
  ASSERT_GE(b, 0);
  // Makes the entry without handing back an open file, so it works although volume a holds all 16
  // slots. The result 0 is the entry number.
  ASSERT_EQ(kesp::kesp_file_create(b, "keep", 0), 0);
  ASSERT_EQ(kesp_dismount(b, 1), 0);
  // Taken after the clean dismount; the refused mount below must leave the header identical to the
  // byte, its dirty word included.
  const auto hdr = read_file(vol("b") + "/VolHdr");
  testing::internal::CaptureStderr();
  EXPECT_EQ(kesp_mount(vol("b").c_str(), 5, 0, 0), -525);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("deleting from volume header"), std::string::npos) << err;
  EXPECT_EQ(read_file(vol("b") + "/VolHdr"), hdr);
  // One free slot is enough to check the single file of volume b, so the same mount with flags 5
  // now succeeds and the entry is still there.
  ASSERT_EQ(kesp_closefile(open.back()), 0);
  b = kesp_mount(vol("b").c_str(), 5, 0, 0);
  ASSERT_GE(b, 0);
  kesp_fstat st[2];
  ASSERT_EQ(kesp_dirstat(b, st, 2), 1);
  EXPECT_STREQ(st[0].name, "keep");
  EXPECT_EQ(kesp_dismount(b, 1), 0);
  EXPECT_EQ(kesp_dismount(a, 1), 0);
}

// The slot limit comes from the environment, so the body above runs in a process of its own and
// reports through its exit code.
TEST_F(KespVolume, FullOpenFileTableRemovesNoEntries) {
  EXPECT_EQ(exit_code(run_self("KespVolume.FullOpenFileTableRemovesNoEntriesChild", {"CBX_MAXFILES=16"})), 0);
}

// Formatting does not clear the directory: the file of the earlier volume stays on disk, while the
// new header has no entry for it.
TEST_F(KespVolume, FormatOfAnExistingVolumeRewritesOnlyTheHeader) {
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "old", 1, 0, nullptr), 0);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  ASSERT_EQ(kesp_format(vol().c_str(), "again"), 0);
  EXPECT_TRUE(fs::exists(vol() + "/old"));
  EXPECT_EQ(read_file(vol() + "/VolHdr"), expected_fresh_header("again", 262143));
}

TEST_F(KespVolume, DestroyAndRename) {
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "f", 1, 0, nullptr), 0);
  int32_t page;
  ASSERT_EQ(kesp::kesp_page_alloc(ofn, 1, &page), 0);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  // A volume that is still mounted cannot be destroyed; the attempt must leave it intact, as the
  // dismount and rename that follow rely on.
  EXPECT_EQ(kesp_destroyvol(vol().c_str()), -530);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  ASSERT_TRUE(fs::exists(vol() + "/f.0"));
  ASSERT_EQ(kesp_renamevol(vol().c_str(), vol("w").c_str()), 0);
  EXPECT_FALSE(fs::exists(vol()));
  // Goes through the new name, so it also shows that the renamed directory is still a complete
  // volume.
  EXPECT_EQ(kesp_destroyvol(vol("w").c_str()), 0);
  EXPECT_FALSE(fs::exists(vol("w")));
  // A plain file is unlinked; a missing path gives the system error.
  std::ofstream(vol("plain")) << "x";
  EXPECT_EQ(kesp_destroyvol(vol("plain").c_str()), 0);
  EXPECT_EQ(kesp_destroyvol(vol("plain").c_str()), -ENOENT);
  // A directory that keeps a foreign file cannot be removed: renamed aside.
  ASSERT_EQ(kesp_format(vol("busy").c_str(), "t"), 0);
  std::ofstream(vol("busy") + "/foreign") << "x";
  // Occupies the first name for setting a directory aside, so the call has to move on to the
  // suffix _X1.
  fs::create_directory(vol("busy") + "_X0");
  testing::internal::CaptureStderr();
  // The caller gets the system's reason for the failed removal even though the directory has been
  // renamed; the foreign file must survive under the new name.
  EXPECT_EQ(kesp_destroyvol(vol("busy").c_str()), -ENOTEMPTY);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(vol("busy") + "_X1/foreign"));
  EXPECT_NE(err.find("manual cleanup required"), std::string::npos) << err;
  // Something that is neither a file nor a directory.
  ASSERT_EQ(mkfifo(vol("fifo").c_str(), 0600), 0);
  EXPECT_EQ(kesp_destroyvol(vol("fifo").c_str()), -515);
}

TEST_F(KespVolume, DirstatListsEntriesInOrder) {
  int32_t v = mounted();
  int32_t a, b;
  ASSERT_GE(kesp_createfile(&a, v, "a", 1, 0, nullptr), 0);
  ASSERT_GE(kesp_createfile(&b, v, "b", 1, 0, nullptr), 0);
  int32_t pages[3];
  ASSERT_EQ(kesp::kesp_page_alloc(b, 3, pages), 0);
  // Closed before the listing, while a stays open, so the list covers an open file and a closed
  // one.
  ASSERT_EQ(kesp::kesp_file_close(b), 0);
  kesp_fstat st[4];
  ASSERT_EQ(kesp_dirstat(v, st, 4), 2);
  EXPECT_STREQ(st[0].name, "a");
  EXPECT_EQ(st[1].entry, 1);
  EXPECT_EQ(st[1].kind, 0);
  EXPECT_EQ(st[1].size, 3);  // three zero pages written to segment 0
  // The array size limits the answer: with room for one, the result is 1 although the volume has
  // two entries.
  EXPECT_EQ(kesp_dirstat(v, st, 1), 1);
  EXPECT_EQ(kesp_dirstat(v + 1, st, 1), -521);
  ASSERT_EQ(kesp_closefile(a), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

// The last dismount closes files still open on the volume, writing them
// when it flushes: nothing allocated is lost.
TEST_F(KespVolume, LastDismountClosesOpenFiles) {
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "open", 1, 0, nullptr), 0);
  // Two records of 3000 bytes fit in an 8192-byte page and a third does not, so ten records need
  // the five pages expected below.
  std::vector<char> rec(3000, 'r');
  RID rid;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(kesp::kesp_rec_insert(ofn, 0, rec.data(), 3000, nullptr, &rid), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  // The dismount has already closed the file, so its number is stale and closing it again gives
  // -504.
  EXPECT_EQ(kesp_closefile(ofn), -504);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
  v = kesp_mount(vol().c_str(), 1, 0, 0);
  ASSERT_GE(v, 0);
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(v, "open", &st), 0);
  EXPECT_EQ(st.records, 10);
  EXPECT_EQ(st.pages, 5);
  EXPECT_EQ(st.size, 5);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

// The lock taken by a mount is an open-file-description lock: a second
// process is refused with -530, also after this process opened and closed
// another descriptor of the same VolHdr.
TEST_F(KespVolume, LockedMountRefusesASecondProcess) {
  ASSERT_EQ(kesp_format(vol().c_str(), "t"), 0);
  int32_t v = kesp_mount(vol().c_str(), 1, 1, 1);
  ASSERT_GE(v, 0);
  // With traditional per-process fcntl locks, closing any descriptor of a file drops the process's
  // locks on it. This open and close would then lose the mount's lock and let the child in.
  int other = open((vol() + "/VolHdr").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  close(other);
  std::string p = vol();
  auto try_mount = [p](int32_t lock) {
    // Exit codes: 1 for a refusal with -530, 2 for a successful mount, 3 for another error, 90
    // when the library does not start.
    return in_child([p, lock] {
      // The child begins with a copy of the parent's library state. Without a restart its mount
      // could be counted as one more use of the inherited volume and would not test the lock.
      kesp_final();
      if (kesp_init(0)) return 90;
      int32_t rc = kesp_mount(p.c_str(), 1, lock, 1);
      return rc == -530 ? 1 : rc >= 0 ? 2 : 3;
    });
  };
  EXPECT_EQ(exit_code(try_mount(1)), 1);
  EXPECT_EQ(exit_code(try_mount(0)), 2);  // without a lock the mount is allowed
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  // The same attempt that was refused now succeeds, so the dismount released the lock.
  EXPECT_EQ(exit_code(try_mount(1)), 2);
}

// The lock is exclusive whatever the mount's access: a read-only locked
// mount keeps out a second locked mount, read-only or writable.
TEST_F(KespVolume, ReadOnlyLockedMountIsExclusive) {
  ASSERT_EQ(kesp_format(vol().c_str(), "t"), 0);
  int32_t v = kesp_mount(vol().c_str(), 0, 1, 1);
  ASSERT_GE(v, 0);
  std::string p = vol();
  auto try_mount = [p](int32_t flags) {
    return in_child([p, flags] {
      // Restarted as in the test above, so that the child makes a mount of its own. The exit codes
      // are the same too.
      kesp_final();
      if (kesp_init(0)) return 90;
      int32_t rc = kesp_mount(p.c_str(), flags, 1, 1);
      return rc == -530 ? 1 : rc >= 0 ? 2 : 3;
    });
  };
  EXPECT_EQ(exit_code(try_mount(0)), 1);
  EXPECT_EQ(exit_code(try_mount(1)), 1);
  ASSERT_EQ(kesp_dismount(v, 0), 0);
  EXPECT_EQ(exit_code(try_mount(0)), 2);
}

}  // namespace

namespace {

// ---- Volumes that processes ending mid-change leave, and damage that the
// check must find: kesp_volck reports each; where a writable mount can
// mend it, the mount does and the volume is then clean.

struct Row {
  // The fields lie at offsets 0, 4 and 12 without padding, 16 bytes in all; kTwo depends on this
  // layout.
  int32_t k;
  char name[8];
  int32_t serial;
};

// The first two numbers of each key are offset and length within Row: k at 0 for 4 bytes, name at
// 4 for 8. A change to Row must be matched here.
const kesp_key kTwo[2] = {{0, 4, 1}, {4, 8, 7}};

struct Leftover {
  const char* what;
  bool mended;  // a writable mount mends it
  int32_t left;  // records of the data file then
  // Gets the volume mounted and the data file open. It may close and dismount them itself, as the
  // test body checks what is still open afterwards.
  std::function<void(const std::string& path, int32_t vol, int32_t media)> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description instead of
// the raw bytes of the struct.
void PrintTo(const Leftover& l, std::ostream* os) { *os << l.what; }

class KespVolumeLeftovers : public KespVolume, public ::testing::WithParamInterface<Leftover> {
 protected:
  // Counts by a full scan. Any nonzero code ends the loop, so a scan error shows up as too low a
  // count.
  static int32_t records(int32_t ofn) {
    int32_t n = 0;
    int32_t s = kesp_openscan(ofn, 0, nullptr, 3);
    for (int32_t rc = kesp_firstrec(s); rc == 0; rc = kesp_nextrec(s)) ++n;
    kesp_closescan(s);
    return n;
  }
};

// A fatal assertion needs a function returning void, and it leaves only this helper: the calling
// case goes on after a failure.
void unlink_file(const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0) << p; }

// Stores 200 records under two indexes, lets the case do its damage, then checks in a fixed order:
// kesp_volck must complain before any writable mount, since that mount would mend the volume and
// hide the finding.
TEST_P(KespVolumeLeftovers, CheckFindsItAndAMountMendsIt) {
  const Leftover& c = GetParam();
  const std::string path = vol();
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "media", 1, 2, kTwo), 0);
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  for (int32_t i = 0; i < 200; ++i) {
    Row r{i + 1, {}, i};
    // Six characters and the terminator fit in the 8 bytes. The rest was zeroed by the
    // initializer, which matters because the second key covers the whole field.
    snprintf(r.name, sizeof r.name, "r%05d", i);
    ASSERT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
  }
  kesp_closescan(s);
  c.make(path, v, ofn);
  if (kesp::ofile_get(ofn)) {
    ASSERT_EQ(kesp_closefile(ofn), 0);
  }
  if (kesp::vol_get(v)) {
    ASSERT_EQ(kesp_dismount(v, 1), 0);
  }
  EXPECT_EQ(kesp_volck(path.c_str()), -525);
  // For damage that a mount does not mend, being reported is all that is required, and the record
  // count of the case is not used.
  if (!c.mended) return;
  v = kesp_mount(path.c_str(), 1, 0, 0);
  ASSERT_GE(v, 0);
  ASSERT_GE(kesp_openfile(&ofn, v, "media", 1), 0);
  EXPECT_EQ(records(ofn), c.left);
  kesp_key keys[2];
  // Mending must not simply drop a damaged index: both keys have to be there again.
  EXPECT_EQ(kesp_indexkeys(ofn, 2, keys), 2);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  EXPECT_EQ(kesp_volck(path.c_str()), 0);
  EXPECT_EQ(run_reader(path, "--clean --indexes > /dev/null"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KespVolumeLeftovers,
    ::testing::Values(
        Leftover{"an index whose files went before its entry", true, 200,
                 [](const std::string& p, int32_t v, int32_t ofn) {
                   ASSERT_EQ(kesp_closefile(ofn), 0);
                   ASSERT_EQ(kesp_dismount(v, 1), 0);
                   // Deleted after the dismount, so the header entry of index 1 remains while both
                   // its bitmap file and its segment are gone.
                   unlink_file(p + "/media_i1.0");
                   unlink_file(p + "/media_i1");
                 }},
        Leftover{"an index the directory names without its file", true, 200,
                 [](const std::string&, int32_t v, int32_t ofn) {
                   ASSERT_EQ(kesp_closefile(ofn), 0);
                   // Removes the index file and its entry through the file layer, which leaves the
                   // directory of media still naming it. The volume stays mounted for the test
                   // body to dismount.
                   ASSERT_EQ(kesp::kesp_file_remove(v, "media_i0"), 0);
                 }},
        Leftover{"an index file no directory names", true, 200,
                 [](const std::string&, int32_t v, int32_t) {
                   int32_t other;
                   ASSERT_GE(kesp_createfile(&other, v, "other", 1, 0, nullptr), 0);
                   ASSERT_EQ(kesp_closefile(other), 0);
                   // The expected result is the next entry number: media has 0, its two indexes 1
                   // and 2, other 3, so this file gets 4.
                   ASSERT_EQ(kesp::kesp_file_create(v, "other_i0", 1), 1 + 2 + 1);
                 }},
        Leftover{"an index that names a freed record", false, 200,
                 [](const std::string&, int32_t, int32_t ofn) {
                   RID r;
                   ASSERT_EQ(kesp::kesp_rec_first(ofn, &r), 0);
                   // Deletes below the index layer, so both indexes keep their keys for the
                   // record. kesp_removerec, used in a later case, takes the keys out as well.
                   ASSERT_EQ(kesp::kesp_rec_delete(ofn, &r, nullptr, 0), 0);
                 }},
        Leftover{"a scratch file", true, 200,
                 [](const std::string&, int32_t, int32_t ofn) {
                   int32_t tmp;
                   ASSERT_EQ(kesp::kesp_tmpfile_create(&tmp, ofn), 0);
                   RID r;
                   ASSERT_EQ(kesp::kesp_rec_insert(tmp, 0, "scratch", 7, nullptr, &r), 0);
                   // Closed but not removed, so the scratch file is still on the volume when the
                   // check runs.
                   ASSERT_EQ(kesp_closefile(tmp), 0);
                 }},
        Leftover{"an add transaction left open by a process that ended", true, 200,
                 [](const std::string& p, int32_t v, int32_t ofn) {
                   int32_t tid = kesp_opentrans(ofn, 1);
                   ASSERT_GE(tid, 0);
                   for (int32_t i = 0; i < 50; ++i) {
                     // The values from 1000 up do not collide with the stored 1 to 200. None of
                     // these rows may survive, as the expected count stays 200.
                     Row r{1000 + i, {'t'}, 1000 + i};
                     ASSERT_EQ(kesp_addtrans(tid, &r, sizeof r), 0);
                   }
                   ASSERT_EQ(kesp_flushvol(v), 0);
                   // What is on disk now is what a kill would leave.
                   fs::copy(p, p + ".left", fs::copy_options::recursive);
                   // The live volume is ended properly only to free the library's handles; its
                   // directory is then replaced by the copy. The test body therefore finds nothing
                   // open and checks the copied state.
                   ASSERT_EQ(kesp_aborttrans(tid), 0);
                   ASSERT_EQ(kesp_closefile(ofn), 0);
                   ASSERT_EQ(kesp_dismount(v, 1), 0);
                   fs::remove_all(p);
                   fs::rename(p + ".left", p);
                 }},
        Leftover{"an applied list whose segment went before its entry", true, 199,
                 [](const std::string& p, int32_t v, int32_t ofn) {
                   int32_t tid = kesp_opentrans(ofn, 0);
                   int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
                   ASSERT_EQ(kesp_firstrec(s), 0);
                   ASSERT_EQ(kesp_rmtrans(tid, s), 0);
                   // The apply was done: the record and its keys are gone.
                   ASSERT_EQ(kesp_removerec(s, 1), 0);
                   kesp_closescan(s);
                   char name[40];
                   ASSERT_EQ(kesp_completetrans(tid, name), 0);
                   int32_t tf;
                   ASSERT_GE(kesp::ofile_open(&tf, v, name, 1), 0);
                   ASSERT_EQ(kesp::kesp_file_setword(tf, 4), 0);
                   ASSERT_EQ(kesp_closefile(tf), 0);
                   ASSERT_EQ(kesp_closefile(ofn), 0);
                   ASSERT_EQ(kesp_dismount(v, 1), 0);
                   // Only the segment goes; the list's bitmap file and its header entry stay
                   // behind.
                   unlink_file(p + "/" + name + ".0");
                 }},
        Leftover{"files of no stored file", true, 200,
                 [](const std::string& p, int32_t, int32_t) {
                   // Both are written directly into the directory, so the volume header has no
                   // entry for either.
                   std::ofstream(p + "/gone") << "x";
                   std::ofstream(p + "/gone.0") << "x";
                 }}),
    [](const auto& i) {
      // Parameter names may hold only letters, digits and underscores, so the rest is dropped: "a
      // scratch file" becomes "ascratchfile". Descriptions must stay distinct after this.
      std::string n;
      for (const char* c = i.param.what; *c; ++c)
        if (isalnum(static_cast<unsigned char>(*c))) n += *c;
      return n;
    });

}  // namespace
