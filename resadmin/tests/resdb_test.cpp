// File resource databases: reading, the operations with their sequence
// rules, transactions, the recovery rule, the atomic rewrite with its mode,
// kill -9 of a writer, and the query front.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qev/qev.h"

namespace {

// Drives the file resource database against real files in a scratch directory made afresh for each
// test. open() builds a descriptor, hands it to resdb_file and leaves the handle in the shared
// db_, which TearDown closes; a test that reopens after a successful open has to close and null
// db_ first. put() and read() bypass the database and touch the bytes on disk, so what a call
// reports can be compared with what was stored. The process tests fork children that open handles
// of their own through child_db(), and judge the outcome by parsing the file again or reopening
// it.
class FileDb : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/qevdbXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the path is set here; the file does not exist until a test calls put() or opens the
    // database.
    path_ = dir_ + "/a.res";
  }
  // The handle is closed before its directory is removed. It is null when an open failed or the
  // test closed it itself.
  void TearDown() override {
    if (db_ != nullptr) RESDB_CLOSE(db_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Zeroed memory leaves the other fields at null or zero. With null types the list stays empty,
  // which asks resdb_file to fill it from the file. The caller releases the result with
  // free_desc().
  resdb_filedesc* desc(const char* types = "thing") {
    auto* d = static_cast<resdb_filedesc*>(calloc(1, sizeof(resdb_filedesc)));
    std::snprintf(d->name, sizeof d->name, "%s", path_.c_str());
    if (types != nullptr) d->types = vallist_build(types, nullptr);
    return d;
  }
  // Also frees a type list that resdb_file put into the descriptor, as happens when desc() was
  // given null types.
  static void free_desc(resdb_filedesc* d) {
    vallist_free(d->types);
    free(d);
  }
  // The descriptor is freed as soon as resdb_file returns, so every test using this also depends
  // on the database not needing it afterwards. Returns null on success.
  errinfo* open(int32_t flags = RESDB_RDWR, const char* types = "thing") {
    resdb_filedesc* d = desc(types);
    errinfo* e = resdb_file(d, flags, 0644, &db_);
    free_desc(d);
    return e;
  }
  // In a child process: a writer's database over the file (exit 3 when it
  // cannot be opened).
  resdb* child_db() {
    resdb* db = nullptr;
    resdb_filedesc* d = desc();
    // _exit leaves without running exit handlers or flushing the stdio buffers copied from the
    // test process, which would otherwise act twice.
    if (resdb_file(d, RESDB_RDWR, 0600, &db) != nullptr) _exit(3);
    free_desc(d);
    return db;
  }
  // The temporary stream closes at the end of the statement, so the bytes can be read back by the
  // next line. Earlier content is truncated.
  void put(const std::string& s) { std::ofstream(path_) << s; }
  // A missing file gives an empty string too, so an empty result alone does not prove that the
  // file exists.
  std::string read() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The identifier starts as all zeros, and RESDB_CREATE puts a new one into it. The caller owns
  // the attributes and frees them.
  static resource thing(const char* name) {
    resource r{};
    attrlist_add(&r.attrs, "type", "thing");
    attrlist_add(&r.attrs, "name", name);
    return r;
  }
  std::string dir_, path_;
  resdb* db_ = nullptr;
};

// Maps success to 0, so one integer comparison covers both outcomes. The type half of the number
// is dropped; a test that cares about it uses ERR_TYPE.
int code(const errinfo* e) { return e == nullptr ? 0 : ERR_CODE(e->number); }

// Reads a resource file strictly into *out; the parse error or null. A file
// that cannot be opened gives an error of its own.
errinfo* parse_path(const std::string& path, reslist** out) {
  *out = nullptr;
  // Each call opens the path anew, so it reads whichever file carries the name at that moment,
  // even when a writer renames another over it during the read.
  FILE* fp = std::fopen(path.c_str(), "r");
  if (fp == nullptr) return err_set(ERRT_SYSTEM, errno);
  char buf[2048];
  int32_t line = 0;
  int32_t col = 0;
  errinfo* e = reslist_parsefp(fp, buf, sizeof buf, &line, &col, out);
  std::fclose(fp);
  return e;
}

TEST_F(FileDb, MissingFileIsCreatedEmptyOwnerOnly) {
  ASSERT_EQ(open(RESDB_RDONLY), nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // open() passes 0644, yet 0600 is expected, so that argument does not widen the access to a
  // newly created file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(resdb_isfile(db_));
}

TEST_F(FileDb, CreateRewritesTheFileKeepingItsMode) {
  put("");
  // 0640 differs from both the 0600 of a new file and the 0644 that open() passes, so the check
  // below shows the mode was carried over from the old file.
  chmod(path_.c_str(), 0640);
  ASSERT_EQ(open(), nullptr);
  resource r = thing("one");
  ASSERT_EQ(RESDB_CREATE(db_, &r), nullptr);
  EXPECT_EQ(r.rid.seq, 1u);
  // The attributes are expected in name order although thing() adds the type first. The final
  // empty line ends the resource.
  std::string want = "name: one;\ntype: thing;\nresource identifier: " + std::string(resid_string(&r.rid)) + "\n\n";
  EXPECT_EQ(read(), want);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The path with a tilde is the name of the temporary file; it must be gone once the create
  // returns.
  EXPECT_NE(access((path_ + "~").c_str(), F_OK), 0);
  // The first create left its new identifier in r, so passing r again asks for a duplicate.
  EXPECT_EQ(code(RESDB_CREATE(db_, &r)), 19) << "same id again";
  EXPECT_EQ(read(), want) << "the file is unchanged";
  // The descriptor allows only the type "thing", so another type gives 11, while a resource
  // without a type gives 3.
  resource other{};
  attrlist_add(&other.attrs, "type", "unknown");
  EXPECT_EQ(code(RESDB_CREATE(db_, &other)), 11);
  attrlist_free(other.attrs);
  resource notype{};
  attrlist_add(&notype.attrs, "name", "x");
  EXPECT_EQ(code(RESDB_CREATE(db_, &notype)), 3);
  attrlist_free(notype.attrs);
  attrlist_free(r.attrs);
  // A fresh database reads back the same resource.
  RESDB_CLOSE(db_);
  // Nulling the handle keeps TearDown from closing it a second time if the next open fails.
  db_ = nullptr;
  ASSERT_EQ(open(), nullptr);
  reslist* all = nullptr;
  ASSERT_EQ(resdb_query(db_, nullptr, nullptr, 10, &all), nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_STREQ(attrlist_find(all->attrs, "name")->values->text, "one");
  EXPECT_EQ(all->next, nullptr);
  reslist_free(all);
}

TEST_F(FileDb, UpdateSequenceRules) {
  ASSERT_EQ(open(), nullptr);
  resource r = thing("one");
  ASSERT_EQ(RESDB_CREATE(db_, &r), nullptr);
  struct Step {
    uint32_t give;
    int want_code;
    uint32_t want_seq;
  } steps[] = {
      {1, 0, 2},   // the stored number: stored + 1
      {1, 18, 0},  // older than the stored one
      {7, 0, 7},   // a newer number is stored as given
  };
  // The steps build on each other: the create stored 1, giving 1 moves it to 2, giving 1 again is
  // now too old, and giving 7 stores 7.
  for (const Step& s : steps) {
    r.rid.seq = s.give;
    errinfo* e = RESDB_UPDATE(db_, &r);
    EXPECT_EQ(code(e), s.want_code) << s.give;
    if (s.want_code == 0) {
      EXPECT_EQ(r.rid.seq, s.want_seq);
    }
  }
  // Sequence number 0 changes memory only.
  std::string before = read();
  attrlist_set(&r.attrs, "name", "changed");
  r.rid.seq = 0;
  ASSERT_EQ(RESDB_UPDATE(db_, &r), nullptr);
  // The 0 that was passed in is replaced by the stored number, so the caller ends up with a usable
  // identifier.
  EXPECT_EQ(r.rid.seq, 7u);
  EXPECT_EQ(read(), before);
  resource got{};
  // Only the identifier is filled in; the retrieve supplies the attributes, which the test then
  // has to free.
  got.rid = r.rid;
  ASSERT_EQ(RESDB_RETRIEVE(db_, &got), nullptr);
  EXPECT_STREQ(attrlist_find(got.attrs, "name")->values->text, "changed");
  attrlist_free(got.attrs);
  resource missing = thing("x");
  // A fresh identifier that was never stored: an update does not create the resource but fails
  // with 12.
  resid_set(&missing.rid);
  EXPECT_EQ(code(RESDB_UPDATE(db_, &missing)), 12);
  attrlist_free(missing.attrs);
  attrlist_free(r.attrs);
}

TEST_F(FileDb, SequenceWrapsToOne) {
  ASSERT_EQ(open(), nullptr);
  resource r = thing("w");
  ASSERT_EQ(RESDB_CREATE(db_, &r), nullptr);
  // Newer numbers in steps of less than half the circle.
  for (uint32_t s : {2147483648u, 4294967295u}) {
    // From 1 to 2147483648 is a step of 2147483647, one less than half of 2^32, and the step to
    // 4294967295 is equally long. Going from 1 to 4294967295 at once would exceed half the circle
    // and count as older.
    r.rid.seq = s;
    ASSERT_EQ(RESDB_UPDATE(db_, &r), nullptr) << s;
    EXPECT_EQ(r.rid.seq, s);
  }
  ASSERT_EQ(RESDB_UPDATE(db_, &r), nullptr) << "the stored number again";
  // Stored plus one would overflow to 0, which is reserved for changes in memory only, so the
  // number goes on at 1.
  EXPECT_EQ(r.rid.seq, 1u);
  attrlist_free(r.attrs);
}

TEST_F(FileDb, DeleteAndRetlist) {
  ASSERT_EQ(open(), nullptr);
  resource a = thing("a");
  resource b = thing("b");
  ASSERT_EQ(RESDB_CREATE(db_, &a), nullptr);
  ASSERT_EQ(RESDB_CREATE(db_, &b), nullptr);
  residlist* ids = nullptr;
  // The sequence number 0 given here does not match the stored 1, and the resource is still found.
  residlist_add(&ids, b.rid.id, 0);
  // Each null ends the values of one attribute and the last null ends the list. "name" is wanted
  // without a value; "missing" brings the value "kept".
  attrlist wanted = attrlist_build("name", nullptr, "missing", "kept", nullptr, nullptr);
  reslist* out = nullptr;
  ASSERT_EQ(RESDB_RETLIST(db_, ids, wanted, &out), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(attrlist_find(out->attrs, "name")->values->text, "b");
  // The resource has no such attribute, so the value from the wanted list is used as its default.
  EXPECT_STREQ(attrlist_find(out->attrs, "missing")->values->text, "kept");
  EXPECT_EQ(attrlist_find(out->attrs, "type"), nullptr);
  reslist_free(out);
  attrlist_free(wanted);
  residlist_free(ids);
  ASSERT_EQ(RESDB_DELETE(db_, &a), nullptr);
  // Deleting also empties the attributes of the resource passed in, so a needs no attrlist_free,
  // unlike b.
  EXPECT_EQ(a.attrs, nullptr);
  EXPECT_EQ(RESDB_DELETE(db_, &a), nullptr) << "an id found nowhere is a success";
  EXPECT_EQ(read().find("name: a;"), std::string::npos);
  attrlist_free(b.attrs);
}

TEST_F(FileDb, TransactionRewritesOnce) {
  ASSERT_EQ(open(), nullptr);
  ASSERT_EQ(resdb_btrans(db_), nullptr);
  // The refused second start must leave the first transaction open: the creates below still write
  // nothing and the end still succeeds.
  errinfo* e = resdb_btrans(db_);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "resdb_btrans: invalid nested transaction");
  for (int i = 0; i < 10; ++i) {
    resource r = thing(std::to_string(i).c_str());
    ASSERT_EQ(RESDB_CREATE(db_, &r), nullptr);
    attrlist_free(r.attrs);
  }
  EXPECT_EQ(read(), "") << "nothing written inside the transaction";
  ASSERT_EQ(resdb_etrans(db_), nullptr);
  std::string text = read();
  size_t n = 0;
  // Each written resource has exactly one identifier line, so counting these lines counts the
  // resources.
  for (size_t p = text.find("resource identifier"); p != std::string::npos; p = text.find("resource identifier", p + 1))
    ++n;
  EXPECT_EQ(n, 10u);
  e = resdb_etrans(db_);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "resdb_etrans: not in transaction");
}

TEST_F(FileDb, NoIoRefusesRewrites) {
  ASSERT_EQ(open(), nullptr);
  ASSERT_EQ(resdb_noio(db_, 1), nullptr);
  resource r = thing("x");
  errinfo* e = RESDB_CREATE(db_, &r);
  EXPECT_EQ(code(e), 20);
  ASSERT_EQ(resdb_noio(db_, 0), nullptr);
  attrlist_free(r.attrs);
}

TEST_F(FileDb, InterruptedRenameIsFinished) {
  // Recreates the state just before the rename: the temporary file is complete and a.res does not
  // exist. Opening has to rename it and read it as the data.
  std::ofstream(path_ + "~") << "name: recovered;\ntype: thing;\n\n";
  ASSERT_EQ(open(), nullptr);
  EXPECT_NE(access((path_ + "~").c_str(), F_OK), 0);
  reslist* all = nullptr;
  ASSERT_EQ(resdb_query(db_, nullptr, nullptr, 10, &all), nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_STREQ(attrlist_find(all->attrs, "name")->values->text, "recovered");
  EXPECT_EQ(all->rid.seq, 1u) << "a resource read without a sequence number gets a new id";
  reslist_free(all);
}

TEST_F(FileDb, TemporaryNamesCannotCollide) {
  char* t = resdb_tempname("/x/a.res");
  EXPECT_STREQ(t, "/x/a.res~");
  free(t);
  // This name is what resdb_tempname would give for b.res, so a database there could be
  // overwritten by the rewrite of another.
  path_ = dir_ + "/b.res~";
  errinfo* e = open();
  ASSERT_NE(e, nullptr) << "a name ending in the temporary suffix is refused";
  EXPECT_EQ(code(e), 17);
  EXPECT_EQ(db_, nullptr);
}

TEST_F(FileDb, ParseErrorIsMarkedInTheFile) {
  put("name: a;\ntype: thing;\n\nname: b: c;\n");
  errinfo* e = open();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(code(e), 21);
  EXPECT_EQ(db_, nullptr);
  EXPECT_NE(read().find("# *** Parse error: unterminated value list ***"), std::string::npos);
  // Tolerant: the good resources are kept and the database stays open.
  e = open(RESDB_RDWR | RESDB_TOLERANT);
  // Unlike the strict open, this one returns the error and a handle together, so a non-null result
  // does not mean that db_ is null.
  EXPECT_EQ(code(e), 21);
  ASSERT_NE(db_, nullptr);
  reslist* all = nullptr;
  ASSERT_EQ(resdb_query(db_, nullptr, nullptr, 10, &all), nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->next, nullptr);
  reslist_free(all);
}

TEST_F(FileDb, TypesFromTheFileAndFiltering) {
  put("type: thing;\nname: a;\n\ntype: other;\nname: b;\n\n");
  resdb_filedesc* d = desc(nullptr);
  ASSERT_EQ(resdb_file(d, RESDB_RDWR, 0600, &db_), nullptr);
  ASSERT_NE(d->types, nullptr);
  // The list filled in by resdb_file follows the order of the file, while resdb_types below
  // returns the same types sorted.
  EXPECT_STREQ(d->types->text, "thing");
  EXPECT_STREQ(d->types->next->text, "other");
  free_desc(d);
  vallist types = resdb_types(db_);
  ASSERT_NE(types, nullptr);
  EXPECT_STREQ(types->text, "other");
  EXPECT_STREQ(types->next->text, "thing");
  vallist_free(types);
  resource one{};
  ASSERT_EQ(resdb_oneres(db_, "other", &one), nullptr);
  EXPECT_STREQ(attrlist_find(one.attrs, "name")->values->text, "b");
  attrlist_free(one.attrs);
  RESDB_CLOSE(db_);
  db_ = nullptr;
  ASSERT_EQ(open(RESDB_RDWR, "other"), nullptr);
  reslist* all = nullptr;
  ASSERT_EQ(resdb_query(db_, nullptr, nullptr, 10, &all), nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->next, nullptr) << "resources of other types are dropped";
  reslist_free(all);
}

TEST_F(FileDb, QueryByPattern) {
  ASSERT_EQ(open(), nullptr);
  for (const char* n : {"backup1", "backup2", "restore"}) {
    resource r = thing(n);
    attrlist_add(&r.attrs, "extra", "x");
    ASSERT_EQ(RESDB_CREATE(db_, &r), nullptr);
    attrlist_free(r.attrs);
  }
  // The value is taken as a regular expression: "back.*" fits backup1 and backup2 but not restore.
  attrlist q = attrlist_build("name", "back.*", nullptr, nullptr);
  attrlist w = attrlist_build("name", nullptr, nullptr);
  reslist* out = nullptr;
  ASSERT_EQ(resdb_querypat(db_, q, w, 10, &out), nullptr);
  int n = 0;
  for (reslist* r = out; r != nullptr; r = r->next, ++n) {
    EXPECT_EQ(std::strncmp(attrlist_find(r->attrs, "name")->values->text, "backup", 6), 0);
    EXPECT_EQ(attrlist_find(r->attrs, "extra"), nullptr) << "only the wanted attributes";
  }
  EXPECT_EQ(n, 2);
  reslist_free(out);
  attrlist_free(q);
  attrlist_free(w);
}

// A pattern that does not compile ends the filtering with QEV code 17; what
// was kept before it is handed back.
TEST_F(FileDb, QueryByABadPatternFailsWithCode17) {
  ASSERT_EQ(open(), nullptr);
  for (const char* n : {"backup1", "backup2"}) {
    resource r = thing(n);
    ASSERT_EQ(RESDB_CREATE(db_, &r), nullptr);
    attrlist_free(r.attrs);
  }
  // One pattern has an unclosed bracket, the other an unclosed group, as \( opens a group in basic
  // regular expressions.
  for (const char* bad : {"back[", "back\\(1"}) {
    SCOPED_TRACE(bad);
    attrlist q = attrlist_build("name", bad, nullptr, nullptr);
    reslist* out = nullptr;
    errinfo* e = resdb_querypat(db_, q, nullptr, 10, &out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_TYPE(e->number), ERRT_QEV);
    EXPECT_EQ(code(e), 17);
    // The pattern already fails on the first resource, so there is nothing kept to hand back.
    EXPECT_EQ(out, nullptr);
    reslist_free(out);
    attrlist_free(q);
  }
}

// A writer killed at any moment leaves the old or the new file, complete.
TEST_F(FileDb, KillDuringRewriteLosesNothing) {
  // The file must exist before the first fork, or parse_path would fail when a child is killed
  // before its first write.
  put("");
  chmod(path_.c_str(), 0640);
  // 900 characters stay below the limit of 1023 for a value and make every rewrite longer, so that
  // a kill is more likely to land inside one.
  std::string big(900, 'v');
  int last = 0;
  for (int round = 0; round < 8; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      resdb* db = child_db();
      for (int i = 0;; ++i) {
        // Names begin again at r0 in each round. Resources are told apart by identifier and only
        // counted here, so repeated names do no harm.
        resource r = thing(("r" + std::to_string(i)).c_str());
        attrlist_add(&r.attrs, "payload", big.c_str());
        if (RESDB_CREATE(db, &r) != nullptr) _exit(4);
        attrlist_free(r.attrs);
      }
    }
    // Let it write a while, then kill it in the middle of whatever it does.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(child, &status, WNOHANG) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer did not die";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A child that left through _exit(3) or _exit(4) was not killed, and its exit code says which
    // step failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    // The file reads strictly, every resource whole, none lost.
    reslist* l = nullptr;
    errinfo* e = parse_path(path_, &l);
    // The streamed text is evaluated only when the assertion fails, so e is not dereferenced when
    // it is null.
    ASSERT_EQ(e, nullptr) << "round " << round << ": " << e->text;
    int n = 0;
    for (reslist* r = l; r != nullptr; r = r->next, ++n)
      ASSERT_STREQ(attrlist_find(r->attrs, "payload")->values->text, big.c_str());
    reslist_free(l);
    // Each round adds to the file the last one left, so the count may not fall. It may stay equal
    // when the child dies before finishing a create.
    EXPECT_GE(n, last) << "round " << round;
    last = n;
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // Without this check the test would pass even if no child ever managed to write.
  EXPECT_GT(last, 0);
  // The next writer removes the temporaries the killed ones left.
  ASSERT_EQ(open(), nullptr);
  // The check is for names beginning with "a.res~", so a temporary with more characters after the
  // tilde is caught as well.
  for (const auto& ent : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(ent.path().filename().string().rfind("a.res~", 0), std::string::npos) << ent.path();
}

// Writers in several processes on one file, with a reader beside them:
// every create a writer was told succeeded is in the file afterwards, and
// no read ever sees a torn file (each reads strictly, and holds no fewer
// resources than the one before).
TEST_F(FileDb, SeveralWriterProcessesLoseNothing) {
  put("");
  constexpr int kWriters = 6;
  constexpr int kCreates = 40;
  // The existence of this file tells the reader process to finish.
  const std::string stop = dir_ + "/stop";
  // Returns the exit code of the child, 100 plus the signal number if a signal ended it (SIGKILL
  // gives 109), or -1 after killing and reaping a child that overran its time.
  auto wait_for = [](pid_t child, int seconds) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  };
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    int last = 0;
    long reads = 0;
    for (;;) {
      // Looked up before the read, so the last read starts after all writers have ended and covers
      // the final file.
      bool stopping = access(stop.c_str(), F_OK) == 0;
      reslist* l = nullptr;
      errinfo* e = parse_path(path_, &l);
      int n = 0;
      for (reslist* r = l; r != nullptr; r = r->next) ++n;
      reslist_free(l);
      if (e != nullptr || n < last) _exit(1);
      last = n;
      ++reads;
      if (stopping) _exit(reads > 0 ? 0 : 3);
    }
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      resdb* db = child_db();
      // One file per writer keeps the acknowledgements of different processes from mixing.
      std::ofstream acks(dir_ + "/acks" + std::to_string(w));
      int failed = 0;
      for (int i = 0; i < kCreates; ++i) {
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        resource r = thing(name.c_str());
        // std::endl flushes each name at once. This matters because _exit below runs no
        // destructors, and buffered names would be lost.
        if (RESDB_CREATE(db, &r) == nullptr)
          acks << name << std::endl;
        else
          ++failed;
        attrlist_free(r.attrs);
      }
      RESDB_CLOSE(db);
      _exit(failed > 0 ? 4 : 0);
    }
    writers.push_back(child);
  }
  for (pid_t w : writers) EXPECT_EQ(wait_for(w, 60), 0) << "a writer failed creates or did not end";
  // Created only after every writer has been waited for, which is what makes the reader's last
  // pass a read of the final state.
  std::ofstream(stop).put('\n');
  EXPECT_EQ(wait_for(reader, 20), 0) << "the reader saw a torn file (1) or did not end";
  ASSERT_EQ(open(), nullptr);
  std::set<std::string> have;
  reslist* all = nullptr;
  // Up to 6 * 40 = 240 resources are expected, so the limit of 10 used elsewhere would cut the
  // answer short.
  ASSERT_EQ(resdb_query(db_, nullptr, nullptr, RESDB_MAXANSWERS, &all), nullptr);
  for (reslist* r = all; r != nullptr; r = r->next) have.insert(attrlist_find(r->attrs, "name")->values->text);
  reslist_free(all);
  size_t acked = 0;
  for (int w = 0; w < kWriters; ++w) {
    std::ifstream acks(dir_ + "/acks" + std::to_string(w));
    for (std::string name; std::getline(acks, name); ++acked) EXPECT_EQ(have.count(name), 1u) << name << " lost";
  }
  EXPECT_EQ(acked, static_cast<size_t>(kWriters * kCreates));
  // Names are unique over all writers, so equal sizes mean the file holds no name that was not
  // acknowledged.
  EXPECT_EQ(have.size(), acked);
}

}  // namespace
