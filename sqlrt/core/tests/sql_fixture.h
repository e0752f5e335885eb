// The fixture of the statement-road tests: a temporary installation with
// its SQLSTATE map, the stand-in database server (Python, sqlite) started
// with its knobs, server-connection entries for it in the registry store,
// and small helpers over its exchange log.
#pragma once

#include <gtest/gtest.h>
#include <ntest/peer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../conn_internal.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conn.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"
#include "sqlrt/connect.h"
#include "sqlrt/locglue.h"
#include "sqlrt/oslayer.h"

namespace {

namespace reg = ntshim::reg;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The peer's encoding of request messages (its own table), as hex.
[[maybe_unused]] std::string expect(const std::string& json, int caps = 0xBD) {
  return run(std::string("python3 ") + SQLSERVER_PEER + " expect '" + json + "' " + std::to_string(caps));
}

void be32(std::string& s, int32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>(v >> sh));
}

[[maybe_unused]] std::string field(const std::string& line, const std::string& key) {
  std::string k = "\"" + key + "\": ";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  if (line[p] == '"') {
    size_t e = line.find('"', p + 1);
    return line.substr(p + 1, e - p - 1);
  }
  size_t e = line.find_first_of(",}", p);
  if (line[p] == '[') e = line.find(']', p) + 1;
  return line.substr(p, e - p);
}

// Fixture F whose library starts in each test's child process only (what
// is read once per process, such as the locales).
template <class F>
class InChild : public F {
 public:
  InChild() { this->init_in_parent = false; }
};

struct Peer : ntest::PythonScript {
  explicit Peer(std::vector<std::string> a) : ntest::PythonScript(SQLSERVER_PEER, std::move(a), true) {}
};

class Sql : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  std::string dir;
  std::unique_ptr<Peer> peer;
  int port = 0;
  std::string logpath;
  sqlthread_t* st = nullptr;

  std::string pipe_name(const std::string& srv) { return "sqlpeer_" + srv; }
  void entry(const std::string& server, const std::string& nettype, const std::string& host,
             const std::string& service) {
    reg::Key k;
    ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE\\Daltrix\\SQLHOSTS\\" + server,
                              reg::kAllAccess, "", k),
              reg::kOk);
    ASSERT_EQ(reg::set_string(k, "HOST", host), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "SERVICE", service), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "PROTOCOL", nettype), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "OPTIONS", ""), reg::kOk);
  }
  static std::string& base() {
    static std::string b;
    return b;
  }
  void SetUp() override {
    if (base().empty()) {
      char tmpl[] = "/tmp/sqconnXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      base() = tmpl;
      std::atexit([] { std::system(("rm -rf " + base()).c_str()); });
    }
    dir = base();
    ASSERT_EQ(std::system(("rm -rf " + dir + "/*").c_str()), 0);
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/msg").c_str()), 0);
    // The installation's SQLSTATE map: magic, count, 13-byte records.
    struct {
      int32_t code;
      const char* state;
    } recs[] = {{100, "02000"}, {0, "00000"}, {-201, "42000"}, {-206, "42S02"}, {-239, "23000"},
                {-310, "42S01"}, {-329, "08004"}, {-349, "08003"}, {-408, "IX000"}, {-1801, "25000"},
                {-1800, "25000"}, {-1802, "08002"}, {-1803, "08003"}, {-1804, "08001"},
                {-1805, "2E000"}, {-1807, "08003"}, {-1811, "08004"}, {-908, "08004"}};
    std::string map = "dtox00";
    be32(map, static_cast<int32_t>(sizeof recs / sizeof recs[0]));
    for (auto& r : recs) {
      be32(map, r.code);
      be32(map, 0);
      map.append(r.state, 5);
    }
    std::ofstream(dir + "/msg/cdtoxmsg.pam", std::ios::binary) << map;
    std::ofstream(dir + "/stores.db").close();
    std::ofstream(dir + "/other.db").close();
    setenv("DALTRIXDIR", dir.c_str(), 1);
    setenv("SQLAUTHLIB", SQLRT_TEST_AUTHLIB, 1);
    setenv("SQLI_EXITWAIT", "2000", 1);
    for (const char* n : {"DBPATH", "DALTRIXSQLHOSTS", "OPTMSG", "OPTOFC", "DBAPICODE", "DALTRIXCONTIME",
                          "DBANSIWARN", "FET_BUF_SIZE"})
      unsetenv(n);
    setenv("DALTRIXSERVER", "ol_peer", 1);
    env_table_reset();
    sqlstate_map_free();
    if (!init_in_parent) return;
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
  }
  bool init_in_parent = true;
  void TearDown() override {
    sqlexit();
    peer.reset();
    unsetenv("SQLAUTHLIB");
    unsetenv("DALTRIXDIR");
    sqlstate_map_free();
  }
  // Starts the peer with its knobs, and the entries ol_peer (TCP) and
  // ol_pipe (the named pipe) for it, and ol_local (the local pipe: each
  // connection starts the peer's program on the pipe's two ends, logging
  // into the same file).
  void start(std::vector<std::string> knobs, const std::string& tag = "p") {
    char path[512];
    ASSERT_EQ(nmp_socket_path(("\\\\.\\PIPE\\" + pipe_name(tag)).c_str(), path, sizeof path), 0);
    logpath = dir + "/" + tag + ".log";
    std::vector<std::string> a{"serve", "--tcp", "--unix", path, "--db", dir, "--log", logpath};
    a.insert(a.end(), knobs.begin(), knobs.end());
    peer = std::make_unique<Peer>(a);
    port = peer->port();
    ASSERT_GT(port, 0);
    std::string ready;
    ASSERT_TRUE(peer->read_line(&ready));
    ASSERT_NO_FATAL_FAILURE(entry("ol_peer", "vnsoctcp", "127.0.0.1", std::to_string(port)));
    const char* cn = os_computername();
    ASSERT_NO_FATAL_FAILURE(entry("ol_pipe", "vnipcnmp", cn ? cn : "", pipe_name(tag)));
    std::string prog = dir + "/lib/sqlexec.exe";
    std::string cmd = "mkdir -p '" + dir + "/lib'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string script = std::string("#!/bin/sh\nexec python3 '") + SQLSERVER_PEER + "' serve --stdio --db '" + dir +
                         "' --log '" + logpath + "'";
    for (const std::string& k : knobs) script += " '" + k + "'";
    std::ofstream(prog) << script << "\n";
    ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(entry("ol_local", "vnipcpip", cn ? cn : "", "sqlexec"));
  }
  // Starts the peer with its knobs and connects to stores@ol_peer as
  // connection `name`.
  void start_connected(std::vector<std::string> knobs = {}, const char* name = "t") {
    ASSERT_NO_FATAL_FAILURE(start(std::move(knobs)));
    connect("stores@ol_peer", name);
    ASSERT_EQ(code(), 0);
  }
  // In a test's child process (init_in_parent false): the thread block
  // into st and connection "cs" to stores@ol_peer, checked through the
  // child's checker k.
  template <class Checker>
  void child_connect(Checker& k) {
    st = CheckGlobInit();
    k.expect(st != nullptr, "thread block");
    connect("stores@ol_peer", "cs");
    k.eq(code(), 0, "connect");
  }
  std::vector<std::string> log_lines(const std::string& path = "") {
    std::ifstream f(path.empty() ? logpath : path);
    std::vector<std::string> v;
    std::string l;
    while (std::getline(f, l))
      if (l.find("\"n\":") != std::string::npos) v.push_back(l);
    return v;
  }
  size_t exchanges() { return log_lines().size(); }
  // Waits (bounded) for the peer to have logged n exchanges.
  bool wait_exchanges(size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (exchanges() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  int32_t code() { return *fnsqlcode(); }
  void connect(const char* spec, const char* name) {
    sqli_connect_open(nullptr, 0, spec, name, nullptr, 0);
  }
  int32_t run_request() {
    sqlcurs_t c{};
    int32_t rc = sq_getreplies(&c, 0, st);
    sq_curs_clear(&c);
    return rc;
  }
  int32_t statement(const char* sql) {
    _sqclrca(st);
    const char* pieces[] = {sql, nullptr};
    if (sq_send_command(st, 0, pieces) != 0) return code();
    return run_request();
  }
  int32_t database(const char* name) {
    _sqclrca(st);
    sq_send_dbopen(st, name, 0);
    return run_request();
  }
};

// A test on one connection (named `conn_name`) to the stand-in server
// started with `peer_knobs`, both set before SetUp.
class SqlConnected : public Sql {
 public:
  std::vector<std::string> peer_knobs;
  const char* conn_name = "t";
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start(peer_knobs));
    connect("stores@ol_peer", conn_name);
    ASSERT_EQ(code(), 0);
  }
};

}  // namespace
