/*
 * Creates, records and removes the folders and files of an installation, with the install log as
 * the record of what may be removed. Creation makes missing parents first and logs each object as
 * new or found. Removal walks the log's entries of one kind, takes an entry out through LogRemove
 * and deletes the object from disk only when that answers 0. Both walks step a LogBatch for each
 * entry, release it before a dialog, and spare the running program's own file or folders. A failed
 * deletion is reported and makes the walk answer 0, but does not stop it.
 */
#include "fsobjects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "fmt.h"
#include "installlog.h"
#include "ntshim/names.h"
#include "ntshim/registry.h"
#include "regkey.h"
#include "secdesc.h"
#include "sfwapp.h"
#include "syserr.h"
#include "winhelpers.h"

namespace dbsetup {

namespace {

// Allocated once and not freed, so the string stays usable whatever the order of static
// destruction at exit.
std::string& program_file() {
  static auto* p = new std::string();
  return *p;
}

// "/a/b" gives "/a"; "/a" and a name without '/' give "", which the Create methods take as no
// parent to make.
std::string parent_of(std::string_view path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

// lstat looks at a link itself, so a dangling link still counts as existing. Any failure of lstat
// counts as absent.
bool exists(std::string_view p) {
  struct stat st;
  return !p.empty() && lstat(std::string(p).c_str(), &st) == 0;
}

// Holds the change locks of the log's roots across a run of removals, so
// the registry writes the log's changes once per run rather than once per
// entry. Let go before any question to the user and every kRun entries, so
// other set-up programs never wait on a dialog or for long.
class LogBatch {
 public:
  explicit LogBatch(CsfwInstallLog* log) : log_(log) {}
  ~LogBatch() { Release(); }
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // The first call takes the locks and the next 4095 only count; call 4097 lets them go and takes
  // them anew. Call it before touching the entry, so the entry's changes fall under the locks.
  void Step() {
    if (held_ == kRun) Release();
    if (held_++ > 0) return;
    // The counts' root first, as CsfwRegKey::Open takes them.
    if (CsfwRegKey* k = log_->ReferenceKey(); k && k->IsOpen()) refs_.emplace(k->Handle());
    if (CsfwRegKey* k = log_->ObjectsKey(); k && k->IsOpen()) objects_.emplace(k->Handle());
  }
  // Lets go in the reverse of the order taken. Calling it with nothing held does no harm, and the
  // next Step takes the locks again.
  void Release() {
    objects_.reset();
    refs_.reset();
    held_ = 0;
  }

 private:
  static constexpr int kRun = 4096;
  CsfwInstallLog* log_;
  std::optional<ntshim::reg::ChangeLock> refs_, objects_;
  int held_ = 0;
};

// Retry dialog 7 with string 12 or 13 formatted with the path.
int ask_retry(int text_id, std::string_view path) {
  CsfwApp* app = SfwApp();
  CsfwStatusDlg dlg(7, CWnd::GetActiveWindow());
  // FmtArg keeps only a view, so this copy must live until the text is formatted.
  const std::string shown(path);
  const std::array<FmtArg, 1> args{FmtArg(shown)};
  dlg.m_text1 = app ? app->FormatById(text_id, args) : std::string(path);
  // Anything but Skip or Retry, such as a closed dialog, answers 3, which ends the questions for
  // the rest of the walk.
  switch (dlg.DoModal()) {
    case CsfwStatusDlg::kSkip: return 1;
    case CsfwStatusDlg::kRetry: return 2;
    default: return 3;
  }
}

// Collects the names before anything is removed, so deletions cannot shift the enumeration. A path
// is longer than that of any folder above it, so longest first puts "/a/b/c" before "/a/b" and a
// folder's logged sub-folders go before the folder itself.
std::vector<std::string> sorted_entries(CsfwInstallLog& log, const std::string& kind) {
  std::vector<std::string> names;
  std::string n;
  for (uint32_t i = 0; log.EnumEntry(i, n, kind); ++i) names.push_back(n);
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return names;
}

void report(CsfwOSObject& o, int id, std::string_view name) {
  const std::string shown(name);
  const std::array<FmtArg, 1> args{FmtArg(shown)};
  o.Report(FormatChecked(o.LoadText(id), BuiltinText(id), args), true);
}

}  // namespace

void SetProgramFileForRemoval(std::string path) { program_file() = std::move(path); }
// A path set by SetProgramFileForRemoval wins; setting an empty one brings back the application's
// own path.
std::string ProgramFileForRemoval() {
  if (!program_file().empty()) return program_file();
  CsfwApp* app = SfwApp();
  return app ? app->ProgramPath() : std::string();
}

// --- Directories -----------------------------------------------------------------------------

CsfwDirectories::CsfwDirectories(CsfwInstallLog* log) : CsfwOSObject(log) {
  kind_ = "Directories";
  // With policy 2 Create leaves an existing object in place and records it as found; with another
  // value it removes the object first.
  policy = 2;
}

int CsfwDirectories::Exists(std::string_view name) { return exists(name); }

// rmdir takes only an empty folder, so one that holds files the log does not know stays and gives
// an error. The lstat test keeps chmod away from links, which it would follow to their target.
int32_t CsfwDirectories::RemoveObject(std::string_view name) {
  const std::string p(name);
  struct stat st;
  // Attributes to normal: the owner may write it again.
  if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chmod(p.c_str(), (st.st_mode & 07777) | S_IRWXU);
  return rmdir(p.c_str()) == 0 ? 0 : SystemError(errno);
}

// Calls itself for a missing parent: with only "/a" present, "/a/b/c" makes and logs "/a/b", then
// "/a/b/c". An empty parent or a bare drive such as "C:" ends the climb. Parents already made
// stay, and stay logged, when a later step fails.
int32_t CsfwDirectories::Create(std::string_view path, const SecurityBlob* descriptor) {
  SetStatusText(path);
  bool is_new = true;
  if (Exists(path)) {
    if (policy == 2) {
      is_new = false;
    } else if (int32_t e = RemoveObject(path)) {
      return e;
    }
  }
  if (is_new) {
    const std::string parent = parent_of(path);
    const bool drive_only = parent.size() == 2 && parent[1] == ':';
    if (!parent.empty() && !drive_only && !Exists(parent))
      if (int32_t e = Create(parent, descriptor)) return e;
    const std::string p(path);
    // Owner-only until the descriptor says more.
    if (mkdir(p.c_str(), descriptor ? 0700 : 0777) != 0) return SystemError(errno);
    if (descriptor) {
      // A folder that could not get its descriptor is taken away again, and since LogCreate comes
      // later it leaves no entry.
      if (int32_t e = ApplyDescriptor(p, *descriptor, true)) {
        rmdir(p.c_str());
        return e;
      }
    }
  }
  LogCreate(path, is_new);
  return 0;
}

int CsfwDirectories::AskRetry(std::string_view path) { return ask_retry(12, path); }

int CsfwDirectories::RemoveAll() {
  if (!log_) return 0;
  // With "/opt/app/bin" here, the entries "/opt/app" and "/opt/app/bin" are spared, while
  // "/opt/ap" is not, as the character after the match must be '/'.
  const std::string own = parent_of(ProgramFileForRemoval());
  bool kept = false, failed = false;
  int answer = 0;
  LogBatch batch(log_);
  for (const std::string& name : sorted_entries(*log_, kind_)) {
    batch.Step();
    if (!ShouldRemove(name)) {
      kept = true;
      continue;
    }
    SetStatusText(name);
    // The entry is dealt with before the disk; any answer but 0 leaves the folder where it is.
    if (LogRemove(name) != 0) continue;
    // The program's own folder and its ancestors stay.
    if (own.size() >= name.size() && ntshim::iequal(std::string_view(own).substr(0, name.size()), name) &&
        (own.size() == name.size() || own[name.size()] == '/'))
      continue;
    // A folder that is already gone, or vanishes between two tries, ends the loop without counting
    // as a failure.
    while (Exists(name)) {
      const int32_t e = RemoveObject(name);
      if (e == 0) break;
      batch.Release();
      // Only error 32 is put to the user. The answer is kept across entries, so after a 3 later
      // failures are reported without a question.
      if (e == 32 && answer != 3) {
        answer = AskRetry(name);
        if (answer == 2) continue;
      }
      report(*this, 50, name);
      failed = true;
      break;
    }
  }
  // The key goes with all below it, so it must stay while an entry that ShouldRemove refused is
  // still in it.
  if (!kept) log_->DeleteEntryKey(kind_, 1);
  return failed ? 0 : 1;
}

// --- Files -----------------------------------------------------------------------------------

CsfwFiles::CsfwFiles(CsfwInstallLog* log) : CsfwOSObject(log) {
  kind_ = "Files";
  policy = 2;
}

int CsfwFiles::Exists(std::string_view name) { return exists(name); }

int32_t CsfwFiles::RemoveObject(std::string_view name) {
  SetStatusText(name);
  const std::string p(name);
  struct stat st;
  // Only a regular file gets its write bit, as chmod would follow a link; unlink then removes the
  // link itself.
  if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR);
  if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 5;  // a folder is no file
  return unlink(p.c_str()) == 0 ? 0 : SystemError(errno);
}

int32_t CsfwFiles::Create(std::string_view path, uint32_t access, uint32_t disposition,
                          const SecurityBlob* descriptor) {
  SetStatusText(path);
  // A file found under policy 2 is only recorded: access, disposition and descriptor then have no
  // effect on it.
  bool is_new = true;
  if (Exists(path)) {
    if (policy == 2) {
      is_new = false;
    } else if (int32_t e = RemoveObject(path)) {
      return e;
    }
  }
  if (is_new) {
    const std::string parent = parent_of(path);
    const bool drive_only = parent.size() == 2 && parent[1] == ':';
    if (!parent.empty() && !drive_only && !exists(parent)) {
      // Missing parents are made through the folder object on the same log and machine, so they
      // get their own "Directories" entries and the file's descriptor.
      CsfwDirectories dirs(log_);
      if (!machine_.empty()) dirs.SetMachine(machine_.c_str());
      if (int32_t e = dirs.Create(parent, descriptor)) return e;
    }
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // waiting on a pipe without a partner.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    const bool r = access & (GENERIC_READ | GENERIC_ALL), w = access & (GENERIC_WRITE | GENERIC_ALL);
    flags |= r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
    switch (disposition) {
      case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
      case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
      case OPEN_EXISTING: break;
      case OPEN_ALWAYS: flags |= O_CREAT; break;
      case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
      default: return 87;
    }
    // POSIX leaves truncating a file opened for reading only undefined, so that pair is refused
    // before the open.
    if ((flags & O_TRUNC) && !w) return 87;
    const std::string p(path);
    // With a descriptor the file starts as owner-only, so other accounts cannot open it before
    // ApplyDescriptor has run. The open serves only to create or test the file; nothing is
    // written.
    const int fd = open(p.c_str(), flags, descriptor ? 0600 : 0666);
    if (fd < 0) return SystemError(errno);
    close(fd);
    if (descriptor) {
      if (int32_t e = ApplyDescriptor(p, *descriptor, false)) {
        unlink(p.c_str());
        return e;
      }
    }
  }
  LogCreate(path, is_new);
  return 0;
}

int32_t CsfwFiles::SetSecurity(std::string_view path, uint32_t info, const SecurityBlob& descriptor) {
  // Only the access list is applied; a request for other parts alone answers 0 and changes
  // nothing.
  if (!(info & DACL_SECURITY_INFORMATION)) return 0;
  return ApplyDescriptor(std::string(path), descriptor, false);
}

int CsfwFiles::AskRetry(std::string_view path) { return ask_retry(13, path); }

// The index moves only past entries that stay in the log, because the next one takes the place of
// an entry that went. If A is kept, B removed and C follows, A is read at 0, and B and then C at
// 1.
int CsfwFiles::RemoveAll() {
  if (!log_) return 0;
  const std::string own = ProgramFileForRemoval();
  bool kept = false, failed = false;
  int answer = 0;
  std::string name;
  LogBatch batch(log_);
  // Step runs inside the condition, so the locks are held for the enumeration as well as for the
  // removal.
  for (uint32_t index = 0; (batch.Step(), log_->EnumEntry(index, name, kind_));) {
    // Names are read into a buffer of 260 characters: a longer one ends the
    // walk (and what was not walked stays recorded).
    if (name.size() > 260) {
      kept = true;
      break;
    }
    if (!ShouldRemove(name)) {
      kept = true;
      ++index;
      continue;
    }
    SetStatusText(name);
    const int32_t left = LogRemove(name);
    // At -1 the entry is still in the log; without the step forward the walk would read it for
    // ever.
    if (left == -1) {
      ++index;
      continue;
    }
    if (left != 0) continue;  // still used elsewhere: the entry went, the file stays
    if (ntshim::iequal(name, own) || !Exists(name)) continue;
    for (;;) {
      const int32_t e = RemoveObject(name);
      if (e == 0) break;
      batch.Release();
      // Error 5 is asked about too, which includes the answer RemoveObject gives for a folder
      // logged as a file.
      if ((e == 5 || e == 32) && answer != 3) {
        answer = AskRetry(name);
        if (answer == 2) continue;
      }
      report(*this, 70, name);
      failed = true;
      break;
    }
  }
  batch.Release();
  if (!kept) log_->DeleteEntryKey(kind_, 1);
  return failed ? 0 : 1;
}

}  // namespace dbsetup
