// Fuzzes what the record store reads from disk. The input patches either a
// valid VolHdr (then checked, mounted and listed, and mounted writable with
// records added to its files) or page 0 of a valid data file holding plain
// records, a moved record and a long record (whose records are then walked
// and read, then written, replaced, deleted and inserted near). Input:
// byte 0 picks the target (bit 0), bytes 1-2 give the offset of the patch
// (little-endian, mod 8192), the rest replaces the bytes there.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"

using namespace kesp;

namespace {

std::string g_hdrvol, g_pagevol;
std::vector<char> g_hdr, g_page, g_seg, g_bitmap;

void write_file(const std::string& path, const void* data, size_t n, long at = 0) {
  FILE* f = fopen(path.c_str(), at ? "r+b" : "wb");
  if (!f) abort();
  fseek(f, at, SEEK_SET);
  fwrite(data, 1, n, f);
  fclose(f);
}

std::vector<char> read_page(const std::string& path) {
  std::vector<char> b(kPage);
  FILE* f = fopen(path.c_str(), "rb");
  if (!f || fread(b.data(), 1, b.size(), f) != b.size()) abort();
  fclose(f);
  return b;
}

std::vector<char> read_all(const std::string& path) {
  std::vector<char> b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) abort();
  char chunk[8192];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) b.insert(b.end(), chunk, chunk + n);
  fclose(f);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/kesp_fuzz.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  std::string dir = tmpl;
  setenv("NTSHIM_ROOT", dir.c_str(), 1);
  if (kesp_init(64)) abort();
  g_hdrvol = dir + "/hdr";
  g_pagevol = dir + "/page";
  if (kesp_format(g_hdrvol.c_str(), "fuzz") || kesp_format(g_pagevol.c_str(), "fuzz")) abort();
  int32_t v = kesp_mount(g_pagevol.c_str(), 1, 0, 0);
  int32_t ofn;
  if (v < 0 || kesp_createfile(&ofn, v, "d", 1, 0, nullptr) < 0) abort();
  std::vector<char> d(20000, 'r');
  RID rids[8];
  int32_t lens[8] = {10, 100, 500, 20000, 33, 1000, 7, 4000};
  for (int i = 0; i < 8; ++i)
    if (kesp_rec_insert(ofn, 0, d.data(), lens[i], nullptr, &rids[i])) abort();
  // Grow one record past its page: it moves behind a stub.
  if (kesp_rec_replace(ofn, &rids[2], d.data(), 6000, nullptr, 0)) abort();
  if (kesp_closefile(ofn) || kesp_dismount(v, 1)) abort();
  g_page = read_page(g_pagevol + "/d.0");
  g_hdr = read_page(g_pagevol + "/VolHdr");
  g_seg = read_all(g_pagevol + "/d.0");
  g_bitmap = read_all(g_pagevol + "/d");
  write_file(g_hdrvol + "/d", "", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  bool page = data[0] & 1;
  size_t off = size_t(data[1] | data[2] << 8) % size_t(kPage);
  std::vector<char> img = page ? g_page : g_hdr;
  size_t n = size - 3;
  if (n > img.size() - off) n = img.size() - off;
  memcpy(img.data() + off, data + 3, n);

  if (!page) {
    const VolHdr* vh = reinterpret_cast<const VolHdr*>(img.data());
    if (volhdr_valid(vh)) volhdr_sane(vh);
    write_file(g_hdrvol + "/VolHdr", img.data(), img.size());
    kesp_volck(g_hdrvol.c_str());
    int32_t v = kesp_mount(g_hdrvol.c_str(), 4, 0, 0);
    if (v >= 0) {
      kesp_fstat st[56];
      kesp_dirstat(v, st, 56);
      kesp_dismount(v, 0);
    }
    // A writable mount: the listed files take records, a new file is made.
    v = kesp_mount(g_hdrvol.c_str(), 1, 0, 0);
    if (v >= 0) {
      kesp_fstat st[56];
      int32_t n = kesp_dirstat(v, st, 56);
      std::vector<char> rec(9000, 'h');
      for (int32_t i = 0; i < n; ++i) {
        int32_t ofn;
        if (kesp_openfile(&ofn, v, st[i].name, 1) < 0) continue;
        RID r, at;
        kesp_rec_insert(ofn, 0, rec.data(), 100, nullptr, &r);
        kesp_rec_insert(ofn, 1, rec.data(), 9000, &r, &r);
        for (int32_t rc = kesp_rec_first(ofn, &at), k = 0; rc == 0 && k < 50; ++k)
          rc = kesp_rec_next(ofn, &at, &at);
        kesp_closefile(ofn);
      }
      kesp_file_create(v, "n", 0);
      kesp_dismount(v, 0);
    }
    // Back to a volume directory holding only the header and the file d.
    if (DIR* dir = opendir(g_hdrvol.c_str())) {
      while (dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, "VolHdr"))
          unlink((g_hdrvol + "/" + e->d_name).c_str());
      closedir(dir);
    }
    write_file(g_hdrvol + "/d", "", 0);
    return 0;
  }
  pg_check(img.data(), 0);
  // The updates below change the volume's files: each run starts from the
  // files as they were made.
  write_file(g_pagevol + "/VolHdr", g_hdr.data(), g_hdr.size());
  write_file(g_pagevol + "/d", g_bitmap.data(), g_bitmap.size());
  write_file(g_pagevol + "/d.0", g_seg.data(), g_seg.size());
  write_file(g_pagevol + "/d.0", img.data(), img.size(), 0);
  int32_t v = kesp_mount(g_pagevol.c_str(), 0, 0, 0);
  if (v < 0) abort();
  int32_t ofn;
  if (int32_t rc = kesp_openfile(&ofn, v, "d", 0); rc < 0) {
    fprintf(stderr, "open d: %d\n", rc);
    abort();
  }
  RID at;
  std::vector<char> buf(9000);
  int steps = 0;
  for (int32_t rc = kesp_rec_first(ofn, &at); rc == 0 && steps < 200; rc = kesp_rec_next(ofn, &at, &at), ++steps) {
    kesp_rec_length(ofn, &at);
    kesp_rec_get(ofn, &at, buf.data(), 64);
    kesp_rec_read(ofn, &at, 0, buf.data(), int32_t(buf.size()));
    kesp_rec_read(ofn, &at, 8000, buf.data(), int32_t(buf.size()));
  }
  if (kesp_rec_last(ofn, &at) == 0) kesp_rec_prev(ofn, &at, &at);
  kesp_closefile(ofn);
  kesp_dismount(v, 0);

  // Updates on the damaged page: writes, replaces with other lengths,
  // deletes and insertions near the records found.
  v = kesp_mount(g_pagevol.c_str(), 1, 0, 0);
  if (v < 0) return 0;
  if (kesp_openfile(&ofn, v, "d", 1) < 0) abort();
  std::vector<char> big(12000, 'u');
  steps = 0;
  for (int32_t rc = kesp_rec_first(ofn, &at); rc == 0 && steps < 40; ++steps) {
    RID cur = at;
    rc = kesp_rec_next(ofn, &cur, &at);
    switch (steps % 4) {
      case 0: kesp_rec_write(ofn, &cur, 2, big.data(), 300); break;
      case 1: kesp_rec_replace(ofn, &cur, big.data(), steps % 8 ? 3 : 9000, nullptr, 0); break;
      case 2: kesp_rec_delete(ofn, &cur, buf.data(), 16); break;
      default: {
        RID nr;
        kesp_rec_insert(ofn, 1, big.data(), 700, &cur, &nr);
        break;
      }
    }
  }
  kesp_closefile(ofn);
  kesp_dismount(v, 0);
  return 0;
}
