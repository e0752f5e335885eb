// The message-file fixture of the runtime's tests: a temporary
// installation (DALTRIXDIR, DBLANG cleared) and message files written by
// the layout's own script (tools/mkdxm.py).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sqlrt/envtab.h"
#include "sqlrt/msgfile.h"

namespace {

struct Msg {
  int32_t number;
  std::string text;
  int32_t length = -99999;  // overrides the text's own length when set
};

std::string json_of(const std::vector<Msg>& msgs) {
  std::string j = "[";
  for (const Msg& m : msgs) {
    if (j.size() > 1) j += ",";
    j += "[" + std::to_string(m.number) + ",\"";
    for (char c : m.text) {
      if (c == '"' || c == '\\') j += '\\';
      if (c == '\n') {
        j += "\\n";
        continue;
      }
      j += c;
    }
    j += "\"";
    if (m.length != -99999) j += "," + std::to_string(m.length);
    j += "]";
  }
  return j + "]";
}

class MsgFileFixture : public ::testing::Test {
 public:
  std::string dir;
  std::string saved_dir;
  void SetUp() override {
    char t[] = "/tmp/sqlrt_msg.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    const char* d = dlx_getenv("DALTRIXDIR");
    saved_dir = d ? d : "";
    put("DALTRIXDIR=" + dir);
    put("DBLANG=");
    msg_reset_language();
  }
  void TearDown() override {
    put("DALTRIXDIR=" + saved_dir);
    put("DBLANG=");
    put("CLIENT_LOCALE=");
    msg_reset_language();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void put(const std::string& text) {
    static std::vector<std::string> keep;  // pointer-kind values point into these
    keep.push_back(text);
    ASSERT_EQ(dlx_putenv(keep.back().data()), 0) << text;
  }
  // Writes a message file at dir/rel with the script.
  void write(const std::string& rel, uint16_t magic, const std::vector<Msg>& msgs) {
    std::string path = dir + "/" + rel;
    std::string mk = "mkdir -p \"$(dirname '" + path + "')\"";
    ASSERT_EQ(std::system(mk.c_str()), 0);
    char m[8];
    std::snprintf(m, sizeof m, "0x%04X", magic);
    std::string cmd = std::string("python3 ") + SQLRT_CONNECT_TOOLS + "/mkdxm.py '" + path + "' " +
                      m + " '" + json_of(msgs) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
};

}  // namespace
