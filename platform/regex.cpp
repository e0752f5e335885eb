// Compiler and backtracking matcher of ed-style regular expressions.
//
// Program layout: byte 0 is 1 when the pattern was anchored with "^", then
// the opcodes with their operands, then the end opcode and a 0 byte; at
// most 512 bytes in all.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hostbase/dataarea.h"
#include "hostbase/regex.h"

namespace {

// Turns a pattern into a small byte program and runs it against text. regex_cmp has Compiler::run
// translate the pattern in one pass into a fixed buffer and hands out a heap copy; regex_exec
// tries that program at successive start positions, or at the first alone when it is anchored, and
// Matcher::step interprets it. Only repeated elements make step call itself; the others advance
// inside its loop. Both halves must agree on opcode values and operand lengths, because the
// program carries no other description of itself. The caller gives the program back through
// regex_done.
enum : uint8_t {
  OP_GROUP = 1,  // operand: group number
  OP_CHAR = 2,   // operand: the byte; | 1 = repeated
  OP_ANY = 4,
  OP_CLASS = 6,  // operand: count byte, then count - 1 members
  OP_NCLASS = 8,
  OP_EOL = 10,
  OP_END = 11,
  OP_GROUP_END = 12,
  OP_BACKREF = 18,
  OP_STAR = 1,  // low bit: the repeated form
};

constexpr size_t kProgMax = 512;
constexpr int kGroups = 9;

class Compiler {
 public:
  // Keeps the pointer without copying, so the pattern must stay alive and 0-terminated until run()
  // is done.
  explicit Compiler(const uint8_t* pat) : p_(pat) {}

  // Emits opcodes while reading: "a*b" becomes 0, 3, 'a', 2, 'b', 11, 0. After a false return the
  // buffer holds a partial program that must not be used. p_ and n_ are not reset, so one object
  // serves one pattern.
  bool run() {
    code_[n_++] = 0;  // anchored flag
    if (*p_ == '^') {
      code_[0] = 1;
      ++p_;
    }
    int stack[kGroups];
    int depth = 0, groups = 0;
    long prev = -1;  // opcode position of the previous element, -1: none
    while (*p_ != 0) {
      uint8_t c = *p_++;
      if (c == '*') {
        // A star works backwards: it sets the low bit of the opcode already written, so 2 becomes
        // 3. Group marks cannot be repeated, which makes the star in "\(ab\)*" an ordinary
        // character.
        if (prev >= 0 && code_[prev] != OP_GROUP && code_[prev] != OP_GROUP_END) {
          code_[prev] |= OP_STAR;  // "a**" is "a*"
          continue;
        }
        // An ordinary star, but no element: prev stays where it was.
        if (!emit(OP_CHAR) || !emit('*')) return false;
        continue;
      }
      long here = static_cast<long>(n_);
      switch (c) {
        case '$':
          // "$" is an anchor only as the last byte, so no star can follow OP_EOL; setting its low
          // bit would turn 10 into 11, which is OP_END.
          if (*p_ == 0) {
            if (!emit(OP_EOL)) return false;
          } else if (!emit_char('$', prev)) {
            return false;
          }
          prev = here;
          break;
        case '.':
          if (!emit(OP_ANY)) return false;
          prev = here;
          break;
        case '[':
          if (!compile_class()) return false;
          prev = here;
          break;
        case '\\':
          if (*p_ == '(') {
            ++p_;
            // A tenth group is refused. This also bounds stack, since depth cannot exceed the
            // number of groups opened.
            if (groups == kGroups) return false;
            stack[depth++] = groups;
            if (!emit(OP_GROUP) || !emit(static_cast<uint8_t>(groups))) return false;
            ++groups;
          } else if (*p_ == ')') {
            ++p_;
            if (depth == 0) return false;
            // Popping the stack closes the innermost open group: "\(a\(b\)\)" closes group 1, then
            // group 0.
            if (!emit(OP_GROUP_END) || !emit(static_cast<uint8_t>(stack[--depth]))) return false;
          } else if (*p_ >= '1' && *p_ <= '9') {
            // "\1" is stored as 0 to match the group numbers, which start at 0. Whether that group
            // has been closed is checked in step, not here.
            uint8_t g = static_cast<uint8_t>(*p_++ - '1');
            if (!emit(OP_BACKREF) || !emit(g)) return false;
          } else if (*p_ == 0) {
            // A final backslash stands for itself.
            if (!emit(OP_CHAR) || !emit('\\')) return false;
          } else {
            if (!emit(OP_CHAR) || !emit(*p_++)) return false;
          }
          prev = here;
          break;
        default:
          if (!emit(OP_CHAR) || !emit(c)) return false;
          prev = here;
          break;
      }
    }
    if (depth != 0) return false;
    return emit(OP_END) && emit(0);
  }

  const uint8_t* code() const { return code_; }
  size_t size() const { return n_; }

 private:
  // Bytes after the flag go through this check, so a pattern that is too long ends in a false
  // return passed up to regex_cmp.
  bool emit(uint8_t b) {
    if (n_ >= kProgMax) return false;
    code_[n_++] = b;
    return true;
  }
  bool emit_char(uint8_t c, long& prev) {
    prev = static_cast<long>(n_);
    return emit(OP_CHAR) && emit(c);
  }
  // The count includes its own byte and starts at 1, so 255 means 254 members. Duplicates are
  // stored again and use up room.
  bool store_member(size_t count_at, uint8_t b) {
    if (code_[count_at] == 255) return false;  // the count byte is full
    ++code_[count_at];
    return emit(b);
  }
  // Starts just after the "[". "[a-c]" gives 6, 4, 'a', 'b', 'c'; a class with no closing "]"
  // fails.
  bool compile_class() {
    uint8_t op = OP_CLASS;
    if (*p_ == '^') {
      op = OP_NCLASS;
      ++p_;
    }
    if (!emit(op)) return false;
    size_t count_at = n_;
    if (!emit(1)) return false;
    if (*p_ == 0) return false;
    // The first byte is always a member, even "]" or "-".
    uint8_t last = *p_++;
    if (!store_member(count_at, last)) return false;
    while (*p_ != ']') {
      if (*p_ == 0) return false;
      uint8_t c = *p_++;
      // A "-" forms a range only with a byte after it inside the class; in "[a-]" it is a plain
      // member.
      if (c == '-' && *p_ != ']' && *p_ != 0) {
        uint8_t hi = *p_++;
        // The low end is already stored, so the range goes on from the byte after it. The unsigned
        // counter lets the loop end when hi is 255, where a uint8_t would wrap to 0.
        for (unsigned b = last + 1u; b <= hi; ++b)
          if (!store_member(count_at, static_cast<uint8_t>(b))) return false;
        last = hi;
        continue;
      }
      if (!store_member(count_at, c)) return false;
      last = c;
    }
    ++p_;  // the closing "]"
    return true;
  }

  const uint8_t* p_;
  uint8_t code_[kProgMax];
  size_t n_ = 0;
};

struct Matcher {
  // Both arrays point into the text being matched. A null gend marks a group that is still open or
  // was not reached.
  const uint8_t* gstart[kGroups];
  const uint8_t* gend[kGroups];

  static bool in_class(const uint8_t* cls, uint8_t c) {
    int count = cls[0];
    return c != 0 && std::memchr(cls + 1, c, static_cast<size_t>(count - 1)) != nullptr;
  }
  // Length of the operand of an opcode (its single form).
  static size_t operand_len(const uint8_t* pc) {
    switch (*pc & ~OP_STAR) {
      case OP_CHAR:
      case OP_BACKREF:
        return 1;
      case OP_CLASS:
      case OP_NCLASS:
        // The count byte covers itself and the members, so "[a-c]" gives 4 and the next opcode
        // lies 5 bytes on.
        return pc[1];
      default:
        return 0;
    }
  }
  // Does the single form at pc match the byte at s? (never the end)
  static bool one(const uint8_t* pc, const uint8_t* s) {
    uint8_t c = *s;
    // Refusing the end byte keeps s inside the text, stops the repeat loop in step, and keeps
    // "[^a]" from matching past the last character.
    if (c == 0) return false;
    switch (*pc & ~OP_STAR) {
      case OP_CHAR:
        return c == pc[1];
      case OP_ANY:
        return true;
      case OP_CLASS:
        return in_class(pc + 1, c);
      case OP_NCLASS:
        return !in_class(pc + 1, c);
      default:
        return false;
    }
  }

  // 1 match, 0 none, -1 error (a back-reference to an unfinished group).
  int step(const uint8_t* s, const uint8_t* pc) {
    for (;;) {
      uint8_t op = *pc;
      switch (op) {
        case OP_END:
          return 1;
        case OP_EOL:
          if (*s != 0) return 0;
          ++pc;
          continue;
        case OP_GROUP:
          // Clearing the end reopens the group, so a back-reference inside its own group is seen
          // as unfinished instead of using an older end.
          gstart[pc[1]] = s;
          gend[pc[1]] = nullptr;
          pc += 2;
          continue;
        case OP_GROUP_END:
          gend[pc[1]] = s;
          pc += 2;
          continue;
        case OP_CHAR:
        case OP_ANY:
        case OP_CLASS:
        case OP_NCLASS:
          if (!one(pc, s)) return 0;
          ++s;
          pc += 1 + operand_len(pc);
          continue;
        case OP_BACKREF: {
          int g = pc[1];
          if (gend[g] == nullptr || gstart[g] == nullptr || gend[g] < gstart[g]) return -1;
          size_t len = static_cast<size_t>(gend[g] - gstart[g]);
          // The captured bytes contain no 0, so strncmp stops at the text's end byte if fewer than
          // len bytes remain.
          if (std::strncmp(reinterpret_cast<const char*>(gstart[g]), reinterpret_cast<const char*>(s), len) != 0)
            return 0;
          s += len;
          pc += 2;
          continue;
        }
        case OP_BACKREF | OP_STAR: {
          int g = pc[1];
          if (gend[g] == nullptr || gstart[g] == nullptr || gend[g] < gstart[g]) return -1;
          size_t len = static_cast<size_t>(gend[g] - gstart[g]);
          const uint8_t* rest = pc + 2;
          const uint8_t* e = s;
          // An empty group would match forever without advancing. With len 0 the rest is tried
          // once, at s.
          if (len > 0) {
            while (std::strncmp(reinterpret_cast<const char*>(gstart[g]), reinterpret_cast<const char*>(e), len) == 0)
              e += len;
          }
          for (;;) {
            int r = step(e, rest);
            if (r != 0) return r;
            if (e == s) return 0;
            e -= len;
          }
        }
        default: {
          if ((op & OP_STAR) == 0 || op < OP_CHAR || op > (OP_NCLASS | OP_STAR)) return 0;
          // Greedy repetition: the longest run, then back off to none.
          const uint8_t* rest = pc + 1 + operand_len(pc);
          // For "a*ab" on "aaab", e first stops at offset 3, where the rest fails; one step back,
          // at offset 2, "ab" matches.
          const uint8_t* e = s;
          if ((op & ~OP_STAR) == OP_ANY) {
            e = s + std::strlen(reinterpret_cast<const char*>(s));
          } else {
            while (one(pc, e)) ++e;
          }
          for (;;) {
            int r = step(e, rest);
            if (r != 0) return r;
            if (e == s) return 0;
            --e;
          }
        }
      }
    }
  }
};

}  // namespace

extern "C" char* regex_cmp(const char* pattern) {
  if (pattern == nullptr || *pattern == 0) return nullptr;
  Compiler c(reinterpret_cast<const uint8_t*>(pattern));
  if (!c.run()) return nullptr;
  // The copy has just the size used and does not depend on the Compiler, which ends with this
  // call.
  char* prog = static_cast<char*>(xmalloc(c.size()));
  std::memcpy(prog, c.code(), c.size());
  return prog;
}

extern "C" char* regex_exec(const char* program, const char* text) {
  if (program == nullptr || text == nullptr) return nullptr;
  const auto* prog = reinterpret_cast<const uint8_t*>(program);
  const uint8_t* code = prog + 1;
  const auto* t = reinterpret_cast<const uint8_t*>(text);
  Matcher m{};
  if (prog[0] != 0) return m.step(t, code) == 1 ? const_cast<char*>(text) : nullptr;
  // A plain first character lets the scan skip positions with another byte. A repeated one has
  // opcode 3 and takes the general loop, as it may match nothing.
  if (code[0] == OP_CHAR) {
    uint8_t first = code[1];
    for (const uint8_t* s = t; *s != 0; ++s) {
      if (*s == first && m.step(s, code) != 0) return reinterpret_cast<char*>(const_cast<uint8_t*>(s));
    }
    return nullptr;
  }
  // The end position is tried too, so "$" on "ab" returns a pointer to the closing 0 byte, and
  // "a*" matches empty text.
  for (const uint8_t* s = t;; ++s) {
    if (m.step(s, code) != 0) return reinterpret_cast<char*>(const_cast<uint8_t*>(s));
    if (*s == 0) return nullptr;
  }
}

extern "C" void regex_done(char* program) { std::free(program); }
