// The Program Manager's DDE commands over the group store.
#include "ntshim/ui/dde.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "ntshim/names.h"
#include "ntshim/root.h"

namespace ntshim::ui::dde {
namespace {

constexpr size_t kMaxStore = 1u << 20;  // a group file larger than this reads as damaged

// Every field stays text, numbers included. The order here is the order of the six tab-separated
// columns that save() writes and load() expects.
struct Item {
  std::string name, command, icon, index, folder, minimise;
};
struct Group {
  std::string name;
  std::vector<Item> items;
};

// Lives from connect() to disconnect(), so a group chosen in one execute() still holds in the
// next.
struct Conv {
  std::string group;  // the current group, empty when none
  bool common = false;
};

// Guards all the state below; each public function takes it first. Where the store lock is needed
// too, it comes second.
std::mutex g_mu;
std::map<Instance, bool> g_instances;
std::map<Conversation, Conv> g_convs;
Instance g_next_instance = 1;
// Counting from 1 leaves 0 free as the answer of a failed connect().
Conversation g_next_conv = 1;
uint32_t g_fail_error = 0;
int g_fail_count = 0;

// Turns a group name into a file name: letters are lowered and other bytes written as %XX, so
// "Main Tools" becomes "main%20tools" and names differing only in ASCII case share a file. A
// leading dot becomes "%2E", and "/" becomes "%2F", so the name stays a single path component. "%"
// itself is escaped as well, which keeps different names apart.
std::string key_of(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string k;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || (c == '.' && !k.empty()))
      k += static_cast<char>(c);
    else {
      k += '%';
      k += hex[c >> 4];
      k += hex[c & 15];
    }
  }
  return k;
}

std::string group_rel(std::string_view name, bool common) {
  return std::string("progman/") + (common ? "common/" : "personal/") + key_of(name) + ".grp";
}

// Tabs and line breaks separate fields and records in the group file, so a name containing one
// could not be read back.
bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s)
    if (c == '\t' || c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}
// Same characters as for names, but a field may be empty and up to 1024 bytes long.
bool valid_field(std::string_view s) {
  for (char c : s)
    if (c == '\t' || c == '\r' || c == '\n' || c == '\0') return false;
  return s.size() <= 1024;
}

// Keeps empty pieces: "a\t\tb" gives three, and an empty text gives one empty piece. load() relies
// on this to count the columns.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t c = s.find(sep);
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// Reads a group file; none when it is absent, too large or damaged.
std::optional<Group> load(std::string_view name, bool common) {
  const std::string p = ntshim::root() + "/" + group_rel(name, common);
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO before the check for a regular file below.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxStore) {
    char b[8192];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0 && text.size() <= kMaxStore) text.append(b, static_cast<size_t>(n));
  }
  ::close(fd);
  // The size is checked again because the file may have grown since fstat(). An empty text also
  // covers a file that failed the checks above.
  if (text.empty() || text.size() > kMaxStore) return std::nullopt;
  std::vector<std::string> lines = split(text, '\n');
  // The last line ends in a newline, so split() leaves one empty piece: "Main\n" gives "Main" and
  // "".
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty() || !valid_name(lines[0])) return std::nullopt;
  Group g;
  g.name = lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = split(lines[i], '\t');
    // One malformed line rejects the whole group, so a later save cannot write back a partly read
    // one.
    if (f.size() != 6 || f[0].empty()) return std::nullopt;
    g.items.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return g;
}

// Writes a temporary file and renames it over the old one, so a reader finds either the former
// group or the new one, never half of it.
bool save(const Group& g, bool common) {
  const std::string p = ntshim::path(group_rel(g.name, common));
  if (p.empty()) return false;
  std::string text = g.name + "\n";
  for (const auto& it : g.items)
    text += it.name + "\t" + it.command + "\t" + it.icon + "\t" + it.index + "\t" + it.folder + "\t" +
            it.minimise + "\n";
  // The temporary file lies beside the target because rename() cannot cross file systems.
  std::string tmp = p + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  // A short write counts as a failure. Syncing before the rename keeps the new name from pointing
  // at data not yet written out.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  // close() stands first so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool remove_group(std::string_view name, bool common) {
  return ::unlink((ntshim::root() + "/" + group_rel(name, common)).c_str()) == 0;
}

// Serialises changes of the store between processes.
struct StoreLock {
  int fd = -1;
  StoreLock() {
    const std::string p = ntshim::path("progman/.lock");
    if (!p.empty()) fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Waits until no other process holds the lock. g_mu already keeps out the other threads of
    // this one.
    if (fd >= 0) flock(fd, LOCK_EX);
  }
  ~StoreLock() {
    // Closing the descriptor also releases the lock.
    if (fd >= 0) ::close(fd);
  }
};

struct Command {
  std::string name;
  std::vector<std::string> args;
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// "[Name(a, b)][Other()]"; none when the text breaks the grammar.
std::optional<std::vector<Command>> parse(std::string_view s) {
  std::vector<Command> out;
  size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  };
  for (;;) {
    blanks();
    // A NUL ends the text just as its real end does.
    if (i == s.size() || s[i] == '\0') break;
    if (s[i++] != '[') return std::nullopt;
    Command c;
    size_t open = s.find('(', i);
    size_t close_bracket = s.find(']', i);
    // A closing bracket before any parenthesis means a command without arguments, as in
    // "[Reload]".
    if (open == std::string_view::npos || (close_bracket != std::string_view::npos && close_bracket < open)) {
      if (close_bracket == std::string_view::npos) return std::nullopt;
      c.name = trim(s.substr(i, close_bracket - i));
      i = close_bracket + 1;
      out.push_back(std::move(c));
      continue;
    }
    c.name = trim(s.substr(i, open - i));
    i = open + 1;
    std::string arg;
    bool quoted = false, any = false;
    for (;;) {
      if (i >= s.size()) return std::nullopt;
      char ch = s[i++];
      if (quoted) {
        // Inside quotes commas, parentheses and brackets are ordinary characters; only the next
        // quote ends the stretch.
        if (ch == '"') quoted = false;
        else arg += ch;
        continue;
      }
      if (ch == '"') {
        // Blanks before the opening quote are not part of the argument.
        if (!any && trim(arg).empty()) arg.clear();
        quoted = true;
        any = true;
      } else if (any && (ch == ' ' || ch == '\t')) {
        // Blanks after a quoted argument are not part of it either.
      } else if (ch == ',' || ch == ')') {
        // Quoted arguments keep their inner blanks, bare ones are trimmed: ("a b ", c d ) gives "a
        // b " and "c d".
        c.args.push_back(any ? arg : trim(arg));
        arg.clear();
        any = false;
        if (ch == ')') break;
      } else {
        arg += ch;
      }
    }
    // Empty parentheses yield one empty argument at first; dropping it makes "[Other()]" equal to
    // "[Other]".
    if (c.args.size() == 1 && c.args[0].empty()) c.args.clear();
    blanks();
    if (i >= s.size() || s[i++] != ']') return std::nullopt;
    out.push_back(std::move(c));
  }
  return out;
}

// A missing argument reads as empty, so commands may leave out trailing ones.
std::string arg(const Command& c, size_t n) { return n < c.args.size() ? c.args[n] : std::string(); }
bool flag(const Command& c, size_t n) { return trim(arg(c, n)) == "1"; }

// Carries out one command; false makes execute() stop. Changes to items load the whole group,
// alter it in memory and save it, which is why the caller must hold the store lock.
bool run(Conv& conv, const Command& c) {
  const std::string& n = c.name;
  if (iequal(n, "CreateGroup") || iequal(n, "ShowGroup")) {
    const std::string name = arg(c, 0);
    const bool common = flag(c, 2);  // CreateGroup(name, path, common), ShowGroup(name, show, common)
    if (!valid_name(name)) return false;
    // A group that loads keeps its items, otherwise an empty one is written. ShowGroup therefore
    // creates a group as well.
    if (!load(name, common) && !save(Group{name, {}}, common)) return false;
    conv.group = name;
    conv.common = common;
    return true;
  }
  if (iequal(n, "DeleteGroup")) {
    const std::string name = arg(c, 0);
    const bool common = flag(c, 1);
    if (!valid_name(name) || !remove_group(name, common)) return false;
    // With its group gone the conversation has no current one, and AddItem fails until another is
    // created or shown.
    if (iequal(conv.group, name) && conv.common == common) conv.group.clear();
    return true;
  }
  if (iequal(n, "AddItem")) {
    if (conv.group.empty()) return false;
    auto g = load(conv.group, conv.common);
    if (!g) return false;
    Item it;
    it.command = arg(c, 0);
    it.name = arg(c, 1);
    // Without a name the last part of the command serves: "C:\APP\RUN.EXE" gives "RUN.EXE".
    if (it.name.empty()) {
      size_t cut = it.command.find_last_of("\\/");
      it.name = cut == std::string::npos ? it.command : it.command.substr(cut + 1);
    }
    it.icon = arg(c, 2);
    it.index = arg(c, 3);
    // Arguments 4, 5 and 7, counted from 0, are not stored.
    it.folder = arg(c, 6);
    it.minimise = arg(c, 8);
    if (!valid_name(it.name) || !valid_field(it.command) || !valid_field(it.icon) ||
        !valid_field(it.index) || !valid_field(it.folder) || !valid_field(it.minimise))
      return false;
    // Goes to the end without a look for duplicates, so adding a name twice leaves two items.
    g->items.push_back(it);
    return save(*g, conv.common);
  }
  if (iequal(n, "DeleteItem") || iequal(n, "ReplaceItem")) {
    if (conv.group.empty()) return false;
    auto g = load(conv.group, conv.common);
    if (!g) return false;
    // Removes only the first item of that name. ReplaceItem does the same and keeps no position,
    // so an AddItem after it appends.
    for (auto i = g->items.begin(); i != g->items.end(); ++i)
      if (iequal(i->name, arg(c, 0))) {
        g->items.erase(i);
        return save(*g, conv.common);
      }
    return false;
  }
  // These two are accepted without any effect; an unknown command fails.
  return iequal(n, "Reload") || iequal(n, "ExitProgman");
}

// Uses up one planned failure per call. With an error of 0 the count still drops, but the
// transaction goes on.
bool take_failure(uint32_t& err) {
  if (g_fail_count <= 0) return false;
  --g_fail_count;
  err = g_fail_error;
  return err != 0;
}

}  // namespace

uint32_t initialize(Instance& out) {
  std::lock_guard<std::mutex> g(g_mu);
  out = g_next_instance++;
  g_instances[out] = true;
  return kOk;
}

void uninitialize(Instance inst) {
  std::lock_guard<std::mutex> g(g_mu);
  g_instances.erase(inst);
}

uint32_t connect(Instance inst, std::string_view service, std::string_view topic, Conversation& out) {
  std::lock_guard<std::mutex> g(g_mu);
  out = 0;
  // An unknown instance is refused before take_failure(), so it does not use up a planned failure.
  if (!g_instances.count(inst)) return kErrDllNotInitialized;
  uint32_t err;
  if (take_failure(err)) return err;
  if (!iequal(service, "PROGMAN") || !iequal(topic, "PROGMAN")) return kErrNoConvEstablished;
  out = g_next_conv++;
  g_convs[out] = Conv{};
  return kOk;
}

void disconnect(Conversation conv) {
  std::lock_guard<std::mutex> g(g_mu);
  g_convs.erase(conv);
}

uint32_t execute(Conversation conv, std::string_view commands, uint32_t) {
  std::lock_guard<std::mutex> g(g_mu);
  auto c = g_convs.find(conv);
  if (c == g_convs.end()) return kErrInvalidParameter;
  uint32_t err;
  if (take_failure(err)) return err;
  if (size_t z = commands.find('\0'); z != std::string_view::npos) commands = commands.substr(0, z);
  // The whole text is parsed before anything runs, so a syntax error changes nothing.
  auto parsed = parse(commands);
  if (!parsed || parsed->empty()) return kErrNotProcessed;
  StoreLock lock;
  // Stops at the first command that fails; what the earlier ones changed stays.
  for (const auto& cmd : *parsed)
    if (!run(c->second, cmd)) return kErrNotProcessed;
  return kOk;
}

uint32_t request(Conversation conv, std::string_view item, std::string& reply, uint32_t) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_convs.count(conv)) return kErrInvalidParameter;
  uint32_t err;
  if (take_failure(err)) return err;
  StoreLock lock;
  if (iequal(item, "Groups")) {
    reply.clear();
    for (bool common : {false, true}) {
      std::error_code ec;
      const std::string dir = ntshim::root() + (common ? "/progman/common" : "/progman/personal");
      // With the error code a missing directory simply counts as empty instead of throwing.
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string f = e.path().filename().string();
        // Passes over the temporary files of save(), whose names go on after ".grp".
        if (f.size() < 5 || f.substr(f.size() - 4) != ".grp") continue;
        // Read through the file's own first line: the name as given.
        std::string name;
        if (FILE* fp = std::fopen(e.path().c_str(), "re")) {
          // Holds the longest valid name, 255 bytes, with its line ending.
          char line[300];
          if (std::fgets(line, sizeof line, fp)) name = line;
          std::fclose(fp);
        }
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // Lists a group only if its name leads back to this very file, since load() finds files by
        // that key.
        if (valid_name(name) && key_of(name) + ".grp" == f) reply += name + "\r\n";
      }
    }
    return kOk;
  }
  // The group shown last when it has that name, else a personal group of
  // that name, then a common one.
  const Conv& cv = g_convs[conv];
  const bool first = !cv.group.empty() && iequal(cv.group, item) ? cv.common : false;
  // Tries both stores: common first if the current group is a common one of that name, otherwise
  // personal first.
  for (bool common : {first, !first}) {
    auto grp = load(item, common);
    if (!grp) continue;
    // The first line holds name, file and item count, as in
    // "Main",<root>/progman/personal/main.grp,2, and one line per item follows.
    reply = "\"" + grp->name + "\"," + ntshim::root() + "/" + group_rel(grp->name, common) + "," +
            std::to_string(grp->items.size()) + "\r\n";
    // The zeros fill columns for which nothing is stored; an empty index or minimise is sent as 0.
    for (const auto& it : grp->items)
      reply += "\"" + it.name + "\",\"" + it.command + "\"," + it.folder + "," + it.icon + ",0,0," +
               (it.index.empty() ? "0" : it.index) + ",0," + (it.minimise.empty() ? "0" : it.minimise) +
               "\r\n";
    return kOk;
  }
  return kErrNotProcessed;
}

// Makes the next n calls of connect(), execute() or request() that pass their handle check fail
// with this error; n of 0 ends it.
void fail_transactions(uint32_t error, int n) {
  std::lock_guard<std::mutex> g(g_mu);
  g_fail_error = error;
  g_fail_count = n;
}

}  // namespace ntshim::ui::dde
