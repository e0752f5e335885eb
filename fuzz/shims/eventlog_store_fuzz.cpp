// The event-log shim's store: the input, cut at the first 0xFF byte, is a
// log file and its counter file. Every line goes through the record parser
// (a parsed record must format back to a line that parses the same), the
// log is read back, and one event is written: it must read back whole with
// a record number above every number the log held.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_root.h"
#include "ntshim/eventlog.h"

namespace el = ntshim::eventlog;

namespace {
bool same(const el::Event& a, const el::Event& b) {
  return a.record == b.record && a.time == b.time && a.source == b.source && a.type == b.type &&
         a.category == b.category && a.event_id == b.event_id && a.uid == b.uid && a.pid == b.pid &&
         a.strings == b.strings && a.data == b.data;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find('\xff');
  std::string_view log = all.substr(0, cut);
  std::string_view seq = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  uint64_t highest = 0;
  for (size_t pos = 0; pos <= log.size();) {
    size_t nl = log.find('\n', pos);
    std::string_view line = log.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (auto e = el::parse_record(line)) {
      auto again = el::parse_record(el::format_record(*e));
      if (!again || !same(*again, *e)) __builtin_trap();
      if (e->record > highest) highest = e->record;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string path = el::log_path();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(log.data(), static_cast<std::streamsize>(log.size()));
    std::ofstream s(path + ".seq", std::ios::binary | std::ios::trunc);
    s.write(seq.data(), static_cast<std::streamsize>(seq.size()));
  }
  (void)el::read_events();
  el::Handle h = el::register_source("Fuzz");
  if (!h) __builtin_trap();
  std::string_view strings[] = {"fuzzed"};
  uint32_t rc = el::report(h, el::Type::warning, 3, 0x40000001, std::nullopt, strings);
  el::deregister_source(h);
  if (rc != el::kOk) __builtin_trap();
  bool found = false;
  for (const auto& e : el::read_events(el::kApplicationLog, highest, "Fuzz"))
    if (e.strings.size() == 1 && e.strings[0] == "fuzzed" && e.category == 3) found = true;
  if (!found) __builtin_trap();  // an event answered 0 must read back, numbered above the rest
  return 0;
}
