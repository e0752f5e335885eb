/*
 * Checks the data areas that T_GetDataAreaPtr and P_GetDataAreaPtr hand out, per thread and per
 * process, then getenv_ulong and the xmalloc functions. The constructor passed in identifies the
 * area, so the tests use different functions to get different areas. The destructors leave their
 * trace in order and destroyed, which are read after T_threadexit or a join. Tests that end a
 * thread start one of their own for it, and teardown at process exit is watched through a pipe
 * from a forked child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "hostbase/hostbase.h"
#include "ntshim/testwait.h"

// The out-of-memory tests ask for impossible sizes: the sanitizer's
// allocator must answer them with null as the C library does.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

// Needs no lock, unlike the atomic counters: the test with simultaneous threads uses make_slow,
// which installs no destructor and so appends nothing here.
std::string order;
std::atomic<int> constructed{0};
std::atomic<int> destroyed{0};

// Each Name yields a function with its own address, so make<'A'> and make<'B'> stand for two
// areas. Name is a template argument, which lets the destructor use it without a capture.
template <char Name>
void* make(dataarea_dtor* slot) {
  ++constructed;
  *slot = [](void* p) {
    order += Name;
    ++destroyed;
    std::free(p);
  };
  return std::calloc(1, 16);
}

void* make_plain(dataarea_dtor*) { return std::calloc(1, 8); }  // freed with free()

TEST(DataArea, SameThreadSameAreaOtherThreadOther) {
  void* a = T_GetDataAreaPtr(make<'x'>);
  EXPECT_EQ(T_GetDataAreaPtr(make<'x'>), a);
  void* other = nullptr;
  std::thread t([&] {
    other = T_GetDataAreaPtr(make<'x'>);
    T_threadexit();
  });
  t.join();
  // Only the address is compared, as T_threadexit has already freed the other area. The two must
  // differ because a was still allocated when the other one was made.
  EXPECT_NE(other, a);
  EXPECT_EQ(T_GetDataAreaPtr(make<'x'>), a);
  EXPECT_NE(T_GetDataAreaPtr(make_plain), nullptr);
}

TEST(DataArea, ThreadexitNewestFirstProcessAreasStay) {
  // A new thread starts without areas, whereas the main thread still holds those of the test
  // above, which would mix into the order.
  std::thread t([] {
    order.clear();
    void* p = P_GetDataAreaPtr(make<'P'>);
    T_GetDataAreaPtr(make<'A'>);
    T_GetDataAreaPtr(make<'B'>);
    T_GetDataAreaPtr(make<'C'>);
    T_threadexit();
    EXPECT_EQ(order, "CBA");
    EXPECT_EQ(P_GetDataAreaPtr(make<'P'>), p);
    // A second T_threadexit has nothing left to do.
    T_threadexit();
    EXPECT_EQ(order, "CBA");
    // After T_threadexit the thread gets fresh areas.
    T_GetDataAreaPtr(make<'A'>);
    T_threadexit();
    // The string is not cleared in between, so the single fresh area adds one more A to CBA.
    EXPECT_EQ(order, "CBAA");
  });
  t.join();
}

TEST(DataArea, SequencesInCreationOrder) {
  std::thread t([] {
    void* a = T_GetDataAreaPtr(make<'a'>);
    void* b = T_GetDataAreaPtr(make<'b'>);
    int32_t sa = 0, sb = 0, highest = 0;
    uint32_t key = 0;
    // The first walk finds the node of a and learns this thread's key; the second uses that key to
    // pick out the thread's nodes. One walk would not do, since b may be met before the key is
    // known. If a has sequence 1, b must have 2, and 2 must be the highest.
    for (auto* head : thandset)
      for (auto* n = head; n; n = n->next)
        if (n->pid == getpid() && n->area == a) {
          sa = n->sequence;
          key = n->key;
        }
    for (auto* head : thandset)
      for (auto* n = head; n; n = n->next) {
        if (n->pid != getpid() || n->process || n->key != key) continue;
        if (n->area == b) sb = n->sequence;
        highest = std::max(highest, n->sequence);
      }
    EXPECT_GT(sa, 0);
    EXPECT_EQ(sb, sa + 1);
    EXPECT_EQ(highest, sb);
    T_threadexit();
  });
  t.join();
}

TEST(DataArea, ThreadEndingWithoutThreadexitReleasesItsAreas) {
  // The counter runs on through all tests, so only the difference counts.
  int before = destroyed;
  std::thread t([] {
    T_GetDataAreaPtr(make<'q'>);
    T_GetDataAreaPtr(make<'r'>);
  });
  t.join();
  EXPECT_EQ(destroyed - before, 2);
  // No node of an ended thread is left in the table.
  for (auto* head : thandset)
    for (auto* n = head; n; n = n->next) EXPECT_FALSE(!n->process && (n->ctor == make<'q'> || n->ctor == make<'r'>));
}

std::atomic<int> slow_made{0};
void* make_slow(dataarea_dtor*) {
  ++slow_made;
  // Keeps the first construction unfinished long enough for the other threads to ask for the same
  // area meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::calloc(1, 8);
}

TEST(DataArea, SimultaneousFirstRequestsShareOneProcessArea) {
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<void*> got(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      got[i] = P_GetDataAreaPtr(make_slow);
      T_threadexit();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(slow_made, 1);
  for (void* p : got) EXPECT_EQ(p, got[0]);
}

// A constructor that itself asks for areas (the lock is not held).
void* make_nested(dataarea_dtor*) {
  T_GetDataAreaPtr(make<'n'>);
  P_GetDataAreaPtr(make<'m'>);
  return std::calloc(1, 8);
}

TEST(DataArea, ConstructorsMayGetAreas) {
  std::thread t([] {
    EXPECT_NE(T_GetDataAreaPtr(make_nested), nullptr);
    T_threadexit();
  });
  t.join();
}

TEST(DataArea, LibraryConstructorsAndNullCtor) {
  EXPECT_NE(get_libhostbase_p_init(), nullptr);
  EXPECT_NE(get_libhostbase_t_init(), nullptr);
  EXPECT_NE(get_libhostbase_p_init(), get_libhostbase_t_init());
  EXPECT_EQ(P_GetDataAreaPtr(nullptr), nullptr);
  EXPECT_EQ(set_use_atexit(0), 0);
}

// Process teardown at exit (registered by set_use_atexit(1)) calls the
// destructors newest first, thread and process areas alike.
TEST(DataArea, TeardownAtExitNewestFirst) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Static because the member functions of a local struct cannot use the automatic variables of
    // the enclosing function.
    static int out = fds[1];
    struct W {
      static void* mk1(dataarea_dtor* d) {
        *d = [](void* p) { (void)!write(out, "1", 1); std::free(p); };
        return std::malloc(1);
      }
      static void* mk2(dataarea_dtor* d) {
        *d = [](void* p) { (void)!write(out, "2", 1); std::free(p); };
        return std::malloc(1);
      }
      static void* mk3(dataarea_dtor* d) {
        *d = [](void* p) { (void)!write(out, "3", 1); std::free(p); };
        return std::malloc(1);
      }
    };
    set_use_atexit(1);
    P_GetDataAreaPtr(W::mk1);
    P_GetDataAreaPtr(W::mk2);
    P_GetDataAreaPtr(W::mk3);
    // Must be exit and not _exit, which would skip the handlers run at exit and leave the pipe
    // empty.
    std::exit(0);
  }
  // The parent's copy of the write end has to go first, or the read below would never reach end of
  // file.
  close(fds[1]);
  std::string got = ntshim::test::read_to_end(fds[0], "child ending through exit");
  close(fds[0]);
  EXPECT_EQ(ntshim::test::child_exit_code(pid, "child ending through exit"), 0);
  EXPECT_EQ(got, "321");
}

// The spec reads name=default,min:max, where * leaves a bound open and ref is the base for %, <
// and >. With %50,10:100 a ref of 400 gives 200, cut to 100; a ref of 0 gives 0, raised to 10. In
// X=>64,64:* the larger of ref and 64 wins.
struct EnvCase {
  const char* spec;
  uint32_t ref;
  const char* env;  // value of X, or null for unset
  uint32_t expect;
};

TEST(GetenvUlong, Forms) {
  const EnvCase cases[] = {
      {"X=%50,10:100", 400, nullptr, 100},
      {"X=%50,10:100", 400, "D", 100},
      {"X=%50,10:100", 400, "<5", 10},
      {"X=%50,10:100", 100, nullptr, 50},
      {"X=%50,10:100", 0, nullptr, 10},
      {"X=>64,64:*", 10, nullptr, 64},
      {"X=>64,64:*", 1000, nullptr, 1000},
      {"X=<64,*:*", 1000, nullptr, 64},
      {"X==7", 1000, nullptr, 7},
      {"X=12", 0, nullptr, 12},
      {"X=12,20", 0, nullptr, 20},
      {"X=12,:5", 0, nullptr, 5},
      {"X=12", 0, "300", 300},
      {"X=12", 0, "=9", 9},
      {"X=12", 0, "abc", 0},
      {"X=12", 0, "4294967295", 4294967295u},
      // A percentage beyond 32 bits is the largest setting, as a plain
      // number is, not its 32-bit remainder.
      {"X=%200", 4000000000u, nullptr, 4294967295u},
      {"X=%100", 4000000000u, nullptr, 4000000000u},
      {"X=12", 4000000000u, "%150", 4294967295u},
      {"X=12", 0, "5000000000", 4294967295u},  // beyond 32 bits: the largest, not a wrapped small value
      {"X=12,:100", 0, "4294967396", 100},
      {"X=12", 40, "<99999999999", 40},
      {"X=12", 40, "=99999999999", 4294967295u},
      {"X=D", 77, nullptr, 77},
      {"X=%200", 3000000000u, nullptr, 4294967295u},
  };
  for (const auto& c : cases) {
    // X is set or removed for every case, otherwise the value of the case before would still
    // apply.
    if (c.env) setenv("X", c.env, 1);
    else unsetenv("X");
    EXPECT_EQ(getenv_ulong(c.spec, c.ref), c.expect) << c.spec << " ref " << c.ref << " X=" << (c.env ? c.env : "-");
  }
  unsetenv("X");
}

TEST(GetenvUlong, DiagnosticAtLevelOne) {
  hbtest::Capture cap;
  setMyname("prog");
  unsetenv("X");
  Debug = 1;
  getenv_ulong("X=5", 3);
  Debug = 0;
  EXPECT_EQ(hbtest::Capture::err(), "prog: getenv_ulong(X=5, 3) returning 5\n");
}

TEST(GetenvUlongDeathTest, MalformedSpecAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The three specs fail for an empty default, an empty name and a missing equals sign. The
  // spelling in the pattern has to match the message as printed.
  EXPECT_DEATH(getenv_ulong("X=,1:2", 5), "getenv_ulong: improperly formated string 'X=,1:2'");
  EXPECT_DEATH(getenv_ulong("=5", 5), "improperly formated");
  EXPECT_DEATH(getenv_ulong("X", 5), "improperly formated");
}

std::atomic<int> oom_calls{0};
// Returns twice and ends the process on the third call, so exit status 3 proves that the
// allocation is retried after the handler returns.
void counting_handler(size_t size) {
  if (++oom_calls >= 3) {
    std::fprintf(stderr, "handler saw %zu\n", size);
    std::_Exit(3);
  }
}

TEST(Xmalloc, HandlerAndExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  xmalloc_failed_fn def = set_xmalloc_failed(nullptr);
  EXPECT_EQ(set_xmalloc_failed(nullptr), def);
  // The call returns the handler now in force, not the one replaced; passing null, as above, puts
  // the default back.
  EXPECT_EQ(set_xmalloc_failed(counting_handler), counting_handler);
  // An impossible request: the handler is called while memory is short.
  size_t huge = static_cast<size_t>(1) << 62;
  EXPECT_EXIT(xmalloc(huge), testing::ExitedWithCode(3), "handler saw 4611686018427387904");
  // Twice 2^62 is 2^63, which still fits in size_t, so the handler sees the product. Eight times
  // 2^62 does not fit.
  EXPECT_EXIT(xcalloc(huge, 2), testing::ExitedWithCode(3), "handler saw 9223372036854775808");
  // A request whose size overflows can never be met.
  EXPECT_EXIT(xcalloc(huge, 8), testing::ExitedWithCode(255), "malloc: ");
  set_xmalloc_failed(nullptr);
  char* s = xstrdup("abc");
  EXPECT_STREQ(s, "abc");
  std::free(s);
  void* z = xcalloc(4, 4);
  EXPECT_EQ(static_cast<unsigned char*>(z)[15], 0);
  std::free(z);
  // A request for zero bytes must come back with something free accepts, rather than count as a
  // failure.
  std::free(xmalloc(0));
}

}  // namespace
