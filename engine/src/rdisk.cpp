// The repair-disk module: the pseudo volume "REPAIRDISK:" stands for the
// files of the Windows repair directory (refreshed by the system's repair
// programs at save time), saved under one directory and recovered to the
// diskette in drive A:.
//
// The repair programs run by the absolute paths of their settings
// (CBX_RDISK_PROGRAM, CBX_WINMSD_PROGRAM, CBX_IPCONFIG_PROGRAM,
// CBX_IPXROUTE_PROGRAM), never through a search path, in the repair
// directory, with a deadline (CBX_REPAIR_WAIT_MS, default 600000); this
// process's own working directory does not change.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "hostbase/killevent.h"
#include "hostbase/osfacts.h"
#include "hostbase/utf8.h"
#include "internal.h"
#include "ntshim/accounts.h"
#include "ntshim/files.h"

extern char** environ;

using namespace xfer;

namespace {

// This text is written into record names by rdiskasm_save and matched by inside_dir at recovery
// and compare, so both sides need the same wording to recognise each other's records.
const char* dir_text() { return msg(599, "Windows NT Emergency Repair Disk"); }

// Looks from index 10, just past "REPAIRDISK", so the caller must have accepted the name with
// is_repairdisk_path first.
bool is_root(const char* p) { return std::strcmp(p + 10, ":") == 0 || std::strcmp(p + 10, ":\\") == 0; }

// The part of a repair-disk name after "REPAIRDISK:\<directory text>", or
// null when the name is not inside that directory.
const char* inside_dir(const char* name) {
  // Index 11 can be read because index 10 is known to be ':'; at worst it is the terminator.
  if (!is_repairdisk_path(name) || name[11] != '\\') return nullptr;
  const char* d = dir_text();
  size_t n = std::strlen(d);
  if (strncasecmp(name + 12, d, n) != 0) return nullptr;
  // The result still begins with the separator: a name ending in "Repair Disk\setup.log" yields
  // "\setup.log". Text that merely starts with the directory text also gets here, and is_dir_file
  // rejects it for lacking the backslash.
  return name + 12 + n;
}

// A file of the directory: "\name" with no further separator.
bool is_dir_file(const char* rest) { return rest && rest[0] == '\\' && rest[1] && !std::strchr(rest + 1, '\\'); }

void now_times(asm_stat* st) {
  // Windows file times count 100 ns ticks from 1601, and 11644473600 is the number of seconds from
  // there to 1970. Unix time 0 therefore becomes 116444736000000000.
  uint64_t ft = (static_cast<uint64_t>(std::time(nullptr)) + 11644473600ull) * 10000000ull;
  st->creation_lo = st->access_lo = st->write_lo = static_cast<uint32_t>(ft);
  st->creation_hi = st->access_hi = st->write_hi = static_cast<uint32_t>(ft >> 32);
}

// An empty string means that repair_dir failed.
std::string repair_path() {
  char b[1100];
  if (!repair_dir(b, sizeof b)) return {};
  return b;
}

// The limit for one repair program in milliseconds. Unset, empty, malformed and out-of-range
// settings all fall back to ten minutes: "5000" gives 5000, while "5s" gives 600000.
int32_t wait_ms_setting() {
  const char* v = std::getenv("CBX_REPAIR_WAIT_MS");
  if (!v || !*v) return 600000;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // strtol saturates on overflow, so the one-day upper bound also catches numbers too large for a
  // long.
  return (*end || n <= 0 || n > 86400000) ? 600000 : static_cast<int32_t>(n);
}

// Set when drive A: fails its probe and cleared by the root record. Each thread has its own, so
// recoveries on different threads do not affect each other.
thread_local bool t_probe_failed = false;

// Stats a file of this system by its own path.
bool stat_native(const std::string& path, asm_stat* st) {
  *st = asm_stat{};
  // A result of 0 counts as found but has no search to close; only positive handles go to
  // find_close.
  intptr_t h = xfer::find_first(path.c_str(), st);
  if (h == -1) return false;
  if (h > 0) xfer::find_close(h);
  return true;
}

// Runs a configured repair program; message 795 when it does not start.
void run_configured(const char* setting, const char* program, std::vector<const char*> args, const char* out,
                    const std::string& dir) {
  // The setting must be an absolute path. An unset or relative one is reported as a missing file
  // and the save goes on.
  const char* path = std::getenv(setting);
  if (!path || path[0] != '/') {
    std::fprintf(stderr, msg(795, "Cannot start %s: %s\n"), program, std::strerror(ENOENT));
    return;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  // Only a failure to start is reported here; run_program_in does not pass on the program's exit
  // status.
  if (xfer::run_program_in(dir.c_str(), argv.data(), out) != 0)
    std::fprintf(stderr, msg(795, "Cannot start %s: %s\n"), program, std::strerror(errno));
}

// Saves one record of the module under `name` from the stat record.
int32_t save_record(save_context* sc, const std::string& name, const char* fname, asm_stat* st) {
  // The name goes into the shared asm_state buffer and sc's name pointers are aimed into it. They
  // are not put back here; rdiskasm_save restores both once its last record is done.
  asm_t* a = asm_state();
  std::snprintf(a->name, sizeof a->name, "%s", name.c_str());
  sc->name = a->name;
  size_t at = std::strlen(a->name) - std::strlen(fname);
  sc->fname = a->name + at;
  sc->end = a->name + std::strlen(a->name) - 1;
  asm_dosattr da{};
  build_dosattr(sc, st, &da);
  // da lives on this stack frame, so sc->cur_attr must be put back before returning or it would
  // dangle. The entry list is freed only after default_save has finished with it.
  asm_dosattr* saved = sc->cur_attr;
  sc->cur_attr = &da;
  int32_t r = default_save(sc, st);
  sc->cur_attr = saved;
  freedirlist(da.entries);
  return r;
}

// Recovers or compares a record under another name.
int32_t with_name(asm_io* io, sfhead* sfh, uint32_t* attr, const std::string& name,
                  int32_t (*fn)(asm_io*, sfhead*, uint32_t*)) {
  // The substitute is a heap copy because fn may free and replace sr_name, as set_rec_name does
  // while recovering.
  char* n = strdup(name.c_str());
  if (!n) {
    errno = ENOMEM;
    vdperror(getMyname());
    return ASM_FATAL;
  }
  char* old = sfh->sf_rec.sr_name;
  sfh->sf_rec.sr_name = n;
  int32_t r = fn(io, sfh, attr);
  // Frees whatever name the record holds now, which need not be n any more, then gives the record
  // its original pointer back for its owner to free.
  std::free(sfh->sf_rec.sr_name);
  sfh->sf_rec.sr_name = old;
  return r;
}

// Moves the stream past the data of an unwanted record so that the next one is read from the right
// place. If that fails the position is lost, hence ASM_FATAL in place of the wanted status.
int32_t skip(asm_io* io, sfhead* sfh, uint32_t* attr, int32_t status) {
  if (!skip_data(io, sfh, attr)) return ASM_FATAL;
  return status;
}

}  // namespace

namespace xfer {

// Starts argv[0] in dir, waits for it and appends its output to outfile if one is given. Returns 0
// once the program has started, even if it fails or is killed at the deadline, and -1 with errno
// set when it could not be started.
int32_t run_program_in(const char* dir, char** argv, const char* outfile) {
  int p[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the new program; the copy that adddup2 puts on
  // descriptor 1 does not carry the flag and stays open.
  if (outfile && pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's output goes to the report file, else to standard error:
  // standard output may be the save stream.
  posix_spawn_file_actions_adddup2(&fa, outfile ? p[1] : 2, 1);
  // The directory change is an action of the child, so it leaves other threads of this process
  // alone.
  if (dir && *dir) posix_spawn_file_actions_addchdir_np(&fa, dir);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so the failure path below
  // copies rc into errno.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its write end, or reading the pipe could never reach end of file.
  if (p[1] >= 0) ::close(p[1]);
  if (rc != 0) {
    if (p[0] >= 0) ::close(p[0]);
    errno = rc;
    return -1;
  }
  FILE* out = nullptr;
  if (outfile) {
    // Append mode lets several programs add to one report in turn. If the file cannot be opened,
    // the read end is closed and the program still runs to its end, with its output lost.
    out = std::fopen(outfile, "a+");
    if (!out) {
      ::close(p[0]);
      p[0] = -1;
    }
  }
  // The output is copied until the child ends, woken by the pipe or by
  // the child's end (its pidfd); a child still running at the deadline is
  // ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms_setting());
  // This is -1 where the kernel offers no pidfd. poll ignores negative descriptors, so the loop
  // still works by checking the child at short intervals.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int st = 0;
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    // An error other than an interruption means there is no child left to wait for, so the loop
    // ends as if it had exited.
    if (w == pid || (w < 0 && errno != EINTR)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      // The blocking wait after SIGKILL collects the child so that no zombie remains.
      waitpid(pid, &st, 0);
      break;
    }
    pollfd pf[2] = {{p[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
    // With a pidfd the wait is the time left, capped at 500 ms: 200 ms left waits 200, ten minutes
    // left waits 500. Without one the child's end cannot wake poll, so it is checked every 10 ms.
    int timeout = pidfd >= 0 ? static_cast<int>(std::min<int64_t>(left.count(), 500)) : 10;
    int n = poll(pf, 2, timeout);
    // POLLHUP is included because a pipe whose writer has gone may report only that. The read then
    // returns 0, and p[0] becomes -1 so that poll stops looking at it.
    if (n > 0 && p[0] >= 0 && (pf[0].revents & (POLLIN | POLLHUP))) {
      char b[512];
      ssize_t got = ::read(p[0], b, sizeof b);
      if (got > 0) {
        if (out) std::fwrite(b, 1, static_cast<size_t>(got), out);
      } else if (got == 0 || errno != EINTR) {
        ::close(p[0]);
        p[0] = -1;
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // The child's end can be noticed before its last output has been read, since the loop takes at
  // most 512 bytes per turn.
  if (p[0] >= 0) {
    // What the child left in the pipe.
    char b[512];
    ssize_t got;
    while ((got = ::read(p[0], b, sizeof b)) > 0)
      if (out) std::fwrite(b, 1, static_cast<size_t>(got), out);
    ::close(p[0]);
  }
  if (out) std::fclose(out);
  return 0;
}

}  // namespace xfer

extern "C" {

XFER_EXPORT int32_t is_repairdisk_path(const char* text) {
  // Matches in any letter case. Ten matching characters guarantee that index 10 lies within the
  // string or on its terminator.
  return text && strncasecmp(text, "REPAIRDISK", 10) == 0 && text[10] == ':';
}

// Returns 0 only for an unusable buffer, an unknown Windows directory or a path that is too long.
// A missing repair directory is reported, yet the default path is still returned with 1.
XFER_EXPORT int32_t repair_dir(char* buf, int32_t size) {
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  char win[1100];
  uint32_t n = utf8_getwindowsdirectory(win, sizeof win);
  // Seven is the length of "/repair", and >= leaves room for the terminator: with size 1100 a
  // Windows directory of 1092 bytes fits and one of 1093 does not.
  if (n == 0 || static_cast<int64_t>(std::strlen(win)) + 7 >= size) return 0;
  std::string entry = "repair";
  bool found = false;
  // File names here may be case-sensitive, so the first entry spelled "repair" in any case
  // supplies the real spelling. It has the same length, so the size check above still holds.
  if (DIR* d = opendir(win)) {
    while (dirent* e = readdir(d))
      if (strcasecmp(e->d_name, "repair") == 0) {
        entry = e->d_name;
        found = true;
        break;
      }
    closedir(d);
  }
  if (!found) std::fprintf(stderr, "Cannot find repair directory %s: %s\n", (std::string(win) + "/repair").c_str(),
                           std::strerror(ENOENT));
  std::snprintf(buf, static_cast<size_t>(size), "%s/%s", win, entry.c_str());
  return 1;
}

// Nothing on disk is consulted: a pseudo name gets the current time, and only the root gets an
// attribute.
XFER_EXPORT int32_t repairdisk_getstats(const char* path, asm_stat* st) {
  if (!is_repairdisk_path(path)) return -1;
  *st = asm_stat{};
  now_times(st);
  std::snprintf(st->name, sizeof st->name, "%s", path);
  if (is_root(path)) st->attributes = ASM_ATTR_VOLROOT;
  return 0;
}

// Returns 0, not a positive handle, on success, so there is no search to close. The root answers
// for itself and a "*" pattern yields a single "." entry; other names are not found.
XFER_EXPORT intptr_t repairdisk_findfirst(const char* path, asm_stat* st) {
  if (!is_repairdisk_path(path)) return -1;
  if (std::strcmp(path + 10, ":\\") == 0) return repairdisk_getstats(path, st);
  if (path[11] == '\\' && path[12] == '*') {
    *st = asm_stat{};
    std::strcpy(st->name, ".");
    return 0;
  }
  return -1;
}

// Maps a pseudo name to its real file by dropping everything up to the second backslash, so
// "REPAIRDISK:\X\sub\a.log" becomes "sub/a.log" under the repair directory. Without a second
// backslash the result is the directory itself.
XFER_EXPORT int32_t repairdisk_filepath(const char* path, char* out) {
  if (!is_repairdisk_path(path)) return 0;
  const char* first = std::strchr(path, '\\');
  const char* second = first ? std::strchr(first + 1, '\\') : nullptr;
  std::string dir = repair_path();
  if (dir.empty()) return 0;
  std::string rest = second ? second + 1 : "";
  for (char& c : rest)
    if (c == '\\') c = '/';
  std::string r = rest.empty() ? dir : dir + "/" + rest;
  // The caller's buffer must hold at least 1024 bytes, terminator included.
  if (r.size() >= 1024) return 0;
  std::strcpy(out, r.c_str());
  return 1;
}

// The absolute path requirement rules out any lookup relative to the working directory, which the
// child inherits here because dir is null.
XFER_EXPORT int32_t run_program(char** argv, const char* outfile) {
  if (!argv || !argv[0] || argv[0][0] != '/') {
    errno = ENOENT;
    return -1;
  }
  return xfer::run_program_in(nullptr, argv, outfile);
}

// Tests that the drive can be written by creating a temporary file and removing it again. Failure
// is reported and also sets the shared iflg to 'N'.
XFER_EXPORT int32_t probe_drive(const char* drive) {
  std::string root = ntshim::files::map_path(std::string(drive) + "\\");
  std::string probe = root + (root.empty() || root.back() == '/' ? "" : "/") + ".cbxprobe.XXXXXX";
  // mkstemp replaces the X's inside probe itself, so the unlink below removes the file that was
  // really created.
  int fd = root.empty() ? -1 : mkstemp(probe.data());
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return 0;
  }
  int e = root.empty() ? ENOENT : errno;
  std::fprintf(stderr, msg(736, "Cannot access %s: %s\n"), drive, std::strerror(e));
  asm_state()->iflg = 'N';
  return -1;
}

// Refreshes the repair directory, then writes its files, the directory record and the root record
// in that order. sc and the shared name buffer are borrowed for this and put back at the end.
XFER_EXPORT int32_t rdiskasm_save(save_context* sc, asm_stat*) {
  asm_t* a = asm_state();
  const char* saved_name = sc->name;
  char* saved_fname = sc->fname;
  char* saved_end = sc->end;
  // A copy of the text, not a pointer, because save_record overwrites this buffer for each record.
  std::string saved_full = a->name;
  std::string dir = repair_path();
  const std::string dt = dir_text();
  int32_t result = ASM_DONE;
  // Keeps the first status other than ASM_DONE while the remaining records are still attempted.
  auto note = [&](int32_t r) {
    if (result == ASM_DONE && r != ASM_DONE) result = r;
  };
  if (dir.empty()) {
    std::fprintf(stderr, msg(735, "Cannot stat: %s %s\n"), "repair", std::strerror(ENAMETOOLONG));
    return ASM_WARN;
  }
  // Fresh repair information and the configuration report.
  run_configured("CBX_RDISK_PROGRAM", "RDISK.EXE", {"/S-"}, nullptr, dir);
  delay(1000);
  std::string host = ntshim::security::network().computer;
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A host called "srv1" reports into "SRV1.TXT". An older report is removed first because
  // run_program_in appends.
  std::string report = dir + "/" + host + ".TXT";
  ::unlink(report.c_str());
  int32_t os = os_version();
  if (os == HB_OS_NT_SERVER || os == HB_OS_NT_WORKSTATION)
    run_configured("CBX_WINMSD_PROGRAM", "WINMSD.EXE", {"/s", "/f"}, nullptr, dir);
  // Unlike the programs started by run_configured, this one and the next are optional: without an
  // absolute path they are passed over silently. Both must finish before the directory is listed
  // so that the report is saved too.
  if (const char* p = std::getenv("CBX_IPCONFIG_PROGRAM"); p && p[0] == '/') {
    char* argv[] = {const_cast<char*>(p), const_cast<char*>("/all"), nullptr};
    xfer::run_program_in(dir.c_str(), argv, report.c_str());
  }
  if (const char* p = std::getenv("CBX_IPXROUTE_PROGRAM"); p && p[0] == '/') {
    char* argv[] = {const_cast<char*>(p), const_cast<char*>("config"), nullptr};
    xfer::run_program_in(dir.c_str(), argv, report.c_str());
  }
  // The files, in the order of the directory.
  std::vector<std::string> names;
  // The names are collected and the directory closed before any record is written.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::vector<std::string> saved;
  for (const std::string& n : names) {
    asm_stat st{};
    std::string full = dir + "/" + n;
    // A file that cannot be examined is reported and left out of both the records and the
    // directory's entries; the result does not change.
    if (!stat_native(full, &st)) {
      std::fprintf(stderr, msg(735, "Cannot stat: %s %s\n"), full.c_str(), std::strerror(errno ? errno : ENOENT));
      continue;
    }
    if (st.attributes & (HB_FILE_ATTRIBUTE_DIRECTORY | ASM_ATTR_VOLROOT)) continue;
    saved.push_back(n);
    note(save_record(sc, "REPAIRDISK:\\" + dt + "\\" + n, n.c_str(), &st));
  }
  // The directory with those names, then the root with the directory.
  asm_stat st{};
  if (!stat_native(dir, &st)) {
    std::fprintf(stderr, msg(735, "Cannot stat: %s %s\n"), dir.c_str(), std::strerror(errno ? errno : ENOENT));
    // The directory record is written even without its stat data, so it needs at least the
    // attribute that marks it as a directory.
    st.attributes = HB_FILE_ATTRIBUTE_DIRECTORY;
  }
  // The entries are added before the record they belong to is saved, and only for files that got a
  // record of their own.
  for (const std::string& n : saved) createdirentry(sc, n.c_str());
  note(save_record(sc, "REPAIRDISK:\\" + dt + "\\", dt.c_str(), &st));
  // st was handed to save_record by pointer, so it is filled afresh before serving the root.
  if (!stat_native(dir, &st)) {
    std::fprintf(stderr, msg(735, "Cannot stat: %s %s\n"), dir.c_str(), std::strerror(errno ? errno : ENOENT));
    st.attributes = HB_FILE_ATTRIBUTE_DIRECTORY;
  }
  st.attributes |= ASM_ATTR_VOLROOT;
  createdirentry(sc, dt.c_str());
  note(save_record(sc, "REPAIRDISK:\\", "", &st));
  // The text goes back into the buffer before sc's old pointers, which may point into it, are
  // restored.
  std::snprintf(a->name, sizeof a->name, "%s", saved_full.c_str());
  sc->name = saved_name;
  sc->fname = saved_fname;
  sc->end = saved_end;
  return result;
}

// Files of the repair directory go to the diskette, the pseudo root and directory are read past,
// and names outside the repair disk are left to default_recover.
XFER_EXPORT int32_t rdiskasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  const char* name = sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  if (!is_repairdisk_path(name)) return default_recover(io, sfh, attr);
  const char* rest = inside_dir(name);
  if (!is_dir_file(rest)) {
    if (is_root(name)) t_probe_failed = false;  // the root ends the repair disk
    return skip(io, sfh, attr, ASM_DONE);
  }
  // A diskette that failed its probe is not asked for again; its files are
  // not written, which fails them.
  if (t_probe_failed || probe_drive("A:") != 0) {
    t_probe_failed = true;
    ++asm_state()->nwarnings;
    return skip(io, sfh, attr, ASM_WARN);
  }
  // rest keeps its leading backslash, so "\setup.log" becomes "A:\setup.log".
  return with_name(io, sfh, attr, std::string("A:") + rest, default_recover);
}

// Compares against the live repair directory of this system, not against the diskette that
// rdiskasm_recover writes.
XFER_EXPORT int32_t rdiskasm_compare(asm_io* io, sfhead* sfh, uint32_t* attr) {
  const char* name = sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  const char* rest = inside_dir(name);
  if (!is_dir_file(rest)) return skip(io, sfh, attr, ASM_DONE);
  std::string dir = repair_path();
  std::string r = rest + 1;
  return with_name(io, sfh, attr, dir + "/" + r, default_compare);
}

}  // extern "C"
