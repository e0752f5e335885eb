/*
 * Turns an event into its one-line store form and back. append_record_line writes the fields in a
 * fixed order and passes the source and strings through quote, which leaves no raw newline in
 * them. parse_record walks the line with one index that it shares with unquote, takes the fields
 * after the time stamp in any order, and gives nothing at the first piece it cannot read. No state
 * is kept between calls.
 */
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "ntshim/eventlog.h"
#include "record_line.h"

namespace ntshim::eventlog {
namespace {

constexpr struct {
  Type type;
  std::string_view name;
} kTypes[] = {
    {Type::success, "success"},
    {Type::error, "error"},
    {Type::warning, "warning"},
    {Type::information, "information"},
    {Type::audit_success, "audit_success"},
    {Type::audit_failure, "audit_failure"},
};

// Bytes from 0x80 up count as plain, so UTF-8 text is stored unescaped.
bool plain(unsigned char c) { return c >= 0x20 && c != 0x7f && c != '"' && c != '\\'; }

void quote(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of bytes written as they are go in whole.
    size_t j = i;
    while (j < s.size() && plain(static_cast<unsigned char>(s[j]))) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    i = j + 1;
    unsigned char c = static_cast<unsigned char>(s[j]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Always two digits, high half first: byte 0x1b is written as \x1b.
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string at s[i] (the opening quote); i ends after the closing one.
bool unquote(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        // i is on the x here, so both digits exist only if i + 2 is still inside the line.
        if (i + 2 >= s.size()) return false;
        int a = hexval(s[i + 1]), b = hexval(s[i + 2]);
        if (a < 0 || b < 0) return false;
        out += static_cast<char>(a * 16 + b);
        // Steps onto the second digit; the loop's own ++i then moves past it.
        i += 2;
        break;
      }
      default: return false;
    }
  }
  // The line ended before a closing quote, as in a truncated record.
  return false;
}

// The copy gives strtoull the terminated string it needs. Overflow shows only in errno, hence the
// reset before the call. strtoull would accept "-1" and wrap it to the largest value, so the first
// character is tested too. out may be changed even when the result is false.
bool to_u64(std::string_view v, uint64_t& out, int base = 10) {
  if (v.empty() || v.size() > 24) return false;
  std::string t(v);
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(t.c_str(), &end, base);
  return errno == 0 && end && *end == '\0' && t[0] != '-' && t[0] != '+' && t[0] != ' ';
}

}  // namespace

std::string_view type_name(Type t) {
  for (const auto& k : kTypes)
    if (k.type == t) return k.name;
  return "unknown";
}

std::optional<Type> type_from_name(std::string_view name) {
  for (const auto& k : kTypes)
    if (k.name == name) return k.type;
  return std::nullopt;
}

namespace {

// "YYYY-MM-DDTHH:MM:SSZ" of a time in the years 1970 to 9999 by arithmetic
// (gmtime_r takes the C library's time-zone lock, which every thread that
// reports an event would queue on); false for other times.
bool utc_stamp(int64_t t, char* out) {
  // The upper bound is the last second of year 9999; beyond it the year would need a fifth digit
  // and break the fixed offsets below.
  if (t < 0 || t > 253402300799) return false;
  int64_t days = t / 86400, secs = t % 86400;
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  int64_t z = days + 719468;
  // Day 0 is now 0000-03-01. With years starting in March the leap day comes last, and an era is
  // 400 years, or 146097 days.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // For 1970-01-01, z = 719468 gives era 4, doe 135080 and yoe 369, so y = 1969; then doy 306, mp
  // 10, d 1, m 1, and the step below makes the year 1970.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so their calendar year is one later.
  if (m <= 2) ++y;
  auto two = [&](char* at, int64_t v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  two(out, y / 100);
  two(out + 2, y % 100);
  out[4] = '-';
  two(out + 5, m);
  out[7] = '-';
  two(out + 8, d);
  out[10] = 'T';
  two(out + 11, secs / 3600);
  out[13] = ':';
  two(out + 14, secs / 60 % 60);
  out[16] = ':';
  two(out + 17, secs % 60);
  out[19] = 'Z';
  out[20] = '\0';
  return true;
}

}  // namespace

template <class T>
void append_number(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void append_record_line(std::string& out, const Event& f, std::span<const std::string_view> strings,
                        std::span<const std::byte> data) {
  static const char hex[] = "0123456789abcdef";
  char stamp[32];
  if (!utc_stamp(f.time, stamp)) {
    time_t t = static_cast<time_t>(f.time);
    struct tm tmv {};
    ::gmtime_r(&t, &tmv);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  }
  // An estimate to avoid regrowth, not a limit: escapes can make the line longer.
  size_t need = 128 + f.source.size() + data.size() * 2;
  for (std::string_view s : strings) need += s.size() + 8;
  out.reserve(out.size() + need);
  out += '#';
  append_number(out, f.record);
  out += ' ';
  out += stamp;
  out += " source=";
  quote(out, f.source);
  out += " type=";
  out += type_name(f.type);
  out += " category=";
  append_number(out, static_cast<unsigned>(f.category));
  out += " id=0x";
  // Always eight digits, highest first, so id 5 is written as 0x00000005.
  for (int shift = 28; shift >= 0; shift -= 4) out += "0123456789ABCDEF"[(f.event_id >> shift) & 15];
  out += " uid=";
  if (f.uid) {
    append_number(out, *f.uid);
  } else {
    // Keeps "no user" distinct from uid 0.
    out += '-';
  }
  out += " pid=";
  append_number(out, f.pid);
  for (std::string_view s : strings) {
    out += " str=";
    quote(out, s);
  }
  if (!data.empty()) {
    out += " data=";
    for (std::byte b : data) {
      unsigned v = std::to_integer<unsigned>(b);
      out += hex[v >> 4];
      out += hex[v & 15];
    }
  }
}

std::string format_record(const Event& e) {
  // These views point into e.strings, so e must stay unchanged until the line is built.
  std::vector<std::string_view> strings(e.strings.begin(), e.strings.end());
  std::string out;
  append_record_line(out, e, strings, e.data);
  return out;
}

std::optional<Event> parse_record(std::string_view line) {
  Event e;
  if (line.empty() || line[0] != '#') return std::nullopt;
  size_t i = 1;
  // Leaves i on the space after the word, or at the line's end; the field loop checks for that
  // space.
  auto word = [&]() {
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    std::string_view w = line.substr(i, j - i);
    i = j;
    return w;
  };
  uint64_t v;
  if (!to_u64(word(), v)) return std::nullopt;
  e.record = v;
  if (i >= line.size()) return std::nullopt;
  ++i;
  std::string_view stamp = word();
  struct tm tmv {};
  std::string st(stamp);
  const char* end = ::strptime(st.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tmv);
  if (!end || *end) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the time by the local zone.
  e.time = static_cast<int64_t>(::timegm(&tmv));
  bool have_source = false, have_type = false, have_id = false;
  while (i < line.size()) {
    if (line[i] != ' ') return std::nullopt;
    ++i;
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(i, eq - i);
    i = eq + 1;
    // Quoted values may contain spaces, so they go to unquote and not to word().
    if (key == "source" || key == "str") {
      std::string s;
      if (!unquote(line, i, s)) return std::nullopt;
      if (key == "source") {
        e.source = std::move(s);
        have_source = true;
      } else {
        e.strings.push_back(std::move(s));
      }
      continue;
    }
    std::string_view val = word();
    if (key == "type") {
      auto t = type_from_name(val);
      if (!t) return std::nullopt;
      e.type = *t;
      have_type = true;
    } else if (key == "category") {
      if (!to_u64(val, v) || v > 0xffff) return std::nullopt;
      e.category = static_cast<uint16_t>(v);
    } else if (key == "id") {
      if (val.size() < 3 || val.substr(0, 2) != "0x" || !to_u64(val.substr(2), v, 16) || v > 0xffffffffu)
        return std::nullopt;
      e.event_id = static_cast<uint32_t>(v);
      have_id = true;
    } else if (key == "uid") {
      if (val != "-") {
        if (!to_u64(val, v) || v > 0xffffffffu) return std::nullopt;
        e.uid = static_cast<uid_t>(v);
      }
    } else if (key == "pid") {
      // The bound keeps the value within a signed 32-bit pid.
      if (!to_u64(val, v) || v > 0x7fffffff) return std::nullopt;
      e.pid = static_cast<pid_t>(v);
    } else if (key == "data") {
      if (val.size() % 2) return std::nullopt;
      for (size_t k = 0; k < val.size(); k += 2) {
        int a = hexval(val[k]), b = hexval(val[k + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        e.data.push_back(static_cast<std::byte>(a * 16 + b));
      }
    } else {
      return std::nullopt;
    }
  }
  // Category, uid, pid, strings and data may be absent and then keep the defaults of Event.
  if (!have_source || !have_type || !have_id) return std::nullopt;
  return e;
}

}  // namespace ntshim::eventlog
