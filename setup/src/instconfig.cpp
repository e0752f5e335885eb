// The configuration of one instance: version values, the Security key and
// the environment (key and command file), the services-file line, the
// server-connection entry, the server configuration file and the program
// item; the reader that fills the settings from an existing instance; and
// the configuration step that runs the writers.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fsobjects.h"
#include "installlog.h"
#include "instapp.h"
#include "ntshim/names.h"
#include "progman.h"
#include "services.h"
#include "syserr.h"

namespace dbsetup {

namespace {

// A value as one word of the shell: in single quotes, each quote closed,
// escaped and opened again.
std::string shell_quote(std::string_view v) {
  // Inside single quotes the shell expands nothing, so blanks and dollar signs in a path stay
  // literal. A quote in the value can't stand there itself: it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : v) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Skips leading blanks, then measures up to the next one. The line "zento 1526/tcp" gives "zento",
// and "1526/tcp" in second when asked for. A blank line gives an empty string, which callers use
// to recognise it.
std::string first_token(const char* line, std::string* second = nullptr) {
  const char* sep = " \n\t";
  const char* p = line + strspn(line, sep);
  const char* e = p + strcspn(p, sep);
  if (second) {
    const char* q = e + strspn(e, sep);
    *second = std::string(q, q + strcspn(q, sep));
  }
  return std::string(p, e);
}

// stat follows links, so a link whose target is gone counts as absent, as does a path that can't
// be reached.
bool file_exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// A temporary file beside the target (so the rename stays on one file
// system), with the target's mode and owner when the target exists (else
// those of `like` when given).
struct TempBeside {
  // Stays set after Commit, whether or not the rename worked, so that Discard can still remove the
  // file after a failed one.
  std::string path;
  FILE* f = nullptr;
  bool Open(const std::string& target, const std::string& like = {}) {
    // For "/etc/services" this is "/etc/". Without a slash rfind gives npos, npos + 1 wraps to 0,
    // and the empty directory becomes "./" below.
    std::string dir = target.substr(0, target.rfind('/') + 1);
    path = (dir.empty() ? std::string("./") : dir) + "cfgXXXXXX";
    // mkstemp writes the chosen name over the six X's in path itself, so path must be a writable
    // string that ends in them.
    int fd = mkstemp(path.data());
    if (fd < 0) {
      path.clear();
      return false;
    }
    struct stat st;
    if (stat(target.c_str(), &st) == 0 || (!like.empty() && stat(like.c_str(), &st) == 0)) {
      // The owner goes first because a change of owner can clear the set-id bits, which fchmod
      // then puts back.
      if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* an owner we may not give stays ours */ }
      fchmod(fd, st.st_mode & 07777);
    } else {
      // mkstemp creates files with mode 0600; a new file with no model would otherwise be
      // unreadable to other users.
      fchmod(fd, 0644);
    }
    f = fdopen(fd, "w");
    // When fdopen fails the descriptor still belongs to us, so it is closed here and the empty
    // file removed.
    if (!f) {
      close(fd);
      unlink(path.c_str());
      path.clear();
      return false;
    }
    return true;
  }
  // Flushed to the disk and renamed over the target.
  bool Commit(const std::string& target) {
    // The order matters: stdio's buffer goes to the kernel, the kernel's data to the disk, and
    // only then does the rename expose the file. A reader sees the old contents or the complete
    // new ones, not a half-written file.
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands on the left so that it runs even when the flush failed. The cleared f then
    // keeps Discard from closing the stream twice.
    ok = fclose(f) == 0 && ok;
    f = nullptr;
    return ok && rename(path.c_str(), target.c_str()) == 0;
  }
  // Callable with the stream open, or after a failed Commit has closed it; both ways the temporary
  // file is removed and the target is left alone.
  void Discard() {
    if (f) fclose(f);
    f = nullptr;
    if (!path.empty()) unlink(path.c_str());
  }
};

// The destination changes only at the final rename, so a copy that fails midway leaves an earlier
// file of that name as it was.
bool copy_file(const std::string& from, const std::string& to) {
  FILE* in = fopen(from.c_str(), "rbe");
  if (!in) return false;
  TempBeside t;
  if (!t.Open(to, from)) {  // a new copy is no more open than its original
    fclose(in);
    return false;
  }
  char buf[8192];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) ok = ok && fwrite(buf, 1, n, t.f) == n;
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, and
  // must be asked before fclose.
  ok = ok && !ferror(in);
  fclose(in);
  if (!ok || !t.Commit(to)) {
    t.Discard();
    return false;
  }
  return true;
}

}  // namespace

inline constexpr const char* kServicesFileVariable = "DBSETUP_SERVICES_FILE";

std::string CInstApp::ServicesFilePath() const {
  // A variable that is set but empty counts as unset.
  const char* p = std::getenv(kServicesFileVariable);
  return p && *p ? std::string(p) : std::string("/etc/services");
}

std::string CInstApp::ConfigFilePath() {
  // Property 1101 supplies the file name, so it must be filled (SetConfigFileName or
  // ReadInstanceSettings) before the path is asked for.
  return FormatById(989, std::array<FmtArg, 2>{FmtArg(m_installDir), FmtArg(GetString(1101))});
}

int CInstApp::WriteVersionKey() {
  CsfwRegKey key(m_installLog.get());
  // The caret separates the levels of the key path.
  const std::string path = "SOFTWARE^" + m_company + "^" + m_product + "^" + m_serverName;
  // Each call returns nonzero on failure, so the chain stops at the first one that fails and the
  // user gets a single message for all three steps.
  if (key.Open(path, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE) || key.SetString("Version", LoadText(1035)) ||
      key.SetString("InstallNumber", std::to_string(m_productNumber)))
    AskContinue(332);
  return 1;
}

// The Security key is a condition for going on: if it can't be written, set-up exits. Trouble with
// the command file only raises a question, and the result handed back is that of the environment
// key.
int CInstApp::WriteEnvironment() {
  ShowStatus(333);
  if (!WriteSecurityKey()) {
    MessageById(419, MB_ICONSTOP, m_computerName);
    ExitSetup(false);
  }
  const int result = WriteEnvironmentKey();
  if (m_options & 1) {
    const std::string path = m_installDir + "/" + m_serverName + ".cmd";
    // O_NOFOLLOW makes the open fail if a symbolic link sits at this name, so no other file is
    // truncated through it. Mode 0600 applies only when the file is created here; the instance's
    // descriptor is applied once the contents are written.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!f) {
      // fdopen may have failed after a successful open, in which case the descriptor is still ours
      // to close.
      if (fd >= 0) close(fd);
      AskContinue(381, path);
      return result;
    }
    CsfwFiles files(m_installLog.get());
    files.LogCreate(path, true);
    auto var = [&](int name_id, const std::string& value) {
      const std::string name = LoadText(name_id);  // LoadText's buffer is reused by the next text
      fputs(FormatById(986, std::array<FmtArg, 2>{FmtArg(name), FmtArg(shell_quote(value))}).c_str(), f);
    };
    auto fmt1 = [&](int id, const std::string& a) { return FormatById(id, std::array<FmtArg, 1>{FmtArg(a)}); };
    var(973, m_installDir);
    var(972, m_serverName);
    var(974, GetString(1101));
    fputs(fmt1(988, shell_quote(m_installDir)).c_str(), f);
    var(971, GetString(1106));
    // The value is itself a format text: 1066 is filled with the installation directory first, and
    // var then quotes the finished result as one word.
    var(1067, fmt1(1066, m_installDir));
    // Each pair holds the text id of a variable's name and that of its value. The value is copied
    // into v because var loads the name next, which would overwrite a text still in LoadText's
    // buffer.
    for (auto [name, value] : {std::pair{1017, 1018}, {1021, 1022}, {1019, 1020}, {984, 985}}) {
      const std::string v = LoadText(value);
      var(name, v);
    }
    fputs(LoadText(1016).c_str(), f);
    fclose(f);
    const SecurityBlob* sd = m_instanceSd.GetDescriptor();
    // A missing descriptor is reported just like a failure to apply it.
    if (!sd || files.SetSecurity(path, DACL_SECURITY_INFORMATION, *sd)) AskContinue(377, path, GetString(1172));
  }
  return result;
}

// The descriptor is applied before the first value is stored, and if that fails no value is
// written.
int CInstApp::WriteEnvironmentKey() {
  CsfwRegKey key(m_installLog.get());
  const std::string path = "SOFTWARE^" + m_company + "^" + m_product + "^" + m_serverName + "^Environment";
  const SecurityBlob* sd = m_instanceSd.GetDescriptor();
  if (key.Open(path, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE) || !sd ||
      key.SetSecurity(*sd, DACL_SECURITY_INFORMATION)) {
    AskContinue(332);
    return 1;
  }
  // An update of an unnamed instance first takes over the values of its old key. This has to
  // precede the calls of put, which leave existing values alone, so that the old settings win over
  // the defaults.
  if (m_mode == kUpdate && m_chosen && !m_chosen->named) {
    CsfwRegKey old;
    if (old.Open(m_chosen->KeyPath('^', 1), CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE) == 0) {
      std::string name, value;
      // Names and values of 260 characters or more are passed over.
      for (uint32_t i = 0; old.EnumValue(i, name) == 0; ++i)
        if (name.size() < 260 && old.GetString(name, value) == 0 && value.size() < 260) key.SetString(name, value);
    }
  }
  auto put = [&](int name_id, std::string value) {  // a copy: LoadText reuses its buffer
    const std::string name = LoadText(name_id);
    std::string have;
    // A result of 0 means the value is already there, and it is kept. Running the step again
    // therefore doesn't reset what was changed since.
    if (key.GetString(name, have) == 0) return;
    if (key.SetString(name, value)) AskContinue(347, name, value);
  };
  // The result is ignored, since the value may well not exist.
  auto del = [&](int name_id) { key.DeleteValue(LoadText(name_id)); };
  put(972, m_serverName);
  put(974, GetString(1101));
  put(976, m_registryMachine);
  put(984, LoadText(985));
  del(979);
  put(1078, LoadText(1079));
  put(1019, LoadText(1020));
  put(1021, LoadText(1022));
  del(978);
  del(1068);
  put(973, m_installDir);
  put(971, GetString(1106));
  put(1017, LoadText(1018));
  return 1;
}

int CInstApp::AddServicesEntry() {
  // Only a socket connection needs a port in the services file; with named pipes alone there is
  // nothing to add.
  if (!m_sockets.present) return 1;
  ShowStatus(340);
  // A services file that is a symbolic link is written through: the file
  // it names is replaced, and the link stays.
  const std::string services = ServicesFileTarget(ServicesFilePath());
  TempBeside tmp;
  if (!tmp.Open(services)) {
    AskContinue(342, services, "zento\t\t1526/tcp\t\t# ", "srv_agent\t\t1530/tcp\t\t# ");
    return 1;
  }
  // ended starts as true so that an empty or missing file gets no blank line in front of the new
  // entry.
  bool found = false, ended = true;
  // A services file that can't be opened is not reported here; the new file then holds just the
  // added line.
  if (FILE* in = fopen(services.c_str(), "re")) {
    char line[4097];
    while (fgets(line, sizeof line, in)) {
      fputs(line, tmp.f);
      const size_t n = strlen(line);
      // A line longer than the buffer arrives in pieces, and the last piece read decides whether
      // the file ends in a newline.
      ended = n > 0 && line[n - 1] == '\n';
      // Only the first word counts: an entry for the service with another port is left as it is,
      // and a commented line such as "#zento" does not match.
      if (first_token(line) == m_sockets.service) found = true;
    }
    fclose(in);
  }
  // Nothing is logged in this case, so a later removal won't take out a line that this run did not
  // add.
  if (found) {
    tmp.Discard();
    return 1;
  }
  // Without this the new entry would be glued to an unterminated last line.
  if (!ended) fputc('\n', tmp.f);
  char line[256];
  // The closing "#" and server name are the mark is_setup_line looks for at removal, so the two
  // must change together. For service zento, port 1526 and server vn_a the line starts with
  // "zento", holds "1526/tcp" and ends in "#vn_a".
  snprintf(line, sizeof line, "%s\t%d/tcp\t\t#%s", m_sockets.service.c_str(), m_sockets.port, m_serverName.c_str());
  fprintf(tmp.f, "%s\n", line);
  const std::string tmp_path = tmp.path;
  if (!tmp.Commit(services)) {
    tmp.Discard();
    AskContinue(341, tmp_path, services);
    return 1;
  }
  // A file outside the shim root: named in the log and on standard error,
  // and recorded so that the removal takes the line out again.
  Notice(FormatById(90, std::array<FmtArg, 2>{FmtArg(std::string(line)), FmtArg(services)}));
  CsfwServicesFileLines lines(m_installLog.get());
  lines.LogCreate(CsfwServicesFileLines::Name(services, m_sockets.service, m_serverName), true);
  return 1;
}

// --- the services file's lines as install objects ---------------------------------------------

std::string ServicesFileTarget(const std::string& path) {
  struct stat lst;
  char real[PATH_MAX];
  // lstat looks at the name itself, so only a link in the last part of the path is resolved. If it
  // leads nowhere realpath fails and the path comes back unchanged.
  if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(path.c_str(), real)) return real;
  return path;
}

CsfwServicesFileLines::CsfwServicesFileLines(CsfwInstallLog* log) : CsfwOSObject(log) {
  // Entries are listed and deleted in the log under this text; with another wording RemoveAll
  // would not find those already recorded.
  kind_ = "Services File Lines";
}

std::string CsfwServicesFileLines::Name(const std::string& file, const std::string& service,
                                        const std::string& server) {
  // For example "/etc/services|zento|vn_a". The file is part of the name because the location can
  // be changed by the environment variable.
  return file + "|" + service + "|" + server;
}

namespace {

// The parts of a recorded name (split at its last two '|': the server name
// holds none, the service name no blank).
bool split_line_name(std::string_view name, std::string& file, std::string& service, std::string& server) {
  // Searching from the right lets the file's path contain a '|': "/a|b/services|zento|vn_a" gives
  // the file "/a|b/services".
  const size_t b = name.rfind('|');
  // With b at 0, b - 1 would wrap round and the next search would cover the whole name again.
  if (b == std::string_view::npos || b == 0) return false;
  const size_t a = name.rfind('|', b - 1);
  if (a == std::string_view::npos) return false;
  file = name.substr(0, a);
  service = name.substr(a + 1, b - a - 1);
  server = name.substr(b + 1);
  return !file.empty() && !service.empty() && !server.empty();
}

// A line set-up wrote for the service and server.
bool is_setup_line(const char* line, const std::string& service, const std::string& server) {
  if (first_token(line) != service) return false;
  std::string_view l(line);
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  // The "#" belongs to the comparison, so server "a" does not claim a line that ends in "#vn_a".
  const std::string tail = "#" + server;
  return l.size() >= tail.size() && l.substr(l.size() - tail.size()) == tail;
}

}  // namespace

// A name that can't be split and a file that can't be opened both count as not existing.
int CsfwServicesFileLines::Exists(std::string_view name) {
  std::string file, service, server;
  if (!split_line_name(name, file, service, server)) return 0;
  FILE* in = fopen(file.c_str(), "re");
  if (!in) return 0;
  char line[4097];
  bool found = false;
  while (!found && fgets(line, sizeof line, in)) found = is_setup_line(line, service, server);
  fclose(in);
  return found ? 1 : 0;
}

// Copies the file without the recorded line and renames the copy over it. The link is resolved as
// in AddServicesEntry, so it survives here too.
int32_t CsfwServicesFileLines::RemoveObject(std::string_view name) {
  std::string file, service, server;
  if (!split_line_name(name, file, service, server)) return 87;
  const std::string target = ServicesFileTarget(file);
  FILE* in = fopen(target.c_str(), "re");
  if (!in) return SystemError(errno);
  TempBeside tmp;
  if (!tmp.Open(target)) {
    fclose(in);
    return SystemError(errno);
  }
  char line[4097];
  std::string taken;
  while (fgets(line, sizeof line, in)) {
    // Only the first matching line is taken out; once taken is filled, further ones are copied
    // like the rest.
    if (taken.empty() && is_setup_line(line, service, server)) {
      taken = line;
      while (!taken.empty() && (taken.back() == '\n' || taken.back() == '\r')) taken.pop_back();
      continue;
    }
    fputs(line, tmp.f);
  }
  const bool read_ok = !ferror(in);
  fclose(in);
  // After a read error the copy may be cut short, so it must not replace the file. A line that is
  // already gone counts as success.
  if (!read_ok || taken.empty()) {
    tmp.Discard();
    return read_ok ? 0 : 30;  // no such line: nothing to take out
  }
  if (!tmp.Commit(target)) {
    tmp.Discard();
    return SystemError(errno);
  }
  if (CsfwApp* app = SfwApp())
    app->Notice(app->FormatById(91, std::array<FmtArg, 2>{FmtArg(taken), FmtArg(target)}));
  return 0;
}

// Returns 1 when every removal that was due succeeded, and 0 without a log or after a failure. One
// failure doesn't stop the loop.
int CsfwServicesFileLines::RemoveAll() {
  if (!log_) return 0;
  bool kept = false, failed = false;
  std::string name;
  // The index is not advanced in the loop head, because a removed entry lets the next one move
  // into its place. With A, B and C of which B is kept, A goes at 0, B is met at 0 and raises the
  // index to 1, and C goes at 1.
  for (uint32_t index = 0; log_->EnumEntry(index, name, kind_);) {
    const int32_t left = LogRemove(name);
    if (left == -1) {
      kept = true;
      ++index;
      continue;
    }
    if (left != 0) continue;  // still counted elsewhere: the entry went, the line stays
    // The entry has left the log by now, so the notice is what tells the user which service line
    // is still in the file.
    if (RemoveObject(name) != 0) {
      std::string file, service, server;
      split_line_name(name, file, service, server);
      if (CsfwApp* app = SfwApp())
        app->Notice(app->FormatById(92, std::array<FmtArg, 2>{FmtArg(service), FmtArg(file)}));
      failed = true;
    }
  }
  // Entries that were kept still need their key.
  if (!kept) log_->DeleteEntryKey(kind_, 1);
  return failed ? 0 : 1;
}

// Returns 0 only when the key can't be opened; later trouble is put to the user and still gives 1.
// With check_only the key is opened in create mode, which tests the access, and no entry is
// written.
int CInstApp::WriteServerEntry(const char* head, const char* key_name, bool check_only) {
  const std::string machine_prop = GetString(1106);
  // Property 1106 holds the machine with two leading backslashes; they are cut off for the
  // comparison, so \\SRV1 is local on a computer named srv1.
  const std::string target = machine_prop.starts_with("\\\\") ? machine_prop.substr(2) : machine_prop;
  const bool remote = !ntshim::iequal(target, m_computerName);
  ShowStatus(350, head, target);
  CsfwRegKey key(m_installLog.get());
  // The machine must be chosen before Open, which would otherwise work on this computer's
  // registry.
  if (remote) key.SetMachine(machine_prop.c_str());
  const std::string path = "SOFTWARE^" + m_company + "^" + key_name;
  if (int32_t e = key.Open(path, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE)) {
    if (e == 5) MessageById(549, MB_ICONSTOP, key_name, machine_prop);
    else if (e == 1722) MessageById(82, MB_ICONSTOP, machine_prop);
    else MessageById(361, MB_ICONSTOP, key_name, machine_prop);
    return 0;
  }
  if (check_only) {
    key.Close();
    return 1;
  }
  const std::string server = GetString(1103);
  auto entry = key.OpenSubKey(server, CsfwRegKey::kCreate);
  if (!entry) {
    AskContinue(351, key_name, server, machine_prop);
    return 1;
  }
  // Without a primary connection the entry is written as a socket one, with an empty service.
  const bool pipes = m_primary && m_primary->kind == 1306;
  std::string host;
  // The virtual server's name comes first in a cluster, then the TCP host name for sockets. Pipes,
  // and sockets left without a usable name, fall back to the computer name.
  if (m_cluster && !m_virtualServer.empty()) {
    host = m_virtualServer;
  } else if (!pipes) {
    host = TcpHostName();
    // The resolution reads a host of at most 18 characters; a longer name
    // (a full domain name) is written as its first label when that fits.
    if (host.size() > kEntryHostMax) {
      // A 25-character name whose first label is db01 becomes db01. If the label is too long as
      // well, host is emptied and the computer name is used.
      const std::string label = host.substr(0, host.find('.'));
      host = label.size() <= kEntryHostMax ? label : std::string();
    }
  }
  if (host.empty()) host = m_computerName;
  const std::string options = "x=" + server;
  if (entry->SetString("HOST", host) || entry->SetString("SERVICE", m_primary ? m_primary->service : std::string()) ||
      entry->SetString("PROTOCOL", pipes ? "vnipcnmp" : "vnsoctcp") || entry->SetString("OPTIONS", options))
    AskContinue(344, machine_prop, head, server, key_name, server);
  if (!remote) return 1;

  // A copy of the whole remote key on this machine.
  ShowStatus(350, head, m_computerName);
  {
    // Opened without the log and in its own block, so this handle is gone before the key is opened
    // again for writing.
    CsfwRegKey local;
    if (local.Open(path, CsfwRegKey::kOpenAll, HKEY_LOCAL_MACHINE) == 0 && local.GetSubKeyCount(nullptr) > 0) {
      // The user is asked once; 0 means not yet asked, and later calls reuse the answer. With No,
      // the local entries stay untouched and no copy is made.
      if (m_serverEntryAnswer == 0) {
        std::string text = LoadText(1089);
        text += LoadText(1090);
        m_serverEntryAnswer = MessageText(text, MB_YESNO | MB_ICONINFORMATION);
      }
      if (m_serverEntryAnswer == IDNO) return 1;
      local.DeleteSubKeys();
    }
  }
  CsfwRegKey local(m_installLog.get());
  if (local.Open(path, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE, m_instanceSd.GetDescriptor())) {
    AskContinue(361, key_name, m_computerName);
    return 1;
  }
  std::string sub;
  uint32_t count = 0;
  // The count includes entries that could not be opened, because continue still runs the loop's
  // increment. A count of at most 1 later means that no other server shares the key, and only then
  // are permissions set on the whole tree.
  for (uint32_t i = 0; key.EnumSubKey(i, sub) == 0; ++i, ++count) {
    auto from = key.OpenSubKey(sub, CsfwRegKey::kOpenRead);
    auto to = local.OpenSubKey(sub, CsfwRegKey::kCreate);
    if (!from || !to) continue;
    // Value names over 100 characters and values over 200 are left out of the copy.
    std::string name, value;
    for (uint32_t v = 0; from->EnumValue(v, name) == 0; ++v)
      if (name.size() <= 100 && from->GetString(name, value) == 0 && value.size() <= 200) to->SetString(name, value);
  }
  if (m_platform == 0 && (m_options & 1) && count <= 1)
    if (const SecurityBlob* sd = m_instanceSd.GetDescriptor()) {
      if (key.SetSecurityTree(nullptr, *sd, DACL_SECURITY_INFORMATION))
        AskContinue(380, head, machine_prop, key_name, GetString(1172));
      if (local.SetSecurityTree(nullptr, *sd, DACL_SECURITY_INFORMATION))
        AskContinue(380, head, m_computerName, key_name, GetString(1172));
    }
  return 1;
}

std::string CInstApp::TcpHostName() {
  // The array is zeroed and its last byte withheld from the call, so the name is terminated even
  // if it was cut.
  char h[256] = {};
  return gethostname(h, sizeof h - 1) == 0 ? std::string(h) : std::string();
}

// An existing file is rewritten from itself, a new one from the template named by text 990. Source
// and output never share a file, since the output goes to a temporary one until Commit.
int CInstApp::WriteServerConfig() {
  ShowStatus(353);
  const std::string target = ConfigFilePath();
  const bool existed = file_exists(target);
  const std::string source =
      existed ? target : FormatById(990, std::array<FmtArg, 1>{FmtArg(m_installDir)});
  CsfwFiles files(m_installLog.get());
  // The .sav copy is logged only if it was made; a failed copy does not stop the step.
  if (existed && copy_file(target, target + ".sav")) files.LogCreate(target + ".sav", true);
  TempBeside tmp;
  if (!tmp.Open(target)) {
    AskContinue(356, target);
    return 1;
  }
  FILE* in = fopen(source.c_str(), "re");
  if (!in) {
    tmp.Discard();
    if (!existed) AskContinue(357, source, target);
    else AskContinue(355, source);
    return 1;
  }
  // The second argument tells the log whether the file is new or was there before this run.
  files.LogCreate(target, !existed);
  RewriteServerConfig(in, tmp.f);
  const bool read_ok = !ferror(in);
  fclose(in);
  const std::string tmp_path = tmp.path;
  // A source read only in part must not replace the complete file, so a read error counts like a
  // failed Commit.
  if (!read_ok || !tmp.Commit(target)) {
    tmp.Discard();
    AskContinue(358, tmp_path, target);
  }
  return 1;
}

// Lines are recognised by their first word and replaced whole, including any remark behind the
// value. Everything else, comments and blank lines among it, is copied unchanged.
int CInstApp::RewriteServerConfig(FILE* source, FILE* target) {
  auto fmt = [&](int id, const FmtArg& a) { return FormatById(id, std::array<FmtArg, 1>{a}); };
  // A library named explicitly wins, then the one under the storage manager's directory; failing
  // both, the bare file name is used.
  auto backup_lib = [&]() -> std::string {
    if (!m_backupLib.empty()) return m_backupLib;
    if (m_storageManagerDir.empty()) return "libbackapi.so";
    return m_storageManagerDir + "/bin/libbackapi.so";
  };
  bool have_lib = false;
  char line[4097];
  while (fgets(line, sizeof line, source)) {
    const std::string t = first_token(line);
    std::string out = line;
    if (t.empty()) {
    } else if (t == LoadText(992)) out = fmt(993, m_rootPath);
    else if (t == LoadText(994)) out = fmt(995, m_rootMirror);
    else if (t == "MIRROR" && !m_rootPath.empty())
      out = FormatChecked("MIRROR\t\t%d\t\t# Mirroring flag (Yes = 1, No = 0)\n", "",
                          std::array<FmtArg, 1>{FmtArg(m_rootMirror.empty() ? 0 : 1)});
    else if (t == LoadText(996)) out = fmt(997, m_msgLog);
    else if (t == LoadText(998)) out = fmt(999, m_consoleLog);
    else if (t == LoadText(1000)) out = fmt(1001, m_serverName);
    else if (t == LoadText(1002)) out = fmt(1003, m_rootSize * 1024);
    else if (t == LoadText(1313)) {
      // Noted even when the line is kept, so that no second one is appended below. The line is
      // replaced only if a storage manager directory is known.
      have_lib = true;
      if (!m_storageManagerDir.empty()) out = fmt(1314, backup_lib());
    } else if (t == LoadText(1046)) out = fmt(1047, m_barActLog);
    else if (t == LoadText(1048)) out = fmt(1049, m_barDebugLog);
    else if (t == LoadText(1301) && m_mode == kCreate) out = fmt(1302, GetInt(1104));
    fputs(out.c_str(), target);
  }
  if (!have_lib) fputs(fmt(1314, backup_lib()).c_str(), target);
  return 1;
}

// False means the instance, its environment key or its configuration file was not found. In the
// last case the properties and the registry machine have already been set from the environment.
bool CInstApp::ReadInstanceSettings() {
  m_serverNumber = 0;
  CInstanceInfo* inst = m_instances ? m_instances->FindByName(m_serverName) : nullptr;
  if (!inst) return false;
  CsfwRegKey env;
  if (env.Open(inst->KeyPath('^', 1), CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE)) return false;
  auto read = [&](int name_id, size_t limit) {
    std::string v;
    // A missing value reads as empty and is no error.
    if (env.GetString(LoadText(name_id), v)) v.clear();
    return Clip(v, limit + 1);
  };
  SetStringDefault(1101, read(974, 259).c_str());
  if (CsfwProperty* p = GetProperty(1106)) p->SetFromString(read(971, 259).c_str());
  m_registryMachine = read(976, 17);
  // The file name was read from the environment just above, so this can't be moved before it.
  FILE* f = fopen((m_installDir + "/etc/" + GetString(1101)).c_str(), "re");
  if (!f) return false;
  char line[4097];
  // A file without a MIRROR line keeps its mirror path.
  bool mirror = true;
  while (fgets(line, sizeof line, f)) {
    std::string value;
    const std::string t = first_token(line, &value);
    // In "MSGPATH # none" the second word is the start of a remark, so the setting counts as
    // absent and the field keeps its value.
    if (value.empty() || value[0] == '#') continue;
    value = Clip(value, 260);
    // ROOTSIZE is divided by 1024 here and multiplied again by RewriteServerConfig: 204800 is held
    // as 200 and written back as 204800.
    if (t == "ROOTPATH") m_rootPath = value;
    else if (t == "MIRRORPATH") m_rootMirror = value;
    else if (t == "MIRROR") mirror = value == "1";
    else if (t == "MSGPATH") m_msgLog = value;
    else if (t == "CONSOLE") m_consoleLog = value;
    else if (t == "ROOTSIZE") m_rootSize = std::atoi(value.c_str()) / 1024;
    else if (t == LoadText(1313)) m_backupLib = value;
    else if (t == LoadText(1046)) m_barActLog = value;
    else if (t == LoadText(1048)) m_barDebugLog = value;
    else if (t == LoadText(1000)) SetStringDefault(1103, value.c_str());
    else if (t == "SERVERNUM") m_serverNumber = std::atoi(value.c_str());
  }
  fclose(f);
  // Done after the loop because MIRROR and MIRRORPATH may come in either order.
  if (!mirror) m_rootMirror.clear();
  return true;
}

// Returns 1 in every case, so a missing program manager does not hold up the configuration.
int CInstApp::CreateProgramItems() {
  CsfwProgramGroups groups(m_installLog.get());
  if (groups.Connect()) return 1;
  const std::string group = LoadText(87);
  if (groups.ShowGroup(group, 1) == 0) AddProgramItem(groups);
  groups.Disconnect();
  return 1;
}

bool CInstApp::AddProgramItem(CsfwProgramGroups& group) {
  auto fmt1 = [&](int id) { return FormatById(id, std::array<FmtArg, 1>{FmtArg(m_installDir)}); };
  const std::string folder = fmt1(941);
  // The same option bit makes WriteEnvironment write the command file; without it no item is
  // wanted, and that counts as success.
  if (!(m_options & 1)) return true;
  const std::string command =
      FormatById(953, std::array<FmtArg, 2>{FmtArg(m_installDir), FmtArg(m_serverName)});
  const std::string icon = fmt1(954);
  return group.AddItem(m_serverName, command, icon.c_str(), 0, folder.c_str(), 0, 1) == 0;
}

int CInstApp::IsTcpAvailable() {
  // A negative value means not tested yet. The test merely creates a TCP socket and closes it, and
  // its answer is kept for later calls.
  if (m_tcp >= 0) return m_tcp;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  m_tcp = s >= 0 ? 1 : 0;
  if (s >= 0) close(s);
  return m_tcp;
}

// The order is binding: the service comes first and its failure ends the step, and the descriptors
// are built before the writers that apply them. Most writers report their own trouble, so their
// results are not looked at here.
bool CInstApp::ConfigureInstance() {
  if (!CreateServerService()) return false;
  m_consolePending = 1;
  WriteVersionKey();
  BuildInstanceDescriptor();
  BuildRoleDescriptors();
  WriteEnvironment();
  // An update leaves the services file and the connection entry as they are.
  if (m_mode == kCreate) {
    AddServicesEntry();
    WriteServerEntry("SQLHOSTS", "SQLHOSTS", false);
  }
  // Fills only empty fields, so paths read from an existing configuration survive. For /opt/v and
  // vn_a the first two become /opt/v/vn_a.log and /opt/v/convn_a.log. It must run before
  // WriteServerConfig, which writes these fields into the file.
  auto log_default = [&](std::string& field, const char* format) {
    if (field.empty())
      field = FormatChecked(format, "", std::array<FmtArg, 2>{FmtArg(m_installDir), FmtArg(m_serverName)});
  };
  log_default(m_msgLog, "%s/%s.log");
  log_default(m_consoleLog, "%s/con%s.log");
  log_default(m_barActLog, "%s/yvl_%s.log");
  log_default(m_barDebugLog, "%s/yvld_%s.log");
  WriteServerConfig();
  // The same condition under which WriteEnvironmentKey carried over the old key's values; the old
  // service is deleted only after that.
  if (m_mode == kUpdate && m_chosen && !m_chosen->named) {
    CsfwServices svc(m_installLog.get());
    svc.DeleteNtService("Vantor");
  }
  CreateProgramItems();
  ShowStatus(352);
  if (m_mode != kCreate) return true;
  if (!CreateChunkFiles()) return false;
  RecordServerFiles();
  return true;
}

}  // namespace dbsetup
