// Helpers of libcbx's tests: the Python oracle, memory and recording XDR
// streams, and a child-process runner with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace cbxtest {

using Bytes = std::vector<uint8_t>;

// The bytes of one case of a Python encoder script (its hex output).
inline Bytes oracle_of(const std::string& script, const std::string& name) {
  std::string cmd = std::string(CBX_PYTHON3) + " " + script + " " + name;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string hex;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) hex.append(buf, n);
  pclose(p);
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The bytes of one case of the save-stream encoder.
inline Bytes oracle(const std::string& name) { return oracle_of(CBX_ORACLE, name); }

// Runs `code` on an encoding memory stream; the bytes written, or fails
// the test when the codec fails.
template <typename F>
Bytes encode(F&& code, size_t room = 1 << 20) {
  std::vector<char> buf(room);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(room), XDR_ENCODE);
  bool ok = code(&x);
  u_int n = xdr_getpos(&x);
  xdr_destroy(&x);
  EXPECT_TRUE(ok) << "codec failed";
  return Bytes(buf.begin(), buf.begin() + n);
}

// A decoding memory stream over a copy of the bytes.
struct Decoder {
  explicit Decoder(const Bytes& b) : data(b.begin(), b.end()) {
    xdrmem_create(&x, data.data(), static_cast<u_int>(data.size()), XDR_DECODE);
  }
  ~Decoder() { xdr_destroy(&x); }
  u_int pos() { return xdr_getpos(&x); }
  std::vector<char> data;
  XDR x;
};

// An encoding stream that records every put and offers no inline buffer.
struct Recorder {
  Recorder() {
    static const struct XDR::xdr_ops ops = [] {
      XDR::xdr_ops o{};
      o.x_putlong = [](XDR* x, const long* v) -> bool_t {
        uint32_t w = htonl(static_cast<uint32_t>(*v));
        self(x)->put(reinterpret_cast<const char*>(&w), 4);
        return TRUE;
      };
      o.x_putbytes = [](XDR* x, const char* p, u_int n) -> bool_t {
        if (self(x)->refuse) return FALSE;
        self(x)->put(p, n);
        return TRUE;
      };
      o.x_getpostn = [](XDR* x) -> u_int { return static_cast<u_int>(self(x)->bytes.size()); };
      o.x_inline = [](XDR*, u_int) -> int32_t* { return nullptr; };
      o.x_destroy = [](XDR*) {};
      return o;
    }();
    x.x_op = XDR_ENCODE;
    x.x_ops = &ops;
    x.x_private = reinterpret_cast<char*>(this);
  }
  static Recorder* self(XDR* x) { return reinterpret_cast<Recorder*>(x->x_private); }
  void put(const char* p, u_int n) {
    bytes.insert(bytes.end(), p, p + n);
    puts.push_back(n);
  }
  XDR x{};
  Bytes bytes;
  std::vector<u_int> puts;
  bool refuse = false;
};

// Runs fn in a child process; its exit status (0 when fn returns true), or
// fails after the deadline.
inline int in_child(const std::function<bool()>& fn, int seconds = 20) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ADD_FAILURE() << "child did not end within " << seconds << " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline Bytes pattern(size_t n, int seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + seed) & 0xFF);
  return b;
}

}  // namespace cbxtest

namespace cbxtest {

// Runs the test program itself again, in a fresh process, with the given
// gtest filter and environment (NAME=value or NAME to unset); its exit
// status, or fails after the deadline.
inline int rerun_self(const std::string& filter, const std::vector<std::string>& env, int seconds = 30) {
  return in_child(
      [&] {
        for (const auto& e : env) {
          auto eq = e.find('=');
          if (eq == std::string::npos) unsetenv(e.c_str());
          else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        setenv("CBX_TEST_CHILD", "1", 1);
        std::string f = "--gtest_filter=" + filter;
        execl("/proc/self/exe", "child", f.c_str(), static_cast<char*>(nullptr));
        return false;
      },
      seconds);
}

inline bool is_child() { return getenv("CBX_TEST_CHILD") != nullptr; }

}  // namespace cbxtest
