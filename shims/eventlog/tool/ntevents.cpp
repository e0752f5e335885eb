// ntevents: prints the events of the shim's event log for an operator.
//
//   ntevents [-l LOG] [-s SOURCE] [-a RECORD] [-r]
//     -l LOG     the log to read (default Application)
//     -s SOURCE  only events of this source
//     -a RECORD  only events with a record number above RECORD
//     -r         print the stored lines as they are
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "ntshim/eventlog.h"

namespace el = ntshim::eventlog;

// Bytes below 0x20 and DEL come out as \xNN, so a newline in an event string prints as \x0a and
// cannot break the listing's layout. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text
// readable; taking them as unsigned char matters, since a negative char would count as below 0x20.
static void print_text(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) std::printf("\\x%02x", c);
    else std::putchar(c);
  }
}

int main(int argc, char** argv) {
  std::string log(el::kApplicationLog), source;
  unsigned long long after = 0;
  bool raw = false;
  static const char kUsage[] =
      "usage: %s [-l LOG] [-s SOURCE] [-a RECORD] [-r]\n"
      "  -l, --log LOG        the log to read (default Application)\n"
      "  -s, --source SOURCE  only events of this source\n"
      "  -a, --after RECORD   only records after this number\n"
      "  -r, --raw            the stored lines as they are\n"
      "  -h, --help           show this text\n"
      "  -V, --version        show the version\n";
  // Each long option returns the letter of its short form, so one switch serves both. The all-zero
  // entry ends the table for getopt_long.
  static const option kOptions[] = {{"log", required_argument, nullptr, 'l'},
                                    {"source", required_argument, nullptr, 's'},
                                    {"after", required_argument, nullptr, 'a'},
                                    {"raw", no_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "l:s:a:rhV", kOptions, nullptr)) != -1) {
    switch (opt) {
      case 'l': log = optarg; break;
      case 's': source = optarg; break;
      case 'a': after = std::strtoull(optarg, nullptr, 10); break;
      case 'r': raw = true; break;
      case 'h': std::printf(kUsage, argv[0]); return 0;
      case 'V': std::printf("ntevents (ntstack) %s\n", NTSTACK_VERSION); return 0;
      // getopt_long has already printed what was wrong with the option, so only the usage follows,
      // on stderr with status 2.
      default: std::fprintf(stderr, kUsage, argv[0]); return 2;
    }
  }
  // getopt_long moves operands behind the options, so anything left here is a stray argument.
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument %s\n", argv[0], argv[optind]);
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  // An empty path marks a refused log name; the check ends the run with status 2 before any event
  // is printed.
  if (el::log_path(log).empty()) {
    std::fprintf(stderr, "%s: bad log name\n", argv[0]);
    return 2;
  }
  for (const el::Event& e : el::read_events(log, after, source)) {
    // The line is built again from the parsed event by format_record, without the escapes of
    // print_text.
    if (raw) {
      std::printf("%s\n", el::format_record(e).c_str());
      continue;
    }
    char stamp[40];
    time_t t = static_cast<time_t>(e.time);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &tmv);
    std::printf("Record %llu  %s  source ", static_cast<unsigned long long>(e.record), stamp);
    print_text(e.source);
    // The temporary strings live until printf returns, so their c_str() pointers stay valid. A
    // user id of 0 prints as 0; only an absent one prints as "-".
    std::printf("\n  type %s  category %u  event 0x%08X  user %s  process %d\n",
                std::string(el::type_name(e.type)).c_str(), e.category, e.event_id,
                e.uid ? std::to_string(*e.uid).c_str() : "-", static_cast<int>(e.pid));
    for (size_t i = 0; i < e.strings.size(); ++i) {
      std::printf("  string %zu: ", i + 1);
      print_text(e.strings[i]);
      std::printf("\n");
    }
    if (!e.data.empty()) {
      std::printf("  data (%zu bytes):", e.data.size());
      // std::byte does not convert to an integer by itself, hence to_integer for the %02x
      // argument.
      for (std::byte b : e.data) std::printf(" %02x", std::to_integer<unsigned>(b));
      std::printf("\n");
    }
  }
  return 0;
}
