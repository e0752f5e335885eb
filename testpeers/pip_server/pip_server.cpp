// A database server process of our own on the local pipe: started as
// DALTRIXDIR/lib/sqlexec.exe with the server name and host as arguments,
// it listens and accepts on "ipcpip" (its standard input and output), reads
// the connection request, accepts it, and echoes every message until the
// client ends. What it did goes to standard error.
#include <ntest/sqlrt_asf.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

int main(int argc, char** argv) {
  int32_t code = 0;
  if (ntest::asf_open_every_driver(&code) != 0) {
    std::fprintf(stderr, "pip_server: initialisation failed: %d\n", code);
    return 2;
  }
  char lstatus[2] = {}, sstatus[2] = {};
  asfctx_t c{};
  c.flags = 1;
  c.timeout = -1;
  asf_assoc_t* l = asf_create_assoc(&c, ASF_LISTENER, lstatus);
  std::string addr = std::string(argc > 2 ? argv[2] : "") + "||ipcpip";
  srv_entry_t e{};
  std::memcpy(e.prefix, "vn", 2);
  std::memcpy(e.netproto, "ipcpip", 6);
  e.server = argc > 1 ? argv[1] : const_cast<char*>("");
  e.addr = addr.data();
  c.ascid = l;
  if (srv_listen(&c, &e, 0, nullptr) != 0) {
    std::fprintf(stderr, "pip_server: listen failed: %d\n", c.asfcode);
    return 3;
  }
  asf_assoc_t* s = asf_create_assoc(&c, ASF_SERVER, sstatus);
  srv_acceptreq_t q{};
  q.level = -1;
  asf_procid_t peer{};
  c.ascid = l;
  c.timeout = 10000;
  if (srv_accept(&c, s, &q, &peer) != 0) {
    std::fprintf(stderr, "pip_server: accept failed: %d %s\n", c.asfcode, c.errstr);
    return 4;
  }
  std::fprintf(stderr, "pip_server: accepted %s for %s\n", q.svc ? q.svc->login.user : "?", peer.host ? peer.host : "?");
  srv_status_t ok{};
  ok.kind = SRV_INNER_STATUS;
  srv_replyreq_t rr{0, -1, -1, {SRV_ANS_REPLY, &ok}};
  c.ascid = s;
  if (srv_reply(&c, &rr, srv_self_identity()) != 0) {
    std::fprintf(stderr, "pip_server: reply failed: %d\n", c.asfcode);
    return 5;
  }
  long echoed = 0;
  for (;;) {
    asfctx_t x{};
    x.flags = 1;
    x.timeout = -1;
    x.ascid = s;
    int32_t fw = 0;
    void* b = nullptr;
    if (srv_receive(&x, &fw, &b) != 0) break;
    auto* rb = static_cast<rscbufctl*>(b);
    std::string msg(rb->p, static_cast<size_t>(rb->size));
    rscbufctl* sb = nullptr;
    if (asf_buf_take(s, 1, &sb) != 0) break;
    asf_buf_reset(sb);
    std::memcpy(sb->p, msg.data(), msg.size());
    sb->size = static_cast<int32_t>(msg.size());
    if (srv_send(&x, -1, sb) != 0) break;
    echoed += static_cast<long>(msg.size());
  }
  std::fprintf(stderr, "pip_server: echoed %ld bytes\n", echoed);
  c.ascid = s;
  srv_release(&c, 10, nullptr);
  asf_free_service(0, q.svc);
  srv_free_answer(&q.ans);
  srv_free_envlist(q.env);
  srv_free_procid(&peer);
  asf_destroy_assoc(s);
  c.ascid = l;
  srv_release(&c, 10, nullptr);
  asf_destroy_assoc(l);
  return 0;
}
