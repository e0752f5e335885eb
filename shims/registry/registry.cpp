/*
 * Runs the registry operations on hive files reached through HiveLock. A typical call checks the
 * access bits in the Key, picks the file for its machine and root, takes that file's lock, finds
 * the node from the stored path and runs a small function on it, which sets a flag when the tree
 * must be written. A Key holds no pointer into the tree, so its path is walked afresh at each
 * operation. Hives loaded from other files become ordinary keys in the store, while a table in
 * this process keeps their file names and share locks.
 */
#include "ntshim/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include "hive.h"
#include "ntshim/names.h"
#include "ntshim/identity.h"

namespace ntshim::reg {

using detail::HiveLock;
using detail::Node;
using detail::upper;

// Key's fields are private and this struct is its one friend, so open keys are built here.
struct KeyAccess {
  static Key make(std::string machine, Root r, std::string path, uint32_t access) {
    Key k;
    k.machine_ = std::move(machine);
    k.root_ = r;
    k.path_ = std::move(path);
    k.access_ = access;
    k.open_ = true;
    return k;
  }
};

namespace {

const char* root_file(Root r) {
  switch (r) {
    case Root::ClassesRoot: return "HKCR.reg";
    case Root::CurrentUser: return "HKCU.reg";
    case Root::LocalMachine: return "HKLM.reg";
    case Root::Users: return "HKU.reg";
  }
  return nullptr;
}

// "\\name" or "name" -> upper-case name; "" for the local machine; false
// for a name that cannot be a machine name.
bool normalize_machine(std::string_view m, std::string& out) {
  if (m.substr(0, 2) == "\\\\") m.remove_prefix(2);
  out = upper(m);
  if (out.empty() || out == "." || out == "LOCALHOST" || out == local_machine_name()) {
    out.clear();
    return true;
  }
  // The name becomes one directory level under registry/machines, so '/' must not get through, and
  // a name that is just ".." would lead out of that directory.
  if (out.size() > 63) return false;
  for (char c : out)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return out != "..";
}

std::string machine_dir(const std::string& m) { return "registry/machines/" + m; }

// A machine is known when its directory exists. A missing state file, an empty one or a word other
// than the two tested here counts as reachable.
Error machine_state(const std::string& m) {
  std::string dir = ntshim::root() + "/" + machine_dir(m);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kBadNetPath;
  std::ifstream f(dir + "/state");
  std::string word;
  if (f >> word) {
    if (word == "unreachable") return kServerUnavailable;
    if (word == "refused") return kAccessDenied;
  }
  return kOk;
}

// A remote machine's state is read again at each call, so a switch takes effect at the next
// operation. The local path is remembered under ntshim::root() and the file name, so a changed
// root gets an entry of its own.
Error hive_file(const std::string& machine, Root r, std::string& file) {
  const char* name = root_file(r);
  if (!name) return kInvalidHandle;
  if (!machine.empty()) {
    if (Error e = machine_state(machine)) return e;
    file = ntshim::path(machine_dir(machine) + "/" + name);
  } else {
    // Made (with its folder) once per state directory: the store code
    // makes the folder again should it go.
    static std::mutex mu;
    static auto* known = new std::map<std::string, std::string>();
    std::string key = ntshim::root() + '\n' + name;
    std::lock_guard<std::mutex> g(mu);
    auto it = known->find(key);
    if (it != known->end()) {
      file = it->second;
    } else {
      file = ntshim::path(std::string("registry/local/") + name);
      if (!file.empty()) known->emplace(key, file);
    }
  }
  return file.empty() ? kBadDb : kOk;
}

// The hive lock is held while f runs, so no other holder changes the tree meanwhile. Node pointers
// must not leave f, since the tree may be dropped or reloaded later. When f reports a change and
// saving it fails, kCantWrite replaces f's own result.
template <class F>
Error with_hive(const std::string& machine, Root r, F&& f) {
  std::string file;
  if (Error e = hive_file(machine, r, file)) return e;
  HiveLock lock(file);
  if (!lock.ok()) return kBadDb;
  Node* root = lock.hive();
  if (!root) return kBadDb;
  bool changed = false;
  Error e = f(*root, changed);
  if (changed && !lock.changed()) return kCantWrite;
  return e;
}

// Splits a path at '\'. A trailing '\' is allowed; a leading one or an
// empty or over-long component is not.
Error split(std::string_view p, std::vector<std::string_view>& parts) {
  parts.clear();
  if (p.empty()) return kOk;
  // One trailing '\' is dropped, so "A\B\" gives "A" and "B". A path that is a single '\' becomes
  // empty and is refused, and a second trailing '\' fails in the loop as an empty component. The
  // views in parts point into the caller's text, which must outlive them.
  if (p.back() == '\\') p.remove_suffix(1);
  if (p.empty()) return kBadPathName;
  size_t i = 0;
  while (true) {
    size_t j = p.find('\\', i);
    std::string_view c = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (c.empty() || c.size() > kMaxKeyName || c.find('\0') != std::string_view::npos)
      return kBadPathName;
    parts.push_back(c);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return kOk;
}

// An empty path gives the root. A malformed path and a missing key both give nullptr, which
// callers report as kKeyDeleted.
Node* walk(Node& root, std::string_view path) {
  std::vector<std::string_view> parts;
  if (split(path, parts)) return nullptr;
  Node* n = &root;
  for (auto c : parts) {
    n = n->find(c);
    if (!n) return nullptr;
  }
  return n;
}

Error check_open(const Key& k, uint32_t need) {
  if (!k.is_open()) return kInvalidHandle;
  // The needed bits must all be present. For a need of 0x6, kWrite (0x20006) passes and kRead
  // (0x20019) does not; a need of 0 asks just that the key is open.
  if ((k.access() & need) != need) return kAccessDenied;
  return kOk;
}

// The node of an open key, or kKeyDeleted.
template <class F>
Error with_key(const Key& k, uint32_t need, F&& f) {
  if (Error e = check_open(k, need)) return e;
  return with_hive(k.machine(), k.root(), [&](Node& root, bool& changed) -> Error {
    Node* n = walk(root, k.path());
    if (!n) return kKeyDeleted;
    return f(*n, changed);
  });
}

std::string join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return a + "\\" + std::string(b);
}

}  // namespace

std::string_view root_name(Root r) {
  switch (r) {
    case Root::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case Root::CurrentUser: return "HKEY_CURRENT_USER";
    case Root::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Root::Users: return "HKEY_USERS";
  }
  return "";
}

namespace {

std::unique_ptr<Node> copy_tree(const Node& n) {
  auto c = std::make_unique<Node>();
  c->name = n.name;
  c->values = n.values;
  c->security = n.security;
  c->security_info = n.security_info;
  c->denied = n.denied;
  for (const auto& [u, sub] : n.subs) c->subs.emplace(u, copy_tree(*sub));
  return c;
}

// Reads a hive file in the store's text form.
Error read_hive_file(const std::string& file, Node& out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kFileNotFound : kAccessDenied;
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= (64u << 20)) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Reading stops once the text has passed 64 MiB (67108864 bytes), and such a text is refused
  // without being parsed.
  if (n < 0 || text.size() > (64u << 20)) return kBadDb;
  if (!parse_hive(text, out)) return kBadDb;
  return kOk;
}

}  // namespace

// The text is made under the hive lock and written after its release, so a slow disk does not hold
// up other users of the hive. The privilege takes the place of an access check, so with_key is
// given a need of 0.
Error save_key(const Key& k, const std::string& file) {
  if (!ntshim::security::has_privilege("SeBackupPrivilege")) return kPrivilegeNotHeld;
  std::string text;
  Error e = with_key(k, 0, [&](Node& n, bool&) -> Error {
    std::unique_ptr<Node> c = copy_tree(n);
    c->name.clear();
    text = format_hive(*c);
    return kOk;
  });
  if (e) return e;
  // O_EXCL makes this fail when the name exists, even as a link, so nothing is overwritten and the
  // unlink after a failed write removes a file this call created.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? kAlreadyExists : errno == ENOENT ? Error{3} : kAccessDenied;
  bool ok = true;
  for (size_t off = 0; ok && off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else off += static_cast<size_t>(w);
  }
  // fsync and close stand on the left of && so that both run even after a failed write; otherwise
  // the descriptor would leak.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(file.c_str());
    return kAccessDenied;
  }
  return kOk;
}

// The file is parsed before the hive is touched, so a malformed one changes nothing. The key keeps
// its own name and denied mask, while the sub-keys arrive with the masks stored in the file.
Error restore_key(const Key& k, const std::string& file) {
  if (!ntshim::security::has_privilege("SeRestorePrivilege")) return kPrivilegeNotHeld;
  Node saved;
  if (Error e = read_hive_file(file, saved)) return e;
  return with_key(k, kSetValue | kCreateSubKey, [&](Node& node, bool& changed) -> Error {
    // A key whose writes are refused (a live hive in use) is not restored.
    if (node.denied & (kSetValue | kCreateSubKey)) return kAccessDenied;
    node.values = std::move(saved.values);
    node.subs = std::move(saved.subs);
    if (!saved.security.empty()) {
      node.security = saved.security;
      node.security_info = saved.security_info;
    }
    changed = true;
    return kOk;
  });
}

std::string local_machine_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "LOCALHOST";
  return upper(buf);
}

Key local_root(Root r) { return KeyAccess::make("", r, "", kAllAccess); }

// out is closed first, so a failed connect leaves no earlier key open in it. The hive itself is
// not read here; an unreadable store shows up at the first operation on the key.
Error connect(std::string_view machine, Root r, Key& out) {
  out.close();
  std::string m;
  if (!normalize_machine(machine, m)) return kBadNetPath;
  if (!root_file(r)) return kInvalidHandle;
  if (!m.empty())
    if (Error e = machine_state(m)) return e;
  out = KeyAccess::make(m, r, "", kAllAccess);
  return kOk;
}

// The new path is built from stored names, so opening "software" where "Software" is stored gives
// a key whose path reads "Software". out is assigned last and stays as it was on failure.
Error open_key(const Key& parent, std::string_view sub, uint32_t access, Key& out) {
  std::vector<std::string_view> parts;
  if (Error e = split(sub, parts)) return e;
  if (!parent.is_open()) return kInvalidHandle;
  std::string path = parent.path();
  Error e = with_hive(parent.machine(), parent.root(), [&](Node& root, bool&) -> Error {
    Node* n = walk(root, parent.path());
    if (!n) return kKeyDeleted;
    for (auto c : parts) {
      n = n->find(c);
      if (!n) return kFileNotFound;
      path = join(path, n->name);
    }
    // One denied bit among those requested is enough to refuse: with a mask of 0x2, kWrite
    // (0x20006) fails and kRead (0x20019) opens. Masks of keys passed on the way are not looked
    // at.
    if (access & n->denied) return kAccessDenied;
    return kOk;
  });
  if (e == kOk) out = KeyAccess::make(parent.machine(), parent.root(), path, access);
  return e;
}

Error create_key(const Key& parent, std::string_view sub, uint32_t access,
                 std::string_view security, Key& out, bool* created) {
  std::vector<std::string_view> parts;
  if (Error e = split(sub, parts)) return e;
  if (!parent.is_open()) return kInvalidHandle;
  std::string path = parent.path();
  bool made = false;
  Error e = with_hive(parent.machine(), parent.root(), [&](Node& root, bool& changed) -> Error {
    Node* n = walk(root, parent.path());
    if (!n) return kKeyDeleted;
    for (auto c : parts) {
      Node* child = n->find(c);
      if (!child) {
        // The parent needs kCreateSubKey for the first missing level. Once one key has been made,
        // the levels below it are new as well and need no further right; levels that exist need
        // none.
        if (!(parent.access() & kCreateSubKey) && !made) return kAccessDenied;
        auto nn = std::make_unique<Node>();
        nn->name = std::string(c);
        nn->security = std::string(security);
        child = nn.get();
        n->subs.emplace(upper(c), std::move(nn));
        made = changed = true;
      }
      n = child;
      path = join(path, n->name);
    }
    if (!made && (access & n->denied)) return kAccessDenied;
    return kOk;
  });
  if (e == kOk) out = KeyAccess::make(parent.machine(), parent.root(), path, access);
  if (created) *created = e == kOk && made;
  return e;
}

Error delete_key(const Key& parent, std::string_view sub) {
  std::vector<std::string_view> parts;
  if (Error e = split(sub, parts)) return e;
  // An empty sub would name the parent itself, which this call does not delete.
  if (parts.empty()) return kInvalidParameter;
  if (!parent.is_open()) return kInvalidHandle;
  return with_hive(parent.machine(), parent.root(), [&](Node& root, bool& changed) -> Error {
    Node* n = walk(root, parent.path());
    if (!n) return kKeyDeleted;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      n = n->find(parts[i]);
      if (!n) return kFileNotFound;
    }
    Node* t = n->find(parts.back());
    if (!t) return kFileNotFound;
    if (!t->subs.empty() || (t->denied & kDelete)) return kAccessDenied;
    n->subs.erase(upper(parts.back()));
    changed = true;
    return kOk;
  });
}

Error set_value(const Key& k, std::string_view name, uint32_t type, std::string_view data) {
  if (name.size() > kMaxValueName) return kInvalidParameter;
  return with_key(k, kSetValue, [&](Node& n, bool& changed) -> Error {
    // An existing value is overwritten in place, so it keeps its position in the enumeration and
    // the spelling of its name; a new one goes to the end.
    if (auto* v = n.find_value(name)) {
      v->type = type;
      v->data = std::string(data);
    } else {
      n.values.push_back({std::string(name), type, std::string(data)});
    }
    changed = true;
    return kOk;
  });
}

Error query_value(const Key& k, std::string_view name, uint32_t* type, std::string* data) {
  return with_key(k, kQueryValue, [&](Node& n, bool&) -> Error {
    auto* v = n.find_value(name);
    if (!v) return kFileNotFound;
    if (type) *type = v->type;
    if (data) *data = v->data;
    return kOk;
  });
}

Error delete_value(const Key& k, std::string_view name) {
  return with_key(k, kSetValue, [&](Node& n, bool& changed) -> Error {
    for (auto it = n.values.begin(); it != n.values.end(); ++it)
      if (ntshim::iequal(it->name, name)) {
        // erase invalidates the iterator, so the loop must end here. Names are unique without
        // regard to case, so no second match is left behind.
        n.values.erase(it);
        changed = true;
        return kOk;
      }
    return kFileNotFound;
  });
}

// The index counts in map order. Each call takes the lock anew, so changes between calls shift the
// positions: after the key at index 0 is deleted, the one that was at 1 is found at 0. A
// ChangeLock keeps other processes from causing such shifts.
Error enum_key(const Key& k, uint32_t index, std::string& name) {
  return with_key(k, kEnumerateSubKeys, [&](Node& n, bool&) -> Error {
    if (index >= n.subs.size()) return kNoMoreItems;
    auto it = n.subs.begin();
    std::advance(it, index);
    name = it->second->name;
    return kOk;
  });
}

Error enum_value(const Key& k, uint32_t index, std::string& name, uint32_t* type,
                 std::string* data) {
  return with_key(k, kQueryValue, [&](Node& n, bool&) -> Error {
    if (index >= n.values.size()) return kNoMoreItems;
    const auto& v = n.values[index];
    name = v.name;
    if (type) *type = v.type;
    if (data) *data = v.data;
    return kOk;
  });
}

// The figures are gathered under one lock, so they agree with each other. Name lengths are counted
// in bytes, and info is left as it was when the key cannot be reached.
Error query_info(const Key& k, KeyInfo& info) {
  return with_key(k, kQueryValue, [&](Node& n, bool&) -> Error {
    info = KeyInfo();
    info.subkeys = static_cast<uint32_t>(n.subs.size());
    for (const auto& [u, c] : n.subs)
      info.max_subkey_len = std::max<uint32_t>(info.max_subkey_len, static_cast<uint32_t>(c->name.size()));
    info.values = static_cast<uint32_t>(n.values.size());
    for (const auto& v : n.values) {
      info.max_value_name_len = std::max<uint32_t>(info.max_value_name_len, static_cast<uint32_t>(v.name.size()));
      info.max_value_len = std::max<uint32_t>(info.max_value_len, static_cast<uint32_t>(v.data.size()));
    }
    info.security_len = static_cast<uint32_t>(n.security.size());
    return kOk;
  });
}

Error set_security(const Key& k, uint32_t info, std::string_view descriptor) {
  return with_key(k, kWriteDac, [&](Node& n, bool& changed) -> Error {
    n.security = std::string(descriptor);
    n.security_info = info;
    changed = true;
    return kOk;
  });
}

Error get_security(const Key& k, std::string& descriptor, uint32_t* info) {
  return with_key(k, 0, [&](Node& n, bool&) -> Error {
    descriptor = n.security;
    if (info) *info = n.security_info;
    return kOk;
  });
}

Error set_string(const Key& k, std::string_view name, std::string_view text, uint32_t type) {
  std::string data(text);
  // The NUL is added even when text already ends in one. "abc" is stored as 4 bytes, and
  // get_string takes one NUL off again, so the text comes back unchanged.
  data += '\0';
  return set_value(k, name, type, data);
}

Error get_string(const Key& k, std::string_view name, std::string& text) {
  uint32_t type = 0;
  std::string data;
  if (Error e = query_value(k, name, &type, &data)) return e;
  if (type != kSz && type != kExpandSz) return kInvalidData;
  if (!data.empty() && data.back() == '\0') data.pop_back();
  text = std::move(data);
  return kOk;
}

Error set_dword(const Key& k, std::string_view name, uint32_t v) {
  // The lowest byte goes first whatever the host's byte order: 0x12345678 is stored as 78 56 34
  // 12.
  char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
               static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  return set_value(k, name, kDword, std::string_view(b, 4));
}

Error get_dword(const Key& k, std::string_view name, uint32_t& v) {
  uint32_t type = 0;
  std::string data;
  if (Error e = query_value(k, name, &type, &data)) return e;
  if (type != kDword || data.size() != 4) return kInvalidData;
  // Going through unsigned char prevents sign extension: where char is signed, a byte of 0xFF
  // would widen to 0xFFFFFFFF and swamp the other three.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  v = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
  return kOk;
}

// Keeps a HiveLock on the root's file for the lifetime of this object. Operations by the same
// thread then nest inside it, where changed() puts off the write. The lock rests on a recursive
// mutex, so the thread that made the object must also destroy it. On failure lock_ stays null and
// status_ says why.
ChangeLock::ChangeLock(std::string_view machine, Root r) {
  std::string m, file;
  if (!normalize_machine(machine, m)) {
    status_ = kBadNetPath;
    return;
  }
  if ((status_ = hive_file(m, r, file))) return;
  auto* l = new HiveLock(file);
  if (!l->ok()) {
    delete l;
    status_ = kBadDb;
    return;
  }
  lock_ = l;
}

ChangeLock::ChangeLock(const Key& k) : ChangeLock(k.machine(), k.root()) {}

ChangeLock::~ChangeLock() { delete static_cast<HiveLock*>(lock_); }

Error add_machine(std::string_view machine) {
  std::string m;
  if (!normalize_machine(machine, m) || m.empty()) return kInvalidParameter;
  std::string p = ntshim::path(machine_dir(m) + "/state");
  if (p.empty()) return kCantWrite;
  return kOk;
}

Error set_machine_state(std::string_view machine, MachineState s) {
  std::string m;
  if (!normalize_machine(machine, m) || m.empty()) return kInvalidParameter;
  std::string p = ntshim::path(machine_dir(m) + "/state");
  if (p.empty()) return kCantWrite;
  std::ofstream f(p, std::ios::trunc);
  // The first two words must match those machine_state tests for; "reachable" matches neither and
  // so ends in kOk there.
  f << (s == MachineState::Unreachable ? "unreachable\n"
        : s == MachineState::Refused   ? "refused\n"
                                       : "reachable\n");
  return f ? kOk : kCantWrite;
}

// The mask replaces the earlier one. Keys already open keep their access, since check_open looks
// at the Key and not at the node, but delete_key and restore_key read the mask at each call.
Error set_denied_access(const Key& k, uint32_t mask) {
  return with_key(k, 0, [&](Node& n, bool& changed) -> Error {
    n.denied = mask;
    changed = true;
    return kOk;
  });
}

// --- Loaded hives ----------------------------------------------------------

namespace {

// A byte-range lock may lie past the end of the file, so locking this offset neither needs nor
// changes any content.
constexpr off_t kShareByte = off_t{1} << 62;  // the files shim's share byte

struct Loaded {
  std::string file;
  int lock_fd = -1;
};
std::mutex g_loaded_mu;
std::map<std::string, Loaded> g_loaded;  // "<root> <upper path>" -> hive

// The path is folded so that lookups ignore case: LocalMachine with "Soft" gives "2147483650
// SOFT".
std::string loaded_name(Root r, std::string_view path) {
  return std::to_string(static_cast<uint32_t>(r)) + " " + upper(path);
}

// The system holds a loaded hive's file open without sharing: the share
// byte of the files shim, locked for writing on a description of its own.
int lock_hive_file(const std::string& file) {
  // A write lock needs a descriptor open for writing. F_OFD_SETLK does not wait, so a file locked
  // elsewhere fails at once. A failed open gives -1 as well, and load_key reports both as a
  // sharing violation.
  int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareByte;
  fl.l_len = 1;
  fl.l_type = F_WRLCK;
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string pending_file() { return ntshim::root() + "/registry/pending_replace"; }

}  // namespace

Error load_key(Root r, std::string_view sub, const std::string& file) {
  if (!ntshim::security::has_privilege("SeRestorePrivilege")) return kPrivilegeNotHeld;
  if ((r != Root::Users && r != Root::LocalMachine) || sub.empty() || sub.find('\\') != std::string_view::npos)
    return kInvalidParameter;
  Node tree;
  if (Error e = read_hive_file(file, tree)) return e;
  // Held across the store change and the table entry, so that unload_key and replace_key in
  // another thread do not see one without the other.
  std::lock_guard<std::mutex> l(g_loaded_mu);
  std::string name = loaded_name(r, sub);
  if (g_loaded.count(name)) return kAccessDenied;
  int lock = lock_hive_file(file);
  if (lock < 0) return ntshim::kErrSharingViolation;
  Error e = with_hive("", r, [&](Node& root, bool& changed) -> Error {
    if (root.find(sub)) return kAccessDenied;  // a key of that name exists
    auto n = std::make_unique<Node>();
    n->name = std::string(sub);
    n->values = std::move(tree.values);
    n->subs = std::move(tree.subs);
    n->security = tree.security;
    n->security_info = tree.security_info;
    root.subs.emplace(upper(sub), std::move(n));
    changed = true;
    return kOk;
  });
  // Until the table entry is made the lock descriptor belongs to this function, which must close
  // it on failure or the file would stay locked.
  if (e) {
    ::close(lock);
    return e;
  }
  g_loaded[name] = Loaded{file, lock};
  return kOk;
}

Error unload_key(Root r, std::string_view sub) {
  if (!ntshim::security::has_privilege("SeRestorePrivilege")) return kPrivilegeNotHeld;
  std::lock_guard<std::mutex> l(g_loaded_mu);
  auto it = g_loaded.find(loaded_name(r, sub));
  if (it == g_loaded.end()) return kInvalidParameter;
  // The key's present content goes back to its file, through a temporary
  // file beside it.
  std::string text;
  Error e = with_hive("", r, [&](Node& root, bool& changed) -> Error {
    Node* n = root.find(sub);
    if (!n) return kKeyDeleted;
    std::unique_ptr<Node> c = copy_tree(*n);
    c->name.clear();
    text = format_hive(*c);
    root.subs.erase(upper(sub));
    changed = true;
    return kOk;
  });
  if (e) return e;
  const std::string& file = it->second.file;
  std::string tmp = file + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0;
  for (size_t off = 0; ok && off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else off += static_cast<size_t>(w);
  }
  ok = fd >= 0 && ::fsync(fd) == 0 && ok;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok && fd >= 0) ::unlink(tmp.c_str());
  // This lock sits on the file as it was loaded, not on the one renamed into its place. Closing
  // the descriptor frees it whether or not the write succeeded.
  if (it->second.lock_fd >= 0) ::close(it->second.lock_fd);
  g_loaded.erase(it);
  return ok ? kOk : kCantWrite;
}

Error replace_key(const Key& k, const std::string& new_file, const std::string& old_file) {
  if (!ntshim::security::has_privilege("SeRestorePrivilege")) return kPrivilegeNotHeld;
  if (!k.is_open() || !k.machine().empty()) return kInvalidHandle;
  std::string hive;
  {
    std::lock_guard<std::mutex> l(g_loaded_mu);
    auto it = g_loaded.find(loaded_name(k.root(), k.path()));
    if (it == g_loaded.end()) return kInvalidParameter;  // not the root of a loaded hive
    hive = it->second.file;
  }
  // Parsed just to learn whether the file has the right form; the tree is thrown away and the file
  // is read again when the replacement is applied.
  Node probe;
  if (Error e = read_hive_file(new_file, probe)) return e;
  // A tab separates the fields of a record and a newline ends it, so file names holding either
  // cannot be stored.
  for (const std::string* f : {static_cast<const std::string*>(&hive), &new_file, &old_file})
    if (f->find_first_of("\t\n") != std::string::npos) return kInvalidParameter;
  std::string line = std::to_string(static_cast<uint32_t>(k.root())) + "\t" + k.path() + "\t" + hive + "\t" +
                     new_file + "\t" + old_file + "\n";
  // O_APPEND puts the record at the end even when several processes add to the file.
  int fd = ::open(pending_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kCantWrite;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok ? kOk : kCantWrite;
}

std::vector<std::string> pending_replacements() {
  std::vector<std::string> out;
  std::ifstream f(pending_file());
  std::string l;
  while (std::getline(f, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Takes the records in the order they were added. A record that fails is passed over and the next
// one is tried; the result is the error of the last failure, or kOk when there was none.
Error apply_pending_replacements() {
  std::vector<std::string> lines = pending_replacements();
  Error result = kOk;
  for (const std::string& l : lines) {
    std::vector<std::string> f;
    size_t p = 0;
    for (;;) {
      size_t t = l.find('\t', p);
      f.push_back(l.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    if (f.size() != 5) {
      result = kBadDb;
      continue;
    }
    Root r = static_cast<Root>(std::stoul(f[0]));
    const std::string &path = f[1], &hive = f[2], &nw = f[3], &old = f[4];
    // The old hive is kept under the old name, the new one takes its place,
    // and the system loads it as it starts.
    ::unlink(old.c_str());
    if (::rename(hive.c_str(), old.c_str()) != 0 || ::rename(nw.c_str(), hive.c_str()) != 0) {
      result = kCantWrite;
      continue;
    }
    Node tree;
    if (Error e = read_hive_file(hive, tree)) {
      result = e;
      continue;
    }
    std::lock_guard<std::mutex> lk(g_loaded_mu);
    Error e = with_hive("", r, [&](Node& root, bool& changed) -> Error {
      Node* n = walk(root, path);
      if (!n) return kKeyDeleted;
      // Values and sub-keys are replaced, while the key keeps its name, security and denied mask.
      n->values = std::move(tree.values);
      n->subs = std::move(tree.subs);
      changed = true;
      return kOk;
    });
    if (e) result = e;
    auto it = g_loaded.find(loaded_name(r, path));
    if (it != g_loaded.end()) {
      // A descriptor follows the file and not its name, so the earlier lock now sits on the file
      // kept under the old name. It is closed and the new file is locked instead; if that fails
      // lock_fd becomes -1, which the code that closes it checks for.
      if (it->second.lock_fd >= 0) ::close(it->second.lock_fd);
      it->second.lock_fd = lock_hive_file(hive);
    }
  }
  ::unlink(pending_file().c_str());
  return result;
}

}  // namespace ntshim::reg
