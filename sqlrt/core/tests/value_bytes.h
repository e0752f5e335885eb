// Request 5 bytes in the statement-road tests: the Python encoder of the
// message table (tools/values_oracle.py, struct and decimal alone) and what
// a writer put into a connection's write buffer, as hex.
#pragma once

#include <string>

#include "hex_of.h"
#include "sql_fixture.h"

namespace {

[[maybe_unused]] std::string values_oracle(const std::string& json) {
  return run(std::string("python3 ") + SQLRT_CORE_TOOLS + "/values_oracle.py '" + json + "'");
}

// Runs `write` on the thread's current connection and returns what it put
// into the write buffer, which is then taken back.
template <class F>
std::string written_hex(sqlthread_t* st, F write) {
  sqlstream_t* s = st->st_curconn->cn_stream;
  char* from = s->ss_wr;
  int32_t left = s->ss_sndleft;
  write();
  std::string h = hex_of(std::string(from, static_cast<size_t>(s->ss_wr - from)));
  s->ss_wr = from;
  s->ss_sndleft = left;
  return h;
}

}  // namespace
