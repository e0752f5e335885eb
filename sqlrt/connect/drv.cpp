// Transport driver interface: the network-type registry, the driver
// tables, the transport record and driver block of an association, the
// dispatch operations, the buffer set-up and the socket error numbers.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

#include "transport_int.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"

namespace {

// Maps network-type names to driver tables and routes an association's calls to the driver bound
// to it. A connect or a first listen allocates the transport record, finds the registry row from
// the address text and calls that row's driver; an accept copies the listener's record instead.
// Later sends, receives and controls go through the ops held in the record's driver block, so they
// depend on one of those steps, or a restore, having come first. Save and restore move the record
// through a message area, and release closes the driver and frees the record. The buffer helpers
// stock the association's buffers, and the last functions turn errno values into Winsock codes and
// those into per-call error numbers.
const struct { int32_t fam; const char* name; } kInternet = {2, "internet"};

// Rows in registry order; the named-pipe row carries no parse or resolve.
asf_nettype_t g_rows[] = {
    {"ipcpip", ASF_NET_PIPE, nullptr, "pipe", asf_pip_ops.ginit, asf_pip_ops.gterm, asf_pip_ops.connect,
     asf_pip_ops.listen, asf_pip_ops.restore, asf_pip_ops.addr_parse, asf_pip_ops.addr_text},
    {"ipcnmp", ASF_NET_NMP, nullptr, "namedpipe", asf_nmp_ops.ginit, asf_nmp_ops.gterm,
     asf_nmp_ops.connect, asf_nmp_ops.listen, asf_nmp_ops.restore, nullptr, nullptr},
    {"soctcp", ASF_NET_TCP, &kInternet, "socket", asf_tcp_ops.ginit, asf_tcp_ops.gterm,
     asf_tcp_ops.connect, asf_tcp_ops.listen, asf_tcp_ops.restore, asf_tcp_ops.addr_parse,
     asf_tcp_ops.addr_text},
    {"socosi", ASF_NET_OSI, nullptr, "socket", asf_osi_ops.ginit, asf_osi_ops.gterm,
     asf_osi_ops.connect, asf_osi_ops.listen, asf_osi_ops.restore, asf_osi_ops.addr_parse,
     asf_osi_ops.addr_text},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool is_mux(const char* name) { return std::strcmp(name, "sqlmux") == 0; }

}  // namespace

extern "C" {

// The subtraction leaves out the closing null row, so valid indexes run from 0 to 3 and a caller
// does not get the terminator.
const asf_nettype_t* asf_nettype_row(int32_t i) {
  if (i < 0 || i >= static_cast<int32_t>(sizeof g_rows / sizeof g_rows[0]) - 1) return nullptr;
  return &g_rows[i];
}

// Only the text after the last bar is compared, exactly and with case: "x|soctcp" and "soctcp"
// both give row 2. Null text or an unlisted name gives -1.
int32_t asf_nettype_find(const char* text) {
  if (!text) return -1;
  const char* bar = std::strrchr(text, '|');
  const char* name = bar ? bar + 1 : text;
  for (int32_t i = 0; g_rows[i].name; ++i)
    if (std::strcmp(g_rows[i].name, name) == 0) return i;
  return -1;
}

// Looks up by ASF_NET_ number, not by registry row index; the two are separate numberings, kept in
// netnum and regindex.
const asf_drvops_t* asf_drv_table(int32_t netnum) {
  switch (netnum) {
    case ASF_NET_TCP: return &asf_tcp_ops;
    case ASF_NET_OSI: return &asf_osi_ops;
    case ASF_NET_NMP: return &asf_nmp_ops;
    case ASF_NET_PIPE: return &asf_pip_ops;
    default: return nullptr;
  }
}

// The table is copied into the block, so the dispatch functions test and call the block's own
// slots. netnum must be set first; an unknown number returns -1 and leaves ops as it was.
int32_t asf_drv_bind(asf_drvblk_t* b) {
  const asf_drvops_t* t = b ? asf_drv_table(b->netnum) : nullptr;
  if (!t) return -1;
  b->ops = *t;
  return 0;
}

// Normalises the handle through asf_assoc_of, then requires both the tag and a record in area 2,
// so null means there is no usable transport.
asf_transport_t* asf_transport_of(asf_assoc_t* a) {
  a = asf_assoc_of(a);
  if (!a || a->tag2 != ASF_TAG2 || !a->area[2].p) return nullptr;
  return static_cast<asf_transport_t*>(a->area[2].p);
}

int32_t asf_drv_bufalloc(asf_drvblk_t* b, asf_assoc_t* a, asfctx_t* ctx) {
  if (asf_drv_bufalloc_size(b->bufsize, a, ctx) != 0) return -1;
  b->assoc = a;
  return 0;
}

// Everything is allocated before anything is put on the association, so a failure can free the
// pieces and leave the association's buffers untouched. The result is a send and a receive buffer
// of bufsize bytes and two one-byte interrupt buffers.
int32_t asf_drv_bufalloc_size(int32_t bufsize, asf_assoc_t* a, asfctx_t* ctx) {
  rscbufctl* c[4] = {};
  char* data[2] = {};
  char* one = nullptr;
  bool ok = true;
  // After the first failure ok stays false and the remaining pointers stay null, which lets one
  // clean-up path serve every case.
  for (auto& x : c) ok = ok && (x = static_cast<rscbufctl*>(cexp_calloc(1, sizeof(rscbufctl))));
  for (auto& d : data) ok = ok && (d = static_cast<char*>(cexp_calloc(1, bufsize)));
  ok = ok && (one = static_cast<char*>(cexp_calloc(1, 1)));
  char* status = nullptr;
  if (ok && asf_assoc_kind(a, &status) < 0) ok = false;
  if (!ok) {
    // errno is read before the frees, which could change it; 12, ENOMEM on Linux, stands in when
    // it is zero.
    int e = errno ? errno : 12;
    for (auto* x : c) cexp_free(x);
    for (auto* d : data) cexp_free(d);
    cexp_free(one);
    return asf_set_status(ctx, ASF_E_NOMEM, e), -1;
  }
  for (int i = 0; i < 2; ++i) {
    // The buffer address, length and header offset are filled in before the reset, so that it
    // works on a complete control block.
    c[i]->buff = data[i];
    c[i]->lbuff = bufsize;
    c[i]->p_offset = a->hdrlen;
    asf_buf_reset(c[i]);
  }
  asf_buf_put(a, 1, c[0]);  // send
  asf_buf_put(a, 2, c[1]);  // receive
  // The interrupt-receive buffer is the second of the caller's status
  // bytes; without them, one byte of the association's own.
  c[2]->buff = status ? status + 1 : reinterpret_cast<char*>(&a->w[1]);
  c[2]->lbuff = 1;
  c[2]->p = c[2]->buff;
  c[2]->size = 1;
  c[3]->buff = one;
  c[3]->lbuff = 1;
  asf_buf_put(a, 6, c[2]);
  asf_buf_put(a, 5, c[3]);
  return 0;
}

// A buffer already in *place is kept and took stays false. Otherwise one is taken from the
// association's receive buffers and took becomes true, which asf_drv_recvbuf_back needs to tell
// whether to return it.
int32_t asf_drv_recvbuf(asf_drvblk_t* b, rscbufctl** place, bool* took, asfctx_t* ctx) {
  *took = false;
  if (*place) return 0;
  if (asf_buf_take(b->assoc, 2, place) != 0) return asf_set_status(ctx, ASF_E_NORECVBUF, 0), -1;
  *took = true;
  return 0;
}

// Gives back only a buffer that asf_drv_recvbuf took itself, and clears *place so the caller does
// not go on using it. A buffer supplied by the caller stays where it is.
void asf_drv_recvbuf_back(asf_drvblk_t* b, rscbufctl** place, bool took) {
  if (!took || !*place) return;
  asf_buf_put(b->assoc, 2, *place);
  *place = nullptr;
}

// Returns a sent buffer, reset, to the send buffers under code 1. A buffer of type -2 is neither
// reset nor put back.
void asf_drv_sent(asf_drvblk_t* b, rscbufctl* buf) {
  if (buf->type == -2) return;
  asf_buf_reset(buf);
  asf_buf_put(b->assoc, 1, buf);
}

void asf_drv_freebufs(asf_assoc_t* a) {
  a = asf_assoc_of(a);
  if (!a) return;
  rscbufctl* c = nullptr;
  // For these codes both the data and the control block are freed. Code 5 holds the separately
  // allocated single byte from asf_drv_bufalloc_size.
  for (int32_t code : {9, 10, 5}) {
    if (asf_buf_take(a, code, &c) == 0) {
      cexp_free(c->buff);
      cexp_free(c);
    }
  }
  // Only the control block is freed here: its buff points into the caller's status bytes or the
  // association itself, not at an allocation of its own.
  if (asf_buf_take(a, 6, &c) == 0) cexp_free(c);
}

int32_t asf_drv_buffree(asf_drvblk_t* b, asfctx_t*) {
  asf_drv_freebufs(b->assoc);
  cexp_free(b->drvrec);
  // asf_drv_save and asf_drv_release test drvrec, so it must not keep pointing at freed memory.
  b->drvrec = nullptr;
  return 0;
}

namespace {

asf_transport_t* tp_of_ctx(asfctx_t* ctx) {
  asf_transport_t* t = asf_transport_of(static_cast<asf_assoc_t*>(ctx->ascid));
  if (!t) asf_set_status(ctx, ASF_E_NOASSOC, 0);
  return t;
}

// drvstate and drvops point inside the transport record, so they are valid only while it lives;
// asf_drv_release clears them before freeing it.
void record_bound(asf_assoc_t* a, asf_transport_t* t) {
  a->drvstate = &t->blk;
  a->drvops = &t->blk.ops;
  t->blk.assoc = a;
}

// Runs before the driver's connect or listen, so the driver finds its number and names in the
// block. It does not fill ops; asf_drv_bind can do that from netnum.
void fill_from_row(asf_transport_t* t, int32_t i) {
  t->blk.netnum = g_rows[i].num;
  t->blk.drvname = g_rows[i].drvname;
  t->blk.netname = g_rows[i].name;
}

}  // namespace

int32_t asf_drv_connect(asfctx_t* ctx, asf_drvreq_t* r) {
  if (asf_tprec_alloc(ctx) != 0) return -1;
  auto* a = static_cast<asf_assoc_t*>(ctx->ascid);
  asf_transport_t* t = asf_transport_of(a);
  t->flags |= 0x2;
  t->state = ASF_TP_CONNECTING;
  t->blk.assoc = a;
  // Without an address of kind 1 no driver is called: the record stays in the connecting state and
  // the call succeeds.
  if (!r || !r->addr || r->addr->kind != 1) return 0;
  int32_t i = asf_nettype_find(r->addr->text);
  if (i < 0) return asf_set_status(ctx, ASF_E_NONETTYPE, 0), -1;
  fill_from_row(t, i);
  if (!g_rows[i].connect || g_rows[i].connect(&t->blk, r, ctx) != 0) {
    // On failure the record stays on the association, marked with 0x4 and the failed state, for
    // asf_drv_release to free.
    t->flags |= 0x4;
    t->state = ASF_TP_FAILED;
    return -1;
  }
  t->regindex = i;
  t->state = ASF_TP_CONNECTED;
  record_bound(a, t);
  return 0;
}

// Mode 0 allocates the record and starts listening through the registry row. Modes 1 and 2 need an
// existing record with a close slot: 1 closes through it with flag 512, 2 listens again through
// the bound ops. Other modes return 0 and do nothing.
int32_t asf_drv_listen(asfctx_t* ctx, asf_drvreq_t* r, int32_t mode) {
  auto* a = static_cast<asf_assoc_t*>(ctx->ascid);
  if (mode == 0) {
    if (asf_tprec_alloc(ctx) != 0) return -1;
    asf_transport_t* t = asf_transport_of(a);
    t->flags |= 0x11;
    t->state = ASF_TP_LISTENING;
    t->blk.assoc = a;
    if (!r || !r->addr || r->addr->kind != 1) return 0;
    int32_t i = asf_nettype_find(r->addr->text);
    if (i < 0) return asf_set_status(ctx, ASF_E_NONETTYPE, 0), -1;
    fill_from_row(t, i);
    if (!g_rows[i].listen || g_rows[i].listen(&t->blk, r, 0, ctx) != 0) {
      t->flags |= 0x4;
      t->state = ASF_TP_FAILED;
      return -1;
    }
    t->regindex = i;
    record_bound(a, t);
    return 0;
  }
  if (mode != 1 && mode != 2) return 0;
  asf_transport_t* t = tp_of_ctx(ctx);
  if (!t) return -1;
  if (!t->blk.ops.close) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  if (mode == 1) {
    t->state = ASF_TP_FAILED;
    return t->blk.ops.close(&t->blk, 512, ctx);
  }
  t->state = ASF_TP_LISTENING;
  return t->blk.ops.listen(&t->blk, r, 2, ctx);
}

int32_t asf_drv_accept(asfctx_t* ctx, asf_assoc_t* na, asf_addrrec_t** res) {
  asf_transport_t* lt = tp_of_ctx(ctx);
  if (!lt || !lt->blk.ops.accept) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  void* saved = ctx->ascid;
  // asf_tprec_alloc works on the association in ctx->ascid, so the new one is swapped in for this
  // call and the listener put back before the result is tested.
  ctx->ascid = na;
  int32_t rc = asf_tprec_alloc(ctx);
  ctx->ascid = saved;
  if (rc != 0) return -1;
  asf_transport_t* nt = asf_transport_of(na);
  // The copy gives the new association the listener's ops, names, row index and buffer size
  // without another registry look-up.
  std::memcpy(nt, lt, sizeof *nt);
  // The driver record belongs to the listener; keeping the copied pointer would let both
  // associations free the same memory. The accept slot starts with none.
  nt->blk.drvrec = nullptr;
  nt->blk.assoc = na;
  nt->state = ASF_TP_ACCEPTING;
  if (lt->blk.ops.accept(&lt->blk, na, res, ctx) != 0) {
    lt->flags |= 0x4;
    nt->state = ASF_TP_FAILED;
    return -1;
  }
  nt->state = ASF_TP_CONNECTED;
  record_bound(na, nt);
  return 0;
}

// Expands to a whole function body, including its returns, and expects a parameter named ctx. An
// empty slot is reported with the same status as a missing association.
#define ASF_DISPATCH(slot, arg)                                          \
  asf_transport_t* t = tp_of_ctx(ctx);                                   \
  if (!t) return -1;                                                     \
  if (!t->blk.ops.slot) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1; \
  return t->blk.ops.slot(&t->blk, arg, ctx)

int32_t asf_drv_send(asfctx_t* ctx, rscbufctl* b) { ASF_DISPATCH(send, b); }
int32_t asf_drv_recv(asfctx_t* ctx, rscbufctl** place) { ASF_DISPATCH(recv, place); }
int32_t asf_drv_interrupt(asfctx_t* ctx, rscbufctl* b) { ASF_DISPATCH(intsend, b); }
int32_t asf_drv_intrecv(asfctx_t* ctx, rscbufctl** place) { ASF_DISPATCH(intrecv, place); }
int32_t asf_drv_ctl(asfctx_t* ctx, int32_t value) { ASF_DISPATCH(ctl, value); }

int32_t asf_drv_info(asfctx_t* ctx, void* inforeq) {
  auto* q = static_cast<asf_options_blk*>(inforeq);
  if (!q) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  // Codes 1 and 257 are answered before the transport is looked up, so they succeed without an
  // association; the other codes go to the driver.
  if (q->code == 1) {
    q->value = nullptr;
    return 0;
  }
  if (q->code == 257) return 0;
  ASF_DISPATCH(info, inforeq);
}

char* asf_area_take(asf_area_msg_t* m, int32_t size) {
  // Comparing size with the space left, rather than adding it to pos, avoids integer overflow.
  if (!m || !m->base || size < 0 || m->pos < 0 || m->pos > m->capacity || size > m->capacity - m->pos) {
    errno = 12;
    return nullptr;
  }
  char* p = m->base + m->pos;
  // Unless flag 1 is set, the position advances in multiples of four. Size 5 advances 8; with
  // capacity 30 and pos 24 the five bytes fit, but 8 exceeds the 6 left, so pos stops at 30.
  int32_t step = (m->flags & 1) ? size : (size + 3) & ~3;
  m->pos = step > m->capacity - m->pos ? m->capacity : m->pos + step;
  return p;
}

// The transport's part of a saved association: seven words, then the
// driver's own record when there is one.
int32_t asf_drv_save(asfctx_t* ctx, asf_area_msg_t* msg) {
  asf_transport_t* t = tp_of_ctx(ctx);
  if (!t) return -1;
  char* p = asf_area_take(msg, 28);
  if (!p) return asf_set_status(ctx, -1, errno), -1;
  // The state is captured before it becomes ASF_TP_SAVED below, so a restore brings back the
  // earlier state. The last word tells the restore whether a driver record follows, and the word
  // order must match asf_drv_restore.
  int32_t w[7] = {static_cast<int32_t>(t->flags), t->state, t->regindex, static_cast<int32_t>(t->blk.flags),
                  t->blk.netnum, t->blk.bufsize, t->blk.drvrec ? 1 : 0};
  std::memcpy(p, w, sizeof w);
  if (t->blk.drvrec && (!t->blk.ops.save || t->blk.ops.save(&t->blk, msg, ctx) != 0))
    return asf_set_status(ctx, -1, ctx->oserr), -1;
  t->state = ASF_TP_SAVED;
  return 0;
}

int32_t asf_drv_restore(asfctx_t* ctx, asf_area_msg_t* msg) {
  char* p = asf_area_take(msg, 28);
  if (!p) return asf_set_status(ctx, -1, errno), -1;
  int32_t w[7];
  std::memcpy(w, p, sizeof w);
  const int32_t rows = static_cast<int32_t>(sizeof g_rows / sizeof g_rows[0]) - 1;
  // The row index selects table entries and the size is used for buffers, so both are checked
  // before a record is allocated.
  if (w[2] < 0 || w[2] >= rows || w[5] <= 0) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  if (asf_tprec_alloc(ctx) != 0) return -1;
  auto* a = static_cast<asf_assoc_t*>(ctx->ascid);
  asf_transport_t* t = asf_transport_of(a);
  t->state = ASF_TP_RESTORING;
  t->flags = static_cast<uint32_t>(w[0]);
  t->regindex = w[2];
  t->blk.flags = static_cast<uint32_t>(w[3]);
  t->blk.netnum = w[4];
  t->blk.bufsize = t->blk.bufsize_copy = w[5];
  t->blk.assoc = a;
  t->state = w[1];
  t->blk.drvname = g_rows[w[2]].drvname;
  t->blk.netname = g_rows[w[2]].name;
  // With no driver record saved, nothing more is read from the area and the association's driver
  // pointers are not set.
  if (w[6] == 0) return 0;
  if (!g_rows[w[2]].restore || g_rows[w[2]].restore(&t->blk, msg, ctx) != 0) {
    t->flags |= 0x4;
    t->state = ASF_TP_FAILED;
    return -1;
  }
  record_bound(a, t);
  return 0;
}

int32_t asf_drv_release(asfctx_t* ctx, int32_t flags) {
  auto* a = asf_assoc_of(ctx->ascid);
  asf_transport_t* t = asf_transport_of(a);
  if (!t) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  // A saved association has its driver closed only if it holds a driver record, and with 0x100
  // added to the flags. Close results are ignored on both paths, so the record is freed
  // regardless.
  if (t->state == ASF_TP_SAVED) {
    t->flags |= 0x8;
    if (t->blk.drvrec && t->blk.ops.close) t->blk.ops.close(&t->blk, flags | 0x100, ctx);
  } else {
    t->state = ASF_TP_RELEASING;
    if (t->blk.ops.close) t->blk.ops.close(&t->blk, flags, ctx);
  }
  a->drvstate = a->drvops = nullptr;
  return asf_tprec_free(a);
}

int32_t asf_drv_ginit(asfctx_t* ctx, void* greq) {
  // Request: flags word, then a count and a pointer to 28-byte entries
  // whose network-type name starts 12 bytes in.
  struct Greq { int32_t flags; int32_t count; const asf_tpentry_t* entries; };
  auto* g = static_cast<Greq*>(greq);
  if (!g || g->count <= 0 || !g->entries) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  // A single entry with an empty name stands for all network types. Only a ginit result of -1
  // stops the loop; other values let it continue.
  if (g->count == 1 && g->entries[0].name[0] == 0) {
    for (int32_t i = 0; g_rows[i].name; ++i)
      if (g_rows[i].ginit && g_rows[i].ginit(ctx, greq, g_rows[i].num, g_rows[i].name) == -1) return -1;
    return 0;
  }
  for (int32_t e = 0; e < g->count; ++e) {
    // The ninth byte stays zero, so a name filling all eight bytes is still terminated.
    char name[9] = {};
    std::memcpy(name, g->entries[e].name, 8);
    if (is_mux(name)) continue;
    int32_t i = asf_nettype_find(name);
    if (i < 0) return asf_set_status(ctx, ASF_E_NONETTYPE, 0), -1;
    if (g_rows[i].ginit && g_rows[i].ginit(ctx, greq, g_rows[i].num, g_rows[i].name) == -1) return -1;
  }
  return 0;
}

// Calls gterm for every row that has one, whichever types asf_drv_ginit was asked for, and stops
// at the first -1.
int32_t asf_drv_gterm(asfctx_t* ctx, void* greq) {
  for (int32_t i = 0; g_rows[i].name; ++i)
    if (g_rows[i].gterm && g_rows[i].gterm(ctx, greq) == -1) return -1;
  return 0;
}

int32_t asf_req_init(int32_t type, asfreq_t* req) {
  static const int32_t kSize[21] = {92, 52, 24, 80, 52, 44, 12, 12, 4, 12, 4,
                                    12, 8, 4, 12, 12, 8, 8, -1, -1, 36};
  // The sizes serve only to check the type: 18 and 19 are marked -1 and refused, like values
  // outside 0 to 20.
  if (!req || type < 0 || type > 20 || kSize[type] < 0) return -1;
  // The blocks hold native pointers: the whole block is cleared.
  std::memset(&req->u, 0, sizeof req->u);
  req->service = type;
  return 0;
}

// Null text gives 0, but empty text gives 1 because no character fails the test.
int32_t asf_all_digits(const char* text) {
  if (!text) return 0;
  for (; *text; ++text)
    if (!SQ_ISDIGIT(*text)) return 0;
  return 1;
}

// Frees from the inside out, since the text is reachable only through val and val only through the
// record.
void asf_free_addrrec(asf_addrrec_t* r) {
  if (!r) return;
  if (r->val) {
    cexp_free(r->val->text);
    cexp_free(r->val);
  }
  cexp_free(r);
}

// --- Winsock error numbers ------------------------------------------------

int32_t asf_wsa_from_errno(int e) {
  switch (e) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 0;
  }
}

// Accepts only codes listed for the given call, then applies that call's deviations. For rows[4],
// 10035 becomes 35, which is listed and deviates to 36, while 10061 simply gives 61. A code not
// listed for the call returns prev.
int32_t asf_sock_errno(int32_t call, int32_t wsa, int32_t prev) {
  struct Dev { int16_t from, to; };
  struct Row { const int16_t* codes; int n; const Dev* dev; int nd; };
  // Winsock codes minus 10000, per call.
  static const int16_t sel[] = {4, 22, 36, 38, 50}, acc[] = {4, 14, 22, 24, 35, 36, 38, 45, 50, 55},
      bnd[] = {14, 22, 36, 38, 47, 48, 50, 55}, cls[] = {4, 35, 36, 38, 50},
      con[] = {4, 14, 22, 24, 35, 36, 38, 39, 47, 48, 49, 50, 51, 55, 56, 60, 61},
      ioc[] = {22, 36, 38, 50}, nbio[] = {22, 36, 38, 50}, lst[] = {22, 24, 36, 38, 45, 48, 50, 55, 56},
      rcv[] = {4, 22, 35, 36, 38, 40, 45, 50, 53, 54, 57, 58},
      snd[] = {4, 13, 14, 22, 35, 36, 38, 40, 45, 50, 52, 53, 54, 55, 57, 58},
      sop[] = {14, 22, 36, 38, 42, 50, 52, 57}, shu[] = {22, 36, 38, 50, 57},
      sck[] = {24, 36, 41, 43, 44, 47, 50, 55}, gsn[] = {14, 22, 36, 38, 50};
  static const Dev d9[] = {{38, 9}}, dbnd[] = {{22, 9}, {47, 49}, {50, 13}},
      dcon[] = {{24, 9}, {35, 36}}, drcv[] = {{22, 14}, {45, 9}}, dsnd[] = {{52, 9}},
      dsop[] = {{22, 14}, {57, 9}}, dsck[] = {{44, 13}, {47, 13}};
// The code count comes from sizeof, so c must be the array itself; nd is written by hand and must
// equal the number of pairs in d. Rows follow the order of the SOCK_ call numbers.
#define R(c, d, nd) {c, static_cast<int>(sizeof c / sizeof c[0]), d, nd}
  static const Row rows[SOCK_CALLS] = {
      R(sel, d9, 1), R(acc, d9, 1), R(bnd, dbnd, 3), R(cls, d9, 1), R(con, dcon, 2),
      R(ioc, d9, 1), R(nbio, nullptr, 0), R(lst, nullptr, 0), R(rcv, drcv, 2),
      R(snd, dsnd, 1), R(sop, dsop, 2), R(shu, nullptr, 0), R(sck, dsck, 2), R(gsn, nullptr, 0)};
#undef R
  // Tested before the call number, so it applies even to a call outside the table.
  if (wsa == 10093) return 50;  // not initialised
  if (call == SOCK_GETSOCKNAME && wsa == 11002) return 11002;
  if (call < 0 || call >= SOCK_CALLS || wsa <= 10000) return prev;
  const Row& r = rows[call];
  int32_t n = wsa - 10000;
  for (int i = 0; i < r.n; ++i) {
    if (r.codes[i] != n) continue;
    for (int j = 0; j < r.nd; ++j)
      if (r.dev[j].from == n) return r.dev[j].to;
    return n;
  }
  return prev;
}

}  // extern "C"
