// The save walk: named paths and directory trees, the default save and
// count functions, the save handle, the save-file header with its entry
// list, and the chunk form of file data.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cbx/paths.h"
#include "cbx/util.h"
#include "hostbase/osfacts.h"
#include "hostbase/output.h"
#include "hostbase/timefmt.h"
#include "ntshim/win32files.h"
#include "ntshim/backupstream.h"
#include "ntshim/files.h"
#include "cbx/immediate.h"
#include "internal.h"
#include "password_internal.h"

using namespace xfer;

namespace {

// Walks named paths and directory trees and writes a save-file record for what the selection and
// the directives let through. asm_save prepares one path at a time and calls walk, which recurses
// through directory entries, consults directives and calls save_file; that builds the attribute
// record and hands it to the save or count function. The default save runs in a fixed order: open
// the handle, write the header, write the data, finish the handle. The current path lives in one
// buffer of asm_state that is extended and cut back in place, and the save context carries entry
// list, options and directives, so changes must be undone on the way back.
constexpr uint32_t kDirBits = 0x10000010u;
// Limit in bytes for one encoded attribute record, entry list included. split_entries cuts
// directories to stay below it, and write_header refuses a record that still exceeds it.
constexpr uint32_t kEntryLimit = 8192;

// Converts a Windows file time, counted in 100 ns steps since 1601, to Unix seconds. The constant
// is the distance between the two epochs, so a value 25000000 steps above it gives 2. Earlier
// times, including an unset 0, give 0, which callers read as "no time known".
uint32_t unix_time(uint32_t lo, uint32_t hi) {
  uint64_t v = (uint64_t{hi} << 32) | lo;
  if (v < 116444736000000000ull) return 0;
  return static_cast<uint32_t>((v - 116444736000000000ull) / 10000000ull);
}

// The name is empty when the home directory itself is saved, because sc->name then points at the
// end of the path; such a record gets the name ".\".
const char* saved_name(const save_context* sc) { return sc->name && *sc->name ? sc->name : ".\\"; }

// Encodes the header of one record and writes it.
int32_t write_header(save_context* sc, asm_dosattr* da, save_handle* h, const char* name, asm_dirent* entries) {
  asm_t* a = asm_state();
  dosattr rec{};
  rec.fattr.attrs = da->flags;
  rec.fattr.mtime = da->mtime;
  rec.fattr.size = da->size;
  rec.entries = reinterpret_cast<dosdirentry*>(entries);
  // Stands in when the handle brings no buffer or one that is too small, as the handles of
  // default_count and of the continuation records do. It must outlive the xdr_sfhead call below,
  // since the header points into it.
  std::vector<char> local;
  char* buf = h->attr_buffer;
  uint32_t size = h->attr_size;
  if (!buf || size < 9216) {
    local.resize(9216);
    buf = local.data();
    size = 9216;
  }
  XDR mx;
  xdrmem_create(&mx, buf, size, XDR_ENCODE);
  if (!xdr_dosattr(&mx, &rec)) {
    xdr_destroy(&mx);
    printerr(msg(714, "encode of dos attributes for %s failed!\n"), name);
    return ASM_WARN;
  }
  // The encoded length is known only now. The buffer is larger than the limit (9216 against 8192),
  // so a record slightly too long still encodes and gets the clearer message below; one that
  // overflows the buffer already failed above.
  uint32_t len = xdr_getpos(&mx);
  xdr_destroy(&mx);
  if (len > kEntryLimit) {
    printerr(msg(715, "file attributes for %s are %d bytes - too large!\n"), name, static_cast<int>(len));
    return ASM_WARN;
  }
  // The clear record form needs sections and no piece form. The choice sets magic and type
  // together and is noted in the handle, where default_count reads it to pick 12 or 8 header
  // bytes.
  bool whole = sc->opts && sc->opts->sections && !a->pieceform;
  sfhead sf{};
  sf.sf_magic = whole ? SF_MAGIC_CLEAR : SF_MAGIC_WRAPPED;
  sf.sf_rec.sr_name = const_cast<char*>(name);
  asmrec ar{};
  id* args = module_args(sc);
  if (args && !(sc->opts && sc->opts->defcompat)) {
    ar.names = args;
    sf.sf_rec.sr_ar = &ar;
  }
  sf.sf_rec.sr_catype = whole ? CATYPE_DOS2 : CATYPE_DOS;
  sf.sf_rec.sr_cattr.clientattr_len = len;
  sf.sf_rec.sr_cattr.clientattr_val = buf;
  h->whole_sections = whole ? 1 : 0;
  // With nflg set everything up to here has run, so encoding errors and the header form are known,
  // but nothing reaches the stream. default_count relies on this.
  if (a->nflg) return ASM_DONE;
  return xdr_sfhead(sc->io->xdrs, &sf) ? ASM_DONE : ASM_FATAL;
}

// Estimated encoded size of one entry: 12 fixed bytes plus the name rounded up to a multiple of 4,
// as XDR pads strings. A name of 5 characters costs 12 + 8 = 20.
uint32_t entry_cost(const asm_dirent* e) { return 12 + ((static_cast<uint32_t>(std::strlen(e->name)) + 3) & ~3u); }

// Cuts a directory's entry list into continuation records written ahead
// of the directory's own header.
int32_t split_entries(save_context* sc, asm_dosattr* da, save_handle*) {
  // A fixed allowance of 308 bytes for the attributes besides the entries. A list whose total
  // stays below the limit is left untouched.
  uint32_t total = 308;
  for (asm_dirent* e = da->entries; e; e = e->next) total += entry_cost(e);
  if (total < kEntryLimit) return ASM_DONE;
  asm_t* a = asm_state();
  // The path buffer may get ".\" appended for the messages; this length is what it is cut back to
  // before the return.
  size_t keep = std::strlen(a->name);
  if (!sc->name || !*sc->name) std::strcat(a->name, ".\\");
  std::string base = a->name;
  auto piece_end = [&](asm_dirent* from) {
    // Starts at 328 instead of 308, as each piece but the last gets an extra node naming the next
    // piece. That node costs 20 bytes for names of up to 8 characters, such as "\<12>\".
    uint32_t t = 308 + 12 + 8;  // room for the continuation node
    asm_dirent* e = from;
    asm_dirent* last = nullptr;
    while (e && t + entry_cost(e) < kEntryLimit) {
      t += entry_cost(e);
      last = e;
      e = e->next;
    }
    // If not even the first entry fits, it still forms a piece of its own. The result is thus
    // non-null for a non-null start, and the loop below always advances.
    return last ? last : from;
  };
  auto cont_name = [](unsigned n) { return "\\<" + std::to_string(n) + ">\\"; };
  asm_dirent* first_last = piece_end(da->entries);
  asm_dirent* rest = first_last->next;
  // The first piece stays with da->entries and goes into the directory's own header. The rest is
  // now held by this function alone, which frees it piece by piece.
  first_last->next = nullptr;
  unsigned number = 1;
  int32_t status = ASM_DONE;
  while (rest) {
    // Each round detaches one piece, links it to the next one by name, writes it and frees it.
    // With three pieces in total, the directory's header names "\<1>\", record 1 names "\<2>\",
    // and record 2 has no link.
    asm_dirent* last = piece_end(rest);
    asm_dirent* after = last->next;
    last->next = nullptr;
    asm_dirent* link = nullptr;
    if (after) {
      link = static_cast<asm_dirent*>(std::calloc(1, sizeof(asm_dirent)));
      std::string nn = cont_name(number + 1);
      if (link) link->name = strdup(nn.c_str());
      if (!link || !link->name) {
        std::free(link);
        errno = ENOMEM;
        vdperror(getMyname());
        // The two lists were separated above, so both need freeing. What remains in da->entries is
        // freed by the owner of da.
        freedirlist(rest);
        freedirlist(after);
        status = ASM_FATAL;
        break;
      }
      last->next = link;
    }
    std::string full = base + cont_name(number);
    if (full.size() >= 1023) {
      printerr(msg(719, "path length too long, directory not saved:\n%s\n"), a->name);
      freedirlist(rest);
      freedirlist(after);
      status = ASM_WARN;
      break;
    }
    std::string sname = std::string(saved_name(sc)) + (sc->name && *sc->name ? "" : "") + cont_name(number);
    if (!sc->name || !*sc->name) sname = ".\\" + cont_name(number);
    // A copy of the directory's attributes with the continuation flag added. Its entries pointer
    // is not used, since write_header takes the list as an argument of its own.
    asm_dosattr cd = *da;
    cd.flags |= ASM_ATTR_CONTINUATION;
    save_handle ch{};
    ch.fd = -1;
    ch.status = ASM_DONE;
    int32_t r = write_header(sc, &cd, &ch, sname.c_str(), rest);
    if (r == ASM_DONE && !a->nflg) {
      // A continuation record carries no data, so it is finished right after its header. In a
      // counting run no header was written and there is nothing to finish.
      checksum sum = 0;
      if (!savefile_fini(sc->io->xdrs, 1, &sum)) r = ASM_FATAL;
    }
    if (Vflag >= 3) printdir(full.c_str(), rest);
    freedirlist(rest);
    rest = after;
    ++number;
    if (r != ASM_DONE) {
      freedirlist(after);
      status = r;
      break;
    }
  }
  a->name[keep] = '\0';
  auto* node = static_cast<asm_dirent*>(std::calloc(1, sizeof(asm_dirent)));
  std::string one = cont_name(1);
  if (node) node->name = strdup(one.c_str());
  // The link to the first continuation goes in last, when the continuation records have succeeded.
  // A failed allocation here turns a good status into ASM_FATAL, because those records would have
  // no directory pointing at them.
  if (status == ASM_DONE && node && node->name) {
    first_last->next = node;
  } else {
    if (node) std::free(node->name);
    std::free(node);
    if (status == ASM_DONE) status = ASM_FATAL;
  }
  return status;
}

void release(save_handle* h) {
  // The abort call lets BackupRead free its context. It has to come before CloseHandle, while the
  // handle is still open.
  if (h->backup_context) BackupRead(h->fd, nullptr, 0, nullptr, 1, 0, &h->backup_context);
  if (h->fd >= 0) CloseHandle(h->fd);
  // Marks the handle as closed, so a second release closes nothing.
  h->fd = -1;
}

std::once_flag g_settings_once;
bool g_avoid_archive = false;
// Immediate reads count as allowed until the first save walk decides.
bool g_immediate_reads = true;

// Unbuffered reads: -1 undecided, 0 off, 1 on; decided once per process.
// Atomic: save sessions of different threads may open files at once.
std::atomic<int32_t> g_unbuffered{-1};
// Sector size in bytes of the volume on which the choice was made, 0 while unbuffered reads are
// undecided or ruled out by the sizes.
std::atomic<uint32_t> g_sector{0};

constexpr uint32_t kAccessSystemSecurity = 0x01000000u;
constexpr uint32_t kPosixSemantics = 0x01000000u;
constexpr uint32_t kSequentialScan = 0x08000000u;

// Decides unbuffered reads on the volume of a wide path.
void decide_unbuffered(const hb_wchar* w) {
  std::string s = ntshim::files::from_wide(reinterpret_cast<const uint16_t*>(w));
  // Reduces the path to its volume root: the "\\?\" prefix is dropped and the text is cut after
  // ":\", so "\\?\C:\data\f" gives "C:\". A path without a drive is passed whole.
  if (s.rfind("\\\\?\\", 0) == 0) s = s.substr(4);
  size_t c = s.find(":\\");
  std::string root = c == std::string::npos ? s : s.substr(0, c + 2);
  std::u16string rw = ntshim::files::to_wide(root);
  uint32_t spc = 0, bps = 0, fc = 0, tc = 0;
  if (!GetDiskFreeSpaceW(reinterpret_cast<const uint16_t*>(rw.c_str()), &spc, &bps, &fc, &tc)) {
    hb_dprintf(1, "GetDiskFreeSpace() failed: %s\n", std::strerror(errno));
    // A failed query counts as sector size 0, which fails the test below and turns unbuffered
    // reads off.
    bps = 0;
  }
  // Unbuffered reads need buffer address and length in whole sectors, so the sector size must
  // divide both settings. With sectors of 4096, a read size of 65536 passes and one of 10000 does
  // not.
  if (bps && Cbx_read_align && Cbx_read_size && Cbx_read_align % bps == 0 && Cbx_read_size % bps == 0) {
    hb_dprintf(3, "nonbuffered IO bsize value is %lu\n", static_cast<unsigned long>(bps));
    int buffered;
    // The variable counts by being set, whatever its value. Without it, a marker file of the same
    // name in the debug directory has the same effect.
    if (std::getenv("CBX_NTBUFFERED")) {
      buffered = 1;
      hb_dprintf(1, "env %s sets NT_buffered to %d\n", "CBX_NTBUFFERED", buffered);
    } else {
      std::string marker = std::string(find_cbxdebugdir()) + "/CBX_NTBUFFERED";
      buffered = ::access(marker.c_str(), F_OK) == 0;
      hb_dprintf(1, "access(%s) sets NT_buffered to %d\n", marker.c_str(), buffered);
    }
    g_unbuffered = buffered ? 0 : 1;
    g_sector = bps;
  } else {
    hb_dprintf(1, "0x%lx bsize nonbuffered incompatible with align 0x%lx, size 0x%lx\n", static_cast<unsigned long>(bps),
               static_cast<unsigned long>(Cbx_read_align), static_cast<unsigned long>(Cbx_read_size));
    g_unbuffered = 0;
  }
}

// One NT section of backup-stream bytes (nothing for 0 bytes).
bool nt_section(save_context* sc, save_handle* h, char* data, uint32_t n) {
  if (n == 0) return true;
  asdf_chain* chain = sc->opts ? sc->opts->chain : nullptr;
  // With a filter chain the last word is filled up with zeros: 10 bytes get 2 more at positions 10
  // and 11. The length passed on stays 10. The buffer must have room for these bytes, which is why
  // callers round their capacity down to a multiple of 4.
  if (chain && n % 4) std::memset(data + n, 0, 4 - n % 4);
  if (!asdf_output_section1(sc->io->xdrs, data, n, ASDF_NT_STREAM, h, chain, nullptr)) {
    hb_dprintf(1, "output of NT data failed for `%s'\n", saved_name(sc));
    raise_status(h, ASM_FATAL);
    return false;
  }
  return true;
}

// The unbuffered road: the stream headers, names and small streams through
// BackupRead, the file's main data with plain reads into aligned buffers.
void nt_save_unbuffered(save_context* sc, save_handle* h, char* buf, uint32_t size, uint32_t headroom) {
  char* data = buf + headroom;
  // The main data is read straight to this address, so the address itself must be aligned. If it
  // is not, this file ends with a warning and the process stops asking for unbuffered opens.
  if (reinterpret_cast<uintptr_t>(data) % Cbx_read_align) {
    printerr(msg(769, "alignment error on lbuf 0x%lx 0x%lx\n"), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)),
             static_cast<unsigned long>(Cbx_read_align));
    raise_status(h, ASM_WARN);
    g_unbuffered = 0;
    return;
  }
  // Capacity for gathered bytes, a multiple of 4 so that the zero fill of nt_section stays inside
  // the buffer.
  const uint32_t cap = (size - headroom) & ~3u;
  const uint32_t sector = g_sector.load() ? g_sector.load() : 512;
  // Length of one unbuffered read, the largest multiple of the alignment that fits. A capacity of
  // 69944 with an alignment of 4096 gives 17 * 4096 = 69632. If less than one alignment unit fits,
  // whole sectors are used.
  const uint32_t rsz = cap >= Cbx_read_align ? cap / Cbx_read_align * Cbx_read_align : cap / sector * sector;
  // Bytes gathered in the buffer but not yet written. Headers, names and small streams collect
  // here, so that several of them can share one section.
  uint32_t fill = 0;
  auto flush = [&] {
    bool ok = nt_section(sc, h, data, fill);
    fill = 0;
    return ok;
  };
  for (;;) {
    // A stream header is 20 bytes and is decoded in place, so it must lie in the buffer in one
    // piece.
    if (cap - fill < 20 && !flush()) return;
    uint32_t got = 0;
    // Reads the next stream header with the security streams included. A count other than 0 or 20
    // is a torn header and ends this file with a warning; what was gathered before is still
    // written.
    if (!BackupRead(h->fd, reinterpret_cast<uint8_t*>(data + fill), 20, &got, 0, 1, &h->backup_context) ||
        (got != 0 && got != 20)) {
      printerr(msg(771, "read failed from %s, cnt %d, %s\n"), saved_name(sc), static_cast<int>(got), std::strerror(errno));
      raise_status(h, ASM_WARN);
      flush();
      return;
    }
    // No bytes at a header position means the backup stream has ended.
    if (got == 0) {
      flush();
      return;
    }
    const uint8_t* hd = reinterpret_cast<const uint8_t*>(data + fill);
    // The header fields are little-endian and are put together byte by byte, as the header may
    // start at an odd address behind a name or a small stream. Used are the stream id at 0, the
    // size at 8 and 12, and the name length at 16.
    auto le = [&](int off) { return uint32_t{hd[off]} | uint32_t{hd[off + 1]} << 8 | uint32_t{hd[off + 2]} << 16 | uint32_t{hd[off + 3]} << 24; };
    uint32_t id = le(0), lo = le(8), hi = le(12), namesz = le(16);
    fill += 20;
    uint64_t rest = namesz;
    // For the main data (id 1) only the header and a name are gathered; its bytes are read below.
    // Other streams are gathered whole, name and contents, and are refused when their length does
    // not fit in 32 bits.
    if (id != 1) {
      if (hi != 0 || uint64_t{lo} + namesz > 0xFFFFFFFFu) {
        printerr(msg(772, "bogus huge metadata 0x%lx 0x%lx\n"), static_cast<unsigned long>(lo), static_cast<unsigned long>(hi));
        raise_status(h, ASM_WARN);
        flush();
        return;
      }
      rest += lo;
    }
    while (rest) {
      // A stream longer than the free space is spread over several sections: each time the buffer
      // is full it is written and filled again from the start.
      if (fill == cap && !flush()) return;
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(rest, cap - fill));
      if (!BackupRead(h->fd, reinterpret_cast<uint8_t*>(data + fill), want, &got, 0, 1, &h->backup_context) || got == 0) {
        printerr(msg(773, "Read failed %s: %s\n"), saved_name(sc), std::strerror(errno));
        raise_status(h, ASM_WARN);
        flush();
        return;
      }
      fill += got;
      rest -= got;
    }
    if (id == 1) {
      // The gathered header must go out before the file's bytes, both to keep the stream order for
      // the recover and to free the aligned start of the buffer for the reads.
      if (!flush()) return;
      for (;;) {
        ssize_t n;
        do n = ::read(h->fd, data, rsz);
        while (n < 0 && errno == EINTR);
        // A read error leaves the file with a warning but ends only the main data; the loop goes
        // on to the streams behind it.
        if (n < 0) {
          printerr(msg(17, "read failed from %s: %s\n"), saved_name(sc), std::strerror(errno));
          raise_status(h, ASM_WARN);
          break;
        }
        if (n == 0) break;
        if (!nt_section(sc, h, data, static_cast<uint32_t>(n))) return;
        // Counts the main data alone, whereas the buffered road counts stream headers as well.
        // fini_save_handle compares the offset with the file size only for files without the NT
        // stream flag.
        h->offset += n;
        // A short unbuffered read is the end: the file position is then no
        // longer sector-aligned, which the next read would refuse.
        if (static_cast<uint32_t>(n) < rsz) break;
      }
      // The plain reads moved the file position but not the state of BackupRead. Seeking by the
      // largest possible distance stops at the end of the current stream, so the next BackupRead
      // delivers the following header.
      uint32_t ls = 0, hs = 0;
      BackupSeek(h->fd, 0xFFFFFFFFu, 0xFFFFFFFFu, &ls, &hs, &h->backup_context);
    } else if (id < 1 || id > 6) {
      // The message is all that happens: the stream's bytes were already gathered with the others
      // and are saved.
      printerr(msg(774, "unknown NT backup type 0x%lx for %s\n"), static_cast<unsigned long>(id), saved_name(sc));
    }
  }
}

}  // namespace

namespace xfer {

// Drive directories of the drive table, read once per save run (the
// table is a file; reading it for every file would cost an open each).
thread_local std::string t_drive_root[26];
// Tells a drive looked up and found empty from one not looked up yet. Such a drive is therefore
// not looked up again until forget_drives.
thread_local bool t_drive_known[26];

// Clears the marks of the calling thread, as the table is thread-local. asm_save calls it at its
// start, so a changed drive table takes effect with the next run.
void forget_drives() {
  for (bool& k : t_drive_known) k = false;
}

// Maps a path of the save's own form to a path of the host. Repair disk paths and paths without a
// drive have their own mappings; the others go through the cached drive roots. An empty result
// means that there is no mapping.
std::string native_path(const char* path) {
  if (is_repairdisk_path(path)) {
    char mapped[1100];
    return repairdisk_filepath(path, mapped) ? std::string(mapped) : std::string();
  }
  if (!ntshim::files::has_drive(path)) return ntshim::files::map_path(path);
  int d = std::toupper(static_cast<unsigned char>(path[0])) - 'A';
  if (!t_drive_known[d]) {
    t_drive_root[d] = ntshim::files::drive_root(static_cast<char>('A' + d));
    t_drive_known[d] = true;
  }
  const std::string& root = t_drive_root[d];
  if (root.empty()) return root;
  // Drops the drive letter and colon and turns the slashes. With the root "/mnt/c", "C:\a\b" gives
  // "/mnt/c/a/b" and "C:\" gives the root itself. "C:a" gets a slash put in, so it counts from the
  // drive's root.
  std::string rest = path + 2;
  for (char& c : rest)
    if (c == '\\') c = '/';
  if (rest.empty() || rest == "/") return root;
  if (rest.front() != '/') rest.insert(rest.begin(), '/');
  // A root of "/" is left out, since joining it would begin the path with two slashes.
  return root == "/" ? rest : root + rest;
}


// The buffered road: the backup stream of the file in read-buffer pieces,
// each one NT section through the file's filters.
int32_t unbuffered_choice() { return g_unbuffered.load(); }
bool immediate_reads() { return g_immediate_reads; }
bool avoid_archive() { return g_avoid_archive; }
uint32_t unbuffered_sector() { return g_sector.load(); }

// Writes a file's contents as NT stream sections by one of three roads: made-up bytes for the
// dummy reader, aligned plain reads if the handle was opened unbuffered, or BackupRead for
// everything. The buffer holds headroom bytes in front of the data, which are left free for the
// section output.
void nt_save_data(save_context* sc, save_handle* h, char* buf, uint32_t size, uint32_t headroom) {
  if (dummy_reader() && buf) {
    // The dummy reader stands for the file's bytes: its size in 'x'.
    char* data = buf + headroom;
    const uint32_t usable = (size - headroom) & ~3u;
    // The size comes from the stat record, both halves joined, so files of 4 GiB and more get
    // their full length. Without a stat record nothing is written.
    uint64_t left = h->stat ? (uint64_t{h->stat->size_high} << 32 | h->stat->size_low) : 0;
    while (left) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, usable));
      std::memset(data, 'x', n);
      if (!nt_section(sc, h, data, n)) return;
      h->offset += n;
      left -= n;
    }
    return;
  }
  if (h->unbuffered && g_unbuffered == 1 && buf) {
    nt_save_unbuffered(sc, h, buf, size, headroom);
    return;
  }
  char* data = buf + headroom;
  uint32_t usable = (size - headroom) & ~3u;
  asdf_chain* chain = sc->opts ? sc->opts->chain : nullptr;
  for (;;) {
    uint32_t got = 0;
    if (!BackupRead(h->fd, reinterpret_cast<uint8_t*>(data), usable, &got, 0, 1, &h->backup_context)) {
      printerr(msg(770, "read failed from %s, %s\n"), saved_name(sc), std::strerror(errno));
      raise_status(h, ASM_WARN);
      return;
    }
    if (got == 0) return;
    h->offset += got;
    // The same fill to a multiple of 4 as in nt_section; usable was rounded down so that it stays
    // inside the buffer.
    if (chain && got % 4) std::memset(data + got, 0, 4 - got % 4);
    if (!asdf_output_section1(sc->io->xdrs, data, got, ASDF_NT_STREAM, h, chain, nullptr)) {
      hb_dprintf(1, "output of NT data failed for `%s'\n", saved_name(sc));
      raise_status(h, ASM_FATAL);
      return;
    }
  }
}

int32_t run_external_module(save_context* sc, asm_work* w) {
  return external_save(sc, w, sc->opts ? sc->opts->filterdata : nullptr);
}

// Walks the names of one queued work item, using the path buffer and context of the directory the
// walk is in. The worst status is returned, and ASM_FATAL ends the list at once.
int32_t walk_work_names(save_context* sc, asm_work* w) {
  // Names walked as entries of the directory, each as a directory path
  // ("." is the directory itself).
  asm_t* a = asm_state();
  int32_t status = ASM_NOTHING;
  // sc->end points at the last character of the directory, its backslash, so one more gives the
  // length of the directory part. What follows it in the buffer is kept and put back at the end.
  size_t dirlen = sc->end ? static_cast<size_t>(sc->end - a->name) + 1 : std::strlen(a->name);
  std::string keep = a->name + dirlen;
  char* saved_fname = sc->fname;
  char* saved_end = sc->end;
  for (id* n = w->names; n && status != ASM_FATAL; n = n->next) {
    bool self = std::strcmp(n->name, ".") == 0;
    // A name that would not fit with its backslash and closing null is passed over without a
    // message.
    if (!self && dirlen + std::strlen(n->name) + 2 >= sizeof a->name) continue;
    a->name[dirlen] = '\0';
    if (!self) {
      std::strcat(a->name, n->name);
      std::strcat(a->name, "\\");
    }
    // For "." there is no entry name, so walk treats it as the named directory itself: it looks up
    // no directives for it and opens no new directive level.
    sc->fname = self ? nullptr : a->name + dirlen;
    sc->end = a->name + std::strlen(a->name) - 1;
    // Makes walk take the status of this name itself instead of using a record left from a
    // directory listing.
    sc->stat = nullptr;
    status = std::max(status, walk(sc));
  }
  std::strcpy(a->name + dirlen, keep.c_str());
  sc->fname = saved_fname;
  sc->end = saved_end;
  return status;
}

}  // namespace xfer

extern "C" {

// Reads the environment once per process; later changes have no effect. It has to run before the
// first file is opened, because decide_unbuffered tests the read size once and keeps its answer.
XFER_EXPORT void asm_process_settings(void) {
  std::call_once(g_settings_once, [] {
    if (const char* v = std::getenv("TYR_READ_SIZE")) {
      // A leading 0x selects base 16 and is skipped before parsing: "0x10000" gives 65536. Other
      // text is read as decimal, and "4096" is then raised to the minimum of 8192.
      bool hex = (v[0] == '0' && (v[1] == 'x' || v[1] == 'X'));
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(hex ? v + 2 : v, &end, hex ? 16 : 10);
      // A size whose section buffer (56 bytes more) would not fit in 32 bits
      // is refused like text that is no number.
      if (end == (hex ? v + 2 : v) || n == 0 || errno || n > 0xFFFFFFFFull - 56) {
        printerr(msg(78, "ignoring bad %s value of `%s'\n"), "TYR_READ_SIZE", v);
      } else if (n < 8192) {
        printerr(msg(79, "using min size %u instead of %s value of %u\n"), 8192u, "TYR_READ_SIZE",
                 static_cast<unsigned>(n));
        Cbx_read_size = 8192;
      } else {
        Cbx_read_size = static_cast<uint32_t>(n);
        hb_dprintf(1, "new read size of %u\n", static_cast<unsigned>(n));
      }
    } else {
      hb_dprintf(3, "using read size of %u\n", static_cast<unsigned>(Cbx_read_size));
    }
    if (const char* v = std::getenv("CBX_AVOID_ARCHIVE")) {
      // A set variable turns this on unless its value is "no" in upper or lower case; even an
      // empty value counts as yes. asm_changetime and fini_save_handle then give the archive bit
      // less weight.
      g_avoid_archive = strcasecmp(v, "no") != 0;
      hb_dprintf(1, "CBX_AVOID_ARCHIVE = %s\n", v);
    }
    // The initial value true stands for the time before this decision. Afterwards immediate reads
    // need an immediate save and no "noiread" marker in the debug directory.
    if (is_immediate_save()) {
      std::string marker = std::string(find_cbxdebugdir()) + "/noiread";
      g_immediate_reads = ::access(marker.c_str(), F_OK) != 0;
      if (!g_immediate_reads) hb_dprintf(1, "doing immediate saves without immediate reads\n");
    } else {
      g_immediate_reads = false;
    }
  });
}

// Appends an entry in constant time through the tail link. Returns 1 on success, which is what
// walk tests for, and ASM_WARN when memory runs out; the list is then unchanged.
XFER_EXPORT int32_t createdirentry(save_context* sc, const char* name) {
  auto* n = static_cast<asm_dirent*>(std::calloc(1, sizeof(asm_dirent)));
  size_t len = std::strlen(name);
  // Room beyond the name and its closing null, because walk appends a backslash to the stored name
  // when the entry turns out to be a directory.
  char* b = static_cast<char*>(std::malloc(len + 3));
  if (!n || !b) {
    std::free(n);
    std::free(b);
    errno = ENOMEM;
    vdperror(getMyname());
    return ASM_WARN;
  }
  std::memcpy(b, name, len + 1);
  n->name = b;
  if (!sc->entry_tail) sc->entry_tail = &sc->entries;
  // Remembers the link that now holds the new entry. remove_direntry uses it for its fast path,
  // and walk uses it to find the entry it is working on.
  sc->entry_prev = sc->entry_tail;
  *sc->entry_tail = n;
  sc->entry_tail = &n->next;
  return 1;
}

XFER_EXPORT void remove_direntry(save_context* sc, const char* name) {
  // The entry just created is removed in constant time through the link
  // that holds it, so a save in which many entries vanish stays linear.
  if (sc->entry_prev && *sc->entry_prev && std::strcmp((*sc->entry_prev)->name, name) == 0) {
    asm_dirent* last = *sc->entry_prev;
    if (Vflag >= 3) printerr(msg(716, "%s: removing last direntry for %s%s\n"), getMyname(), name, "");
    *sc->entry_prev = nullptr;
    // The tail moves back to the link just cleared, so the next entry is appended there and not to
    // the freed node. Only one step back is remembered, hence entry_prev is reset.
    sc->entry_tail = sc->entry_prev;
    sc->entry_prev = nullptr;
    std::free(last->name);
    std::free(last);
    return;
  }
  for (asm_dirent** l = &sc->entries; *l; l = &(*l)->next) {
    if (std::strcmp((*l)->name, name) != 0) continue;
    asm_dirent* d = *l;
    *l = d->next;
    // Both saved links may lie inside the node about to be freed. The tail moves to the link
    // before it, and the fast-path link is dropped, so that neither points into freed memory.
    if (sc->entry_tail == &d->next) sc->entry_tail = l;
    if (sc->entry_prev == &d->next) sc->entry_prev = nullptr;
    if (!d->next) sc->entry_prev = nullptr;
    if (Vflag >= 3) printerr(msg(718, "%s: removing direntry for %s%s\n"), getMyname(), name, "");
    std::free(d->name);
    std::free(d);
    return;
  }
  if (Vflag >= 3) printerr(msg(717, "%s: no direntry to remove for %s%s\n"), getMyname(), name, "");
}

// Frees nodes and names of a whole list and accepts null. The caller's pointer is not cleared, so
// callers that keep theirs reset it, along with the tail link.
XFER_EXPORT void freedirlist(asm_dirent* list) {
  while (list) {
    asm_dirent* n = list->next;
    std::free(list->name);
    std::free(list);
    list = n;
  }
}

XFER_EXPORT void printdir(const char* dir, const asm_dirent* list) {
  printerr(msg(731, "directory contents for %s:\n"), dir);
  for (; list; list = list->next) std::fprintf(stderr, "%-15s\n", list->name);
}

XFER_EXPORT int32_t build_dosattr(save_context* sc, asm_stat* st, asm_dosattr* da) {
  *da = asm_dosattr{};
  // Keeps the low 16 attribute bits and the two marks for volume roots and the registry; other
  // high bits are dropped. Names are flagged as UTF-8 throughout.
  da->flags = (st->attributes & 0xFFFFu) | ASM_ATTR_UTF8 | (st->attributes & (ASM_ATTR_VOLROOT | ASM_ATTR_REGISTRY));
  if (sc->opts && sc->opts->sections) {
    da->flags |= ASM_ATTR_SECTIONS;
    int32_t os = os_version();
    // The backup stream form is chosen on the two NT system kinds when sections are in use.
    // Registry items are excluded and take the plain open in init_save_handle.
    if ((os == HB_OS_NT_SERVER || os == HB_OS_NT_WORKSTATION) && !(st->attributes & ASM_ATTR_REGISTRY))
      da->flags |= ASM_ATTR_NTSTREAM;
  }
  for (asdf_chain* c = sc->opts ? sc->opts->chain : nullptr; c; c = c->next)
    if (c->row == &Compress_wrapper) da->flags |= ASM_ATTR_COMPRESSED;
  // Password bits are for files; a match of either directory bit leaves them out.
  if (!(st->attributes & kDirBits)) da->flags |= pw_attr_bits(sc->opts);
  da->mtime = unix_time(st->write_lo, st->write_hi);
  // The field has 32 bits, so a size of 4 GiB or more is marked by 0xFFFFFFFF. The exact size
  // stays in the stat record, which is where fini_save_handle looks first.
  da->size = st->size_high ? 0xFFFFFFFFu : st->size_low;
  if (st->attributes & kDirBits) {
    // The entry list changes owner: da holds it from here, and the context's list is emptied with
    // its tail reset. save_file frees it through da, so a list left in both places would be freed
    // twice.
    da->entries = sc->entries;
    sc->entries = nullptr;
    sc->entry_tail = &sc->entries;
    sc->entry_prev = nullptr;
  }
  da->atime_lo = st->access_lo;
  da->atime_hi = st->access_hi;
  da->wtime_lo = st->write_lo;
  da->wtime_hi = st->write_hi;
  da->ctime_lo = st->creation_lo;
  da->ctime_hi = st->creation_hi;
  return ASM_DONE;
}

// Resets a handle and opens the file according to mode: a negative mode opens nothing, 0 opens
// when there is something to read, and a positive mode opens regardless. A failed open gives
// ASM_WARN, and the caller returns without writing a header.
XFER_EXPORT int32_t init_save_handle(save_context* sc, asm_dosattr* da, asm_stat* st, int32_t mode, save_handle* h) {
  // The caller's attribute buffer is carried over the reset. Other fields are lost, so a caller
  // sets them after this call, as default_save does with its section buffer.
  char* ab = h->attr_buffer;
  uint32_t as = h->attr_size;
  *h = save_handle{};
  h->fd = -1;
  h->status = ASM_DONE;
  h->stat = st;
  h->attr_buffer = ab;
  h->attr_size = as;
  h->name = sc->name;
  if (mode < 0) return h->status;
  if (mode == 0) {
    if (da->flags & ASM_ATTR_REGISTRY) return h->status;
    // Without the backup stream, directories and empty files have no bytes to save. With it they
    // are opened all the same, since the stream also carries data such as security information.
    if (!(da->flags & ASM_ATTR_NTSTREAM) && ((da->flags & kDirBits) || da->size == 0)) return h->status;
  }
  int32_t fd = (da->flags & ASM_ATTR_NTSTREAM) ? nt_open_for_save(asm_state()->name, h)
                                                 : dos_open_for_save(asm_state()->name, h);
  if (fd < 0) {
    printerr(msg(709, "%s: cannot open\n"), saved_name(sc));
    h->status = ASM_WARN;
  }
  return h->status;
}

// Writes the record header, for a directory preceded by its continuation records. On failure it
// raises the status and closes the handle itself, so callers return without calling
// fini_save_handle.
XFER_EXPORT int32_t output_saverec(save_context* sc, asm_dosattr* da, save_handle* h) {
  asm_t* a = asm_state();
  if (a->bflg) ++sc->records;
  int32_t r = ASM_DONE;
  // Has to come before the header: it shortens da->entries and appends the link to the first
  // continuation. A continuation record is not split again.
  if ((da->flags & (kDirBits | ASM_ATTR_VOLROOT)) && !(da->flags & ASM_ATTR_CONTINUATION))
    r = split_entries(sc, da, h);
  if (r == ASM_DONE) r = write_header(sc, da, h, saved_name(sc), da->entries);
  if (r != ASM_DONE) {
    raise_status(h, r);
    release(h);
  }
  return r;
}

XFER_EXPORT int32_t output_win32attr(save_context* sc, asm_dosattr* da, save_handle* h) {
  asm_t* a = asm_state();
  if (a->nflg) return ASM_DONE;
  // 56 bytes of headroom in front of the data, the same as in default_save, then six words of 4
  // bytes and 8 bytes to spare.
  char buf[56 + 24 + 8];
  char* d = buf + 56;
  // Access, write and creation time, low half before high half, each stored big-endian. This order
  // is the format of the section.
  uint32_t w[6] = {da->atime_lo, da->atime_hi, da->wtime_lo, da->wtime_hi, da->ctime_lo, da->ctime_hi};
  for (int i = 0; i < 6; ++i) hb_put_be32(d + 4 * i, w[i]);
  if (!asdf_output_section(sc->io->xdrs, d, 24, ASDF_NT_ATTRIBUTES, h, nullptr)) {
    printerr(msg(713, "xdr of win32 attributes failed for `%s'\n"), saved_name(sc));
    raise_status(h, ASM_FATAL);
    return ASM_FATAL;
  }
  return ASM_DONE;
}

// Ends a record: end section, size check, close, archive bit, closing of the record in the stream.
// Returns the final status; ASM_FATAL also requests a stop of the whole run.
XFER_EXPORT int32_t fini_save_handle(save_context* sc, asm_dosattr* da, save_handle* h) {
  asm_t* a = asm_state();
  bool regular = !(da->flags & kDirBits) && !(da->flags & ASM_ATTR_NTSTREAM);
  // The end section is written only where reading reached the end of a regular file, and not after
  // a fatal error, when the stream can no longer be relied on.
  if (regular && h->end_seen && h->status != ASM_FATAL && sc->opts && sc->opts->sections && !a->nflg)
    if (!asdf_output_section(sc->io->xdrs, nullptr, 0, ASDF_END, h, nullptr)) raise_status(h, ASM_FATAL);
  if (h->backup_context) BackupRead(h->fd, nullptr, 0, nullptr, 1, 0, &h->backup_context);
  if (h->fd >= 0) {
    // The size read is checked against the whole size of the stat record
    // (the attributes carry 0xFFFFFFFF for 4 GiB and more).
    uint64_t expect = h->stat ? (uint64_t{h->stat->size_high} << 32 | h->stat->size_low) : da->size;
    // A file that changed during the save brings a warning but keeps its status; what was read
    // stays in the save file. The check is skipped when end_seen is set.
    if (regular && h->status == ASM_DONE && !h->end_seen && static_cast<uint64_t>(h->offset) != expect) {
      printerr(msg(710, "Warning - `%s' size %s during save\n"), saved_name(sc),
               static_cast<uint64_t>(h->offset) > expect ? msg(636, "grew") : msg(720, "shrunk"));
      printerr(msg(711, "Expected %lu bytes for `%s', got %lu bytes\n"), static_cast<unsigned long>(expect),
               saved_name(sc), static_cast<unsigned long>(h->offset));
    }
    release(h);
  }
  // Clears the archive bit after a save without problems, once the handle is closed. With
  // resetarchive it is cleared unless CBX_AVOID_ARCHIVE is on and the creation time is known.
  // Otherwise that setting must be off, and the file must have been created or changed at or after
  // the time of an incremental save.
  if (h->status == ASM_DONE && (da->flags & 0x20u) && !a->nflg) {
    int32_t when = sc->opts ? sc->opts->when : 0;
    uint32_t created = unix_time(da->ctime_lo, da->ctime_hi);
    bool clear = a->resetarchive ? (created == 0 || !g_avoid_archive)
                                 : (!g_avoid_archive && when > 0 &&
                                    (static_cast<int64_t>(created) >= when || static_cast<int64_t>(da->mtime) >= when));
    if (clear) {
      std::string name = a->name;
      char expanded[1100];
      if (name.find("REGISTRY:") != std::string::npos && expand_registry_path(name.c_str(), expanded)) name = expanded;
      // Drops a directory's closing backslash but keeps that of a drive root: "C:\data\" becomes
      // "C:\data", while "C:\" stays.
      if (name.size() > 1 && name.back() == '\\' && name[name.size() - 2] != ':') name.pop_back();
      // Passes the low attribute bits without archive (0x20) and directory (0x10), so 0x21 becomes
      // 0x01.
      dos_setfileattr(name.c_str(), da->flags & 0xFFFFu & ~0x30u);
    }
  }
  if (!a->nflg && h->status != ASM_FATAL && !savefile_fini(sc->io->xdrs, 1, &h->checksum))
    raise_status(h, ASM_FATAL);
  if (h->status == ASM_FATAL && !Quit) {
    printerr(msg(712, "save failed on %s\n"), saved_name(sc));
    // Makes the directory loops of walk stop, which test Quit before each entry.
    Quit = 1;
  }
  return h->status;
}

// Default selection: returns 1 to save and 0 to leave out. With no time set everything is chosen.
// With one, the archive bit is enough unless CBX_AVOID_ARCHIVE is on and the creation time is
// known.
XFER_EXPORT int32_t asm_changetime(save_context* sc, asm_stat* st) {
  int32_t when = sc->opts ? sc->opts->when : 0;
  if (when == 0) return 1;
  int32_t created = static_cast<int32_t>(unix_time(st->creation_lo, st->creation_hi));
  if ((st->attributes & 0x20u) && (!g_avoid_archive || created == 0)) return 1;
  int32_t w = static_cast<int32_t>(unix_time(st->write_lo, st->write_hi));
  // Either time will do. A file copied in may keep an old write time but gets a new creation time:
  // with a limit of 1000, a write time of 900 and a creation time of 1200 it is saved.
  if (w >= when || created >= when) return 1;
  if (Vflag >= 2) {
    int32_t later = std::max(w, created);
    printerr(msg(768, "%s: %s change time not new enough: %s"), getMyname(), st->name, pc_ctime(&later));
  }
  return 0;
}

// Writes file data in the chunk form: before each chunk a true flag, then a counted byte string of
// at most 8192 bytes. A read of 20000 bytes gives chunks of 8192, 8192 and 3616.
XFER_EXPORT void non_asdf_save_data(save_context* sc, asm_dosattr* da, save_handle* h) {
  uint32_t size = 0;
  char* buf = get_read_buf(h, &size, 0);
  if (!buf) {
    raise_status(h, ASM_FATAL);
    return;
  }
  for (;;) {
    int32_t n = sc->opts && sc->opts->read ? sc->opts->read(h, buf, size) : handle_read(h, buf, size);
    if (n < 0) {
      printerr(msg(76, "read failed on %s: %s\n"), saved_name(sc), std::strerror(errno));
      raise_status(h, ASM_WARN);
      break;
    }
    if (n == 0) break;
    h->offset += n;
    for (int32_t off = 0; off < n; off += 8192) {
      u_int chunk = static_cast<u_int>(std::min<int32_t>(8192, n - off));
      bool_t more = TRUE;
      char* p = buf + off;
      if (!asm_state()->nflg && (!xdr_bool(sc->io->xdrs, &more) || !xdr_bytes(sc->io->xdrs, &p, &chunk, 8192))) {
        printerr(msg(75, "xdr_bytes failed for %s data\n"), saved_name(sc));
        raise_status(h, ASM_FATAL);
        return;
      }
    }
    // For a regular file a read that does not fill the buffer counts as the end and saves one more
    // read. Directories, and handles with keep_reading set, go on until a read returns 0.
    if (static_cast<uint32_t>(n) < size && !(da->flags & kDirBits) && !h->keep_reading) break;
  }
}

// Opens a file or directory for the backup stream and returns the descriptor, or -1 when no
// attempt succeeds. The handle records how it was opened, which nt_save_data uses to choose its
// road.
XFER_EXPORT int32_t nt_open_for_save(const char* path, save_handle* h) {
  hb_dprintf(3, "in nt_open_for_save\n");
  std::string name = path;
  char expanded[1100];
  if (name.find("REGISTRY:") != std::string::npos) {
    if (name == "REGISTRY:\\") {
      // The registry root stands for the drive of the profiles directory;
      // until the registry module knows that directory, C:.
      name = "C:\\";
    } else if (expand_registry_path(path, expanded)) {
      name = expanded;
    }
  }
  hb_dprintf(3, "Trying to open: %s\n", name.c_str());
  h->fd = -1;
  hb_wchar w[HB_WNAME_MAX + 1];
  if (!win32_filepathw(name.c_str(), w, ASM_ATTR_UTF8)) return -1;
  // The first path opened decides for the whole process, so files on other volumes follow the same
  // choice.
  if (g_unbuffered < 0) decide_unbuffered(w);
  auto wn = reinterpret_cast<const uint16_t*>(w);
  const uint32_t base = NT_FILE_FLAG_BACKUP_SEMANTICS | kPosixSemantics;
  const uint32_t unbuf = NT_FILE_FLAG_NO_BUFFERING | kSequentialScan;
  struct Try {
    bool needs_unbuffered;
    uint32_t access, share, flags;
    int kind;  // 1 unbuffered, 2 shared open
  };
  // Two rounds, first with the right to read the system audit list, which needs a privilege, then
  // with plain read access. Each round tries unbuffered, then buffered, then shared with writers.
  // Denying writers first keeps the file from changing during the save; the last form still
  // reaches a file that another program has open for writing.
  const uint32_t rs = NT_GENERIC_READ | kAccessSystemSecurity, r = NT_GENERIC_READ;
  const uint32_t shr = NT_FILE_SHARE_READ, shrw = NT_FILE_SHARE_READ | NT_FILE_SHARE_WRITE;
  const Try tries[] = {{true, rs, shr, base | unbuf, 1}, {false, rs, shr, base, 0}, {false, rs, shrw, base, 2},
                       {true, r, shr, base | unbuf, 1},  {false, r, shr, base, 0},  {false, r, shrw, base, 2}};
  for (const Try& t : tries) {
    if (t.needs_unbuffered && g_unbuffered != 1) continue;
    intptr_t fd = CreateFileW(wn, t.access, t.share, nullptr, NT_OPEN_EXISTING, t.flags, 0);
    if (fd == NT_INVALID_HANDLE) continue;
    h->fd = static_cast<int32_t>(fd);
    if (t.kind == 1) h->unbuffered = 1;
    if (t.kind == 2) h->shared_open = 1;
    return h->fd;
  }
  return -1;
}

// Saves one file or directory from the attributes save_file left in cur_attr. The steps depend on
// their order: the handle is opened before the header is written, so a file that cannot be opened
// leaves no record behind.
XFER_EXPORT int32_t default_save(save_context* sc, asm_stat* st) {
  asm_dosattr* da = sc->cur_attr;
  bool skip = da->flags & ASM_ATTR_CONTINUATION;
  // The handle's own section buffer, placed so that its data (after 56
  // bytes of headroom) is aligned for unbuffered reads.
  thread_local std::unique_ptr<char, void (*)(void*)> own(nullptr, std::free);
  // The buffer is kept per thread from file to file and made anew only when the alignment setting
  // has changed.
  thread_local uint32_t own_align = 0;
  if (!own || own_align != Cbx_read_align) {
    // One alignment unit in front, 9216 bytes rounded up with it, and one unit to spare. With 4096
    // that is 21503 / 4096 = 5 units, 20480 bytes. aligned_alloc needs a size that is a multiple
    // of the alignment.
    size_t bytes = (size_t{Cbx_read_align} + 9216 + 2 * size_t{Cbx_read_align} - 1) / Cbx_read_align * Cbx_read_align;
    own.reset(static_cast<char*>(std::aligned_alloc(Cbx_read_align, bytes)));
    own_align = Cbx_read_align;
    if (!own) return ASM_FATAL;
  }
  thread_local std::vector<char> attr(9216);
  save_handle h{};
  h.attr_buffer = attr.data();
  h.attr_size = 9216;
  if (init_save_handle(sc, da, st, 0, &h) != ASM_DONE) return h.status;
  // Begins 56 bytes before the second alignment unit, so the data behind the headroom starts
  // exactly on it. Set only now, because init_save_handle clears the field.
  h.buffer = own.get() + Cbx_read_align - 56;
  h.buffer_size = 9216;
  if (output_saverec(sc, da, &h) != ASM_DONE) return h.status;
  if (sc->opts->sections && !skip) output_win32attr(sc, da, &h);
  if (h.status == ASM_DONE && !skip) {
    // A module's own data function replaces the reading and is called even without an open handle.
    // The default reading needs one and is skipped for empty files and others that were not
    // opened.
    if (sc->opts->data) sc->opts->data(sc, st, &h);
    else if (h.fd >= 0) {
      asm_stat dst = *st;  // the section layer reads the record's attribute word
      dst.attributes = da->flags;
      if (sc->opts->sections) asdf_save_data(sc, &dst, &h);
      else non_asdf_save_data(sc, da, &h);
    }
  }
  return fini_save_handle(sc, da, &h);
}

// Adds the estimated size of one record to the totals in the context and writes nothing. The
// header runs through the same code as in a save, so a directory is split and its entry list cut
// in the same way.
XFER_EXPORT int32_t default_count(save_context* sc, asm_stat* st) {
  asm_dosattr* da = sc->cur_attr;
  if (!da || !st) return ASM_DONE;
  asm_t* a = asm_state();
  int32_t saved_n = a->nflg;
  save_handle h{};
  h.fd = -1;
  h.status = ASM_DONE;
  a->nflg = 1;  // the header is measured, not written
  int32_t r = output_saverec(sc, da, &h);
  // Put back before the status is tested, so that a failed count does not leave writing switched
  // off.
  a->nflg = saved_n;
  if (r != ASM_DONE) return r;
  sc->hdrbytes += h.whole_sections ? 12 : 8;
  if (st->attributes & kDirBits) return ASM_DONE;
  int64_t size = st->size_high ? -1 : st->size_low;
  if (sc->opts->sections) {
    sc->databytes += estimate_stream_size(sc, size, Cbx_read_size, 12, &h);
    if (sc->opts->sw[0]) sc->databytes += estimate_stream_size(sc, 0, 8192, 8, &h);
  } else if (size > 0) {
    // Chunk form: the data rounded up to 4 bytes plus 8 bytes for flag and length per chunk. A
    // file of 10000 bytes takes 10000 + 8 * 2 = 10016. Rounding once is enough, as full chunks of
    // 8192 are multiples of 4.
    sc->databytes += ((size + 3) & ~3) + 8 * ((size + 8191) / 8192);
  }
  return ASM_DONE;
}

// Prints the name as the verbosity asks, builds the attribute record and calls the count or save
// function with it. With nflg set it stops after the printing. The entry list of a directory is
// used up in each case.
XFER_EXPORT int32_t save_file(save_context* sc, asm_stat* st) {
  asm_t* a = asm_state();
  id* args = module_args(sc);
  const char* module = args ? args->name : Asmname;
  if ((a->modprog || Vflag >= 2 || Debug >= 1) && Vflag >= 1) {
    printerr("%s -s %s%s\n", module, saved_name(sc), "");
    for (asdf_chain* c = sc->opts ? sc->opts->chain : nullptr; c; c = c->next)
      if (c->row && c->row->name && std::strcmp(c->row->name, module) != 0)
        printerr("[%s -s %s%s]\n", c->row->name, saved_name(sc), "");
  } else if (Vflag >= 1) {
    printerr("%s%s%s\n", saved_name(sc), "", "");
  }
  int32_t r = ASM_DONE;
  if (std::strlen(a->name) >= 1024) {
    if (!a->nflg) {
      printerr(msg(74, "path length of %ld too long, file not saved:\n%s\n"), static_cast<long>(std::strlen(a->name)),
               a->name);
      r = ASM_WARN;
    }
  } else if (!a->nflg) {
    asm_dosattr da{};
    r = build_dosattr(sc, st, &da);
    // cur_attr points at a local record during the call and is put back afterwards, so the pointer
    // does not outlive the record.
    asm_dosattr* saved = sc->cur_attr;
    sc->cur_attr = &da;
    if (r == ASM_DONE) r = a->bflg ? sc->opts->count(sc, st) : sc->opts->save(sc, st);
    sc->cur_attr = saved;
    // The list that build_dosattr took over, already shortened if the directory was split.
    freedirlist(da.entries);
  }
  // Frees a list that was not taken over, as with nflg or a path that is too long. After the
  // normal course it is already empty.
  if (st->attributes & kDirBits) {
    freedirlist(sc->entries);
    sc->entries = nullptr;
    sc->entry_tail = &sc->entries;
    sc->entry_prev = nullptr;
  }
  return r;
}

// Handles the path in the name buffer. A file is selected and saved. A directory is listed, each
// entry is walked, and the directory itself is saved last, when its entry list is complete.
// Options may be replaced for this level, so each return below has to put back the caller's
// pointer.
XFER_EXPORT int32_t walk(save_context* sc) {
  asm_t* a = asm_state();
  if (Vflag >= 2) printerr("walk(%s, %s)%s\n", saved_name(sc), sc->fname && *sc->fname ? sc->fname : ".\\", "");
  hb_dprintf(3, "Walking for %s\n", a->name);
  save_options* saved_opts = sc->opts;
  // Directives change this copy and not the caller's options, so their effect ends with this file
  // or subtree.
  save_options local = *sc->opts;
  asdf_chain node{};
  const asm_srow* row = nullptr;
  id* mods = nullptr;
  id* saved_args = nullptr;
  bool swapped = false;
  if (sc->fname && *sc->fname) {
    // Looks for a directive matching the entry. It is skipped for a path named directly, which has
    // no entry name.
    int32_t m = find_directive(sc, sc->fname, &row, &mods);
    if (m && !row) {
      sc->stat = nullptr;
      return ASM_NOTHING;  // queued for an external module
    }
    if (row && row->sw[3] == 1) {
      // A module that saves nothing may also have the name dropped from the parent's entry list,
      // so the saved directory does not mention it.
      if (row->sw[2] == 1) remove_direntry(sc, sc->fname);
      sc->stat = nullptr;
      return ASM_NOTHING;
    }
    if (row && row->walk != 1) {
      asm_apply_srow(&local, row, &node);
      sc->opts = &local;
      if (row->when_rule != 1 && mods && sc->io && sc->io->ar) {
        // The module name and arguments of the directive replace those in the record headers for
        // this subtree.
        saved_args = sc->io->ar->args;
        sc->io->ar->args = mods;
        swapped = true;
      }
    }
  }
  // Puts the arguments back in its destructor, so the several returns of this function need not do
  // it.
  struct Restore {
    save_context* sc;
    id* args;
    bool* on;
    ~Restore() {
      if (*on) sc->io->ar->args = args;
    }
  } restore{sc, saved_args, &swapped};
  asm_stat stbuf;
  asm_stat* st = sc->stat;
  // The record applies to this path alone; left in place, a later walk could take it for another
  // file.
  sc->stat = nullptr;
  if (!st) {
    if (walk_stat(a->name, &stbuf) != 0) {
      int e = errno;
      if (!(Vflag == 0 && (e == 170 || (e == 2 && sc->entries))))
        printerr(msg(49, "cannot stat %s: %s\n"), a->name, std::strerror(e));
      // The file vanished between listing and stat, so its entry is removed from the parent's list
      // and the saved directory does not name a file that has no record.
      if (e == 2 || e == ENOENT) remove_direntry(sc, sc->fname ? sc->fname : "");
      sc->opts = saved_opts;
      return ASM_WARN;
    }
    st = &stbuf;
  } else {
    stbuf = *st;
    st = &stbuf;
  }
  int32_t status = ASM_NOTHING;
  if (Vflag >= 3) {
    int32_t t = static_cast<int32_t>(unix_time(st->write_lo, st->write_hi));
    printerr(msg(66, "`%s' change time %s%s"), a->name, pc_ctime(&t), "");
  }
  if (st->attributes & kDirBits) {
    size_t len = std::strlen(a->name);
    bool added = false;
    if (len > 0 && a->name[len - 1] != '\\' && a->name[len - 1] != '/') {
      added = true;
      if (len + 1 >= 1024) {
        printerr(msg(77, "%s: path length of %ld too long, directory not saved:\n%s\n"), getMyname(),
                 static_cast<long>(len + 1), a->name);
        sc->opts = saved_opts;
        return ASM_FATAL;
      }
      a->name[len] = '\\';
      a->name[len + 1] = '\0';
      if (sc->entry_prev && *sc->entry_prev) {
        // The parent's newest entry is the one being walked. Its stored name gets the backslash
        // too, in the room createdirentry left for it.
        char* n = (*sc->entry_prev)->name;
        std::strcat(n, "\\");
      }
    }
    if (std::strlen(a->name) >= 1024) {
      printerr(msg(68, "path length of %ld too long, directory not saved:\n%s\n"),
               static_cast<long>(std::strlen(a->name)), a->name);
      if (added) a->name[len] = '\0';
      sc->opts = saved_opts;
      return ASM_WARN;
    }
    // A level of its own for a subdirectory.
    asm_directives level{};
    asm_directives* parent = sc->da;
    asm_dirent* saved_entries = sc->entries;
    asm_dirent** saved_tail = sc->entry_tail;
    asm_dirent** saved_prev = sc->entry_prev;
    char* saved_end = sc->end;
    char* saved_fname = sc->fname;
    bool sub = sc->fname && *sc->fname;
    // The parent's list is set aside and this directory starts an empty one. The saved links must
    // go back together, since the tail may point at the list head.
    sc->entries = nullptr;
    sc->entry_tail = &sc->entries;
    sc->entry_prev = nullptr;
    if (sub) {
      if (Vflag >= 2) printerr("chdir(%s) [%s %s]\n", a->name, saved_name(sc), sc->fname);
      level.next = parent;  // shares the parent's segments
      // The new level starts with what the parent passes down; read_directory_directives then adds
      // the directives found in this directory.
      level.specs = level.inheritable = level.inherited = parent ? parent->inheritable : nullptr;
      sc->da = &level;
      sc->end = a->name + std::strlen(a->name) - 1;
      read_directory_directives(sc);
      const asm_srow* drow = nullptr;
      id* dm = nullptr;
      // A directive for "." concerns the directory itself. It may drop the whole directory or
      // change the options for everything below.
      find_directive(sc, ".", &drow, &dm);
      if (drow && drow->sw[3] == 1) {
        run_work_list(sc);
        free_directives(&level, level.inherited);
        sc->da = parent;
        // The parent's list has to be back before remove_direntry, which must take the name from
        // that list and not from this directory's own.
        sc->entries = saved_entries;
        sc->entry_tail = saved_tail;
        sc->entry_prev = saved_prev;
        if (drow->sw[2] == 1) remove_direntry(sc, saved_fname);
        sc->opts = saved_opts;
        return ASM_NOTHING;
      }
      if (drow && drow->walk != 1) {
        asm_apply_srow(&local, drow, &node);
        sc->opts = &local;
      }
    }
    // Asked before the entries are walked, with the directory's own record. A directory that is
    // not selected is still listed, as files below it may be.
    bool selected = sc->opts->select ? sc->opts->select(sc, st) != 0 : true;
    intptr_t dh = 0;
    walk_opendir(".", &dh);
    size_t dirlen = std::strlen(a->name);
    // Pseudo directories ("/") list whole paths: an entry's name replaces
    // the full path.
    const bool pseudo = a->name[0] == '/';
    const std::string pseudo_name = pseudo ? std::string(a->name) : std::string();
    asm_stat entry;
    std::memset(&entry, 0, sizeof entry);
    while (walk_readdir(&dh, &entry)) {
      if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0) continue;
      if (Quit == 1) {
        status = ASM_FATAL;
        break;
      }
      size_t at = pseudo ? 0 : dirlen;
      // Leaves room for a closing backslash and null, which a subdirectory's own walk needs. An
      // entry that does not fit is passed over without a message.
      if (at + std::strlen(entry.name) >= sizeof a->name - 2) continue;
      if (createdirentry(sc, entry.name) != 1) {
        status = std::max(status, ASM_WARN);
        continue;
      }
      // The entry name is written behind the directory part. As sc->name normally points into the
      // same buffer, the saved name grows along with it and is not built separately.
      std::strcpy(a->name + at, entry.name);
      const char* saved_name_p = sc->name;
      if (pseudo) sc->name = a->name;
      sc->fname = a->name + at;
      sc->end = a->name + std::strlen(a->name) - 1;
      asm_stat here = entry;  // the walk below may use the record
      sc->stat = &here;
      int32_t r = walk(sc);
      sc->name = saved_name_p;
      // Cuts the path back for the next entry. A pseudo directory was overwritten from the start,
      // so its text is copied back whole.
      if (pseudo) std::strcpy(a->name, pseudo_name.c_str());
      else a->name[dirlen] = '\0';
      status = std::max(status, r);
      if (r == ASM_FATAL) break;
    }
    walk_closedir(&dh);
    // The walks of the entries moved this pointer; the work list needs it on the directory again
    // to find the length of the directory part.
    sc->end = a->name + dirlen - 1;
    if (sub) {
      // Runs after the listing, because find_directive queued the names for external modules
      // during it, and before the directive level is freed.
      status = std::max(status, run_work_list(sc));
      free_directives(&level, level.inherited);
      sc->da = parent;
    } else {
      status = std::max(status, run_work_list(sc));  // the named directory's own work list
    }
    sc->fname = saved_fname;
    // A directory is saved if it was selected itself or if something below it was saved, even with
    // warnings, so that a saved file has its directory in the save. Pseudo directories get no
    // record.
    bool save_dir = (selected || status == ASM_DONE || status == ASM_WARN) && a->name[0] != '/';
    if (save_dir && status != ASM_FATAL) {
      hb_dprintf(3, "Walking4 for %s\n", a->name);
      int32_t r = save_file(sc, st);
      status = std::max(status, r);
    }
    freedirlist(sc->entries);  // dropped when the directory is not saved
    // The parent's list comes back with its links, so the parent can go on appending behind this
    // directory's entry.
    sc->entries = saved_entries;
    sc->entry_tail = saved_tail;
    sc->entry_prev = saved_prev;
    sc->end = saved_end;
    // Removes the backslash added above; dirlen counts it, so it stands at dirlen - 1.
    if (added) a->name[dirlen - 1] = '\0';
    sc->opts = saved_opts;
    return status;
  }
  if (sc->opts->select && !sc->opts->select(sc, st)) {
    sc->opts = saved_opts;
    return ASM_NOTHING;
  }
  save_options big;
  // Shared by the whole process and linked into the headers as an argument list, so it must not be
  // changed or freed.
  static id holey{const_cast<char*>("holey"), nullptr};
  id* before_holey = nullptr;
  bool holey_set = false;
  // Files larger than 16384 bytes are saved with the sparse option raised by one, in a copy of the
  // options. At exactly 16384 bytes nothing changes.
  if (st->size_high || st->size_low > 16384) {
    big = *sc->opts;
    big.sparse += 1;
    sc->opts = &big;
    id* args = module_args(sc);
    if (big.defcompat && args && std::strcmp(args->name, "asm") == 0) {
      // In the defcompat form the module name "asm" is replaced by "holey" while this file is
      // saved. The arguments go back right afterwards, since later files use the same list.
      before_holey = args;
      sc->io->ar->args = &holey;
      holey_set = true;
    }
  }
  status = save_file(sc, st);
  if (holey_set) sc->io->ar->args = before_holey;
  sc->opts = saved_opts;
  return status;
}

// Entry point of a save run: fills in defaults, then turns each given path into name buffer, saved
// name and entry name and walks it. Returns the worst status met. ASM_FATAL ends the run, while a
// missing relative path costs a warning and the next one follows.
XFER_EXPORT int32_t asm_save(save_context* sc, char** paths) {
  asm_t* a = asm_state();
  int32_t run = ASM_NOTHING;
  if (sc->io && sc->io->xdrs) sc->io->xdrs->x_op = XDR_ENCODE;
  forget_drives();
  // The caller's directive level is put back at the end, as the one used here lives on this
  // function's stack.
  asm_directives* caller = sc->da;
  asm_directives top{};
  sc->da = &top;
  sc->entry_tail = &sc->entries;
  // Used when the caller brings no options; the pointer is cleared again at the end because this
  // object goes away. Options the caller did bring keep the functions filled in here.
  save_options defaults{};
  if (!sc->opts) sc->opts = &defaults;
  if (!sc->opts->select) sc->opts->select = asm_changetime;
  if (!sc->opts->save) sc->opts->save = default_save;
  if (!sc->opts->count) sc->opts->count = default_count;
  asm_process_settings();
  id* args = module_args(sc);
  asdf_chain node{};
  if (args) {
    if (const asm_srow* r = find_save_row(args->name)) asm_apply_srow(sc->opts, r, &node);
  }
  if (a->when) {
    if (Vflag >= 1) {
      int32_t t = a->when;
      printerr(msg(47, "%s: saving files modified since %s%s"), getMyname(), pc_ctime(&t), "");
    }
    sc->opts->when = a->when;
  }
  if (!a->home[0]) getpwd(a->home);
  if (xfer_is_magic1()) a->pieceform = 1;
  int32_t ignor0 = a->ignor;
  for (char** p = paths; p && *p && run != ASM_FATAL; ++p) {
    std::string path = *p;
    if (path.empty()) continue;
    std::replace(path.begin(), path.end(), '/', '\\');
    // A path with a colon, or "/" alone, is absolute. Other paths are taken relative to the home
    // directory, even if they begin with a slash.
    bool absolute = *p == std::string("/") || path.find(':') != std::string::npos;
    if (*p == std::string("/")) path = "/";
    asm_stat st;
    std::string full;
    if (absolute) {
      if (walk_stat(path.c_str(), &st) != 0) {
        printerr(msg(49, "cannot stat %s: %s\n"), path.c_str(), std::strerror(errno));
        // ASM_FATAL also fails the loop condition, so the continue ends the run here.
        run = ASM_FATAL;
        continue;
      }
      if (a->prepend && *a->prepend) printerr(msg(50, "prepend path %s ignored for %s\n"), a->prepend, path.c_str());
      if (path == "/") {
        full = path;
      } else {
        char canonbuf[1100];
        canon(path.c_str(), canonbuf);
        full = canonbuf;
      }
    } else {
      asm_stat hs;
      if (getstats(a->home, &hs) != 0) {
        printerr(msg(49, "cannot stat %s: %s\n"), a->home, std::strerror(errno));
        run = ASM_FATAL;
        continue;
      }
      for (;;) {
        // Strips closing backslashes and "\." until neither is left: "docs\.\" becomes "docs\."
        // and then "docs".
        if (path.size() > 1 && path.back() == '\\') path.pop_back();
        else if (path.size() > 2 && path.compare(path.size() - 2, 2, "\\.") == 0) path.resize(path.size() - 2);
        else break;
      }
      if (path == "..") {
        printerr(msg(51, "%s is not contained below %s\n"), path.c_str(), a->home);
        continue;
      }
      // Joined without a separator, so the home path has to bring its closing backslash.
      std::string joined = std::string(a->home) + (path == "." ? "" : path);
      char canonbuf[1100];
      canon(joined.c_str(), canonbuf);
      full = canonbuf;
      size_t hl = std::strlen(a->home);
      std::string home_noslash(a->home, hl && a->home[hl - 1] == '\\' ? hl - 1 : hl);
      // Compares without regard to case. The home path includes its backslash, so with "C:\data\"
      // a path "C:\database\x" is refused. The second test admits the home directory itself
      // written without the backslash.
      if (strncasecmp(full.c_str(), a->home, hl) != 0 && strcasecmp(full.c_str(), home_noslash.c_str()) != 0) {
        printerr(msg(55, "pathname %s not contained below %s\n"), path.c_str(), a->home);
        continue;
      }
      if (path == ".") {
        st = hs;
      } else if (walk_stat(full.c_str(), &st) != 0) {
        printerr(msg(49, "cannot stat %s: %s\n"), full.c_str(), std::strerror(errno));
        run = std::max(run, ASM_WARN);
        continue;
      }
    }
    if (Vflag >= 2) printerr("chdir(%s)%s%s\n", full.c_str(), "", "");
    bool dir = st.attributes & kDirBits;
    std::string name_part;
    if (dir) {
      if (full.empty() || (full.back() != '\\' && full[0] != '/')) full += '\\';
    } else {
      // Splits a file path after its last backslash; the directory part goes into the buffer first
      // and the name is appended later.
      size_t cut = full.rfind('\\');
      name_part = full.substr(cut + 1);
      full = full.substr(0, cut + 1);
    }
    if (full.size() + name_part.size() >= sizeof a->name - 2) continue;
    std::snprintf(a->name, sizeof a->name, "%s", full.c_str());
    size_t home_len = std::strlen(a->home);
    size_t pre = a->prepend ? std::strlen(a->prepend) : 0;
    const char* saved = a->name;
    // The saved name is the tail of the full path. With the home "C:\data\" (8 characters) and no
    // prepend, "C:\data\docs\" is saved as "docs\". A prepend of 5 characters starts 5 earlier and
    // gives "data\docs\".
    if (!absolute && home_len >= pre) saved = a->name + home_len - pre;
    sc->name = saved;
    sc->fname = nullptr;
    // Set before a file's name is appended, so it marks the last character of the directory part.
    sc->end = a->name + std::strlen(a->name) - 1;
    if (!dir) {
      std::strcat(a->name, name_part.c_str());
      sc->fname = a->name + full.size();
    }
    if (Vflag >= 2) printerr("Name=`%s', name=`%s', fname=`%s'\n", a->name, sc->name, sc->fname ? sc->fname : "");
    a->ignor = ignor0;
    sc->pathword = 0;
    sc->stat = nullptr;
    char keep = 0;
    // The file name is cut off for the moment, so that initda sees the directory alone in the
    // buffer.
    if (!dir) {
      keep = *sc->fname;
      *sc->fname = '\0';
    }
    initda(sc);
    if (!dir) *sc->fname = keep;
    run = std::max(run, walk(sc));
    // For a directory walk runs the work list itself; a single file that was queued for an
    // external module is handled here.
    if (!dir) run = std::max(run, run_work_list(sc));
    // Frees the directives of this path's directory, as the next path may lie elsewhere and initda
    // reads its own.
    free_directives(sc->da, nullptr);
  }
  sc->da = caller;
  if (sc->opts == &defaults) sc->opts = nullptr;
  return run;
}

}  // extern "C"
