// The child of a hand-over: takes over the client association its parent
// handed over (ASF_C), and goes on with the conversation: sends "after
// exec", reads the echo, and prints "ok <echo>" (or what failed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"

// Makes one straight run of ASF_Call requests on a single association: global initialisation
// yields it, a send buffer is fetched, filled and sent, and receives gather the echo until global
// termination ends the run. A failure before that last call prints its own line and returns 1, so
// the output shows how far the child came.
int main() {
  static asf_tpentry_t every{};
  char status[2] = {};
  asfreq_t r{};
  asf_req_init(ASF_GLOBINIT, &r);
  r.u.globinit.mode = 0x10011;
  r.u.globinit.count = 1;
  r.u.globinit.entries = &every;
  // The same index 2 is read from inherit below; the two must stay equal.
  r.u.globinit.inherit_status[2] = status;
  asfctx_t c{};
  c.flags = 1;
  if (ASF_Call(&c, &r) != 0) {
    std::printf("fail take-over %d %d\n", c.asfcode, c.oserr);
    return 1;
  }
  asf_assoc_t* a = r.u.globinit.inherit[2];
  if (!a) {
    std::printf("fail no association\n");
    return 1;
  }
  if (std::getenv("ASF_C") || std::getenv("ASF_G")) std::printf("warn ASF_ variables left\n");
  asfreq_t g{};
  asf_req_init(ASF_GETSENDBUF, &g);
  c = asfctx_t{};
  c.flags = 1;
  c.ascid = a;
  if (ASF_Call(&c, &g) != 0) {
    std::printf("fail send buffer %d\n", c.asfcode);
    return 1;
  }
  const char* msg = "after exec";
  std::memcpy(g.u.xfer.buf->p, msg, std::strlen(msg));
  g.u.xfer.buf->size = static_cast<int32_t>(std::strlen(msg));
  asfreq_t s{};
  asf_req_init(ASF_SEND, &s);
  s.u.xfer.field = -1;
  s.u.xfer.buf = g.u.xfer.buf;
  c.ascid = a;
  if (ASF_Call(&c, &s) != 0) {
    std::printf("fail send %d %d\n", c.asfcode, c.oserr);
    return 1;
  }
  std::string got;
  // One receive may bring only part of the echo, so bytes are counted: 4 and then 6 make up the 10
  // of the message.
  while (got.size() < std::strlen(msg)) {
    asfreq_t q{};
    asf_req_init(ASF_RECEIVE, &q);
    q.u.xfer.field = -1;
    c = asfctx_t{};
    c.flags = 1;
    c.timeout = 10000;
    c.ascid = a;
    if (ASF_Call(&c, &q) != 0) {
      std::printf("fail receive %d %d\n", c.asfcode, c.oserr);
      return 1;
    }
    got.append(q.u.xfer.buf->p, static_cast<size_t>(q.u.xfer.buf->size));
  }
  std::printf("ok %s\n", got.c_str());
  // Puts the result out before termination runs.
  std::fflush(stdout);
  asfreq_t t{};
  asf_req_init(ASF_GLOBTERM, &t);
  c = asfctx_t{};
  c.flags = 1;
  ASF_Call(&c, &t);
  return 0;
}
