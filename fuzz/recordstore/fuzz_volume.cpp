// Fuzzes what the record store reads from disk: the VolHdr, the data pages
// of a file, its page-bitmap file and link files. Byte 0 picks the target
// (mod 6): 0 patches a valid VolHdr (then checked, mounted and listed, and
// mounted writable with records added to its files); 1 patches page 0 and
// 2 any page of a data file of several pages holding plain records, a
// moved record and a long record (bytes 1-2: the offset mod 8192, for 2
// byte 3 picks the page); 3 replaces the file's page-bitmap file with the
// bytes after byte 0; 4 makes the bytes after byte 1 the link file of the
// page-bitmap file or of segment 0 (byte 1, bit 0). For targets 1 to 4 the
// volume is then checked (kesp_volck), mounted read-only, with and without
// the chain check, its records walked and read, and mounted writable (with
// the repair when byte 0 has bit 3 set) for writes, replaces, deletes and
// insertions near the records found. Target 5 patches a page of the
// B-tree (or long record-id list) of one of two indexes of another
// volume's data file (byte 1 bit 0 picks the index, bytes 2-3 the offset,
// byte 4 the page); the volume is
// then scanned in both index orders with bounds, forward and backward, and
// changed through an update scan that keeps the indexes in step.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "btree.h"
#include "internal.h"

using namespace kesp;

namespace {

std::string g_hdrvol, g_pagevol, g_lnkdir, g_idxvol;
std::vector<char> g_idxfiles[2], g_idxhdr;
std::vector<char> g_hdr, g_page, g_seg, g_bitmap;
int32_t g_npages = 0;

// Writes a whole file (at < 0) or patches it at an offset.
void write_file(const std::string& path, const void* data, size_t n, long at = -1) {
  FILE* f = fopen(path.c_str(), at >= 0 ? "r+b" : "wb");
  if (!f) abort();
  if (at > 0) fseek(f, at, SEEK_SET);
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
  // In memory where the machine has it: flushes and closes sync the files.
  struct stat st;
  std::string tmpl = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm/kesp_fuzz.XXXXXX" : "/tmp/kesp_fuzz.XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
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
  // More pages of plain records after the long record's slices.
  for (int i = 0; i < 12; ++i) {
    RID r;
    if (kesp_rec_insert(ofn, i % 3 ? 0 : 1, d.data(), 1500 + 100 * i, &rids[i % 8], &r)) abort();
  }
  // Grow one record past its page: it moves behind a stub.
  if (kesp_rec_replace(ofn, &rids[2], d.data(), 6000, nullptr, 0)) abort();
  if (kesp_closefile(ofn) || kesp_dismount(v, 1)) abort();
  g_page = read_page(g_pagevol + "/d.0");
  g_hdr = read_page(g_pagevol + "/VolHdr");
  g_seg = read_all(g_pagevol + "/d.0");
  g_bitmap = read_all(g_pagevol + "/d");
  g_npages = int32_t(g_seg.size() / kPage);
  write_file(g_hdrvol + "/d", "", 0);
  // A data file with an int32 and a string index of several levels.
  g_idxvol = dir + "/idx";
  if (kesp_format(g_idxvol.c_str(), "fuzz")) abort();
  v = kesp_mount(g_idxvol.c_str(), 1, 0, 0);
  kesp_key keys[2] = {{0, 4, 1}, {4, 8, 6}};
  if (v < 0 || kesp_createfile(&ofn, v, "m", 1, 2, keys) < 0) abort();
  int32_t sc = kesp_openscan(ofn, 0, nullptr, 2);
  for (int32_t i = 0; i < 3000; ++i) {
    char rec[16] = {};
    int32_t k = (i * 7919) % 1000 - 500;
    memcpy(rec, &k, 4);
    snprintf(rec + 4, 9, "s%06d", i % 700);
    if (kesp_addrec(sc, 0, rec, 16)) abort();
  }
  // One int32 key of 400 records: its record ids are a long list, a long
  // record of the index file.
  for (int32_t i = 0; i < 400; ++i) {
    char rec[16] = {};
    int32_t k = 9999;
    memcpy(rec, &k, 4);
    snprintf(rec + 4, 9, "t%06d", i);
    if (kesp_addrec(sc, 0, rec, 16)) abort();
  }
  if (kesp_closefile(ofn) || kesp_dismount(v, 1)) abort();
  g_idxfiles[0] = read_all(g_idxvol + "/m_i0.0");
  g_idxfiles[1] = read_all(g_idxvol + "/m_i1.0");
  g_idxhdr = read_page(g_idxvol + "/VolHdr");
  // Targets that link files may name: copies of the file's own files.
  g_lnkdir = dir + "/l";
  if (mkdir(g_lnkdir.c_str(), 0700)) abort();
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(g_hdrvol).parent_path(), ec);
  });
  return 0;
}

namespace {
int page_volume(int target, bool repair, const uint8_t* data, size_t size);
int index_volume(const uint8_t* data, size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int target = data[0] % 6;
  const bool repair = data[0] & 8;
  if (target == 5) return index_volume(data, size);
  if (target >= 1) return page_volume(target, repair, data, size);
  size_t off = size_t(data[1] | data[2] << 8) % size_t(kPage);
  std::vector<char> img = g_hdr;
  size_t n = size - 3;
  if (n > img.size() - off) n = img.size() - off;
  memcpy(img.data() + off, data + 3, n);

  {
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
  return 0;
}

namespace {
int page_volume(int target, bool repair, const uint8_t* data, size_t size) {
  // The volume's files as they were made, then the patched one.
  write_file(g_pagevol + "/VolHdr", g_hdr.data(), g_hdr.size());
  write_file(g_pagevol + "/d", g_bitmap.data(), g_bitmap.size());
  write_file(g_pagevol + "/d.0", g_seg.data(), g_seg.size());
  unlink((g_pagevol + "/d.lnk").c_str());
  unlink((g_pagevol + "/d.0.lnk").c_str());
  if (target == 1 || target == 2) {
    size_t off = size_t(data[1] | data[2] << 8) % size_t(kPage);
    int32_t pg = 0;
    size_t at = 3;
    if (target == 2) {
      if (size < 4) return 0;
      pg = data[3] % g_npages;
      at = 4;
    }
    std::vector<char> img(g_seg.begin() + pg * kPage, g_seg.begin() + (pg + 1) * kPage);
    size_t n = size - at;
    if (n > img.size() - off) n = img.size() - off;
    memcpy(img.data() + off, data + at, n);
    pg_check(img.data(), pg);
    write_file(g_pagevol + "/d.0", img.data(), img.size(), long(pg) * kPage);
  } else if (target == 3) {
    write_file(g_pagevol + "/d", data + 1, size - 1);
  } else {
    // The link file's own reading takes any bytes; what it opens stays in
    // the fuzzer's directory (no '/' in the name after the prefix).
    const std::string lnk = g_pagevol + ((data[1] & 1) ? "/d.0.lnk" : "/d.lnk");
    write_file(lnk, data + 2, size - 2);
    char real[kPathMax];
    lnk_resolve(lnk.substr(0, lnk.size() - 4).c_str(), real, sizeof real);
    std::string line = g_lnkdir + "/";
    for (size_t i = 2; i < size && line.size() < 1500; ++i)
      if (data[i] != '/' && data[i] != 0) line += char(data[i]);
    write_file(lnk, line.data(), line.size());
    write_file(g_lnkdir + "/seg", g_seg.data(), g_seg.size());
    write_file(g_lnkdir + "/bm", g_bitmap.data(), g_bitmap.size());
  }
  kesp_volck(g_pagevol.c_str());
  for (int32_t flags : {0, 4}) {
    int32_t v = kesp_mount(g_pagevol.c_str(), flags, 0, 0);
    if (v < 0) continue;
    int32_t ofn;
    if (kesp_openfile(&ofn, v, "d", 0) >= 0) {
      RID at;
      std::vector<char> buf(9000);
      int steps = 0;
      for (int32_t rc = kesp_rec_first(ofn, &at); rc == 0 && steps < 200;
           rc = kesp_rec_next(ofn, &at, &at), ++steps) {
        kesp_rec_length(ofn, &at);
        kesp_rec_get(ofn, &at, buf.data(), 64);
        kesp_rec_read(ofn, &at, 0, buf.data(), int32_t(buf.size()));
        kesp_rec_read(ofn, &at, 8000, buf.data(), int32_t(buf.size()));
      }
      steps = 0;
      for (int32_t rc = kesp_rec_last(ofn, &at); rc == 0 && steps < 200; rc = kesp_rec_prev(ofn, &at, &at)) ++steps;
      kesp_closefile(ofn);
    }
    kesp_dismount(v, 0);
  }

  // Updates on the damaged volume: writes, replaces with other lengths,
  // deletes and insertions near the records found.
  int32_t v = kesp_mount(g_pagevol.c_str(), repair ? 5 : 1, 0, 0);
  if (v < 0) return 0;
  int32_t ofn;
  if (kesp_openfile(&ofn, v, "d", 1) < 0) {
    kesp_dismount(v, 0);
    return 0;
  }
  std::vector<char> big(12000, 'u'), buf(64);
  RID at;
  int steps = 0;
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
  RID nr;
  kesp_rec_insert(ofn, 0, big.data(), 5000, nullptr, &nr);
  kesp_closefile(ofn);
  kesp_dismount(v, 0);
  return 0;
}

int index_volume(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int which = data[1] & 1;
  write_file(g_idxvol + "/VolHdr", g_idxhdr.data(), g_idxhdr.size());
  for (int i = 0; i < 2; ++i)
    write_file(g_idxvol + "/m_i" + std::to_string(i) + ".0", g_idxfiles[i].data(), g_idxfiles[i].size());
  const std::vector<char>& f = g_idxfiles[which];
  const int32_t npages = int32_t(f.size() / kPage);
  if (npages == 0) return 0;
  const int32_t pg = data[4] % npages;
  size_t off = size_t(data[2] | data[3] << 8) % size_t(kPage);
  std::vector<char> img(f.begin() + pg * kPage, f.begin() + (pg + 1) * kPage);
  size_t n = std::min(size - 5, img.size() - off);
  memcpy(img.data() + off, data + 5, n);
  write_file(g_idxvol + "/m_i" + std::to_string(which) + ".0", img.data(), img.size(), long(pg) * kPage);

  int32_t v = kesp_mount(g_idxvol.c_str(), 1, 0, 0);
  if (v < 0) return 0;
  int32_t ofn;
  if (kesp_openfile(&ofn, v, "m", 1) >= 0) {
    kesp_pred p[2] = {};
    int32_t lo = -100, hi = 200;
    p[0].op = 5, p[0].offset = 0, p[0].length = 4, p[0].type = 1;
    memcpy(p[0].value, &lo, 4);
    p[1].op = 3, p[1].offset = 0, p[1].length = 4, p[1].type = 1;
    memcpy(p[1].value, &hi, 4);
    kesp_pred q = {};
    q.op = 5, q.offset = 4, q.length = 8, q.type = 6;
    memcpy(q.value, "s0003", 5);
    char buf[16];
    for (int mode : {3, 2}) {
      int32_t scans[2] = {kesp_openscan(ofn, 2, p, mode), kesp_openscan(ofn, 1, &q, mode)};
      for (int32_t s : scans) {
        if (s < 0) continue;
        int steps = 0;
        for (int32_t rc = kesp_firstrec(s); rc == 0 && steps < 300; rc = kesp_nextrec(s), ++steps) {
          kesp_readrec(s, 0, buf, 16);
          if (mode == 2 && steps % 5 == 0) {
            buf[0] ^= 1;
            buf[6] ^= 1;
            kesp_replacerec(s, 2, buf, 16);
          }
          if (mode == 2 && steps % 7 == 0) kesp_removerec(s, 1);
          if (mode == 2 && steps % 11 == 0) kesp_addrec(s, 0, buf, 16);
        }
        steps = 0;
        for (int32_t rc = kesp_lastrec(s); rc == 0 && steps < 300; rc = kesp_prevrec(s)) ++steps;
        kesp_closescan(s);
      }
    }
    kesp_closefile(ofn);
  }
  kesp_dismount(v, 0);
  return 0;
}
}  // namespace
