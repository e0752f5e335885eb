// External modules: module programs of their own. On recover, each file
// whose save record names one goes, header and data, over a pipe to a
// long-lived child running it; on save, the child's save stream is copied
// file by file into the engine's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "callnet/xdrfr.h"
#include "cbx/children.h"
#include "cbx/fileattr.h"
#include "cbx/paths.h"
#include "internal.h"
#include "password_internal.h"
#include <openssl/crypto.h>

using namespace xfer;

namespace {

}  // namespace

// One connection to a recover child.
struct asmport {
  // Links the port into g_live or, after an unclean close, into g_failed; it is never in both.
  asmport* next;
  // Encoding stream over fd. It must be destroyed before fd is closed.
  XDR xdrs;
  id* modlist;  // copy
  int32_t pid;
  // The engine's end of the socket pair; close_asmport closes it itself after destroying the
  // stream.
  int fd;
};

namespace {

// Most recently used first: open_asmport moves a port to the front on each hit, so the last one is
// the one to evict.
asmport* g_live = nullptr;
// Ports already closed and waited for. Just their modlist is still used, to recognise later
// records of a module that failed.
asmport* g_failed = nullptr;
int32_t g_nlive = 0;
// How many children may live at once. open_asmport can raise it to 3, and free_asmport(0) sets it
// back to 1.
int32_t g_limit = 1;
// Drops to 0 at the first unclean close and stays there until free_asmport(0) has reported it.
int32_t g_close_status = 1;

// The result may point into the list itself, so it must be copied if it is needed after the list
// is freed.
const char* modname(const id* l) { return l && l->name ? l->name : msg(135, "(unknown)"); }

// Seconds a child whose stream ended may take to exit (XFER_CHILD_WAIT,
// default 30), then SIGTERM and, a second later, SIGKILL.
int32_t child_wait_seconds() {
  const char* v = std::getenv("XFER_CHILD_WAIT");
  int n = v ? std::atoi(v) : 30;
  // Zero, a negative number or text that atoi reads as 0 gives the default of 30.
  return n > 0 ? n : 30;
}

// Waits for a child with a deadline; its wait status, or -1.
int32_t wait_bounded(int32_t pid, int32_t* status) {
  // Polls every 10 ms. With the default limit, SIGTERM goes out after about 30 s and waited is set
  // back to 29000, so SIGKILL follows a second later. From then on waited restarts at -70000,
  // leaving about 100 s before each repeated SIGKILL; the third one ends the wait with -1.
  const int32_t limit_ms = child_wait_seconds() * 1000;
  int32_t waited = 0;
  int stage = 0;
  for (;;) {
    int32_t r = waitchild(pid, status, 1);
    if (r == pid) return r;
    if (r < 0) return -1;
    if (waited >= limit_ms) {
      ::kill(pid, stage == 0 ? SIGTERM : SIGKILL);
      ++stage;
      waited = limit_ms - (stage >= 2 ? 100000 : 1000);
      if (stage > 3) return -1;
    }
    struct timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    waited += 10;
  }
}

// A child's wait status: 0 clean; else the exit code, or 0x100 + signal.
int32_t exit_code(int32_t st) {
  // Exit codes end at 255, so bit 0x100 cannot clash with them: SIGKILL, number 9, gives 0x109.
  // external_save tests that bit and masks with 0xFF to get the number back.
  if (WIFSIGNALED(st)) return 0x100 | WTERMSIG(st);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 0x100;
}

void ignore_sigpipe() {
  static bool done = false;
  if (done) return;
  // A dead child must not end the engine: writes to its pipe fail instead.
  signal(SIGPIPE, SIG_IGN);
  done = true;
}

bool is_builtin(const char* name, bool save_side) {
  // Save and recover have separate tables, so a module can be built in for one direction and
  // external for the other. Callers run a built-in one through the `asm` program.
  return save_side ? find_save_row(name) != nullptr : find_recover_row(name) != nullptr;
}

// Relays one file's data from `in` to `out` (recover side: sections are
// unwrapped and written unchanged; save side: written through the chain).
bool relay_data(XDR* in, XDR* out, sfhead* sfh, bool save_mode, asm_filterdata_fn filterdata, asdf_chain* chain,
                const char* module) {
  // The attribute word decides how the data is laid out: a list of sections, or chunks that each
  // follow a true word. Reading it wrongly would put the input out of step with the next header.
  uint32_t attr = 0;
  dosattr da{};
  if (sfh->sf_rec.sr_cattr.clientattr_len && getua(&sfh->sf_rec, &da)) {
    attr = da.fattr.attrs;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_dosattr), reinterpret_cast<char*>(&da));
  }
  save_handle h;
  xfer_handle_init(&h, -1, sfh->sf_magic == SF_MAGIC_CLEAR);
  h.name = sfh->sf_rec.sr_name;
  asm_t* a = asm_state();
  // A failed write only clears ok, and the loops go on reading, so that the input still ends up
  // just past this file. A failed read returns at once, because the position is then unknown.
  bool ok = true;
  const bool chunks = !(attr & ASM_ATTR_SECTIONS);
  if (Vflag >= 1 && ((chunks && filterdata) || (!chunks && chain)))
    std::fprintf(stderr, "[%s: -%c %s]\n", module ? module : "", save_mode ? 's' : 'r', h.name ? h.name : "");
  if (chunks) {
    static thread_local char chunk[9000];
    for (;;) {
      bool_t more = FALSE;
      if (!xdr_bool(in, &more)) return false;
      if (!more) break;
      // A non-null pointer makes xdr_bytes decode into this buffer instead of allocating one. A
      // chunk of more than 9000 bytes fails the read.
      char* p = chunk;
      u_int n = 0;
      if (!xdr_bytes(in, &p, &n, sizeof chunk)) return false;
      if (!ok) continue;
      if (filterdata) {
        // The filter writes the more word and its own form of the bytes.
        if (filterdata(out, p, n, sfh) != ASM_DONE) ok = false;
        continue;
      }
      bool_t t = TRUE;
      if (save_mode && !check_ss_cutoff(out)) ok = false;
      if (!xdr_bool(out, &t) || !xdr_bytes(out, &p, &n, sizeof chunk)) ok = false;
    }
    checksum sum = 0;
    // The sum is read even when the output has failed, since it belongs to this file's data. It is
    // passed on as read, also when a filter changed the bytes.
    if (!xdr_checksum(in, &sum)) return false;
    // A call with no data marks the end of the file, so the filter can write out what it still
    // holds before the false word follows.
    if (filterdata && ok && filterdata(out, nullptr, 0, sfh) != ASM_DONE) ok = false;
    bool_t f = FALSE;
    return ok && xdr_bool(out, &f) && xdr_checksum(out, &sum);
  }
  const int32_t whole = h.whole_sections;
  for (;;) {
    asdf_hdr* sec = nullptr;
    if (!asdf_read_section(in, whole, &sec, &a->pri_alloc, &a->pri_start, &a->pri_size)) {
      consume_filedata(in, 0, whole ? 1 : 2);
      return false;
    }
    // A type below 256 closes the section list, and the checksum is read next.
    if (sec->type < 256) break;
    // After a failed write the remaining sections are read and dropped, which keeps the input in
    // step.
    if (!ok) continue;
    if (save_mode) {
      if (!asdf_output_section(out, reinterpret_cast<char*>(sec + 1), sec->length, sec->type, &h, chain)) ok = false;
    } else {
      asdf_hdr* plain = asdf_unwrap_section(sec, &h);
      if (!plain) {
        ok = false;
        continue;
      }
      // A child that went away fails this file only: the section writer's
      // stop flag is for the engine's own stream.
      int32_t quit = Quit;
      if (!asdf_output_section(out, reinterpret_cast<char*>(plain + 1), plain->length, plain->type, &h, nullptr))
        ok = false;
      Quit = quit;
    }
  }
  checksum sum = 0;
  if (!read_checksum(in, whole, &sum)) return false;
  return ok && savefile_fini(out, 1, &sum) && h.status != ASM_FATAL;
}

}  // namespace

extern "C" {

XFER_EXPORT int32_t find_asm_program(const char* name, char* buf, char** result) {
  // Only "asm" and bare names ending in "asm" beside this program run.
  const char* prog = name;
  bool ok = name && *name;
  if (ok && std::strcmp(name, "asm") != 0) {
    size_t n = std::strlen(name);
    ok = n > 3 && std::strcmp(name + n - 3, "asm") == 0;
    // Letters, digits and underscores only, so a name cannot hold a slash or a dot and lead out of
    // the program's directory. `winasm` passes, `../asm` fails on its first character, and `asm2`
    // fails the suffix test.
    for (size_t i = 0; ok && i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      ok = std::isalnum(c) || c == '_';
    }
  }
  const char* origin = ok ? find_origin(getMyname()) : nullptr;
  if (ok && origin) {
    // The two parts are joined without a separator, so origin has to end in one. The size test
    // leaves room for the terminator in the caller's buffer, which must hold 1024 bytes.
    std::string p = std::string(origin) + prog;
    if (p.size() < 1024 && ::access(p.c_str(), X_OK) == 0) {
      std::strcpy(buf, p.c_str());
      if (result) *result = buf;
      return 1;
    }
  }
  printerr(msg(113, "external ASM `%s' not found or not executable\n"), name ? name : "");
  if (result) *result = nullptr;
  return 0;
}

// Translates the engine's own state back into a command line that asm_setup in the child can
// parse, with the mode letter first because the others depend on it. The caller frees the vector
// but not the strings: they belong to the lists, to the caller or to static buffers.
XFER_EXPORT char** build_asm_args(const id* ids, const id* paths, const char* program, const char* prefix,
                                  int32_t embedded) {
  // The returned vector points into these buffers and into dotted, so it holds good only until the
  // next call.
  static char tbuf[32], ibuf[8], zbuf[16], fdbuf[16], pbuf[16];
  static std::vector<std::string> dotted;
  // Room for the fixed options and the terminator, plus one slot for each list entry.
  size_t count = 20;
  for (const id* i = ids; i; i = i->next) ++count;
  for (const id* p = paths; p; p = p->next) ++count;
  auto** v = static_cast<char**>(std::calloc(count, sizeof(char*)));
  if (!v) {
    printerr(msg(114, "malloc failed for string space to exec ASM %s\n"), program);
    return nullptr;
  }
  asm_t* a = asm_state();
  size_t k = 0;
  v[k++] = const_cast<char*>(program);
  if (a->mode == 's') {
    v[k++] = const_cast<char*>("-s");
    if (a->bflg) v[k++] = const_cast<char*>("-b");
    if (embedded) v[k++] = const_cast<char*>("-e");
    if (prefix && *prefix) {
      v[k++] = const_cast<char*>("-p");
      v[k++] = const_cast<char*>(prefix);
    }
    if (a->when) {
      std::snprintf(tbuf, sizeof tbuf, "-t%lu", static_cast<unsigned long>(a->when));
      v[k++] = tbuf;
    }
    if (a->ignor) v[k++] = const_cast<char*>("-i");
    if (a->xflg) v[k++] = const_cast<char*>("-x");
  } else if (a->mode == 'r') {
    v[k++] = const_cast<char*>("-r");
    if (a->iflg && a->iflg != 'n') {
      std::snprintf(ibuf, sizeof ibuf, "-i%c", a->iflg);
      v[k++] = ibuf;
    }
    if (a->sufx[0] && std::strcmp(a->sufx, ".R") != 0) {
      std::snprintf(zbuf, sizeof zbuf, "-z%s", a->sufx + 1);
      v[k++] = zbuf;
    }
    // The child gets the descriptor by number, so open_asmport must have it kept open under that
    // same number.
    if (a->cfp) {
      std::snprintf(fdbuf, sizeof fdbuf, "-t%u", static_cast<unsigned>(fileno(static_cast<FILE*>(a->cfp))));
      v[k++] = fdbuf;
    }
    if (a->perm) {
      std::snprintf(pbuf, sizeof pbuf, "-p%d", a->perm);
      v[k++] = pbuf;
    }
  } else if (a->mode == 'v') {
    v[k++] = const_cast<char*>("-c");
  }
  if (a->nflg) v[k++] = const_cast<char*>("-n");
  // Repeated -v options stop at index 19, so that a high Vflag cannot use up the slots counted for
  // names and paths.
  for (int32_t i = 0; i < Vflag && k < 19; ++i) v[k++] = const_cast<char*>("-v");
  // The first id is the module name, which program already covers; the rest are its arguments.
  for (const id* i = ids ? ids->next : nullptr; i; i = i->next) v[k++] = i->name;
  // All dotted names are built before any pointer is taken, since growing the vector could move
  // the strings. The prefix turns `-x` into `./-x`, which the child cannot mistake for an option.
  dotted.clear();
  for (const id* p = paths; p; p = p->next)
    if (p->name[0] == '-') dotted.push_back(std::string("./") + p->name);
  size_t d = 0;
  for (const id* p = paths; p; p = p->next) v[k++] = p->name[0] == '-' ? dotted[d++].data() : p->name;
  v[k] = nullptr;
  return v;
}

// Ends the child's stream with a false word, closes the connection, waits for the exit and takes
// the port off the live list. Returns 1 if all of this went well and the child exited with 0. In
// that case p is freed, so a caller must not touch it or its modlist afterwards.
XFER_EXPORT int32_t close_asmport(asmport* p) {
  bool clean = true;
  bool_t more = FALSE;
  bool flushed = xdr_bool(&p->xdrs, &more) && xdr_flush(&p->xdrs);
  if (!flushed) {
    printerr(msg(136, "asm %s cannot be invoked or died unexpectedly\n"), modname(p->modlist));
    clean = false;
  }
  xdr_destroy(&p->xdrs);
  // Closed before the wait: a child still reading then sees the end of its input instead of
  // holding the engine up to the deadline.
  if (::close(p->fd) != 0) {
    printerr(msg(137, "shutdown error on close for asm %s: %s\n"), modname(p->modlist), std::strerror(errno));
    clean = false;
  }
  int32_t st = 0;
  if (wait_bounded(p->pid, &st) < 0) {
    // errno may be 0 after the wait gave up on its own, and ETIMEDOUT then supplies the text.
    printerr(msg(130, "wait for %s: %s\n"), modname(p->modlist), std::strerror(errno ? errno : ETIMEDOUT));
    clean = false;
  } else if (exit_code(st) != 0) {
    clean = false;
  }
  for (asmport** l = &g_live; *l; l = &(*l)->next)
    if (*l == p) {
      *l = p->next;
      --g_nlive;
      break;
    }
  if (clean) {
    idlistfree(p->modlist);
    delete p;
  } else {
    // Later records for this module are skipped.
    p->next = g_failed;
    g_failed = p;
    g_close_status = 0;
  }
  return clean ? 1 : 0;
}

// With a nonzero flag, closes the least recently used child, or returns 1 if none is live. With 0,
// closes them all, forgets the failed modules and returns 0 if any close since the last such call
// was unclean.
XFER_EXPORT int32_t free_asmport(int32_t flag) {
  if (flag) {
    asmport* oldest = g_live;
    while (oldest && oldest->next) oldest = oldest->next;
    return oldest ? close_asmport(oldest) : 1;
  }
  while (g_live) close_asmport(g_live);
  // Read after the loop, because each close may still clear it, and before the reset below.
  int32_t r = g_close_status;
  while (g_failed) {
    asmport* n = g_failed->next;
    idlistfree(g_failed->modlist);
    delete g_failed;
    g_failed = n;
  }
  // The next run starts as the first one did, with one child and no failures on record.
  g_close_status = 1;
  g_limit = 1;
  return r;
}

// Finds or starts the child for a record's module, matching the whole id list and not just the
// name, so the same module with other arguments gets a child of its own. Null means that the file
// has to be skipped. A returned port stays on the live list and is not the caller's to free.
XFER_EXPORT asmport* open_asmport(saverec* sr) {
  id* mods = sr->sr_ar ? sr->sr_ar->names : nullptr;
  for (asmport* f = g_failed; f; f = f->next)
    if (ideq(f->modlist, mods)) {
      printerr(msg(138, "error running %s, skipping recover of %s\n"), modname(mods), sr->sr_name);
      return nullptr;
    }
  for (asmport** l = &g_live; *l; l = &(*l)->next)
    if (ideq((*l)->modlist, mods)) {
      asmport* p = *l;
      *l = p->next;
      p->next = g_live;
      g_live = p;
      return p;
    }
  asm_t* a = asm_state();
  char path[1024];
  const char* name = is_builtin(modname(mods), false) ? "asm" : modname(mods);
  if (!find_asm_program(name, path, nullptr)) return nullptr;
  // Raised before the eviction loop, so that the new limit already counts for this child. It is
  // not lowered again until free_asmport(0).
  if (g_limit < 3 && (a->iflg == 'Y' || a->iflg == 'N' || a->nflg)) g_limit = 3;
  while (g_nlive >= g_limit && g_live) free_asmport(1);
  ignore_sigpipe();
  auto* p = new (std::nothrow) asmport{};
  if (!p) {
    printerr(msg(139, "malloc failed, cannot set up %s\n"), name);
    return nullptr;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    printerr(msg(140, "cannot set up %s, failed pipe setup: %s\n"), name, std::strerror(errno));
    delete p;
    return nullptr;
  }
  // Data goes one way only, from the engine to the child's standard input.
  shutdown(sv[0], SHUT_WR);
  if (!xdrfd_create(&p->xdrs, sv[1], XDR_ENCODE)) {
    printerr(msg(141, "xdrfd_create failed: %s\n"), errno ? std::strerror(errno) : msg(142, "unknown error"));
    ::close(sv[0]);
    ::close(sv[1]);
    delete p;
    return nullptr;
  }
  char** argv = build_asm_args(mods, nullptr, path, nullptr, 0);
  // The first element is a count and the second the descriptor to keep; with no cfp the count is
  // 0.
  int32_t keep[2] = {0, 0};
  if (a->cfp) keep[0] = 1, keep[1] = fileno(static_cast<FILE*>(a->cfp));
  // sv[0] becomes the child's standard input. The engine closes its own copy after the spawn, so
  // that the child's exit breaks the connection and later writes fail.
  int32_t fds[3] = {sv[0], -1, -1};
  int32_t pid = argv ? spawn(0, argv, keep, fds, nullptr) : -1;
  std::free(argv);
  ::close(sv[0]);
  if (pid < 0) {
    printerr(msg(143, "cannot fork external ASM `%s' for %s: %s"), name, sr->sr_name, std::strerror(errno));
    xdr_destroy(&p->xdrs);
    ::close(sv[1]);
    delete p;
    return nullptr;
  }
  p->fd = sv[1];
  p->pid = pid;
  // The port outlives the record it was opened for, so it needs its own copy of the list.
  p->modlist = iddup(mods);
  p->next = g_live;
  g_live = p;
  ++g_nlive;
  return p;
}

XFER_EXPORT int32_t external_recover(asm_io* io, sfhead* sfh, asm_filterdata_fn filter) {
  // A record rewrapped by a filtering module names that module first: its
  // filter is undone here and the child gets the record as it wrote it.
  asmrec* outer = sfh->sf_rec.sr_ar;
  // Without a second module record behind the first there is nothing to unwrap, and the filter is
  // dropped below.
  const bool unwrap = filter && outer && outer->next;
  if (unwrap) sfh->sf_rec.sr_ar = outer->next;
  // Puts the full module list back on each way out, so the caller gets the header as it passed it
  // in.
  struct Restore {
    sfhead* h;
    asmrec* ar;
    bool on;
    ~Restore() {
      if (on) h->sf_rec.sr_ar = ar;
    }
  } restore{sfh, outer, unwrap};
  if (!unwrap) filter = nullptr;
  // Reads past this file's data so that the next header can be decoded. A warning then loses just
  // this file; if even the skipping fails, the stream is unusable and the result is fatal.
  auto skip = [&] {
    uint32_t attr = 0;
    dosattr da{};
    if (sfh->sf_rec.sr_cattr.clientattr_len && getua(&sfh->sf_rec, &da)) {
      attr = da.fattr.attrs;
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_dosattr), reinterpret_cast<char*>(&da));
    }
    int32_t whole = (attr & ASM_ATTR_SECTIONS) ? (sfh->sf_magic == SF_MAGIC_CLEAR ? 1 : 2) : 0;
    return consume_filedata(io->xdrs, 1, whole) ? ASM_WARN : ASM_FATAL;
  };
  asmport* p = open_asmport(&sfh->sf_rec);
  if (!p) return skip();
  const char* mod = modname(p->modlist);
  if (!xdr_sfhead(&p->xdrs, sfh)) {
    printerr(msg(144, "error transferring file %s to %s"), sfh->sf_rec.sr_name, mod);
    std::fputc('\n', stderr);
    return skip();
  }
  // ASM_DONE means that the file was handed over, not that the child has restored it. The child's
  // own result shows up when its port is closed.
  if (relay_data(io->xdrs, &p->xdrs, sfh, false, filter, nullptr, mod) && xdr_flush(&p->xdrs)) return ASM_DONE;
  // close_asmport may free the list that mod points into, so the name is copied first.
  std::string m = mod;
  if (!close_asmport(p)) printerr(msg(146, "error running %s, cannot recover file %s\n"), m.c_str(), sfh->sf_rec.sr_name);
  else printerr(msg(145, "unknown error running %s on file %s\n"), m.c_str(), sfh->sf_rec.sr_name);
  return ASM_WARN;
}

}  // extern "C"

namespace {

// Starts a save child in its own directory (set in the child only) with
// its standard output on out_fd; the child keeps only 0, 1 and 2.
// A pipe holding the passwords that encode_asminherit took out of the
// directives, its write end closed: the read end for the child, or -1.
int hand_keys() {
  std::vector<std::string>& keys = asminherit_keys();
  // No pipe is made when there is nothing to hand over, and the child is then started without
  // descriptor 3.
  if (keys.empty()) return -1;
  std::string all;
  for (auto& k : keys) {
    all += k;
    // The terminator separates the entries: `ab` and `c` go out as 5 bytes.
    all += '\0';
    // Each key is wiped as soon as it is copied. OPENSSL_cleanse is used because a plain memset on
    // memory about to be released may be optimised away.
    OPENSSL_cleanse(k.data(), k.size());
  }
  keys.clear();
  int p[2];
  int r = -1;
  if (pipe2(p, O_CLOEXEC) == 0) {
    // The texts are far below a pipe's capacity, so the write does not block.
    if (all.size() < 4096 && ::write(p[1], all.data(), all.size()) == static_cast<ssize_t>(all.size())) r = p[0];
    else ::close(p[0]);
    ::close(p[1]);
  }
  OPENSSL_cleanse(all.data(), all.size());
  return r;
}

pid_t start_save_child(char** argv, const std::string& dir, int out_fd, const char* env_text, int key_fd) {
  pid_t pid = fork();
  // The parent returns here, also with -1 when fork failed. What follows runs in the child, which
  // leaves through execv or _exit(76), the code external_save reports as a module that cannot be
  // invoked.
  if (pid != 0) return pid;
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(76);
  if (dup2(out_fd, 1) < 0) _exit(76);
  // dup2 onto the same number would do nothing and leave close-on-exec set, so a pipe already on 3
  // has its flag cleared instead.
  if (key_fd >= 0) {
    // The passwords of the inherited directives, on descriptor 3.
    if (key_fd != 3 ? dup2(key_fd, 3) < 0 : fcntl(3, F_SETFD, 0) < 0) _exit(76);
    closefrom(4);
    setenv("ASMKEYFD", "3", 1);
  } else {
    closefrom(3);
  }
  if (env_text) {
    // The text has the form NAME=value and is split at the first equals sign, so the value may
    // contain more of them.
    const char* eq = std::strchr(env_text, '=');
    if (eq) setenv(std::string(env_text, static_cast<size_t>(eq - env_text)).c_str(), eq + 1, 1);
  }
  execv(argv[0], argv);
  _exit(76);
}

int32_t wait_save_child(pid_t pid, int* status) {
  // The same idea as wait_bounded, with shorter steps: SIGTERM at the limit, then SIGKILL up to
  // three times, a second apart, before it gives up with -1. An interrupted waitpid is simply
  // tried again.
  const int32_t limit_ms = child_wait_seconds() * 1000;
  for (int32_t waited = 0, stage = 0;; waited += 10) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= limit_ms) {
      ::kill(pid, stage == 0 ? SIGTERM : SIGKILL);
      if (++stage > 3) return -1;
      waited = limit_ms - 1000;
    }
    struct timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// Copies the child's save stream file by file; an error text, or null.
const char* copy_stream(save_context* sc, int fd, const char* module, asm_filterdata_fn filterdata) {
  XDR in;
  if (!xdrfd_create(&in, fd, XDR_DECODE)) return msg(115, "no memory");
  const char* err = nullptr;
  for (;;) {
    sfhead h{};
    if (!xdr_sfhead(&in, &h)) {
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&h));
      std::fprintf(stderr, msg(116, "%s: bad save stream from external `%s'\n"), getMyname(), module);
      err = msg(116, "bad save stream");
      break;
    }
    // The child's closing word is not copied, because asm_run writes one for the whole stream.
    if (!h.sf_more) {
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&h));
      break;
    }
    // A chain is used only for records with the clear magic. When there is one, it wraps the
    // sections and filterdata is not applied.
    asdf_chain* chain = sc->opts && h.sf_magic == SF_MAGIC_CLEAR ? sc->opts->chain : nullptr;
    asm_filterdata_fn filter = nullptr;
    asmrec* theirs = h.sf_rec.sr_ar;
    // Lives on the stack and only borrows its names, so it must be out of the header before
    // xdr_free walks the list. Both paths after the encoding therefore put theirs back first.
    asmrec ours{};
    if (chain) {
      if (Vflag >= 2)
        std::fprintf(stderr, msg(117, "%s: got %s, doing ASDF wrapping %s\n"), getMyname(), h.sf_rec.sr_name, module);
    } else if (filterdata) {
      // This module's record goes in front, so that a recover runs its
      // filter before the child's module.
      ours.names = module_args(sc);
      ours.next = theirs;
      h.sf_rec.sr_ar = &ours;
      filter = filterdata;
      if (Vflag >= 2)
        std::fprintf(stderr, msg(118, "%s: got %s, adding ASM for %s\n"), getMyname(), h.sf_rec.sr_name, module);
    }
    const bool encoded = xdr_sfhead(sc->io->xdrs, &h) != 0;
    if (!encoded) {
      h.sf_rec.sr_ar = theirs;
      err = msg(119, "error encoding file\n");
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&h));
      break;
    }
    const bool relayed = relay_data(&in, sc->io->xdrs, &h, true, filter, chain, module);
    h.sf_rec.sr_ar = theirs;
    // After a failed relay the place in the child's stream is no longer known, so the copying
    // stops instead of going on to the next file.
    if (!relayed) {
      std::fprintf(stderr, msg(116, "%s: bad save stream from external `%s'\n"), getMyname(), module);
      err = msg(116, "bad save stream");
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&h));
      break;
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&h));
  }
  xdr_destroy(&in);
  return err;
}

// Encoded size of one more module record in front of a record's list (the
// node and its list link); when it cannot be counted, the name's length
// rounded down to a multiple of 4, plus 20.
int64_t record_cost(id* names) {
  asmrec node{};
  node.names = names;
  uint32_t n = 0;
  XDR x;
  xdrcount_create(&x, &n);
  if (xdr_asmrec(&x, &node)) return n;
  // For a six-letter name the fallback gives 4 + 20 = 24 bytes.
  const size_t len = names && names->name ? std::strlen(names->name) : 0;
  return static_cast<int64_t>(len & ~size_t{3}) + 20;
}

// Adds the child's count line to the run's counters.
const char* read_counts(save_context* sc, int fd, const char* program, const char* module,
                        asm_filterdata_fn filterdata, bool rewrap) {
  std::string text;
  char b[512];
  ssize_t n;
  while ((n = ::read(fd, b, sizeof b)) > 0 && text.size() < 4096) text.append(b, static_cast<size_t>(n));
  unsigned long recs = 0, hdr = 0, data = 0;
  // The text has to match the line that asm_run prints under -b, in the same order.
  if (std::sscanf(text.c_str(), "%lu records %lu header bytes %lu data bytes", &recs, &hdr, &data) != 3) {
    std::fprintf(stderr, msg(121, "%s: can't parse results from %s\n"), getMyname(), program);
    return msg(121, "can't parse results");
  }
  int64_t databytes = static_cast<int64_t>(data);
  // Scales the child's figure by the estimated percentage: 1000 bytes at 60 become 600.
  // Multiplying first keeps the integer division from losing the fraction.
  if (filterdata && sc->opts) databytes = databytes * sc->opts->estpct / 100;
  sc->records += static_cast<int64_t>(recs);
  // Leaves out the child's 4-byte closing word, as this run adds its own: 100 header bytes count
  // as 96.
  sc->hdrbytes += static_cast<int64_t>(hdr) - 4;
  sc->databytes += databytes;
  if (rewrap && recs) {
    // Each of the child's records gets one more module entry, so 5 records at 24 bytes add 120.
    const int64_t more = static_cast<int64_t>(recs) * record_cost(module_args(sc));
    if (Vflag >= 2)
      std::fprintf(stderr, msg(122, "%s: adding %ld to header count for `%s' ASM info\n"), getMyname(),
                   static_cast<long>(more), module);
    sc->hdrbytes += more;
    if (std::strcmp(program, "asm") == 0) {
      const int64_t dflt = static_cast<int64_t>(recs) * record_cost(Default_ar.names);
      if (Vflag >= 2)
        std::fprintf(stderr, msg(123, "%s: adding %ld to header count to adjust for default ASM for `%s'\n"),
                     getMyname(), static_cast<long>(dflt), module);
      sc->hdrbytes += dflt;
    }
  }
  return nullptr;
}

void not_saved(save_context* sc, const id* paths) {
  const char* where = sc->name ? sc->name : "";
  // Several names are printed as a list and a single one on its own line; an empty list prints
  // nothing.
  if (paths && paths->next) {
    printerr(msg(124, "The following files in %s were not successfully saved:\n\t"), where);
    idlistprint(paths);
    std::fputc('\n', stderr);
  } else if (paths) {
    printerr(msg(125, "%s%s was not successfully saved\n"), where, paths->name);
  }
}

}  // namespace

extern "C" {

// Runs one module over the names in w and merges its output into the current save: counts under
// -b, nothing under -n, otherwise the files themselves. The child's exit decides the result first,
// and a stream error matters only if the child exited with 0.
XFER_EXPORT int32_t external_save(save_context* sc, asm_work* w, asm_filterdata_fn filterdata) {
  asm_t* a = asm_state();
  const char* module = w->modlist && w->modlist->name ? w->modlist->name : "";
  char path[1024];
  const char* prog = is_builtin(module, true) ? "asm" : module;
  if (!find_asm_program(prog, path, nullptr)) {
    not_saved(sc, w->names);
    return ASM_FATAL;
  }
  // The child saves the names as full paths of this directory.
  std::string dir = a->name;
  // Keeps the part of a->name up to and including its last backslash, so `C:\a\*.txt` gives
  // `C:\a\`. Without a backslash dir is empty, and the child stays in the current directory.
  size_t cut = dir.find_last_of('\\');
  dir = cut == std::string::npos ? std::string() : dir.substr(0, cut + 1);
  id* full = nullptr;
  id** tail = &full;
  for (id* n = w->names; n; n = n->next) {
    *tail = idalloc((dir + n->name).c_str());
    if (!*tail) break;
    tail = &(*tail)->next;
  }
  char** argv = build_asm_args(w->modlist, full, path, nullptr, 0);
  int fds[2] = {-1, -1};
  if (!argv || pipe2(fds, O_CLOEXEC) != 0) {
    // A null argv was already reported by build_asm_args, so only the pipe failure needs a
    // message.
    if (argv) printerr(msg(127, "cannot set up %s, pipe failed: %s\n"), module, std::strerror(errno));
    std::free(argv);
    idlistfree(full);
    not_saved(sc, w->names);
    return ASM_FATAL;
  }
  // Must run before hand_keys, which sends the passwords that this call took out of the
  // directives.
  char* env = encode_asminherit(sc->da);
  if (!env) printerr(msg(128, "cannot setup external ASM `%s'\n"), module);
  int key_fd = env ? hand_keys() : -1;
  // Written out before the fork, so that pending text comes ahead of what the child prints.
  std::fflush(nullptr);
  pid_t pid = start_save_child(argv, dir.empty() ? std::string() : native_path(dir.c_str()), fds[1], env, key_fd);
  // The child has its own copies after the fork, so the parent can release its own. The write end
  // closed below matters most: while the parent held it open, read_counts would never see the end
  // of the output.
  if (key_fd >= 0) ::close(key_fd);
  std::free(env);
  std::free(argv);
  idlistfree(full);
  ::close(fds[1]);
  if (pid < 0) {
    printerr(msg(129, "cannot start external ASM `%s' in %s: %s\n"), module, dir.c_str(), std::strerror(errno));
    ::close(fds[0]);
    not_saved(sc, w->names);
    return ASM_FATAL;
  }
  const char* err = nullptr;
  // The copy is rewrapped when this module filters or has a name of its own.
  const bool rewrap = filterdata || module_args(sc);
  if (a->bflg) err = read_counts(sc, fds[0], prog, module, filterdata, rewrap);
  else if (!a->nflg) err = copy_stream(sc, fds[0], module, filterdata);
  ::close(fds[0]);
  int st = 0;
  // The read end is already closed here, so a child that still writes gets an error instead of
  // blocking on a full pipe until the deadline.
  if (wait_save_child(pid, &st) != 0) {
    printerr(msg(130, "wait for %s: %s\n"), module, std::strerror(errno ? errno : ETIMEDOUT));
    not_saved(sc, w->names);
    return ASM_WARN;
  }
  int32_t code = exit_code(st);
  if (Vflag >= 2) std::fprintf(stderr, msg(131, "%s: %s returns status of %d\n"), getMyname(), module, code & 0xFF);
  int32_t r;
  if (code & 0x100) {
    // Any signal is an abnormal end.
    printerr(msg(132, "%s died with signal %d\n"), module, code & 0xFF);
    r = ASM_FATAL;
  } else if (code == 76) {
    printerr(msg(133, "cannot invoke external ASM `%s'\n"), module);
    r = ASM_FATAL;
  } else if (code != 0) {
    if (code != 228) printerr(msg(134, "external ASM `%s' exited with code %d\n"), module, code);
    // Code 228 counts as a warning and prints no exit message; the other nonzero codes that get
    // here are fatal.
    r = code == 228 ? ASM_WARN : ASM_FATAL;
  } else {
    if (err) printerr("%s", err);
    r = err ? ASM_WARN : ASM_DONE;
  }
  // Names are listed for a fatal result or a nonzero exit. A stream error after a clean exit gives
  // a warning without the list.
  if (r == ASM_FATAL || code != 0) not_saved(sc, w->names);
  return r;
}

}  // extern "C"
