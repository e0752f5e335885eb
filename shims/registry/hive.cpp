/*
 * Keeps an in-memory tree of keys and values in step with a text file that several processes may
 * share. A save formats the whole tree into a temporary file and renames it over the old one; a
 * load parses the same line form back. The caller holds a HiveLock, edits the tree that hive()
 * returns and then calls changed(). Holders in one process share a State for each file path, so a
 * parsed tree outlives one lock and is read again once the file is found to differ.
 */
#include "hive.h"

#include "ntshim/names.h"
#include "ntshim/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ntshim::reg::detail {

namespace {
constexpr std::string_view kMagic = "ntshim-registry 1";

void put_hex(std::string& out, unsigned char c) {
  static const char* d = "0123456789ABCDEF";
  out += '%';
  out += d[c >> 4];
  out += d[c & 15];
}
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// Folds ASCII letters alone, whatever the locale. The result is the map key in Node::subs, so
// lookup, insertion and erasure must all use this same folding.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

Node* Node::find(std::string_view n) const {
  auto it = subs.find(upper(n));
  return it == subs.end() ? nullptr : it->second.get();
}

Value* Node::find_value(std::string_view n) {
  for (auto& v : values)
    if (ntshim::iequal(v.name, n)) return &v;
  return nullptr;
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Spaces and newlines separate fields and lines, and '\' separates path levels, so these bytes
    // must not appear raw; '%' is the escape sign itself. "My Key" becomes "My%20Key".
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '\\') put_hex(out, c);
    else out += static_cast<char>(c);
  }
  return out;
}

bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both hex digits must lie inside the text: "%4" has size 2 and fails here at i = 0, while
      // "%41" has size 3 and gives 'A'.
      if (i + 2 >= s.size()) return false;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c <= 0x20 || c >= 0x7F || c == '\\') {
      return false;
    } else {
      out += static_cast<char>(c);
    }
  }
  return true;
}

namespace {

// Writes a node before its children, which gives parse_hive the parent-first order it insists on.
// The path is already escaped when passed in, and an empty one means the root.
void format_node(const Node& n, const std::string& path, std::string& out) {
  out += "K ";
  out += path.empty() ? "\\" : path;
  out += '\n';
  if (!n.security.empty() || n.security_info) {
    out += "S " + std::to_string(n.security_info) + " :" + escape(n.security) + '\n';
  }
  if (n.denied) out += "D " + std::to_string(n.denied) + '\n';
  for (const auto& v : n.values)
    out += "V " + std::to_string(v.type) + " :" + escape(v.name) + " :" + escape(v.data) + '\n';
  for (const auto& [u, child] : n.subs) format_node(*child, path + "\\" + escape(child->name), out);
}

bool parse_u32(std::string_view s, uint32_t& v) {
  // Ten digits are enough for 4294967295, and the cap keeps the 64-bit sum from overflowing, so
  // the range check after the loop sees the true number.
  if (s.empty() || s.size() > 10) return false;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + static_cast<unsigned>(c - '0');
  }
  if (x > 0xFFFFFFFFull) return false;
  v = static_cast<uint32_t>(x);
  return true;
}

// "NUMBER :escaped" -> number and unescaped text.
bool parse_num_field(std::string_view s, uint32_t& num, std::string_view& rest) {
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos || !parse_u32(s.substr(0, sp), num)) return false;
  rest = s.substr(sp + 1);
  return true;
}

// Takes ":text" from the front of s and moves s past it. A field that is not the last ends at a
// space, which escaped text cannot contain. From ":a%20b :x" a call with last false yields "a b"
// and leaves ":x".
bool parse_field(std::string_view& s, std::string& out, bool last) {
  if (s.empty() || s[0] != ':') return false;
  size_t end = last ? s.size() : s.find(' ');
  if (end == std::string_view::npos) return false;
  if (!unescape(s.substr(1, end - 1), out)) return false;
  s = last ? std::string_view() : s.substr(end + 1);
  return true;
}

}  // namespace

std::string format_hive(const Node& root) {
  std::string out(kMagic);
  out += '\n';
  format_node(root, "", out);
  return out;
}

// Builds the tree line by line, with cur as the key that S, D and V lines apply to. On failure
// root may hold part of a tree, so the caller must discard it.
bool parse_hive(std::string_view text, Node& root) {
  root = Node();
  size_t pos = text.find('\n');
  // Empty text counts as an empty tree; other text must begin with the magic line.
  if (pos == std::string_view::npos || text.substr(0, pos) != kMagic) return text.empty();
  text.remove_prefix(pos + 1);
  Node* cur = nullptr;
  while (!text.empty()) {
    pos = text.find('\n');
    if (pos == std::string_view::npos) return false;  // last line must end
    std::string_view line = text.substr(0, pos);
    text.remove_prefix(pos + 1);
    if (line.size() < 2 || line[1] != ' ') return false;
    std::string_view body = line.substr(2);
    switch (line[0]) {
      case 'K': {
        if (body.empty() || body[0] != '\\') return false;
        if (body == "\\") {
          if (cur) return false;  // the root comes first, once
          cur = &root;
          break;
        }
        if (!cur) return false;
        // Walks down from the root. Levels before the last must exist and the last must not, so
        // for "\A\B" key A is found and B is added beneath it.
        Node* n = &root;
        std::string_view rest = body.substr(1);
        while (true) {
          size_t bs = rest.find('\\');
          std::string name;
          if (!unescape(rest.substr(0, bs), name) || name.empty() || name.size() > 255) return false;
          bool last = bs == std::string_view::npos;
          Node* child = n->find(name);
          if (last) {
            if (child) return false;  // each key once
            auto nn = std::make_unique<Node>();
            nn->name = name;
            child = nn.get();
            n->subs.emplace(upper(name), std::move(nn));
            n = child;
            break;
          }
          if (!child) return false;  // parents come before children
          n = child;
          rest = rest.substr(bs + 1);
        }
        cur = n;
        break;
      }
      case 'S': {
        if (!cur) return false;
        std::string_view rest;
        if (!parse_num_field(body, cur->security_info, rest)) return false;
        if (!parse_field(rest, cur->security, true)) return false;
        break;
      }
      case 'D':
        if (!cur || !parse_u32(body, cur->denied)) return false;
        break;
      case 'V': {
        if (!cur) return false;
        Value v;
        std::string_view rest;
        if (!parse_num_field(body, v.type, rest)) return false;
        if (!parse_field(rest, v.name, false) || !parse_field(rest, v.data, true)) return false;
        if (cur->find_value(v.name)) return false;
        cur->values.push_back(std::move(v));
        break;
      }
      default:
        return false;
    }
  }
  return cur != nullptr;
}

namespace {
std::string parent_dir(const std::string& file) {
  size_t cut = file.rfind('/');
  return cut == std::string::npos ? std::string(".") : file.substr(0, cut);
}
}  // namespace

bool save_hive(const std::string& file, const Node& root, int* keep_fd) {
  std::string text = format_hive(root);
  std::string tmp = file + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0 && errno == ENOENT && make_dirs(parent_dir(file))) {
    tmp = file + ".XXXXXX";
    fd = mkstemp(tmp.data());
  }
  if (fd < 0) return false;
  fchmod(fd, 0600);
  size_t off = 0;
  bool ok = true;
  while (off < text.size()) {
    ssize_t w = write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(w);
  }
  // fsync comes before the rename, so that the file name does not come to point at contents that
  // may not have reached the disk.
  if (ok && fsync(fd) != 0) ok = false;
  if (!keep_fd && close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  if (keep_fd) {
    if (ok) *keep_fd = fd;
    else close(fd);
  }
  return ok;
}

struct HiveLock::State {
  std::string file;
  std::recursive_mutex m;
  int depth = 0;
  int fd = -1;
  // The kept tree; file_fd is the descriptor of the file it came from (-1
  // when the file was missing), id that file's identity when read.
  std::unique_ptr<Node> tree;
  int file_fd = -1;
  struct stat id {};
  bool dirty = false;
  bool checked = false;  // compared with the file since the lock was taken

  void drop() {
    tree.reset();
    if (file_fd >= 0) close(file_fd);
    file_fd = -1;
    dirty = false;
  }
  // A missing file matches when there was none at the last load either; another stat failure
  // counts as a difference and leads to a reload.
  bool same_file() const {
    struct stat now;
    if (stat(file.c_str(), &now) != 0) return errno == ENOENT && file_fd < 0;
    return file_fd >= 0 && now.st_dev == id.st_dev && now.st_ino == id.st_ino &&
           now.st_size == id.st_size && now.st_mtim.tv_sec == id.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == id.st_mtim.tv_nsec && now.st_ctim.tv_sec == id.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == id.st_ctim.tv_nsec;
  }
  bool load() {
    drop();
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    auto t = std::make_unique<Node>();
    if (fd < 0) {
      if (errno != ENOENT) return false;
      tree = std::move(t);
      return true;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    if (n < 0 || fstat(fd, &id) != 0 || !parse_hive(text, *t)) {
      close(fd);
      return false;
    }
    file_fd = fd;
    tree = std::move(t);
    return true;
  }
  bool flush() {
    if (!dirty) return true;
    int fd = -1;
    if (!save_hive(file, *tree, &fd)) {
      drop();
      return false;
    }
    if (file_fd >= 0) close(file_fd);
    file_fd = fd;
    dirty = false;
    // The identity is taken after the rename, which may itself alter the change time. If it cannot
    // be read the tree is dropped, but the write succeeded, so the result stays true.
    if (fstat(fd, &id) != 0) drop();
    return true;
  }
};

namespace {
std::mutex g_states_mu;
std::map<std::string, std::unique_ptr<HiveLock::State>>& states() {
  static auto* s = new std::map<std::string, std::unique_ptr<HiveLock::State>>();
  return *s;
}
}  // namespace

HiveLock::HiveLock(const std::string& file) {
  {
    std::lock_guard<std::mutex> g(g_states_mu);
    auto& p = states()[file];
    if (!p) {
      p = std::make_unique<State>();
      p->file = file;
    }
    st_ = p.get();
  }
  st_->m.lock();
  // A nested holder must not lock again: its new descriptor would be a separate open file
  // description and would wait for ever on the lock this process already holds.
  if (st_->depth == 0) {
    std::string lf = file + ".lock";
    int fd = open(lf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && make_dirs(parent_dir(file)))
      fd = open(lf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct flock fl;
      std::memset(&fl, 0, sizeof fl);
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      int r;
      while ((r = fcntl(fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
      }
      if (r != 0) {
        close(fd);
        fd = -1;
      }
    }
    if (fd < 0) {
      st_->m.unlock();
      return;
    }
    st_->fd = fd;
  }
  ++st_->depth;
  ok_ = true;
}

// A dirty tree is returned without a comparison, because it holds changes the file does not have
// yet. The pointer must not be used once the lock is gone or changed() has failed.
Node* HiveLock::hive() {
  if (!ok_) return nullptr;
  // The file can change only while nobody holds the lock, so it is
  // compared once per holding.
  if (st_->tree && (st_->dirty || st_->checked || st_->same_file())) {
    st_->checked = true;
    return st_->tree.get();
  }
  st_->checked = st_->load();
  return st_->checked ? st_->tree.get() : nullptr;
}

bool HiveLock::changed() {
  if (!ok_ || !st_->tree) return false;
  st_->dirty = true;
  // For a nested holder true means just that the change is recorded; the write is left to the
  // outermost one.
  return st_->depth > 1 || st_->flush();
}

HiveLock::~HiveLock() {
  if (!ok_) return;
  // The write has to finish while the file lock is still held, so that no other process loads or
  // saves in between.
  if (st_->depth == 1) st_->flush();
  if (--st_->depth == 0) {
    st_->checked = false;
    close(st_->fd);  // drops the OFD lock
    st_->fd = -1;
  }
  st_->m.unlock();
}

}  // namespace ntshim::reg::detail
