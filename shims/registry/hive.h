// In-memory tree of one registry root, its file form and its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ntshim::reg::detail {

struct Value {
  std::string name;
  uint32_t type = 0;
  std::string data;
};

struct Node {
  std::string name;                                  // as stored (case kept)
  std::deque<Value> values;  // in first-write order (a deque: removals from the front are common)
  std::map<std::string, std::unique_ptr<Node>> subs; // by upper-case name
  std::string security;
  uint32_t security_info = 0;
  uint32_t denied = 0;

  Node* find(std::string_view name) const;
  Value* find_value(std::string_view name);
};

std::string upper(std::string_view s);

// Parses a hive file's text; false when it is malformed.
bool parse_hive(std::string_view text, Node& root);
std::string format_hive(const Node& root);

// Writes through a temporary file in the same directory, fsync and rename.
// keep_fd, when given, receives the new file's descriptor (left open).
bool save_hive(const std::string& file, const Node& root, int* keep_fd = nullptr);

// Recursive process-wide lock of one hive file plus an OFD lock on
// "<file>.lock" held while the outermost holder in this process holds it.
class HiveLock {
 public:
  explicit HiveLock(const std::string& file);
  ~HiveLock();
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  bool ok() const { return ok_; }
  // The root's tree as the file holds it: parsed once and kept while the
  // file stays the same one (same inode, whose descriptor is kept open so
  // the number is not reused, same size, modification and change times);
  // nullptr when the file cannot be read or is malformed.
  Node* hive();
  // Records a change of hive(). Written at once when this is the outermost
  // holder, else when the outermost one lets go (a batch under ChangeLock);
  // false when that write failed (the kept tree is then dropped).
  bool changed();
  struct State;

 private:
  State* st_;
  bool ok_ = false;
};

// Percent escaping used by the file form.
std::string escape(std::string_view s);
bool unescape(std::string_view s, std::string& out);

}  // namespace ntshim::reg::detail
