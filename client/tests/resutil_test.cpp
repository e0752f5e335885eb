// Resource helpers over a hand-written server resource file: client names
// (aliases, the cache), devices and pools, lines, and the class and
// reference tables.
#include <cbx/idxns.h>
#include <cbx/resutil.h>
#include <cbx/svcdb.h>
#include <hostbase/sysdesc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <qev/qevproto.h>
#include <qev/resdb.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cbx_test_util.h"

namespace {

// Tests the resource helpers, partly over a small server resource file and partly on values built
// in place. The ResFile fixture writes the text below to a file, opens it read-only and makes it
// the database behind clientname, so the expected results of its tests follow from these records.
// Details of the text matter: the lower-case yes, the enabled attribute without a value and the
// mixed-case Alpha are each checked further down. The remaining tests need no database, and the
// last one forks because it changes the current directory.
const char kResources[] =
    "type: CBX client;\nname: Alpha;\naliases: alpha.example, al;\n\n"
    "type: CBX client;\nname: beta;\n\n"
    "type: CBX device;\nname: /dev/nst0;\nenabled: Yes;\nvolume name: VOL1;\n\n"
    "type: CBX device;\nname: /dev/nst1;\nenabled: yes;\n\n"
    "type: CBX device;\nname: /dev/nst2;\nenabled: ;\n\n"
    "type: CBX pool;\nname: Default;\nenabled: Yes;\nauto media verify: Yes;\nRecycle to other pools: Yes;\n"
    "Recycle from other pools: yes;\n\n"
    "type: CBX pool;\nname: Tapes;\nenabled: No;\ndevices: /dev/nst0;\n\n"
    "type: CBX jukebox;\nname: jb;\ndevices: /dev/nst1;\n";

// Owns the directory and the open database. A test that closes db itself has to set it to null,
// since TearDown closes whatever is still there.
class ResFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("resutil." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    path = dir + "/server.res";
    std::ofstream(path) << kResources;
    // Zeroed memory leaves all fields but the name at null or 0. The description is needed only
    // for the opening, so it is freed right after, with its list of types.
    auto* fd = static_cast<resdb_filedesc*>(calloc(1, sizeof(resdb_filedesc)));
    snprintf(fd->name, sizeof fd->name, "%s", path.c_str());
    ASSERT_EQ(resdb_file(fd, RESDB_RDONLY, 0600, &db), nullptr);
    vallist_free(fd->types);
    free(fd);
    set_clientname_db(db);
  }
  void TearDown() override {
    // Detaches clientname from the database before it is closed, so that no later lookup uses a
    // closed handle.
    set_clientname_db(nullptr);
    if (db) RESDB_CLOSE(db);
    std::filesystem::remove_all(dir);
  }
  std::string dir, path;
  resdb* db = nullptr;
};

TEST_F(ResFile, ClientNamesByNameAndAliasWithACaseBlindCache) {
  char* n = clientname("alpha");
  ASSERT_NE(n, nullptr);
  // The record says Alpha: the result comes back in lower case, and an alias leads to the client's
  // name, not to the alias itself.
  EXPECT_STREQ(n, "alpha");
  free(n);
  n = clientname("al");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "alpha");
  free(n);
  // Answered from the cache even after the database is gone.
  set_clientname_db(db);  // clears the cache
  // Puts this alias in the cache, which the lookup after the closing depends on.
  n = clientname("ALPHA.example");
  EXPECT_STREQ(n, "alpha");
  free(n);
  resdb* keep = db;
  RESDB_CLOSE(keep);
  // Keeps TearDown from closing the same database a second time.
  db = nullptr;
  std::ofstream(path) << "";
  // The database is closed and its file emptied, so only the cache can answer, and it ignores
  // case. A name not looked up since the last set_clientname_db must not be asked for here.
  n = clientname("alpha.EXAMPLE");
  EXPECT_STREQ(n, "alpha");
  free(n);
}

TEST_F(ResFile, ClientNameFromTwoThreadsAtOnce) {
  std::vector<std::thread> ts;
  // Atomic, because four threads count into it at the same time.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The parity of i + t makes neighbouring threads start with different names, so lookups by
        // alias and by name overlap. t is captured by value, as the loop variable changes while
        // the threads run.
        char* n = clientname((i + t) % 2 ? "al" : "beta");
        if (!n || (strcmp(n, "alpha") != 0 && strcmp(n, "beta") != 0)) ++wrong;
        free(n);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ResFile, DevicesAndPools) {
  EXPECT_EQ(is_enabled(db, "/dev/nst0"), 1);
  EXPECT_EQ(is_enabled(db, "/dev/nst1"), 0) << "yes in lower case is not Yes";
  // An enabled attribute without a value and a device that does not exist both count as enabled.
  EXPECT_EQ(is_enabled(db, "/dev/nst2"), 1);
  EXPECT_EQ(is_enabled(db, "/dev/none"), 1);
  EXPECT_EQ(is_jb_device(db, "/dev/nst1"), 1);
  EXPECT_EQ(is_jb_device(db, "/dev/nst0"), 0);
  // Tapes lists only /dev/nst0, so any other device is refused. The comparison ignores case, and a
  // pool without a device list, such as Default, takes every device.
  EXPECT_EQ(is_not_allowed(db, "/dev/nst1", "Tapes"), 1);
  EXPECT_EQ(is_not_allowed(db, "/DEV/NST0", "Tapes"), 0);
  EXPECT_EQ(is_not_allowed(db, "/dev/nst1", "Default"), 0);
  EXPECT_EQ(is_pool_auto_verify(db, "Default"), 1);
  EXPECT_EQ(is_recycle_to_other_pools(db, "Default"), 1);
  // The file has yes in lower case here, and only Yes counts.
  EXPECT_EQ(is_recycle_from_other_pools(db, "Default"), 0);
  EXPECT_EQ(is_valid_pool(db, "Default", 1), nullptr);
  // The last argument decides whether a disabled pool is an error: with 1 Tapes gives code 5, with
  // 0 it passes. A pool that does not exist fails with code 12 even with 0.
  errinfo* e = is_valid_pool(db, "Tapes", 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_CODE(e->number), 5);
  EXPECT_EQ(is_valid_pool(db, "Tapes", 0), nullptr);
  e = is_valid_pool(db, "Nowhere", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_CODE(e->number), 12);
  EXPECT_STREQ(e->text, "There is no pool named `Nowhere'.");

  // An attribute without a value in the query asks only that a record has it. Of the three devices
  // only /dev/nst0 has a volume name.
  attrlist q = attrlist_build("type", "CBX device", nullptr, "volume name", nullptr, nullptr);
  reslist* out = nullptr;
  ASSERT_EQ(resdb_retrieve(db, q, &out), nullptr);
  int n = 0;
  for (reslist* r = out; r; r = r->next) ++n;
  EXPECT_EQ(n, 1);
  reslist_free(out);
  attrlist_free(q);

  char* full = nullptr;
  ASSERT_EQ(check_addhost("/dev/nst0", &full, nullptr, db), 1);
  EXPECT_STREQ(full, "/dev/nst0");
  free(full);
  // With a host that is not this one, the local host's name is put before the path; without a host
  // the path stays as it is.
  ASSERT_EQ(check_addhost("/dev/nst0", &full, "other-host.invalid", db), 1);
  std::string want = std::string(getlocalhost()) + ":/dev/nst0";
  EXPECT_EQ(full, want);
  free(full);
  full = device_full("/p", "h");
  EXPECT_STREQ(full, "h:/p");
  free(full);
}

TEST(ResHelpers, AttributeValuesNamesAndPrefixes) {
  attrlist a = attrlist_build("name", "x", nullptr, "empty", nullptr, nullptr);
  char* v = nullptr;
  EXPECT_EQ(get_attr_v(a, "name", &v), nullptr);
  EXPECT_STREQ(v, "x");
  // An attribute that exists but has no value is an error, just like a missing one.
  errinfo* e = get_attr_v(a, "empty", &v);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "Attribute 'empty' is missing or corrupted");
  EXPECT_NE(get_attr_v(a, "missing", &v), nullptr);
  attrlist_free(a);
  // The first argument is a prefix of the second, regardless of case: an empty one fits, one
  // longer than the text does not.
  EXPECT_EQ(islike("", "abc"), 1);
  EXPECT_EQ(islike("AB", "abc"), 1);
  EXPECT_EQ(islike("abcd", "abc"), 0);
  vallist x = vallist_build("One", "two", nullptr), y = vallist_build("TWO", nullptr);
  // One common name is enough, here two and TWO.
  EXPECT_EQ(matchnames(x, y), 1);
  EXPECT_EQ(similarname(x, "one"), 1);
  EXPECT_EQ(similarname(nullptr, "one"), 0);
  EXPECT_EQ(similarnames("Host", "host"), 1);
  vallist_free(x);
  vallist_free(y);
  EXPECT_EQ(locatecore(), 1);
}

TEST(ResHelpers, LevelNames) {
  struct {
    const char* text;
    int32_t level;
  } cases[] = {{"Full", 0}, {"inc", 10}, {"mig", -3}, {"s", -1},    {"fully", -2},
               {"12", -2},  {"x", -2},   {"5\n", 5},  {"full extra", 0}, {"f extra", -2}, {nullptr, -2}};
  // -2 means no valid level: fully, 12, x and null all give it. Further words may follow the whole
  // word full but not the short f, and a newline after a number does no harm.
  for (auto& c : cases) EXPECT_EQ(nametolevel(c.text), c.level) << (c.text ? c.text : "(null)");
  // Not an exact inverse of nametolevel: 11 gives incr although inc is read as 10, and the unknown
  // -5 becomes full.
  EXPECT_STREQ(leveltoname(11), "incr");
  EXPECT_STREQ(leveltoname(-5), "full");
  EXPECT_STREQ(leveltoname(-2), "");
  EXPECT_STREQ(leveltoname(-3), "migration");
}

TEST(ResHelpers, NextLineSkipsEmptyAndOverlongLines) {
  std::string file = ::testing::TempDir() + "/nextline." + std::to_string(::getpid()) + ".txt";
  std::string longline(1500, 'x');
  std::ofstream(file) << "\nfirst\n\n" << longline << "\nsecond";
  FILE* f = fopen(file.c_str(), "r");
  char buf[8];
  EXPECT_STREQ(nextline(f, file.c_str(), buf, sizeof buf, 1), "first");
  // The line of 1500 characters is dropped whole, not returned in pieces, and the last line counts
  // even without a newline.
  EXPECT_STREQ(nextline(f, file.c_str(), buf, sizeof buf, 1), "second");
  EXPECT_EQ(nextline(f, file.c_str(), buf, sizeof buf, 1), nullptr);
  fclose(f);
  std::ofstream(file) << "kept\n";
  f = fopen(file.c_str(), "r");
  // With 0 as the last argument the newline stays; with 1 it is removed.
  EXPECT_STREQ(nextline(f, file.c_str(), buf, sizeof buf, 0), "kept\n");
  fclose(f);
  // Bounded by the caller's buffer.
  std::ofstream(file) << "abcdefghijkl\n";
  f = fopen(file.c_str(), "r");
  // A line that is merely longer than the buffer is cut, not skipped: 5 bytes hold abcd and the
  // terminator.
  EXPECT_STREQ(nextline(f, file.c_str(), buf, 5, 1), "abcd");
  fclose(f);
  EXPECT_EQ(nextline(nullptr, "x", buf, 5, 1), nullptr);
}

TEST(ResTables, ClassesWeightsAndReferences) {
  char* cls = nullptr;
  int32_t w = -1;
  look_up_class_and_weight("CBX device", "volume operation", &cls, &w);
  EXPECT_STREQ(cls, "Volume");
  EXPECT_EQ(w, 7);
  // Each call stores a newly allocated string, so the old one is freed before cls is used again.
  free(cls);
  look_up_class_and_weight("CBX device", "no such", &cls, &w);
  // An unknown attribute is no error: it gets this class and weight 0.
  EXPECT_STREQ(cls, "Miscellaneous");
  EXPECT_EQ(w, 0);
  free(cls);
  look_up_class_and_weight("CBX", "PLOV server", &cls, &w);
  EXPECT_STREQ(cls, "General");
  EXPECT_EQ(w, 7);
  free(cls);
  // The type is written in lower case here, and it is found all the same.
  look_up_class_and_weight("cbx client", "ONC transport", &cls, &w);
  EXPECT_STREQ(cls, "Protocol");
  EXPECT_EQ(w, 5);
  free(cls);
  look_up_class_and_weight("CBX client", "arch", &cls, &w);
  EXPECT_STREQ(cls, "HSM");
  EXPECT_EQ(w, 6);
  free(cls);
  look_up_class_and_weight("CBXLA migration", "high water mark (%)", &cls, &w);
  EXPECT_STREQ(cls, "Client Migration");
  EXPECT_EQ(w, 5);
  free(cls);

  vallist c = look_up_classes("CBX pool");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->text, "General");
  EXPECT_STREQ(c->next->text, "Preferences");
  EXPECT_STREQ(c->next->next->text, "Protocol");
  EXPECT_EQ(c->next->next->next, nullptr);
  vallist_free(c);
  c = look_up_classes("nothing");
  EXPECT_STREQ(c->text, "Miscellaneous");
  vallist_free(c);

  vallist r = look_up_references("CBX group");
  int n = 0;
  for (val* v = r; v; v = v->next) ++n;
  // The list is flat, three values to a reference: the attribute, the query for the offered
  // resources and the attribute to offer. Nine values are three references.
  EXPECT_EQ(n, 9);
  EXPECT_STREQ(r->text, "clone pool");
  EXPECT_STREQ(r->next->text, "type: CBX pool; pool type: Backup Clone");
  EXPECT_STREQ(r->next->next->text, "name");
  vallist_free(r);
  r = look_up_references("CBX archive request");
  // The fifth value is the query of the second reference, as 3 + 2 = 5.
  EXPECT_STREQ(r->next->next->next->next->text, "type: CBX pool; enabled: Yes; pool type: Archive");
  vallist_free(r);
  // A type without references gives null, unlike look_up_classes, which has a default for unknown
  // types.
  EXPECT_EQ(look_up_references("CBX policy"), nullptr);

  attrlist q = nullptr;
  char* offered = nullptr;
  // The attribute is found regardless of case, and the query text of its reference comes back as
  // an attribute list. Both results belong to the caller.
  init_choice("CBX device", "Volume Pool", &q, &offered);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q->name, "type");
  EXPECT_STREQ(q->values->text, "CBX pool");
  EXPECT_STREQ(offered, "name");
  attrlist_free(q);
  free(offered);
  q = nullptr;
  offered = nullptr;
  init_choice("CBX device", "name", &q, &offered);
  // Without a reference both results stay null, so there is nothing to free.
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(offered, nullptr);
}

}  // namespace

namespace {

// An entry is a user alone, user@host, user@domain or host/user, with * for any user, and case
// does not matter. A null result means access is granted.
TEST(IndexAccess, UsersHostsAndDomains) {
  vrdnauth_parms p{};
  p.user = const_cast<char*>("Bob");
  p.machname = const_cast<char*>("localhost");
  p.domain = const_cast<char*>("corp");
  struct {
    const char* value;
    bool admits;
  } cases[] = {{"bob@localhost", true},        {"BOB", false},         {"*@corp", true},
               {"bob@CORP", true},             {"*", true},            {"alice@localhost", false},
               {"bob@elsewhere.invalid", false}, {"localhost/bob", true}, {"elsewhere.invalid/*", false}};
  for (auto& c : cases) {
    attrlist a = attrlist_build("administrator", c.value, nullptr, nullptr);
    errinfo* e = cbx_index_access(&p, "alpha", a);
    EXPECT_EQ(e == nullptr, c.admits) << c.value;
    attrlist_free(a);
  }
  // An administrator attribute without values admits nobody.
  attrlist empty = attrlist_build("administrator", nullptr, nullptr);
  errinfo* e = cbx_index_access(&p, "alpha", empty);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), ERRT_QEV);
  EXPECT_EQ(ERR_CODE(e->number), 13);
  EXPECT_STREQ(e->text, "user Bob on machine localhost is not on alpha's administrator list");
  attrlist_free(empty);
}

}  // namespace

namespace {

TEST(FindIndex, UnreadableCurrentDirectoryIsReportedNotFatal) {
  // The child loses its current directory, which would disturb later tests if it happened in this
  // process.
  pid_t pid = fork();
  if (pid == 0) {
    std::string d = ::testing::TempDir() + "/findindex." + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    // Removing the directory while being in it makes the path of the current directory
    // unavailable. Status 3 marks a failed preparation, 4 a wrong result.
    if (chdir(d.c_str()) != 0 || rmdir(d.c_str()) != 0) _exit(3);
    char server[] = "srv";
    char* got = cbx_findindex(server, nullptr, 0);
    // The very pointer passed in must come back, not just an equal string.
    _exit(got == server ? 0 : 4);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  char server[] = "srv";
  char path[16] = "kept";
  // With 0 as the last argument nothing may be written to path, so its old text has to survive.
  EXPECT_EQ(cbx_findindex(server, path, 0), server);
  EXPECT_STREQ(path, "kept");
}

}  // namespace
