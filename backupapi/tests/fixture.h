// A session record with its trace file in a private directory, and helpers
// that put API calls on its call-sequence stack as if they had succeeded.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cbbsa.h"
#include "ntshim/testroot.h"

namespace cbbsa_test {

class XbsaSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installation's applogs directory lies in the test's own root.
    applogs() = root.dir() + "/applogs";
    cbbsa_applogs_dir = [] { return applogs().c_str(); };
    ASSERT_EQ(_cbbsa_create_cbbsa_session_t(&h), 0);
    s = cbbsa::sess(h);
    trace_path = root.dir() + "/trace.log";
    free(s->options.tmpdir);
    s->options.tmpdir = strdup(root.dir().c_str());
  }
  void TearDown() override {
    if (_cbbsa_check_bsahandle(h) == 0) cbbsa::destroy_session(s);
  }

  // Opens the trace file at the given level.
  void trace(int32_t level) {
    s->options.debug_level = level;
    free(s->options.debug_file);
    s->options.debug_file = strdup(trace_path.c_str());
    ASSERT_EQ(_cbbsa_open_message_file(h, &s->options), 0);
  }

  // The trace file's lines without their prefix (everything up to the
  // function column's ": ").
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(trace_path);
    for (std::string l; std::getline(in, l);) out.push_back(strip(l));
    return out;
  }
  std::vector<std::string> raw_lines() const {
    std::vector<std::string> out;
    std::ifstream in(trace_path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static std::string strip(const std::string& l) {
    // Prefix: "XBSA-1.0.1 <release> <pid> <24-char time> <35-char name>: "
    size_t pos = 0;
    for (int fields = 0; fields < 3; ++fields) pos = l.find(' ', pos) + 1;
    pos += 24 + 1 + 35 + 2;
    return pos <= l.size() ? l.substr(pos) : l;
  }
  bool has_line(const std::string& text) const {
    for (const auto& l : lines())
      if (l == text) return true;
    return false;
  }
  bool mentions(const std::string& text) const {
    for (const auto& l : raw_lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Runs an API call's frame that ends with `result`, as the call would.
  int32_t frame(int32_t id, int32_t result) {
    int32_t rc = _cbbsa_enter(h, id, nullptr, nullptr, nullptr);
    if (rc != 0 && rc != CBBSA_RC_ABORT_SEQUENCE) return rc;
    return _cbbsa_return(h, result, nullptr, nullptr, nullptr);
  }
  // A session that BSAInit has opened.
  void initialised() { ASSERT_EQ(frame(ID_BSAInit, 0), 0); }

  // The API calls on the stack, bottom first.
  std::vector<int32_t> api_stack() const {
    std::vector<int32_t> out;
    for (int32_t i = CBBSA_STACK_SIZE - 1; i >= s->sequence.top; --i)
      if (cbbsa::is_api(s->sequence.entries[i].function)) out.push_back(s->sequence.entries[i].function);
    return out;
  }

  static std::string& applogs() {
    static std::string dir;
    return dir;
  }

  ntshim::TempRoot root;
  BSA_Handle h = 0;
  cbbsa_session_t* s = nullptr;
  std::string trace_path;
};

}  // namespace cbbsa_test
