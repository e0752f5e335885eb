// The module chain of an association: HEAD on the transport side, one
// object per module of the CSM text, TAIL on the application side. A
// message to send runs from TAIL to HEAD through the outgoing transforms, a
// received one from HEAD to TAIL through the incoming ones; any module may
// send a message of its own to the peer and take the reply (dispositions 3
// and 4), give more output for the same input (2) or ask for more input
// (5). Also the association glue around it (connect, accept, send,
// receive, close, abort).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "csm_int.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"
#include "sqlrt/srvlist.h"

namespace {

// A module that keeps asking to be called again within one pass or one
// handshake step is stopped after this many calls.
constexpr int32_t kMaxCalls = 4096;

}  // namespace

// One association's modules with the state they share. objs is filled by csm_chain_build and does
// not grow afterwards, so references to its elements stay valid through the nested passes. io is
// borrowed: the chain uses it but does not free it.
struct csm_chain_t {
  std::vector<csm_object_t> objs;  // HEAD side first
  csm_io_t* io = nullptr;
  int32_t role = 0;
  int32_t flags = 0;
  // One received message can yield several here; csm_recv_pass hands out the front one per call
  // and reads the transport only when the queue is empty.
  std::deque<std::vector<char>> ready;  // messages for the application
  // What a handshake left for the first receive (disposition 2 with
  // output): the bytes, run inward from the module that left them.
  std::vector<std::pair<int32_t, std::vector<char>>> leftover;
  std::mutex cs;                        // every pass holds it
};

namespace {

enum Fn { F_CLIENT, F_SERVER, F_OUT, F_IN, F_CLOSE };

// Calls one module function; 0 with the disposition and the output (copied;
// the module's buffer is handed back at once), or the error code.
int32_t call(csm_chain_t* c, csm_object_t& o, Fn f, const std::vector<char>* in, bool have_in,
             const csm_conninfo_t* info, int32_t flags, std::vector<char>* out, bool* have_out,
             int32_t* disp, csm_error_t* err) {
  csm_status_t st{};
  // Preset to disposition 1, so a module that returns success without writing a disposition counts
  // as done.
  st.code = 1;
  csm_buf_t ib{nullptr, 0};
  if (have_in && in) ib = csm_buf_t{const_cast<char*>(in->data()), static_cast<int32_t>(in->size())};
  // The module tells no input (a null pointer) apart from empty input (a descriptor of length 0).
  csm_buf_t* ip = have_in ? &ib : nullptr;
  csm_buf_t* ob = nullptr;
  const csm_ops_t& ops = o.m->ops;
  // The option given in the CSM text wins over the one configured for the module; with neither,
  // the module gets null.
  const char* opt = o.has_option ? o.option.c_str() : (o.m->has_option ? o.m->option.c_str() : nullptr);
  int32_t rc = -1;
  switch (f) {
    case F_CLIENT: rc = ops.client_step(&o.conn, o.m->modctx, info, ip, &ob, flags, opt, &st); break;
    case F_SERVER: rc = ops.server_step(&o.conn, o.m->modctx, info, ip, &ob, opt, &st); break;
    case F_OUT: rc = ops.outgoing(o.conn, ip, &ob, &st); break;
    case F_IN: rc = ops.incoming(o.conn, ip, &ob, &st); break;
    case F_CLOSE: rc = ops.close(&o.conn, ip, &ob, &st); break;
  }
  // The output is copied out before csm_release_output, because the module's buffer may not be
  // used after that. have_out stays true for a zero-length output, which is not the same as none.
  out->clear();
  *have_out = ob != nullptr;
  if (ob) {
    if (ob->data && ob->len > 0) out->assign(ob->data, ob->data + ob->len);
    csm_release_output(o, ob);
  }
  if (rc != 0) {
    // Ending is recognised only in the two transforms. It is reported as disposition -1 with
    // return value 1, which lets out_from and in_from tell it from a real error; in a handshake or
    // close step the same status is an ordinary module error.
    if ((f == F_OUT || f == F_IN) && st.code2 == CSM_E_END) return *disp = -1, 1;  // the module ends
    csm_take_module_error(o.m, st, err);
    return err->code;
  }
  // A value outside 1 to 5 is refused here, so the switches in the callers can treat their default
  // branch as disposition 5.
  if (st.code < 1 || st.code > 5)
    return csm_fail(err, -14506, "module %s answered the disposition %d", o.m->name.c_str(), st.code);
  *disp = st.code;
  csm_state_apply(&o.state, st.code, !out->empty() || *have_out);
  (void)c;
  return 0;
}

// Declared ahead because the passes call each other: a module in the middle of either pass can
// start a sub-exchange, which sends outward and reads inward again.
int32_t out_from(csm_chain_t* c, int32_t j, std::vector<char> in, csm_error_t* err);
int32_t in_from(csm_chain_t* c, int32_t j, std::vector<char> in, int32_t stop,
                std::deque<std::vector<char>>* sink, csm_error_t* err);

// An object takes part in a pass only once its handshake is finished (activity 1), its flag for
// the direction is set and the module has the function. Objects still waiting for their handshake,
// and ended ones, are passed over, so the message goes by them unchanged.
bool transforms(const csm_object_t& o, int32_t bit) {
  return o.activity == 1 && (o.objflags & bit) &&
         (bit == CSM_OBJ_OUT ? o.m->ops.outgoing != nullptr : o.m->ops.incoming != nullptr);
}

int32_t io_send(csm_chain_t* c, const std::vector<char>& b, csm_error_t* err) {
  if (!c->io) return csm_fail(err, -14564, "no transport to send on");
  // An empty message counts as sent without touching the transport.
  if (b.empty()) return 0;
  if (csm_io_send(c->io, b.data(), static_cast<int32_t>(b.size())) != 0)
    return csm_fail(err, -14563, "the transport did not take the whole message");
  return 0;
}

// Reads messages from the transport until something reaches object k; what
// reaches it is joined.
int32_t in_to(csm_chain_t* c, int32_t k, std::vector<char>* got, csm_error_t* err) {
  if (!c->io) return csm_fail(err, -14566, "no transport to receive from");
  // One transport message may not be enough: a module below k can take it in and ask for more,
  // leaving nothing for k, so another one is read.
  for (int32_t n = 0; n < kMaxCalls; ++n) {
    std::vector<char> raw;
    if (csm_io_recv(c->io, &raw) != 0) return csm_fail(err, -14565, "receiving from the transport failed");
    // The pass stops before k, so k's own incoming transform is not applied; the caller gives the
    // bytes to k directly.
    std::deque<std::vector<char>> cap;
    if (int32_t rc = in_from(c, 0, std::move(raw), k, &cap, err)) return rc;
    if (!cap.empty()) {
      got->clear();
      // If a module below k turns one message into pieces of 10 and 20 bytes, k receives them as a
      // single input of 30 bytes.
      for (auto& p : cap) got->insert(got->end(), p.begin(), p.end());
      return 0;
    }
  }
  return csm_fail(err, -14506, "no reply reached module %s", c->objs[static_cast<size_t>(k)].m->name.c_str());
}

// A module's own message towards the peer (3, 4) and, for 3, its reply.
int32_t sub_exchange(csm_chain_t* c, int32_t j, int32_t disp, std::vector<char>& out, bool have_out,
                     std::vector<char>* in, bool* have_in, csm_error_t* err) {
  // The module's own message starts at j - 1 and so skips its own outgoing transform. For the
  // HEAD-side object that index is -1, and out_from sends straight to the transport.
  if (have_out)
    if (int32_t rc = out_from(c, j - 1, std::move(out), err)) return rc;
  // For disposition 4 the input and have_in are left as they were, so the next call sees the same
  // input again; for 3 the reply replaces it.
  if (disp == CSM_SEND_WAIT) {
    if (int32_t rc = in_to(c, j, in, err)) return rc;
    *have_in = true;
  }
  return 0;
}

// Runs a message outward through objects j .. 0, then sends it.
int32_t out_from(csm_chain_t* c, int32_t j, std::vector<char> in, csm_error_t* err) {
  while (j >= 0 && !transforms(c->objs[static_cast<size_t>(j)], CSM_OBJ_OUT)) --j;
  // No object from j down to HEAD transforms outgoing data, so the message is sent as it stands.
  if (j < 0) return io_send(c, in, err);
  csm_object_t& o = c->objs[static_cast<size_t>(j)];
  bool have_in = true;
  for (int32_t n = 0; n < kMaxCalls; ++n) {
    std::vector<char> out;
    bool have_out = false;
    int32_t disp = 0;
    // A real error leaves disp at 0, so -1 here can only mean that the module ended.
    if (int32_t rc = call(c, o, F_OUT, &in, have_in, nullptr, 0, &out, &have_out, &disp, err)) {
      if (disp != -1) return rc;
      o.activity = 3;  // ended: what follows passes untouched
      return 0;
    }
    switch (disp) {
      // Success without output is legal: the module consumed the message, and nothing goes further
      // out.
      case CSM_DONE: return have_out ? out_from(c, j - 1, std::move(out), err) : 0;
      case CSM_DONE_MORE:
        // Each piece travels all the way to the transport before the module is called for the next
        // one, which keeps the pieces in order on the wire.
        if (have_out)
          if (int32_t rc = out_from(c, j - 1, std::move(out), err)) return rc;
        continue;
      case CSM_SEND_WAIT:
      case CSM_SEND_AGAIN:
        // After disposition 3 the loop continues with the peer's reply as the input, so the module
        // itself has to remember the message it was given first.
        if (int32_t rc = sub_exchange(c, j, disp, out, have_out, &in, &have_in, err)) return rc;
        continue;
      default: return 0;  // 5: taken in, nothing to send yet
    }
  }
  return csm_fail(err, -14506, "module %s never ends its outgoing pass", o.m->name.c_str());
}

// The end rule: a module ends while every module on the application side
// of it transforms nothing.
int32_t end_object(csm_chain_t* c, int32_t j, csm_error_t* err) {
  // With objects 0, 1 and 2, object 1 may end only when 2 is no longer active or has neither
  // direction flag; otherwise the pass fails with -14509. The last object has nobody above it and
  // may end at any time.
  for (size_t k = static_cast<size_t>(j) + 1; k < c->objs.size(); ++k)
    if (c->objs[k].activity == 1 && (c->objs[k].objflags & 3))
      return csm_fail(err, -14509, "module %s ended while %s still transforms data",
                      c->objs[static_cast<size_t>(j)].m->name.c_str(), c->objs[k].m->name.c_str());
  c->objs[static_cast<size_t>(j)].activity = 3;
  return 0;
}

// Runs a received message inward from object j; what passes object stop-1
// goes to the sink (stop = the object count: the application).
int32_t in_from(csm_chain_t* c, int32_t j, std::vector<char> in, int32_t stop,
                std::deque<std::vector<char>>* sink, csm_error_t* err) {
  while (j < stop && !transforms(c->objs[static_cast<size_t>(j)], CSM_OBJ_IN)) ++j;
  // Reached at once when no object below stop transforms incoming data; the message then lands in
  // the sink unaltered, even if it is empty.
  if (j >= stop) {
    sink->push_back(std::move(in));
    return 0;
  }
  csm_object_t& o = c->objs[static_cast<size_t>(j)];
  bool have_in = true;
  for (int32_t n = 0; n < kMaxCalls; ++n) {
    std::vector<char> out;
    bool have_out = false;
    int32_t disp = 0;
    if (int32_t rc = call(c, o, F_IN, &in, have_in, nullptr, 0, &out, &have_out, &disp, err)) {
      if (disp != -1) return rc;
      // A module that ends delivers nothing to the sink, so the caller finds it unchanged and must
      // decide whether to read on.
      return end_object(c, j, err);
    }
    switch (disp) {
      // Without output nothing reaches the sink although the call succeeds. This is why in_to and
      // csm_recv_pass test their queue after a pass and not only the return code.
      case CSM_DONE: return have_out ? in_from(c, j + 1, std::move(out), stop, sink, err) : 0;
      case CSM_DONE_MORE:
        // Each piece runs inward before the next is made, so one received message can add several
        // entries to the sink, in order.
        if (have_out)
          if (int32_t rc = in_from(c, j + 1, std::move(out), stop, sink, err)) return rc;
        continue;
      case CSM_SEND_WAIT:
      case CSM_SEND_AGAIN:
        if (int32_t rc = sub_exchange(c, j, disp, out, have_out, &in, &have_in, err)) return rc;
        continue;
      // The module keeps what it was given; the next transport message enters again at object 0
      // and reaches it through the objects before it.
      default: return 0;  // 5: more input is needed
    }
  }
  return csm_fail(err, -14506, "module %s never ends its incoming pass", o.m->name.c_str());
}

// A chain without objects does not count as ended.
bool all_ended(const csm_chain_t* c) {
  for (const csm_object_t& o : c->objs)
    if (o.activity != 3) return false;
  return !c->objs.empty();
}

// Tokens of a CSM text: names, quoted options, ','.
struct TextLexer {
  // The read position in the caller's text. csm_chain_build saves it and puts it back to give up a
  // token that is not a comma.
  const char* p;
  std::string text;
  // 1 name, 2 string, 3 ',', 0 end, -1 bad
  int32_t next() {
    text.clear();
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return 0;
    // The position moves past the comma before the token is returned.
    if (*p == ',') return ++p, 3;
    if (*p == '"') {
      ++p;
      for (;;) {
        if (!*p) return -1;
        char d = *p++;
        if (d == '"') return 2;
        // A backslash takes the next character literally, so "a\"b" yields the three characters
        // a"b. A backslash at the end of the text is an error.
        if (d == '\\') {
          if (!*p) return -1;
          d = *p++;
        }
        text += d;
        // The limit counts characters after the escapes are resolved: 1023 are accepted, the
        // 1024th is refused.
        if (text.size() > 1023) return -1;
      }
    }
    if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') {
      while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') text += *p++;
      // Names of up to 31 characters are accepted.
      return text.size() > 31 ? -1 : 1;
    }
    return -1;
  }
};

// A module that refers to others gets no object of its own. It is replaced by its references,
// expanded in order and recursively, so only modules without references end up in the chain.
void append_objects(csm_chain_t* c, csm_module_t* m) {
  if (!m->refs.empty()) {
    for (csm_module_t* r : m->refs) append_objects(c, r);
    return;
  }
  csm_object_t o;
  o.m = m;
  c->objs.push_back(o);
}

}  // namespace

csm_chain_t* csm_chain_build(const csm_config_t* cfg, csm_io_t* io, const char* text, int32_t role,
                         csm_error_t* err) {
  if (!cfg) return csm_fail(err, -14571, "no CSM configuration"), nullptr;
  // A server's handshake begins with a read. A client chain can be built without a transport and
  // fails only when something has to be sent or received.
  if (role == 1 && !io) return csm_fail(err, -14572, "a server chain needs a transport"), nullptr;
  TextLexer lx{text ? text : "", {}};
  int32_t t = lx.next();
  if (t == 0) return csm_fail(err, -14551, "the CSM text names no module"), nullptr;
  if (t != 1) return csm_fail(err, -14501, "the CSM text does not begin with a module name"), nullptr;
  csm_module_t* m = cfg->find(lx.text);
  if (!m) return csm_fail(err, -14502, "module %.200s is not configured", lx.text.c_str()), nullptr;
  // Loading comes before the chain is allocated, so the returns up to here have nothing to free.
  if (csm_module_load(m, err) != 0) return nullptr;
  auto* c = new csm_chain_t;
  c->io = io;
  c->role = role;
  append_objects(c, m);
  // The comma after the module name is optional; any other token is put back and read again in the
  // loop below.
  const char* save = lx.p;
  t = lx.next();
  if (t != 3) lx.p = save;
  // Options are matched to objects by position. If module m refers to x and y, the text m "a","b"
  // gives x the option a and y the option b; with only "a", y keeps has_option false and call()
  // falls back to its configured option.
  for (csm_object_t& o : c->objs) {
    save = lx.p;
    t = lx.next();
    if (t == 0) break;
    if (t != 2) {
      // No handshake step has run yet, so there is no connection context to abort and deleting the
      // chain is enough.
      delete c;
      return csm_fail(err, -14575, "a module option must be a quoted string"), nullptr;
    }
    o.option = lx.text;
    o.has_option = true;
    save = lx.p;
    if (lx.next() != 3) lx.p = save;
  }
  // This also catches more options than objects: three strings for two objects leave the third one
  // unread, and the build fails with -14575.
  if (lx.next() != 0) {
    delete c;
    return csm_fail(err, -14575, "text after the module options"), nullptr;
  }
  return c;
}

namespace {

// After an object's handshake: active, its flags, the chain's flags.
void handshake_end(csm_chain_t* c, csm_object_t& o) {
  // From here transforms() lets the object take part in passes, so the handshake messages of the
  // following modules already run through it.
  o.activity = 1;
  o.objflags = 3;
  if (o.m->ops.handshake_end) {
    csm_status_t st{};
    // Both directions are assumed; the module's own function may change the flags, and its answer
    // is used only if it returns 0.
    int32_t f = 3;
    if (o.m->ops.handshake_end(o.conn, &f, &st) == 0) o.objflags = f;
  }
  c->flags |= o.objflags;
  // The bits of 0x30000 are cleared unless this module's modflags carry them. With modflags
  // 0x10000 the mask is 0x20000, so that bit is cleared and all others stay.
  c->flags &= ~(0x30000 & ~o.m->modflags);
}

int32_t handshake_object(csm_chain_t* c, int32_t j, const csm_conninfo_t* info, int32_t flags,
                         int32_t* outcome, csm_error_t* err) {
  csm_object_t& o = c->objs[static_cast<size_t>(j)];
  bool client = c->role == 0;
  bool has_step = client ? o.m->ops.client_step != nullptr : o.m->ops.server_step != nullptr;
  // A module without a step for this role succeeds here, and handshake_chain still makes it
  // active.
  if (!has_step) return 0;
  std::vector<char> in;
  // The client's first call is made with no input at all; sent records whether the module has
  // produced any output for the peer.
  bool have_in = false, sent = false;
  if (!client) {
    // The server reads first.
    if (int32_t rc = in_to(c, j, &in, err)) return rc;
    have_in = true;
  }
  for (int32_t n = 0; n < kMaxCalls; ++n) {
    std::vector<char> out;
    bool have_out = false;
    int32_t disp = 0;
    if (int32_t rc = call(c, o, client ? F_CLIENT : F_SERVER, &in, have_in, info, flags, &out, &have_out,
                          &disp, err))
      return disp == -1 ? csm_fail(err, CSM_E_MODULE, "module %s ended in its handshake", o.m->name.c_str()) : rc;
    switch (disp) {
      case CSM_DONE: return 0;
      case CSM_DONE_MORE:
        *outcome = 1;
        // The index is kept because csm_recv_pass later feeds these bytes in at object j, so they
        // also run through j's own incoming transform. The outcome is 1 even when there are no
        // bytes to keep.
        if (have_out && !out.empty()) c->leftover.emplace_back(j, std::move(out));
        return 0;
      case CSM_SEND_WAIT:
      case CSM_SEND_AGAIN:
        sent = sent || have_out;
        if (int32_t rc = sub_exchange(c, j, disp, out, have_out, &in, &have_in, err)) return rc;
        continue;
      default:
        // The server side starts by reading, so a client that also waits first would leave both
        // ends waiting for each other. This is turned into an error before the read.
        if (client && !sent)
          return csm_fail(err, -14513, "module %s waits before it sent anything", o.m->name.c_str());
        if (int32_t rc = in_to(c, j, &in, err)) return rc;
        have_in = true;
        continue;
    }
  }
  return csm_fail(err, -14513, "module %s never ends its handshake", o.m->name.c_str());
}

}  // namespace

namespace {

// Builds the chain and runs each module's handshake step from HEAD to TAIL.
csm_chain_t* handshake_chain(const csm_config_t* cfg, csm_io_t* io, const csm_conninfo_t* info,
                             const char* text, int32_t role, int32_t flags, int32_t* outcome,
                             csm_error_t* err) {
  *outcome = 0;
  csm_chain_t* c = csm_chain_build(cfg, io, text, role, err);
  if (!c) return nullptr;
  // HEAD goes first so that the messages of module j pass through the finished transforms of 0 to
  // j - 1.
  for (int32_t j = 0; j < static_cast<int32_t>(c->objs.size()); ++j) {
    if (handshake_object(c, j, info, flags, outcome, err) != 0) {
      // The abort writes to its own error object, so err still tells why the handshake failed. The
      // abort also frees the chain.
      csm_error_t ignored;
      csm_chain_abort(c, &ignored);
      return nullptr;
    }
    handshake_end(c, c->objs[static_cast<size_t>(j)]);
  }
  return c;
}

}  // namespace

csm_chain_t* csm_handshake_client(const csm_config_t* cfg, csm_io_t* io, const csm_conninfo_t* info,
                                  const char* text, int32_t flags, int32_t* outcome, csm_error_t* err) {
  return handshake_chain(cfg, io, info, text, 0, flags, outcome, err);
}

// The server step takes no flags, hence the constant 0.
csm_chain_t* csm_handshake_server(const csm_config_t* cfg, csm_io_t* io, const csm_conninfo_t* info,
                                  const char* text, int32_t* outcome, csm_error_t* err) {
  return handshake_chain(cfg, io, info, text, 1, 0, outcome, err);
}

// Takes no lock itself: csm_send_pass and csm_recv_pass hold cs when they call it. The sink is
// used only for the inward direction.
int32_t csm_pass(csm_chain_t* c, int32_t dir, int32_t j, std::vector<char> in, std::deque<std::vector<char>>* sink,
                 csm_error_t* err) {
  if (dir == CSM_DIR_OUT) return out_from(c, j, std::move(in), err);
  return in_from(c, j, std::move(in), static_cast<int32_t>(c->objs.size()), sink, err);
}

int32_t csm_send_pass(csm_chain_t* c, const char* p, int32_t n, csm_error_t* err) {
  if (!c) return csm_fail(err, -14576, "no chain"), -1;
  // The mutex is not recursive, so nothing called inside a pass may enter csm_send_pass or
  // csm_recv_pass for the same chain.
  std::lock_guard<std::mutex> lk(c->cs);
  std::vector<char> msg(p, p + n);
  return csm_pass(c, CSM_DIR_OUT, static_cast<int32_t>(c->objs.size()) - 1, std::move(msg), nullptr, err) == 0
             ? 0
             : -1;
}

int32_t csm_recv_pass(csm_chain_t* c, std::vector<char>* out, csm_error_t* err) {
  if (!c) return csm_fail(err, -14576, "no chain"), -1;
  std::lock_guard<std::mutex> lk(c->cs);
  // The handshake's last bytes are the first ones received.
  for (auto& [j, bytes] : c->leftover)
    if (in_from(c, j, std::move(bytes), static_cast<int32_t>(c->objs.size()), &c->ready, err) != 0) {
      // Dropped on failure too, so a later receive does not run the same bytes through the modules
      // twice.
      c->leftover.clear();
      return -1;
    }
  c->leftover.clear();
  // The loop does not run at all if the leftover bytes or an earlier message already filled the
  // queue.
  for (int32_t n = 0; c->ready.empty(); ++n) {
    // Tested before each read, because a module can end during the previous pass and no message
    // could then come through the chain.
    if (all_ended(c)) return csm_fail(err, -14507, "every module of the chain has ended"), -1;
    if (n >= kMaxCalls) return csm_fail(err, -14506, "no message came through the chain"), -1;
    std::vector<char> raw;
    if (!c->io || csm_io_recv(c->io, &raw) != 0) return csm_fail(err, -14565, "receiving from the transport failed"), -1;
    if (csm_pass(c, CSM_DIR_IN, 0, std::move(raw), &c->ready, err) != 0) return -1;
  }
  *out = std::move(c->ready.front());
  c->ready.pop_front();
  return 0;
}

// Frees the chain whether or not it succeeds, so the caller must drop its pointer in both cases.
// Modules close from TAIL to HEAD, because the closing message of module j still has to pass
// through the active transforms below it.
int32_t csm_chain_close(csm_chain_t* c, csm_error_t* err) {
  if (!c) return csm_fail(err, -14576, "no chain"), -1;
  int32_t result = 0;
  for (int32_t j = static_cast<int32_t>(c->objs.size()) - 1; j >= 0 && result == 0; --j) {
    csm_object_t& o = c->objs[static_cast<size_t>(j)];
    if (!o.m->ops.close || o.activity != 1 || !(o.objflags & 3)) continue;
    std::vector<char> in;
    bool have_in = false;
    bool done = false;
    for (int32_t n = 0; n < kMaxCalls && !done && result == 0; ++n) {
      std::vector<char> out;
      bool have_out = false;
      int32_t disp = 0;
      if (int32_t rc = call(c, o, F_CLOSE, &in, have_in, nullptr, 0, &out, &have_out, &disp, err)) {
        result = rc;
        break;
      }
      // Disposition 2 finishes the close like 1: the module is not called again for more output.
      if (disp == CSM_DONE || disp == CSM_DONE_MORE) {
        if (have_out) result = out_from(c, j - 1, std::move(out), err);
        done = true;
      } else if (disp == CSM_SEND_WAIT || disp == CSM_SEND_AGAIN) {
        result = sub_exchange(c, j, disp, out, have_out, &in, &have_in, err);
      } else {
        // The module waits for the peer, so the next message that reaches it becomes the input of
        // its next close call.
        result = in_to(c, j, &in, err);
        have_in = true;
      }
    }
    o.activity = 3;
  }
  delete c;
  return result == 0 ? 0 : -1;
}

// Unlike the close, this exchanges nothing with the peer. It frees the chain on success and on
// failure alike; only a null chain returns without that.
int32_t csm_chain_abort(csm_chain_t* c, csm_error_t* err) {
  if (!c) return csm_fail(err, -14576, "no chain"), -1;
  int32_t result = 0;
  for (int32_t j = static_cast<int32_t>(c->objs.size()) - 1; j >= 0; --j) {
    csm_object_t& o = c->objs[static_cast<size_t>(j)];
    // A module whose handshake began holds a connection context too.
    if (!o.m->ops.abort || (o.activity == 0 && !o.conn)) continue;
    csm_status_t st{};
    csm_buf_t* ob = nullptr;
    int32_t rc = o.m->ops.abort(&o.conn, &ob, &st);
    // Whatever the abort function puts out is handed back to the module unsent.
    if (ob) csm_release_output(o, ob);
    if (rc != 0) {
      csm_take_module_error(o.m, st, err);
      result = -1;
      break;
    }
  }
  delete c;
  return result;
}

int32_t csm_chain_flags(const csm_chain_t* c) { return c ? c->flags : 0; }

int32_t csm_io_send(csm_io_t* io, const char* p, int32_t n) { return io ? io->send(p, n) : -1; }

int32_t csm_io_recv(csm_io_t* io, std::vector<char>* out) {
  if (!io) return -1;
  int32_t rc = io->recv(out);
  // The transport's buffers are dropped as soon as a receive succeeds; the bytes already live in
  // the caller's vector.
  if (rc == 0) csm_io_release(io);
  return rc;
}

void csm_io_release(csm_io_t* io) {
  if (io) io->release();
}

void csm_release_output(csm_object_t& o, csm_buf_t* b) {
  // A module without a release function is not told about its buffer. The status of the release is
  // not passed on.
  if (!b || !o.m || !o.m->ops.release) return;
  csm_status_t rs{};
  o.m->ops.release(o.conn, b, &rs);
}

// The first value is 0 for the done dispositions 1 and 2, and 1 for the others. The second is 0
// where there is output: for 1 and 2 it depends on out, for 3 and 4 it is 0 in any case, for 5 it
// is 1. The third is 1 for 2 and 4, after which the module is called again with the input it had.
void csm_state_apply(csm_state_t* s, int32_t disp, bool out) {
  switch (disp) {
    case CSM_DONE: *s = csm_state_t{0, out ? 0 : 1, 0, 1}; break;
    case CSM_DONE_MORE: *s = csm_state_t{0, out ? 0 : 1, 1, 1}; break;
    case CSM_SEND_WAIT: *s = csm_state_t{1, 0, 0, 1}; break;
    case CSM_SEND_AGAIN: *s = csm_state_t{1, 0, 1, 1}; break;
    default: *s = csm_state_t{1, 1, 0, 1}; break;
  }
}

void csm_dump(const char* title, const csm_object_t* o) {
  if (title) std::printf("%s\n", title);
  if (!o) {
    std::printf("CSM: null\n\n");
    return;
  }
  if (o->m)
    std::printf("CSM: %s \"%s\" (%d states)\n", o->m->name.c_str(), o->has_option ? o->option.c_str() : "", 1);
  else
    std::printf("CSM: VIRTUAL (%s)\n", o->end == 1 ? "HEAD" : "TAIL");
  // state.out is inverted with respect to state.in: 0 means that there is output.
  std::printf("obj: %s out: %s in: %s\n", o->state.call ? "CALL" : "DONE", o->state.out == 0 ? "YES" : "NO",
              o->state.in == 1 ? "YES" : "NO");
  std::printf("\n");
}

// --- The association glue ---------------------------------------------------

namespace {

// The association's transport, under the call's context.
struct AssocIo : csm_io_t {
  asf_assoc_t* a = nullptr;
  // Belongs to the current call, not to the association, so send, receive, close and abort each
  // set it before they touch the chain.
  asfctx_t* ctx = nullptr;
  int32_t code = 0, oserr = 0;  // the transport's last failure
  int32_t send(const char* p, int32_t n) override { return note(estab_io_send(ctx, a, p, n)); }
  int32_t recv(std::vector<char>* out) override { return note(estab_io_recv(ctx, a, out)); }
  void release() override { mux_drop_buffers(a); }
  int32_t note(int32_t rc) {
    // A success leaves an earlier failure in place; csm_send_bytes and csm_receive therefore clear
    // code before each pass.
    if (rc != 0) {
      code = ctx->asfcode;
      oserr = ctx->oserr;
    }
    return rc;
  }
};

}  // namespace

// Hangs on the association's modchain. The chain points to the io member inside this object, so
// the chain has to be gone before the object is deleted.
struct csm_conn_t {
  csm_chain_t* chain = nullptr;
  AssocIo io;
  int32_t state = 1;  // 1 handshake, 2 ready, 9 chain ended, 10 broken
  int32_t first = 0;  // the handshake left a message for the first receive
  // Owns the bytes that desc points to. What csm_receive returned stays valid only until the next
  // csm_receive or a csm_release_buffer of desc.
  std::vector<char> last;  // the last message handed to the receiver
  rscbufctl desc{};
};

namespace {

csm_conn_t* conn_of(asf_assoc_t* a) { return a ? static_cast<csm_conn_t*>(a->modchain) : nullptr; }

// The error of a chain operation; a failure of the transport itself (a
// time-out, a broken connection) is reported as the transport's.
int32_t to_ctx(asfctx_t* ctx, const csm_error_t& e, const AssocIo* io = nullptr) {
  // Only the two codes for a failed send or receive are replaced, and only if the transport
  // recorded a code of its own.
  if (io && io->code && (e.code == -14563 || e.code == -14565))
    return asf_set_status(ctx, io->code, io->oserr), -1;
  std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.256s", e.text);
  return asf_set_status(ctx, e.code ? e.code : -14500, e.syserr), -1;
}

int32_t handshake(asfctx_t* ctx, int32_t role, const void* self_login, const void* self_id,
                  const void* self_svc, const void* peer_login, const void* peer_id, const void* peer_svc,
                  const char* server, const char* addr, const void* entry, const char* text, int32_t flags) {
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  if (!a) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  if (!text || !*text) return asf_set_status(ctx, -28081, 0), -1;
  // Each role must bring one login: the client its own, the server that of its peer.
  if (role == 0 ? !self_login : !peer_login) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  // An association carries at most one chain; a second handshake is refused until csm_close or
  // csm_abort has cleared modchain.
  if (a->modchain) return asf_set_status(ctx, -28082, 0), -1;
  if (csm_config_once(ctx) != 0) return -1;
  auto* cs = new csm_conn_t;
  cs->io.a = a;
  cs->io.ctx = ctx;
  csm_conninfo_t info{self_login, self_svc, nullptr, self_id, peer_login, peer_svc, nullptr, peer_id,
                      server, addr, entry};
  csm_error_t err;
  int32_t outcome = 0;
  cs->chain = role == 0 ? csm_handshake_client(csm_config(), &cs->io, &info, text, flags, &outcome, &err)
                        : csm_handshake_server(csm_config(), &cs->io, &info, text, &outcome, &err);
  if (!cs->chain) {
    // The error is translated before cs is deleted, because to_ctx reads the transport failure
    // stored in cs->io. The failed handshake has already freed its chain.
    int32_t rc = to_ctx(ctx, err, &cs->io);
    delete cs;
    return rc;
  }
  cs->first = outcome == 1;
  cs->state = 2;
  // Set only after a successful handshake, so until then csm_active answers 0 and the send and
  // receive calls find no connection.
  a->modchain = cs;
  return asf_set_status(ctx, 0, 0);
}

// Does not free the chain: csm_close and csm_abort have disposed of it and cleared the pointer
// before they come here.
void free_state(asf_assoc_t* a) {
  delete conn_of(a);
  a->modchain = nullptr;
}

}  // namespace

int32_t csm_connect(asfctx_t* ctx, const void* self_login, const void* self_id, const void* self_svc,
                    const void* peer_login, const void* peer_id, const void* peer_svc, const char* server,
                    const char* addr, const void* entry, const char* text, int32_t flags) {
  return handshake(ctx, 0, self_login, self_id, self_svc, peer_login, peer_id, peer_svc, server, addr, entry,
                   text, flags);
}

int32_t csm_accept(asfctx_t* ctx, const void* self_login, const void* self_id, const void* self_svc,
                   const void* peer_login, const void* peer_id, const void* peer_svc, const char* server,
                   const char* addr, const void* entry, const char* text) {
  return handshake(ctx, 1, self_login, self_id, self_svc, peer_login, peer_id, peer_svc, server, addr, entry,
                   text, 0);
}

// Tells only that a connection object exists; it also answers 1 in the states 9 and 10.
int32_t csm_active(asfctx_t* ctx) { return conn_of(asf_assoc_of(ctx->ascid)) ? 1 : 0; }

// Answers from the flags collected during the handshake, which do not change when a module ends
// later.
int32_t csm_transforms_out(asfctx_t* ctx) {
  csm_conn_t* cs = conn_of(asf_assoc_of(ctx->ascid));
  return cs && (csm_chain_flags(cs->chain) & CSM_OBJ_OUT) ? 1 : 0;
}

int32_t csm_transforms_in(asfctx_t* ctx) {
  csm_conn_t* cs = conn_of(asf_assoc_of(ctx->ascid));
  return cs && (csm_chain_flags(cs->chain) & CSM_OBJ_IN) ? 1 : 0;
}

int32_t csm_send(asfctx_t* ctx, rscbufctl* b) {
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  if (!b || !b->p) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  // The buffer goes back to the association's send slot first: the chain
  // sends what it makes through it.
  std::vector<char> msg(b->p, b->p + b->size);
  if (a) csm_put_send_buffer(ctx, b);
  return csm_send_bytes(ctx, msg.data(), static_cast<int32_t>(msg.size()));
}

int32_t csm_send_bytes(asfctx_t* ctx, const char* p, int32_t n) {
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  csm_conn_t* cs = conn_of(a);
  if (!p) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  if (!cs) return asf_set_status(ctx, -28083, 0), -1;
  // Only state 2 may send; a chain that has ended (9) or broken (10) is refused before any module
  // is called.
  if (cs->state != 2) return asf_set_status(ctx, -28087, 0), -1;
  cs->io.ctx = ctx;
  cs->io.code = 0;
  csm_error_t err;
  asf_set_status(ctx, 0, 0);
  int32_t rc = csm_send_pass(cs->chain, p, n, &err);
  if (rc != 0) {
    // A failed send is final: in state 10 csm_send_bytes, csm_receive and csm_close all refuse,
    // and csm_abort is the way left to dispose of the chain.
    cs->state = 10;
    return to_ctx(ctx, err, &cs->io);
  }
  return asf_set_status(ctx, 0, 0);
}

int32_t csm_receive(asfctx_t* ctx, rscbufctl** out) {
  if (!out) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  *out = nullptr;
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  csm_conn_t* cs = conn_of(a);
  if (!cs) return asf_set_status(ctx, -28083, 0), -1;
  if (cs->state != 2) {
    cs->state = 10;
    return asf_set_status(ctx, -28087, 0), -1;
  }
  cs->io.ctx = ctx;
  cs->io.code = 0;
  csm_error_t err;
  if (cs->first) {
    // The handshake's last message is the first one received.
    cs->first = 0;
  }
  // Gives up the previous message first, so data the caller still holds from the last receive is
  // no longer valid, even if this receive fails.
  csm_release_buffer(ctx, &cs->desc, 0);
  if (csm_recv_pass(cs->chain, &cs->last, &err) != 0) {
    // State 9 refuses further sends but still lets csm_close run.
    if (err.code == -14507) cs->state = 9;
    return to_ctx(ctx, err, &cs->io);
  }
  // The descriptor points into cs->last and is not a copy, so last must not change while the
  // receiver uses it.
  cs->desc = rscbufctl{cs->last.data(), static_cast<int32_t>(cs->last.size()), -1, nullptr, cs->last.data(),
                       static_cast<int32_t>(cs->last.size()), 0};
  *out = &cs->desc;
  return asf_set_status(ctx, 0, 0);
}

int32_t csm_close(asfctx_t* ctx) {
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  csm_conn_t* cs = conn_of(a);
  // Closing an association that has no chain is a success, so callers need not ask csm_active
  // first.
  if (!cs || !cs->chain) return 0;
  if (cs->state != 2 && cs->state != 9) {
    cs->state = 10;
    return asf_set_status(ctx, -28087, 0), -1;
  }
  cs->io.ctx = ctx;
  csm_error_t err;
  int32_t rc = csm_chain_close(cs->chain, &err);
  // csm_chain_close has freed the chain even if it failed.
  cs->chain = nullptr;
  free_state(a);
  // cs no longer exists here, so the error comes from the local err alone and no transport is
  // passed to to_ctx.
  return rc == 0 ? 0 : to_ctx(ctx, err);
}

int32_t csm_abort(asfctx_t* ctx) {
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  if (!a) return -1;
  csm_conn_t* cs = conn_of(a);
  if (!cs) return 0;
  cs->state = 10;
  cs->io.ctx = ctx;
  csm_error_t err;
  // A module's failure is recorded in the context, yet the state is freed and the function still
  // returns 0.
  if (cs->chain && csm_chain_abort(cs->chain, &err) != 0) to_ctx(ctx, err);
  cs->chain = nullptr;
  free_state(a);
  return 0;
}

void csm_put_send_buffer(asfctx_t* ctx, rscbufctl* b) {
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  rscbufctl* tmp = nullptr;
  if (a && b && asf_buf_take(a, 0x11, &tmp) != 0) asf_buf_put(a, 1, b);
}

int32_t csm_release_buffer(asfctx_t* ctx, rscbufctl* b, int32_t which) {
  csm_conn_t* cs = conn_of(asf_assoc_of(ctx->ascid));
  if (!cs || (which != 0 && which != 1)) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  // Only the chain's own descriptor with which 0 releases anything; other accepted combinations
  // succeed without effect.
  if (which == 0 && b == &cs->desc) {
    cs->last.clear();
    cs->desc = rscbufctl{};
  }
  return 0;
}

int32_t csm_release_received(asfctx_t* ctx, rscbufctl* b) {
  csm_conn_t* cs = conn_of(asf_assoc_of(ctx->ascid));
  if (!cs) return asf_set_status(ctx, -28083, 0), -1;
  if (b) b->size = 0;
  // Drops the transport's buffers, while the message kept in cs->last stays as it is.
  csm_io_release(&cs->io);
  return 0;
}

// A null entry, a null CSM text and an empty one all answer 0.
int32_t srventry_has_csm(const asf_srventry_t* e) { return e && e->opts.csm && *e->opts.csm ? 1 : 0; }
