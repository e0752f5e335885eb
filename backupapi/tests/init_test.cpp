// Session start without a server: the application key file, identification,
// the retry rule of server errors and the options of a new session.
#include <sys/stat.h>
#include <unistd.h>

#include "cbx/asdf.h"
#include "cbx/product.h"
#include "fixture.h"
#include "hostbase/errinfo.h"
#include "hostbase/killevent.h"
#include "qev/resource.h"
#include "retry.h"

namespace {

using cbbsa_test::XbsaSession;

std::vector<uint32_t> g_waits;
uint32_t record_wait(uint32_t ms) {
  g_waits.push_back(ms);
  return 0;
}

class SessionStart : public XbsaSession {
 protected:
  std::string key_file(const std::string& text, mode_t mode) {
    const std::string path = root.dir() + "/app.key";
    unlink(path.c_str());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    setenv("XBSA_APP_KEYFILE", path.c_str(), 1);
    return path;
  }
  void TearDown() override {
    unsetenv("XBSA_APP_KEYFILE");
    XbsaSession::TearDown();
  }
};

TEST_F(SessionStart, ApplicationKeyFileMustBeOwnerOnlyAndWellFormed) {
  const std::string good = std::string(62, '0') + "fF";
  struct Case {
    std::string text;
    mode_t mode;
    int32_t rc;
  } cases[] = {
      {good + "\n", 0600, 0},
      {good, 0400, 0},
      {good + "\n", 0640, -1},  // readable by the group
      {good + "\n", 0604, -1},
      {good.substr(0, 63) + "\n", 0600, -1},
      {good.substr(0, 63) + "g\n", 0600, -1},
      {good + "00\n", 0600, -1},
  };
  for (const Case& c : cases) {
    key_file(c.text, c.mode);
    unsigned char key[32] = {};
    EXPECT_EQ(cbbsa_read_application_key(key), c.rc) << c.text << " " << std::oct << c.mode;
    if (c.rc == 0) {
      EXPECT_EQ(key[31], 0xFF);
    }
  }
  // Never through a symbolic link.
  const std::string real = key_file(good, 0600);
  const std::string link = root.dir() + "/link.key";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  setenv("XBSA_APP_KEYFILE", link.c_str(), 1);
  unsigned char key[32];
  EXPECT_EQ(cbbsa_read_application_key(key), -1);
  unsetenv("XBSA_APP_KEYFILE");
  EXPECT_EQ(cbbsa_read_application_key(key), -1);
}

TEST_F(SessionStart, OnlyTheDatabaseToolIsIdentified) {
  key_file(std::string(64, '1'), 0600);
  trace(3);
  ObjectOwner o{};
  strcpy(o.appObjectOwner, "app");
  strcpy(o.bsaObjectOwner, "daltrix");
  EXPECT_EQ(_cbbsa_identify_session(h, &o), BSA_RC_AUTHENTICATION_FAILURE);
  EXPECT_EQ(s->application_id, -1);
  EXPECT_EQ(s->index.name_space, -1);
  strcpy(o.bsaObjectOwner, "DALTRIX");
  EXPECT_EQ(_cbbsa_identify_session(h, &o), 0);
  EXPECT_EQ(s->application_id, 10000);
  EXPECT_EQ(s->index.name_space, 13);
  _cbbsa_flush_message_list(h, &s->message_list);
  EXPECT_TRUE(mentions("There was an authentication failure for ObjectOwner app daltrix"));
  // The key never reaches the trace.
  EXPECT_FALSE(mentions("1111111111"));
}

TEST_F(SessionStart, RetryRuleOfServerErrors) {
  hb_delay_fn old = hb_set_delay_func(record_wait);
  struct Case {
    int32_t number;
    int32_t allowed;
    int32_t rc;
  } cases[] = {
      {3005, 1, CBBSA_RC_NETWORK_RETRY},    // busy: severity digit 3
      {3005, 0, CBBSA_RC_NETWORK_ERROR},    // no busy errors
      {-13, 1, CBBSA_RC_NETWORK_RETRY},
      {20008, 1, CBBSA_RC_NETWORK_RETRY},   // RPC, code 8
      {24001, 1, CBBSA_RC_NETWORK_RETRY},   // RPC, severity 4
      {20007, 1, CBBSA_RC_NETWORK_ERROR},
      {24007, 1, CBBSA_RC_NETWORK_ERROR},   // RPC authentication error: refused, not busy
      {1005, 1, CBBSA_RC_NETWORK_ERROR},
  };
  for (const Case& c : cases) {
    g_waits.clear();
    errinfo e{c.number, const_cast<char*>("text")};
    EXPECT_EQ(_cbbsa_is_retryable_error(h, &e, 30, c.allowed), c.rc) << c.number;
    if (c.rc == CBBSA_RC_NETWORK_RETRY) {
      ASSERT_EQ(g_waits.size(), 1u);
      EXPECT_EQ(g_waits[0], 30000u);
    } else {
      EXPECT_TRUE(g_waits.empty());
    }
  }
  EXPECT_EQ(_cbbsa_is_retryable_error(h, nullptr, 30, 1), 0);
  hb_set_delay_func(old);
}

// Busy answers are retried, each retry in the trace, until the bound of
// XBSA_RETRY_LIMIT_SECS (counted in the waits asked for when the delay is
// replaced) or the kill flag; then the call fails with a line saying why.
TEST_F(SessionStart, BusyRetriesStopAtTheBoundAndTheKillFlag) {
  trace(3);
  hb_delay_fn old = hb_set_delay_func(record_wait);
  cbbsa_session_t* s = cbbsa::sess(h);
  errinfo busy{3005, const_cast<char*>("busy")};
  struct Case {
    const char* limit;
    int quit_after;  // calls before the kill flag is set (0: never)
    size_t calls;
    const char* line;
  } cases[] = {
      {"90", 0, 3, "retries stopped after 90 seconds"},
      {nullptr, 0, 60, "retries stopped after 1800 seconds"},  // 30 minutes by default
      {"90000", 2, 2, "retries stopped: the process is ending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.limit) setenv("XBSA_RETRY_LIMIT_SECS", c.limit, 1);
    g_waits.clear();
    size_t calls = 0;
    const int32_t rc = cbbsa::with_retry(h, [&]() -> errinfo* {
      if (++calls == static_cast<size_t>(c.quit_after)) Quit = 1;
      return calls < 1000 ? &busy : nullptr;
    });
    Quit = 0;
    unsetenv("XBSA_RETRY_LIMIT_SECS");
    EXPECT_EQ(rc, CBBSA_RC_NETWORK_ERROR);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(g_waits.size(), c.calls);
    _cbbsa_flush_message_list(h, &s->message_list);
    EXPECT_TRUE(mentions(c.line));
    EXPECT_TRUE(mentions("received a retryable network error (Severity 3 Number 5): busy"));
  }
  hb_set_delay_func(old);
}

TEST_F(SessionStart, OptionsOfANewSession) {
  std::string file = "TYR_DEBUG_FILE=" + trace_path;
  char* v[] = {file.data(), nullptr};
  s->options.process_environ = 0;
  ASSERT_EQ(_cbbsa_open_options_session(h, &s->options, v), 0);
  EXPECT_NE(s->options.client, nullptr);
  EXPECT_STREQ(s->options.client, s->options.save_client);
  EXPECT_STREQ(s->options.server, s->options.client);
  EXPECT_STREQ(s->options.product_release, "1.00.TB1.122");
  EXPECT_NE(s->options.debug_fp, nullptr);
  EXPECT_STREQ(s->options.debug_file, trace_path.c_str());
  char bad[] = "TYR_COMPRESSION=yes";
  char* v2[] = {bad, nullptr};
  cbbsa_options_t fresh;
  _cbbsa_init_cbbsa_options_t(h, &fresh);
  fresh.process_environ = 0;
  EXPECT_EQ(_cbbsa_open_options_session(h, &fresh, v2), BSA_RC_INVALID_KEYWORD);
  _cbbsa_close_options_session(h, &fresh);
}

TEST_F(SessionStart, ClientAttributesDescribeTheHost) {
  trace(9);
  ASSERT_EQ(_cbbsa_get_client_attributes(h, &s->options), 0);
  const attr* a = s->options.client_attributes;
  auto first = [&](const char* name) -> std::string {
    const attr* x = attrlist_find(a, name);
    return x && x->values ? x->values->text : "";
  };
  EXPECT_EQ(first("version"), "1.00.TB1.122");
  EXPECT_NE(first("OS"), "");
  EXPECT_NE(first("arch"), "");
  EXPECT_NE(first("CPUs"), "");
  // The description has no kernel architecture and no disk count.
  EXPECT_EQ(attrlist_find(a, "kernel arch"), nullptr);
  EXPECT_EQ(attrlist_find(a, "disks"), nullptr);
  // Each address of the list is traced; the loopback address is not in it.
  _cbbsa_flush_message_list(h, &s->message_list);
  if (const attr* ip = attrlist_find(a, "IP address")) {
    for (const val* v = ip->values; v; v = v->next) {
      EXPECT_STRNE(v->text, "127.0.0.1");
      EXPECT_TRUE(mentions(std::string("IP address: ") + v->text)) << v->text;
    }
  }
  EXPECT_FALSE(mentions("IP address: 127.0.0.1"));
}

TEST_F(SessionStart, ProductInformationOfTheInstallation) {
  const std::string dir = root.dir() + "/inst";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  reslist* l = nullptr;
  // No product.res: the file database makes it empty.
  EXPECT_EQ(read_conf(dir.c_str(), "xbsa", &l), nullptr);
  EXPECT_EQ(l, nullptr);
  std::ofstream(dir + "/product.res") << "type: product information;\nname: other;\nproduct release: 9;\n\n"
                                         "type: NSR client;\nname: xbsa;\n\n"
                                         "type: Product Information;\nname: xbsa;\nproduct release: 7.1.2;\n"
                                         "product name: Backup API;\n";
  ASSERT_EQ(read_conf(dir.c_str(), "xbsa", &l), nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->next, nullptr);
  char* release = product_release(l);
  char* name = product_name(l);
  EXPECT_STREQ(release, "7.1.2");
  EXPECT_STREQ(name, "Backup API");
  free(release);
  free(name);
  reslist_free(l);
  // A damaged file gives an error and no list.
  std::ofstream(dir + "/product.res") << "type: product information: x;\n";
  EXPECT_NE(read_conf(dir.c_str(), "xbsa", &l), nullptr);
  EXPECT_EQ(l, nullptr);
  // A session without product information shows the library's version.
  ASSERT_EQ(_cbbsa_read_resource_file(h, &s->options), 0);
  EXPECT_STREQ(s->options.product_release, "1.00.TB1.122");
  EXPECT_STREQ(s->options.product_name, "1.00.TB1.122");
}

// The read size of the option is the process's read size of save buffers.
TEST_F(SessionStart, ReadSizeIsProcessWide) {
  const uint32_t before = Cbx_read_size;
  std::string e = "TYR_READ_SIZE=131072";
  char* v[] = {e.data(), nullptr};
  s->options.process_environ = 0;
  ASSERT_EQ(_cbbsa_set_options(h, &s->options, v), 0);
  EXPECT_EQ(s->options.read_size, 131072u);
  EXPECT_EQ(Cbx_read_size, 131072u);
  std::string small = "TYR_READ_SIZE=1";
  char* v2[] = {small.data(), nullptr};
  ASSERT_EQ(_cbbsa_set_options(h, &s->options, v2), 0);
  EXPECT_EQ(Cbx_read_size, 8192u);
  // A refused value changes nothing.
  std::string wraps = "TYR_READ_SIZE=4294967241";
  char* v3[] = {wraps.data(), nullptr};
  EXPECT_EQ(_cbbsa_set_options(h, &s->options, v3), BSA_RC_INVALID_KEYWORD);
  EXPECT_EQ(Cbx_read_size, 8192u);
  Cbx_read_size = before;
}

// BSATerminate right after BSAInit ends the session; the trace file takes
// its closing line and nothing after it.
TEST_F(SessionStart, TerminateAfterInit) {
  trace(9);
  initialised();
  EXPECT_EQ(BSATerminate(h), 0);
  EXPECT_EQ(_cbbsa_check_bsahandle(h), BSA_RC_BAD_HANDLE);
  // The trace file was closed with its last line.
  EXPECT_TRUE(mentions("closing message file: " + trace_path));
}

}  // namespace
