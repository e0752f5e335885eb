// The server-connection entry of a silent create, read back through the
// SQL runtime's own resolution (service1 and the server list of
// asf_get_srvlist), over the same registry store and in a child process of
// its own (the runtime reads its settings once per process).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ntshim/registry.h"
#include "sqlrt/asf.h"
#include "sqlrt/srvlist.h"
#include "testapp.h"

using namespace dbsetup::test;

namespace {

struct ReadBack : ::testing::Test {
  // No network file: the computer name of the accounts and the registry's
  // own name of this machine agree (both the host name), as on a machine
  // set up for real; the entry's machine is then the registry's local one.
  ntshim::TempRoot root;
  std::string dir, inst, services;
  void SetUp() override {
    char tmpl[] = "/tmp/dbsetup-readback.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    inst = dir + "/inst";
    services = dir + "/services";
    const std::string msg = inst + "/msg/en_us/04e4";
    ASSERT_EQ(system(("mkdir -p '" + inst + "/bin' '" + inst + "/etc' '" + msg + "' && cp '" +
                      EnglishResourceFile() + "' '" + msg + "/' && cp '" DBSETUP_PROGRAM "' '" + inst +
                      "/bin/dbsetup'")
                         .c_str()),
              0);
    WriteFile(inst + "/etc/vtconfig.std", "DBSERVERNAME\told\nSERVERNUM\t0\n");
    WriteFile(services, "echo\t7/tcp\n");
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

  // Runs the installed set-up program's silent create with the script
  // `ini`; *log is its install log. The run ends at the bring-up, which is
  // not built (exit status 1).
  void SilentCreate(const std::string& ini, std::string* log) {
    WriteFile(dir + "/s.ini", ini);
    const std::string env = "TMPDIR='" + dir + "' NTSHIM_ROOT='" + root.dir() + "' DBSETUP_SERVICES_FILE='" +
                            services + "' ";
    const int rc = system((env + "'" + inst + "/bin/dbsetup' -c -s '" + dir + "/s.ini' </dev/null").c_str());
    *log = Slurp(dir + "/dbsetup.log");
    ASSERT_EQ(WEXITSTATUS(rc), 1) << *log;
  }

  // Runs `body` in a child with the shim root and the runtime's settings;
  // its text comes back through a pipe. Fails after 30 seconds.
  template <class F>
  std::string InChild(F body) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      setenv("NTSHIM_ROOT", root.dir().c_str(), 1);
      setenv("CLIENT_LOCALE", "C", 1);
      setenv("SQLAUTHLIB", SQLRT_TEST_AUTHLIB, 1);
      for (const char* n : {"DALTRIXSQLHOSTS", "DALTRIXSERVER", "DBPATH", "DALTRIXDIR"}) unsetenv(n);
      const std::string out = body();
      size_t off = 0;
      while (off < out.size()) {
        const ssize_t n = write(p[1], out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      _exit(0);
    }
    close(p[1]);
    std::string text;
    char buf[4096];
    bool timed_out = false;
    while (true) {
      struct pollfd pf = {p[0], POLLIN, 0};
      const int r = poll(&pf, 1, 30000);
      if (r == 0) {
        timed_out = true;
        break;
      }
      if (r < 0) continue;
      const ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timed_out) return "the lookup did not end within 30 seconds";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + text;
    return text;
  }
};

// In the child: the server found as the default one when DALTRIXSERVER
// names `server`, after its result.
std::string DefaultServer(const char* server) {
  setenv("DALTRIXSERVER", server, 1);
  sqlhosts_t d{};
  const int32_t r = service1(nullptr, nullptr, &d);
  return std::to_string(r) + " " + d.server + "\n";
}

std::string describe(const sqlhosts_t& e) {
  return std::string(e.server) + "|" + e.nettype + "|" + e.engine + "|" + e.proto + "|" + e.host + "|" +
         e.service + "|" + e.options;
}

}  // namespace

TEST_F(ReadBack, SilentCreateEntryResolvesThroughTheRuntime) {
  std::string log;
  ASSERT_NO_FATAL_FAILURE(SilentCreate(
      "[server instance]\n"
      "ServerName=ol_readback_server\n"
      "ServerNumber=5\n"
      "Connection1=vtsoctcp ol_rb_tcp 1605\n"
      "ServicePassword=pw-rb\n",
      &log));
  ASSERT_NE(log.find("The server could not be initialised."), std::string::npos) << log;  // no server program here

  // The host set-up writes for a sockets entry: the machine's TCP host name.
  char h[256] = {};
  ASSERT_EQ(gethostname(h, sizeof h - 1), 0);
  std::string host = h;
  if (host.size() > 18) host = host.substr(0, host.find('.'));
  ASSERT_LE(host.size(), 18u) << "this machine's host name has no label that an entry can hold";
  // A server name of the full 18 characters.
  const std::string want = "ol_readback_server|vnsoctcp|vn|soctcp|" + host + "|ol_rb_tcp|x=ol_readback_server";

  const std::string got = InChild([&] {
    std::string out;
    // Each result first, then the entry it filled.
    sqlhosts_t e{};
    // By name, in the set-up program's case and in another one.
    int32_t r = service1(nullptr, "ol_readback_server", &e);
    out += std::to_string(r) + " " + describe(e) + "\n";
    sqlhosts_t u{};
    r = service1(nullptr, "OL_READBACK_SERVER", &u);
    out += std::to_string(r) + " " + u.host + "|" + u.service + "\n";
    out += DefaultServer("ol_readback_server");
    // The server list of a database on that server: one entry with its address.
    asfctx_t ctx{};
    asf_userinfo_t user{0, nullptr, nullptr, 0, 0};
    asf_srvspec_t spec{3, "stores@ol_readback_server"};
    asf_srvlist_t* list = nullptr;
    if (asf_get_srvlist(&ctx, 0, &user, &spec, &list) != 0) {
      out += "srvlist " + std::to_string(ctx.asfcode) + "\n";
    } else {
      out += "srvlist " + std::to_string(list->count);
      for (int32_t i = 0; i < list->count; ++i) {
        const asf_srventry_t& s = list->entries[i];
        out += std::string(" ") + s.server + "/" + (s.dbname ? s.dbname : "") + "/" + (s.addr ? s.addr : "") +
               "/" + std::to_string(s.status);
      }
      out += "\n";
      asf_free_srvlist(list);
    }
    // A server set-up did not write is not found.
    sqlhosts_t n{};
    out += std::to_string(service1(nullptr, "ol_none", &n)) + "\n";
    return out;
  });
  EXPECT_EQ(got, "0 " + want + "\n" +                                            //
                     "0 " + host + "|ol_rb_tcp\n" +                                //
                     "0 ol_readback_server\n" +                                                 //
                     "srvlist 1 ol_readback_server/stores/" + host + "|ol_rb_tcp|soctcp/0\n" +  //
                     std::to_string(SRV_E_NOTFOUND) + "\n")
      << log;
}

TEST_F(ReadBack, EntryOnAnotherMachineResolvesThereAndFromTheLocalCopy) {
  ASSERT_EQ(ntshim::reg::add_machine("DBREMOTE"), 0);
  std::string log;
  ASSERT_NO_FATAL_FAILURE(SilentCreate(
      "[server instance]\n"
      "ServerName=ol_far\n"
      "HostName=dbremote\n"
      "Connection1=vnsoctcp ol_far_tcp 1606\n"
      "ServicePassword=pw-far\n",
      &log));
  ASSERT_NE(log.find("Writing the SQLHOSTS entries on dbremote"), std::string::npos) << log;
  const std::string got = InChild([&] {
    std::string out;
    for (const char* source : {"\\\\dbremote", ""}) {
      // The table of the machine the entry went to, and this machine's copy.
      if (*source) setenv("DALTRIXSQLHOSTS", source, 1);
      else unsetenv("DALTRIXSQLHOSTS");
      sqlhosts_t e{};
      const int32_t r = service1(nullptr, "ol_far", &e);
      out += std::to_string(r) + " " + e.service + "|" + e.nettype + "|" + e.options + "\n";
    }
    out += DefaultServer("ol_far");
    return out;
  });
  EXPECT_EQ(got, "0 ol_far_tcp|vnsoctcp|x=ol_far\n0 ol_far_tcp|vnsoctcp|x=ol_far\n0 ol_far\n") << log;
}
