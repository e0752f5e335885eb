// What the media-daemon benchmarks share: a save set of save files built
// from the programs under /usr/bin, and the stand-in media daemon (CBX_MMD)
// started as a child whose first line gives its port.
#pragma once

#include <callnet/clnt.h>
#include <cbx/asdf.h>
#include <cbx/savefile.h>
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <ntest/peer.h>

namespace ntbench {

// Save files (header, sections of 8192 bytes, end) of the programs under
// /usr/bin, the directory read again from the start until `size` bytes.
inline std::vector<char> mmd_save_set(size_t size) {
  std::vector<char> out(size + (1 << 20));
  XDR x;
  xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
  std::vector<char> sec(8 + 8192 + 8);
  DIR* d = opendir("/usr/bin");
  while (xdr_getpos(&x) < size) {
    struct dirent* e = d ? readdir(d) : nullptr;
    if (!e) {
      if (d) rewinddir(d);
      if (!d || !(e = readdir(d))) break;
    }
    std::string path = std::string("/usr/bin/") + e->d_name;
    std::ifstream f(path, std::ios::binary);
    if (!f) continue;
    sfhead h{};
    h.sf_magic = SF_MAGIC_CLEAR;
    h.sf_rec.sr_name = path.data();
    h.sf_rec.sr_ar = &Default_ar;
    h.sf_rec.sr_catype = CATYPE_DOS;
    if (!xdr_sfhead(&x, &h)) break;
    for (;;) {
      f.read(sec.data() + 8, 8192);
      std::streamsize n = f.gcount();
      if (n <= 0) break;
      asdf_hdr hd{0x34, static_cast<uint32_t>(n)};
      memcpy(sec.data(), &hd, 8);
      if (!asdf_write_section(&x, 0, reinterpret_cast<asdf_hdr*>(sec.data()), nullptr)) break;
      if (xdr_getpos(&x) >= size) break;
    }
    checksum sum = 0;
    savefile_fini(&x, 1, &sum);
  }
  if (d) closedir(d);
  out.resize(xdr_getpos(&x) & ~size_t{3});
  xdr_destroy(&x);
  return out;
}

// The stand-in media daemon with "--dir /tmp --discard" and `extra`
// arguments; port 0 when it did not start. Killed, reaped and its shared
// memory name removed when the object goes.
struct MediaDaemon {
  explicit MediaDaemon(std::vector<std::string> extra = {}) : child(CBX_MMD, args(std::move(extra))) {
    if (child.fd >= 0) port = child.port();
  }
  MediaDaemon(const MediaDaemon&) = delete;
  MediaDaemon& operator=(const MediaDaemon&) = delete;
  ~MediaDaemon() {
    if (child.pid > 0) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
      shm_unlink(("/cbxsm" + std::to_string(child.pid)).c_str());
      child.pid = -1;
    }
  }
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{"--dir", "/tmp", "--discard"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ntest::Child child;
  int port = 0;
};

}  // namespace ntbench
