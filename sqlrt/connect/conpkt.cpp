// Connection packets: the binary request and reply packet (format field,
// service field, typed fields), the old-form replies of peers below level
// 60, record `m` of the text form and the six-bit text it travels in.
#include "sqlrt/conpkt.h"

#include <cstring>
#include <initializer_list>

#include "sqlrt/asf.h"
#include "sqlrt/core.h"

namespace {

// The position of a character is its six-bit value: capitals are 0 to 25, small letters 26 to 51,
// digits 52 to 61, then '.' is 62 and '_' is 63. sixbit_decode computes the same values from
// ranges instead of this table, so the two must change together.
constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";

// Passes on the operating system error already held in ctx and returns -1, so a caller can fail in
// one statement. With a null ctx only the -1 is left to tell of the failure.
int32_t fail(asfctx_t* ctx, int32_t code) {
  if (ctx) asf_set_status(ctx, code, ctx->oserr);
  return -1;
}

// The extra byte ends the copy with a NUL and makes an empty input still give a block, so callers
// can take null to mean that memory ran out. The source is not read when n is 0.
char* dupn(const char* s, size_t n) {
  auto* c = static_cast<char*>(cexp_calloc(1, n + 1));
  if (c && n) std::memcpy(c, s, n);
  return c;
}

// The encoder: every item checks the space; the space left after an item
// must stay above zero.
struct W {
  // The next byte to write; callers get the encoded length by subtracting the start of the buffer
  // from it.
  char* p;
  int32_t left;
  bool ok = true;
  // With 10 bytes left an item of 9 fits and one of 10 does not. The first refusal clears ok for
  // good and later items write nothing, so a caller can write a whole packet and test ok once at
  // the end.
  bool room(int32_t n) {
    if (!ok || left - n <= 0) return ok = false;
    return true;
  }
  // High byte first, and only the low 16 bits of the value are kept: 0x0065 goes out as 00 65, and
  // -1 as FF FF.
  void u16(int32_t v) {
    if (!room(2)) return;
    p[0] = static_cast<char>((v >> 8) & 0xFF);
    p[1] = static_cast<char>(v & 0xFF);
    p += 2;
    left -= 2;
  }
  // The shifts work on an unsigned copy, so negative values keep their bit pattern.
  void u32(int32_t v) {
    if (!room(4)) return;
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((u >> (24 - 8 * i)) & 0xFF);
    p += 4;
    left -= 4;
  }
  void raw(const void* b, int32_t n) {
    // An empty item returns before the space check, so it neither fails a nearly full buffer nor
    // hands a null pointer to memcpy.
    if (n == 0) return;
    if (!room(n)) return;
    std::memcpy(p, b, static_cast<size_t>(n));
    p += n;
    left -= n;
  }
  // The length word counts the NUL: a text of three characters gives the word 4 and four bytes. A
  // null pointer gives the word 0, so the reader can tell a missing string from an empty one,
  // whose word is 1.
  void str(const char* s) {
    if (!s) return u16(0);
    size_t n = std::strlen(s) + 1;
    // R::str reads the length as a signed word, so a greater length would arrive negative and be
    // taken for a missing string.
    if (n > 0x7FFF) return void(ok = false);
    // Word and text are checked together; otherwise a length word could be written with no text
    // behind it.
    if (!room(2 + static_cast<int32_t>(n))) return;
    u16(static_cast<int32_t>(n));
    raw(s, static_cast<int32_t>(n));
  }
  // Reads n bytes of s whatever they hold, so s must be at least that long, and n must not exceed
  // the 12 bytes of tmp. The closing NUL goes into the copy and leaves the caller's record as it
  // was.
  void fixed(const char* s, int32_t n, bool nul_last) {
    char tmp[12] = {};
    std::memcpy(tmp, s, static_cast<size_t>(n));
    if (nul_last) tmp[n - 1] = 0;
    raw(tmp, n);
  }
};

// The decoder: lengths are checked against what remains before copying.
struct R {
  const char* p;
  int32_t n;
  bool ok = true;
  // Unlike W::room, an item may use up exactly what remains. A failure sticks, so a run of reads
  // can be followed by a single test of ok.
  bool need(int32_t k) {
    if (!ok || k < 0 || n < k) return ok = false;
    return true;
  }
  // The word is signed: FF FF reads as -1. A failed read also gives 0, so only ok tells a real
  // zero from truncated data.
  int32_t s16() {
    if (!need(2)) return 0;
    auto v = static_cast<int16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
    p += 2;
    n -= 2;
    return v;
  }
  int32_t s32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    p += 4;
    n -= 4;
    return static_cast<int32_t>(v);
  }
  // On short data the output is left as it was, which is why the callers decode into zeroed
  // records.
  void fixed(char* out, int32_t k) {
    if (!need(k)) return;
    std::memcpy(out, p, static_cast<size_t>(k));
    p += k;
    n -= k;
  }
  void skip(int32_t k) {
    if (!need(k)) return;
    p += k;
    n -= k;
  }
  // A string: length word with the NUL; 0 or a negative word is a missing
  // string. False only for truncated data or an allocation failure.
  bool str(char** out, bool* nomem) {
    *out = nullptr;
    int32_t len = s16();
    if (!ok) return false;
    if (len <= 0) return true;
    if (!need(len)) return false;
    char* c = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(len)));
    if (!c) {
      *nomem = true;
      // Clearing ok stops the following reads as well; nomem is what lets the caller report
      // ASF_E_NOMEM and not -408.
      return ok = false;
    }
    std::memcpy(c, p, static_cast<size_t>(len));
    // The last byte is overwritten whatever was sent, so the result is always terminated: a length
    // of 4 with the bytes "abcd" gives "abc".
    c[len - 1] = 0;
    p += len;
    n -= len;
    *out = c;
    return true;
  }
};

void free_opts(srv_opts_t* o) {
  if (!o) return;
  for (char* s : {o->server, o->value, o->value2, o->extra, o->g2, o->g1}) cexp_free(s);
  cexp_free(o);
}

void free_status(srv_status_t* s) {
  if (!s) return;
  // Relies on nmsg counting only messages that were stored, which decode_fields ensures, so a
  // half-decoded status can be released here too.
  for (int32_t i = 0; s->msgs && i < s->nmsg; ++i) cexp_free(s->msgs[i].bytes);
  cexp_free(s->msgs);
  cexp_free(s);
}

void free_strlist(srv_strlist_t* l) {
  if (!l) return;
  for (int32_t i = 0; l->strs && i < l->count; ++i) cexp_free(l->strs[i]);
  cexp_free(l->strs);
  cexp_free(l);
}

// Overwrites the string pointers without freeing them, so it is meant for a record that owns
// nothing yet. srv_free_procid is the one that releases them.
void clear_procid(asf_procid_t* id) {
  *id = asf_procid_t{0, -1, -1, nullptr, nullptr, nullptr, -1, -1};
}

// The items have no tags of their own, so their order and widths must match decode_service
// exactly.
void encode_service(W& w, const srv_service_t* s) {
  w.fixed(s->name, 12, true);
  w.str(s->version);
  w.str(s->opaque);
  w.str(s->proto);
  w.u32(s->protonum);
  w.u32(s->w1);
  w.u32(s->w2);
  w.u16(s->login.flag);
  // Without a login two zero words take the place of the strings. The layout stays the same, and
  // decode_service reads them as missing strings.
  if (s->login.flag) {
    w.str(s->login.user);
    w.str(s->login.password);
  } else {
    w.u16(0);
    w.u16(0);
  }
  w.fixed(s->layers.name1, 8, false);
  w.u32(s->layers.level1);
  w.fixed(s->layers.name2, 8, false);
  w.u32(s->layers.level2);
}

// Strings read before a failure stay in s, whose owner releases them with asf_free_service. The
// numeric reads are not tested one by one; the final r.ok covers them.
bool decode_service(R& r, srv_service_t* s, bool* nomem) {
  r.fixed(s->name, 12);
  s->name[11] = 0;
  if (!r.str(&s->version, nomem) || !r.str(&s->opaque, nomem) || !r.str(&s->proto, nomem)) return false;
  s->protonum = r.s32();
  s->w1 = r.s32();
  s->w2 = r.s32();
  s->login.flag = static_cast<int16_t>(r.s16());
  if (!r.str(&s->login.user, nomem) || !r.str(&s->login.password, nomem)) return false;
  r.fixed(s->layers.name1, 8);
  s->layers.level1 = r.s32();
  r.fixed(s->layers.name2, 8);
  s->layers.level2 = r.s32();
  return r.ok;
}

void set_dfmt_from_text(srv_dfmt_t* df, const char* text) {
  df->ifmt[0] = df->ifmt[1] = df->ifmt[2] = 16;
  // No text gives 1, "IEEEI" gives 0 and any other text 16. conpkt_request_xlate sends "IEEEI", so
  // its own packets decode to 0.
  df->ffmt = !text ? 1 : std::strcmp(text, "IEEEI") == 0 ? 0 : 16;
  df->reserved = 0;
}

// The typed fields, encoding.
void encode_fields(W& w, const srv_answer_t* ans, const srv_envlist_t* env, const asf_procid_t* id,
                   asfctx_t* ctx, bool* badkind) {
  // Answer, environment and process id are each left out when absent. The end word is not written
  // here but left to the caller.
  if (ans && ans->p) {
    if (ans->kind == SRV_ANS_OPAQUE) {
      auto* o = static_cast<const srv_opaque_t*>(ans->p);
      w.u16(0x0069);
      w.u16(o->len);
      w.raw(o->bytes, o->len);
    } else if (ans->kind == SRV_ANS_OPTS) {
      auto* o = static_cast<const srv_opts_t*>(ans->p);
      w.u16(0x0068);
      w.u16(o->kind);
      w.u32(o->flags);
      for (const char* s : {o->server, o->value, o->value2, o->extra, o->g2, o->g1}) w.str(s);
    } else if (ans->kind == SRV_ANS_REPLY) {
      // The kind is read through an int pointer before the record's type is known, so it must
      // remain the first member of both srv_status_t and srv_listreply_t. srv_free_answer depends
      // on this too.
      int32_t inner = *static_cast<const int32_t*>(ans->p);
      if (inner == SRV_INNER_STATUS) {
        auto* s = static_cast<const srv_status_t*>(ans->p);
        w.u16(0x0066);
        w.raw(s->carried, 6);
        w.u16(s->err);
        w.u16(s->err2);
        w.u16(s->word);
        // A count without an array is sent as 0, so the loop never touches a null msgs.
        int32_t nm = s->msgs ? s->nmsg : 0;
        w.u16(nm);
        for (int32_t i = 0; i < nm; ++i) {
          w.u16(s->msgs[i].number);
          w.u16(s->msgs[i].len);
          w.raw(s->msgs[i].bytes, s->msgs[i].len);
        }
      } else {
        auto* l = static_cast<const srv_listreply_t*>(ans->p)->list;
        // decode_fields refuses more than 120 strings, so a longer list is cut: of 130 strings the
        // first 120 are sent.
        int32_t c = l ? (l->count > 120 ? 120 : l->count) : 0;
        w.u16(0x0067);
        w.u16(c);
        for (int32_t i = 0; i < c; ++i) w.str(l->strs[i]);
      }
    } else {
      *badkind = true;
      (void)ctx;
      // Stops before the other fields; the caller turns the flag into ASF_E_ARG ahead of its space
      // check.
      return;
    }
  }
  // An empty list writes no field at all, so the reader's list pointer stays as its caller set it.
  if (env && env->count > 0) {
    w.u16(0x006A);
    w.u16(env->count);
    for (int32_t i = 0; i < env->count; ++i) {
      w.str(env->names[i]);
      w.str(env->values[i]);
    }
  }
  if (id) {
    w.u16(0x006B);
    w.u32(id->r0);
    w.u32(id->pid);
    w.u32(id->r1);
    w.str(id->host);
    w.str(id->computer);
    w.str(id->cwd);
    // The user and group ids form a field of their own with a length word, 8 for two four-byte
    // numbers, while the field 0x006B before it has none.
    w.u16(0x0074);
    w.u16(8);
    w.u32(id->uid);
    w.u32(id->gid);
  }
}

// The typed fields, decoding, up to the end word (which stays unread).
int32_t decode_fields(asfctx_t* ctx, R& r, srv_answer_t* ans, srv_envlist_t** env, asf_procid_t* id) {
  // Each record is attached to ans, env or id as soon as it exists, and nothing is freed on
  // failure. After an error the caller therefore has to release whatever was decoded up to then.
  bool nomem = false;
  bool have_ans = false, have_env = false;
  for (;;) {
    // Data that runs out before an end word is an error, not a quiet end.
    if (r.n < 2) return fail(ctx, -408);
    // The tag is peeked at without moving the reader, so the end word is still there for the
    // caller to check or consume.
    int32_t tag = (static_cast<uint8_t>(r.p[0]) << 8) | static_cast<uint8_t>(r.p[1]);
    if (tag == CONPKT_END) return 0;
    r.s16();
    switch (tag) {
      case 0x0069: case 0x0068: case 0x0066: case 0x0067: {
        // The four answer tags share one slot, so a second one of any of them is refused. A null
        // ans means that the caller accepts no answer field.
        if (have_ans || !ans) return fail(ctx, -408);
        have_ans = true;
        if (tag == 0x0069) {
          int32_t len = r.s16();
          // dupn copies straight from the reader's position without a check of its own, so the
          // length must be proven here.
          if (len < 0 || !r.need(len)) return fail(ctx, -408);
          auto* o = static_cast<srv_opaque_t*>(cexp_calloc(1, sizeof(srv_opaque_t)));
          if (!o) return fail(ctx, ASF_E_NOMEM);
          o->bytes = dupn(r.p, static_cast<size_t>(len));
          o->len = len;
          ans->kind = SRV_ANS_OPAQUE;
          ans->p = o;
          if (!o->bytes) return fail(ctx, ASF_E_NOMEM);
          r.skip(len);
        } else if (tag == 0x0068) {
          auto* o = static_cast<srv_opts_t*>(cexp_calloc(1, sizeof(srv_opts_t)));
          if (!o) return fail(ctx, ASF_E_NOMEM);
          ans->kind = SRV_ANS_OPTS;
          ans->p = o;
          o->kind = r.s16();
          o->flags = r.s32();
          for (char** s : {&o->server, &o->value, &o->value2, &o->extra, &o->g2, &o->g1})
            if (!r.str(s, &nomem)) return fail(ctx, nomem ? ASF_E_NOMEM : -408);
        } else if (tag == 0x0066) {
          auto* s = static_cast<srv_status_t*>(cexp_calloc(1, sizeof(srv_status_t)));
          if (!s) return fail(ctx, ASF_E_NOMEM);
          ans->kind = SRV_ANS_REPLY;
          ans->p = s;
          s->kind = SRV_INNER_STATUS;
          r.fixed(s->carried, 6);
          s->err = r.s16();
          s->err2 = r.s16();
          s->word = r.s16();
          int32_t nm = r.s16();
          if (!r.ok) return fail(ctx, -408);
          if (nm > 0) {
            s->msgs = static_cast<srv_msg_t*>(cexp_calloc(static_cast<size_t>(nm), sizeof(srv_msg_t)));
            if (!s->msgs) return fail(ctx, ASF_E_NOMEM);
            for (int32_t i = 0; i < nm; ++i) {
              s->msgs[i].number = r.s16();
              int32_t len = r.s16();
              if (!r.ok || len < 0 || !r.need(len)) return fail(ctx, -408);
              s->msgs[i].len = len;
              s->msgs[i].bytes = dupn(r.p, static_cast<size_t>(len));
              if (!s->msgs[i].bytes) return fail(ctx, ASF_E_NOMEM);
              // Raised only once the bytes are stored, so free_status visits filled entries only.
              s->nmsg = i + 1;
              r.skip(len);
            }
          }
        } else {
          auto* lr = static_cast<srv_listreply_t*>(cexp_calloc(1, sizeof(srv_listreply_t)));
          if (!lr) return fail(ctx, ASF_E_NOMEM);
          ans->kind = SRV_ANS_REPLY;
          ans->p = lr;
          lr->kind = SRV_INNER_LIST;
          lr->list = static_cast<srv_strlist_t*>(cexp_calloc(1, sizeof(srv_strlist_t)));
          if (!lr->list) return fail(ctx, ASF_E_NOMEM);
          int32_t c = r.s16();
          if (!r.ok) return fail(ctx, -408);
          if (c > 120) return fail(ctx, -408);
          if (c > 0) {
            lr->list->strs = static_cast<char**>(cexp_calloc(static_cast<size_t>(c), sizeof(char*)));
            if (!lr->list->strs) return fail(ctx, ASF_E_NOMEM);
            for (int32_t i = 0; i < c; ++i) {
              if (!r.str(&lr->list->strs[i], &nomem)) return fail(ctx, nomem ? ASF_E_NOMEM : -408);
              // R::str leaves null in the slot when it fails, so a string that is not counted
              // holds no memory.
              lr->list->count = i + 1;
            }
          }
        }
        // Short numeric reads return 0 without stopping the branch; they are caught here.
        if (!r.ok) return fail(ctx, -408);
        break;
      }
      case 0x006A: {
        if (have_env || !env) return fail(ctx, -408);
        have_env = true;
        auto* e = static_cast<srv_envlist_t*>(cexp_calloc(1, sizeof(srv_envlist_t)));
        if (!e) return fail(ctx, ASF_E_NOMEM);
        *env = e;
        int32_t c = r.s16();
        if (!r.ok) return fail(ctx, -408);
        if (c > 0) {
          e->names = static_cast<char**>(cexp_calloc(static_cast<size_t>(c), sizeof(char*)));
          e->values = static_cast<char**>(cexp_calloc(static_cast<size_t>(c), sizeof(char*)));
          if (!e->names || !e->values) return fail(ctx, ASF_E_NOMEM);
          for (int32_t i = 0; i < c; ++i) {
            // Raised before the pair is read, because a name may be stored and its value then
            // fail. srv_free_envlist has to reach that name, and the slots not yet filled are
            // still null.
            e->count = i + 1;
            if (!r.str(&e->names[i], &nomem) || !r.str(&e->values[i], &nomem))
              return fail(ctx, nomem ? ASF_E_NOMEM : -408);
          }
        }
        break;
      }
      case 0x006B: {
        if (!id) return fail(ctx, -408);
        id->r0 = r.s32();
        id->pid = r.s32();
        id->r1 = r.s32();
        // This field may occur more than once, so the strings of an earlier one are released
        // first. The id passed in must therefore hold null or owned pointers from the start.
        srv_free_procid(id);
        if (!r.str(&id->host, &nomem) || !r.str(&id->computer, &nomem) || !r.str(&id->cwd, &nomem))
          return fail(ctx, nomem ? ASF_E_NOMEM : -408);
        break;
      }
      case 0x0074: {
        // The length word must cover the two ids and what remains.
        int32_t len = r.s16();
        if (!r.ok || len < 8 || len > r.n) return fail(ctx, -408);
        int32_t uid = r.s32(), gid = r.s32();
        if (id) {
          id->uid = uid;
          id->gid = gid;
        }
        // A longer field is accepted: with a length of 12 the two ids are read and the remaining 4
        // bytes skipped.
        r.skip(len - 8);
        break;
      }
      default: {
        // An unknown tag is taken to be followed by a length word and is stepped over, so a peer
        // can send additional fields of that shape.
        int32_t len = r.s16();
        if (!r.ok || len < 0 || !r.need(len)) return fail(ctx, -408);
        r.skip(len);
      }
    }
    if (!r.ok) return fail(ctx, -408);
  }
}

// The record starts zeroed, so asf_free_service can release it after a decode that stopped
// halfway. A service already in *svc is overwritten, not freed.
bool alloc_service(srv_service_t** svc) {
  *svc = static_cast<srv_service_t*>(cexp_calloc(1, sizeof(srv_service_t)));
  return *svc != nullptr;
}

}  // namespace

extern "C" {

// Three bytes become four characters, with neither padding nor a closing NUL; the return value is
// the only record of the length. The bytes 00 65 give the values 0, 6 and 20, hence "AGU".
int32_t sixbit_encode(const void* bytes, char* text, int32_t count) {
  auto* b = static_cast<const uint8_t*>(bytes);
  int32_t o = 0, i = 0;
  for (; i + 3 <= count; i += 3) {
    text[o++] = kAlpha[b[i] >> 2];
    text[o++] = kAlpha[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
    text[o++] = kAlpha[((b[i + 1] & 15) << 2) | (b[i + 2] >> 6)];
    text[o++] = kAlpha[b[i + 2] & 63];
  }
  // One byte left over gives two characters and two give three, with the unused low bits zero. The
  // text thus needs (count * 4 + 2) / 3 characters.
  if (count - i == 1) {
    text[o++] = kAlpha[b[i] >> 2];
    text[o++] = kAlpha[(b[i] & 3) << 4];
  } else if (count - i == 2) {
    text[o++] = kAlpha[b[i] >> 2];
    text[o++] = kAlpha[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
    text[o++] = kAlpha[(b[i + 1] & 15) << 2];
  }
  return o;
}

int32_t sixbit_decode(const char* text, void* bytes, int32_t count) {
  auto val = [](char c) -> uint32_t {
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
    if (c == '.') return 62;
    if (c == '_') return 63;
    // A character outside the alphabet counts as 0 and raises no error, so bad text shows only
    // when the packet is parsed.
    return 0;
  };
  auto* b = static_cast<uint8_t*>(bytes);
  int32_t o = 0, i = 0;
  for (; i + 4 <= count; i += 4) {
    uint32_t v = (val(text[i]) << 18) | (val(text[i + 1]) << 12) | (val(text[i + 2]) << 6) | val(text[i + 3]);
    b[o++] = static_cast<uint8_t>(v >> 16);
    b[o++] = static_cast<uint8_t>(v >> 8);
    b[o++] = static_cast<uint8_t>(v);
  }
  int32_t rest = count - i;
  // "AGU" gives 0x006500, whose upper two bytes are 00 65. A single character left over holds six
  // bits, less than a byte, and is dropped.
  if (rest >= 2) {
    uint32_t v = (val(text[i]) << 18) | (val(text[i + 1]) << 12) | (rest == 3 ? val(text[i + 2]) << 6 : 0);
    b[o++] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) b[o++] = static_cast<uint8_t>(v >> 8);
  }
  return o;
}

void asf_free_service(int32_t, srv_service_t* s) {
  if (!s) return;
  for (char* t : {s->version, s->opaque, s->proto, s->login.user, s->login.password}) cexp_free(t);
  cexp_free(s);
}

void srv_free_answer(srv_answer_t* a) {
  if (!a || !a->p) return;
  if (a->kind == SRV_ANS_OPAQUE) {
    auto* o = static_cast<srv_opaque_t*>(a->p);
    cexp_free(o->bytes);
    cexp_free(o);
  } else if (a->kind == SRV_ANS_OPTS) {
    free_opts(static_cast<srv_opts_t*>(a->p));
  } else if (a->kind == SRV_ANS_REPLY) {
    if (*static_cast<int32_t*>(a->p) == SRV_INNER_STATUS) {
      free_status(static_cast<srv_status_t*>(a->p));
    } else {
      auto* lr = static_cast<srv_listreply_t*>(a->p);
      free_strlist(lr->list);
      cexp_free(lr);
    }
  }
  // Clearing the pointer makes a second call harmless.
  a->p = nullptr;
  a->kind = 0;
}

void srv_free_envlist(srv_envlist_t* e) {
  if (!e) return;
  for (int32_t i = 0; i < e->count; ++i) {
    if (e->names) cexp_free(e->names[i]);
    if (e->values) cexp_free(e->values[i]);
  }
  cexp_free(e->names);
  cexp_free(e->values);
  cexp_free(e);
}

// Releases the strings but not the record itself, and nulls them so that decode_fields can fill
// them again.
void srv_free_procid(asf_procid_t* id) {
  if (!id) return;
  cexp_free(id->host);
  cexp_free(id->computer);
  cexp_free(id->cwd);
  id->host = id->computer = id->cwd = nullptr;
}

// Direction 1 encodes, any other value decodes. Both move buf past the fields on success and leave
// it unchanged on failure, though an encoder that ran out of space may already have written some
// bytes.
int32_t conpkt_fields_xlate(asfctx_t* ctx, int32_t dir, conbuf_t* buf, srv_answer_t* ans,
                            srv_envlist_t** env, asf_procid_t* id) {
  if (!buf || !buf->p) return fail(ctx, ASF_E_MUTEX);
  if (dir == 1) {
    W w{buf->p, buf->n};
    bool bad = false;
    encode_fields(w, ans, env ? *env : nullptr, id, ctx, &bad);
    if (bad) return fail(ctx, ASF_E_ARG);
    if (!w.ok) return fail(ctx, -408);
    buf->p = w.p;
    buf->n = w.left;
    return 0;
  }
  R r{buf->p, buf->n};
  if (decode_fields(ctx, r, ans, env, id) != 0) return -1;
  buf->p = const_cast<char*>(r.p);
  buf->n = r.n;
  return 0;
}

int32_t conpkt_request_xlate(asfctx_t* ctx, int32_t dir, conbuf_t* buf, int32_t* level,
                             srv_service_t** svc, srv_answer_t* ans, srv_envlist_t** env,
                             asf_procid_t* id, srv_dfmt_t* df) {
  if (!buf || !buf->p || !level || !svc) return fail(ctx, ASF_E_MUTEX);
  if (dir == 1) {
    if (!*svc) return fail(ctx, -408);
    W w{buf->p, buf->n};
    w.u16(0x0065);
    w.u32(*level);
    w.str("IEEEI");
    w.u16(0x006C);
    encode_service(w, *svc);
    bool bad = false;
    encode_fields(w, ans, env ? *env : nullptr, id, ctx, &bad);
    if (bad) return fail(ctx, ASF_E_ARG);
    if (!w.ok) return fail(ctx, -408);
    // Unlike conpkt_fields_xlate, the start stays where it was and n changes from the space
    // available to the length written. No end word is included.
    buf->n = static_cast<int32_t>(w.p - buf->p);
    return 0;
  }
  if (!id || !df) return fail(ctx, ASF_E_MUTEX);
  // The outputs are reset before anything is read, so after an early failure the caller finds
  // empty values to release and not old ones.
  clear_procid(id);
  *svc = nullptr;
  if (env) *env = nullptr;
  if (ans) *ans = srv_answer_t{0, nullptr};
  R r{buf->p, buf->n};
  bool nomem = false;
  if (r.s16() != 0x0065 || !r.ok) return fail(ctx, -408);
  *level = r.s32();
  char* fmt = nullptr;
  if (!r.str(&fmt, &nomem)) return fail(ctx, nomem ? ASF_E_NOMEM : -408);
  set_dfmt_from_text(df, fmt);
  cexp_free(fmt);
  if (r.s16() != 0x006C || !r.ok) return fail(ctx, -408);
  if (!alloc_service(svc)) return fail(ctx, ASF_E_NOMEM);
  // The half-filled service stays in *svc for the caller to free.
  if (!decode_service(r, *svc, &nomem)) return fail(ctx, nomem ? ASF_E_NOMEM : -408);
  // decode_fields has already set the status, so only the -1 is passed on.
  if (decode_fields(ctx, r, ans, env, id) != 0) return -1;
  buf->p = const_cast<char*>(r.p);
  buf->n = r.n;
  return 0;
}

int32_t conpkt_oldreply_xlate(asfctx_t* ctx, int32_t optkind, int32_t dir, conbuf_t* buf,
                              int32_t* level, srv_service_t** svc, srv_answer_t* ans,
                              srv_envlist_t** env, asf_procid_t* id, srv_dfmt_t* df) {
  if (!buf || !ans) return fail(ctx, ASF_E_MUTEX);
  if (dir == 1) {
    if (ans->kind != SRV_ANS_REPLY || !ans->p) return fail(ctx, -25569);
    W w{buf->p, buf->n};
    int32_t inner = *static_cast<int32_t*>(ans->p);
    if (inner == SRV_INNER_STATUS) {
      auto* s = static_cast<srv_status_t*>(ans->p);
      if (s->err == 0) {
        // For this kind success is an empty reply, and the decoding side accordingly returns
        // without looking at the data.
        if (optkind == 6) {
          buf->n = 0;
          return 0;
        }
        w.u16(0x000F);
        w.u16(s->word);
        w.u32(0);
        w.u32(0);
        w.u32(0);
        w.u16(0x000C);
      } else {
        w.u16(0x000D);
        w.u16(s->err);
        w.u16(s->err2);
        if (s->nmsg > 0 && s->msgs) {
          w.u16(s->msgs[0].number);
          // Only the first message is sent, with the NUL counted. A message of 4 bytes has the
          // length 5 and two zero bytes after it, one of 5 has the length 6 and one zero byte, so
          // both take 6 bytes.
          w.u16(s->msgs[0].len + 1);
          w.raw(s->msgs[0].bytes, s->msgs[0].len);
          w.raw("\0\0", (s->msgs[0].len % 2 == 0) ? 2 : 1);
        } else {
          w.u16(0);
          w.u16(0);
        }
        w.u16(0x000C);
      }
    } else {
      auto* l = static_cast<srv_listreply_t*>(ans->p)->list;
      int32_t c = l ? (l->count > 120 ? 120 : l->count) : 0;
      for (int32_t i = 0; i < c; ++i) {
        const char* s = l->strs[i] ? l->strs[i] : "";
        auto n = static_cast<int32_t>(std::strlen(s));
        if (n == 0) {
          // A zero length would end the list on the decoding side, so an empty string has this
          // mark instead.
          w.u16(0xFFFF);
          continue;
        }
        w.u16(n);
        w.raw(s, n);
        // Strings are filled up to an even size: one of 3 bytes takes 2 + 3 + 1 = 6 bytes with its
        // length word.
        if (n % 2) w.raw("", 1);
      }
    }
    if (!w.ok) return fail(ctx, -408);
    buf->n = static_cast<int32_t>(w.p - buf->p);
    return 0;
  }
  if (!level || !svc || !id || !df) return fail(ctx, ASF_E_MUTEX);
  if (env) *env = nullptr;
  *ans = srv_answer_t{0, nullptr};
  clear_procid(id);
  if (!alloc_service(svc)) return fail(ctx, ASF_E_NOMEM);
  // Nothing in the old form describes the service, so the record gets fixed values.
  std::strcpy((*svc)->name, "srvdltx");
  (*svc)->layers.level1 = 0;
  (*svc)->layers.level2 = 1;
  *df = srv_dfmt_t{{16, 16, 16}, 1, df->ffmt_copy, 0};
  *level = 0;
  // Attached before any data is read: a zeroed status stands for success, so the replies that may
  // be empty can return at once.
  auto* s0 = static_cast<srv_status_t*>(cexp_calloc(1, sizeof(srv_status_t)));
  if (!s0) return fail(ctx, ASF_E_NOMEM);
  s0->kind = SRV_INNER_STATUS;
  ans->kind = SRV_ANS_REPLY;
  ans->p = s0;
  int32_t n = buf->p ? buf->n : 0;
  if (optkind == 6 || (optkind == 11 && n == 0)) return 0;
  if (n <= 0) return fail(ctx, -408);
  R r{buf->p, n};
  // Looks ahead without moving the reader; a word that does not lie wholly inside the data reads
  // as 0.
  auto word_at = [&](int32_t off) {
    return off + 2 <= n ? (static_cast<uint8_t>(buf->p[off]) << 8) | static_cast<uint8_t>(buf->p[off + 1]) : 0;
  };
  bool looks_error = word_at(0) == 0x000D && !(word_at(6) != 0 && word_at(8) != 0);
  if (optkind == 7 && !looks_error) {
    // The list reply replaces the status made above. ans->p is set again before the allocation is
    // tested, so it never keeps the freed pointer, and this branch returns without using s0 again.
    cexp_free(s0);
    auto* lr = static_cast<srv_listreply_t*>(cexp_calloc(1, sizeof(srv_listreply_t)));
    ans->p = lr;
    if (!lr) return fail(ctx, ASF_E_NOMEM);
    lr->kind = SRV_INNER_LIST;
    lr->list = static_cast<srv_strlist_t*>(cexp_calloc(1, sizeof(srv_strlist_t)));
    if (!lr->list) return fail(ctx, ASF_E_NOMEM);
    lr->list->strs = static_cast<char**>(cexp_calloc(120, sizeof(char*)));
    if (!lr->list->strs) return fail(ctx, ASF_E_NOMEM);
    while (lr->list->count < 120 && r.n >= 2) {
      // s16 gives -1 for the empty-string mark; the cast brings it back to 0xFFFF for the
      // comparison.
      auto len = static_cast<uint16_t>(r.s16());
      char* c = nullptr;
      if (len == 0xFFFF) {
        c = dupn("", 0);
      } else {
        // A zero length or one beyond the remaining data ends the list without an error, and the
        // strings read so far are kept.
        if (len == 0 || len > r.n) break;
        c = dupn(r.p, len);
        r.skip(len);
        if (len % 2 && r.n > 0) r.skip(1);
      }
      if (!c) return fail(ctx, ASF_E_NOMEM);
      lr->list->strs[lr->list->count++] = c;
    }
    // The call returns -1 although ans now holds the list, so a caller has to look at ans on
    // ASF_REFUSED and release it.
    return fail(ctx, ASF_REFUSED);
  }
  int32_t first = r.s16();
  if (first == 0x000F) {
    s0->word = r.s16();
    // These are the three four-byte numbers that the encoder writes as zeros.
    r.skip(12);
    int32_t end = r.s16();
    // An optional item of 8 bytes may stand before the closing word, so the closing word is read
    // again after it.
    if (end == 0x0037) {
      r.skip(8);
      end = r.s16();
    }
    if (!r.ok || (end != 0x000C && end != 0x0038)) return fail(ctx, -408);
    if (end == 0x0038) return fail(ctx, ASF_REFUSED);
    return 0;
  }
  if (first == 0x000D) {
    s0->err = r.s16();
    s0->err2 = r.s16();
    // Stored before the checks below, because fail passes on whatever ctx->oserr holds. An error
    // reply that decodes properly still returns 0; the peer's error is in err and err2.
    if (ctx) ctx->oserr = s0->err;
    int32_t num = r.s16(), len = r.s16();
    if (!r.ok) return fail(ctx, -408);
    if (num != 0 || len != 0) {
      s0->msgs = static_cast<srv_msg_t*>(cexp_calloc(1, sizeof(srv_msg_t)));
      if (!s0->msgs) return fail(ctx, ASF_E_NOMEM);
      // The length counts the NUL that follows the text.
      int32_t tl = len > 0 ? len - 1 : 0;
      // A length greater than the data is cut to what is there: length 6 means 5 bytes of text,
      // but with 3 left only 3 are copied.
      if (tl > r.n) tl = r.n;
      s0->msgs[0] = srv_msg_t{num, tl, dupn(r.p, static_cast<size_t>(tl))};
      s0->nmsg = 1;
      if (!s0->msgs[0].bytes) return fail(ctx, ASF_E_NOMEM);
    }
    return 0;
  }
  return fail(ctx, -408);
}

int32_t conpkt_text_xlate(asfctx_t* ctx, int32_t dir, conbuf_t* buf, int32_t* kind, int32_t* level,
                          srv_service_t** svc, srv_answer_t* ans, srv_envlist_t** env,
                          asf_procid_t* id, srv_dfmt_t* df) {
  if (!buf || !buf->p || !level || !svc) return fail(ctx, ASF_E_MUTEX);
  if (dir == 1) {
    // The record is built in a scratch area, then written as text at the
    // cursor: n bytes need n*4/3 characters, rounded up.
    if (!*svc) return fail(ctx, ASF_E_MUTEX);
    char raw[CONPKT_BUFSIZE];
    W w{raw, static_cast<int32_t>(sizeof raw)};
    const srv_service_t* s = *svc;
    const srv_opts_t* o = ans && ans->kind == SRV_ANS_OPTS ? static_cast<const srv_opts_t*>(ans->p) : nullptr;
    w.u16(0x006D);
    w.u32(*level);
    w.fixed(s->layers.name1, 8, false);
    w.u32(s->layers.level1);
    w.fixed(s->layers.name2, 8, false);
    w.u32(s->layers.level2);
    w.u32(s->protonum);
    w.u32(s->w1);
    w.u32(s->w2);
    w.fixed(s->name, 12, true);
    w.str(s->proto);
    // Without options zeros and a missing string are written, since the decoder reads these items
    // unconditionally. Of the option strings only server travels in this record.
    w.u16(o ? o->kind : 0);
    w.u32(o ? o->flags : 0);
    w.str(o ? o->server : nullptr);
    bool bad = false;
    // Only the process id can follow as typed fields; the decoder passes null for answer and
    // environment and so refuses those.
    encode_fields(w, nullptr, nullptr, id, ctx, &bad);
    w.u16(CONPKT_END);
    if (!w.ok) return fail(ctx, -408);
    auto n = static_cast<int32_t>(w.p - raw);
    int32_t chars = (n * 4 + 2) / 3;
    // At least one character of the space must stay free after the text. No NUL is written there.
    if (chars >= buf->n) return fail(ctx, -408);
    sixbit_encode(raw, buf->p, n);
    buf->p += chars;
    buf->n -= chars;
    return 0;
  }
  if (!kind || !id || !df) return fail(ctx, ASF_E_MUTEX);
  if (buf->n <= 1) return fail(ctx, -408);
  // Four characters make three bytes; the additional 3 cover the rounding, so 5 characters get 6
  // bytes of room for the 3 they decode to.
  int32_t cap = buf->n * 3 / 4 + 3;
  auto* raw = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(cap)));
  if (!raw) return fail(ctx, ASF_E_NOMEM);
  int32_t n = sixbit_decode(buf->p, raw, buf->n);
  int32_t rc = -1;
  // The packet is parsed through a buffer of its own, so the caller's buf does not move when
  // decoding.
  conbuf_t b{raw, n};
  int32_t tag = n >= 2 ? (static_cast<uint8_t>(raw[0]) << 8) | static_cast<uint8_t>(raw[1]) : -1;
  if (tag == 0x0065) {
    *kind = 101;
    rc = conpkt_request_xlate(ctx, 0, &b, level, svc, ans, env, id, df);
  } else if (tag == 0x006D) {
    *kind = 109;
    clear_procid(id);
    R r{raw + 2, n - 2};
    bool nomem = false;
    if (!alloc_service(svc)) {
      // This return bypasses the common exit, so it has to free the scratch area itself.
      cexp_free(raw);
      return fail(ctx, ASF_E_NOMEM);
    }
    srv_service_t* s = *svc;
    *level = r.s32();
    r.fixed(s->layers.name1, 8);
    s->layers.level1 = r.s32();
    r.fixed(s->layers.name2, 8);
    s->layers.level2 = r.s32();
    s->protonum = r.s32();
    s->w1 = r.s32();
    s->w2 = r.s32();
    r.fixed(s->name, 12);
    s->name[11] = 0;
    srv_opts_t* o = nullptr;
    // A failure in one of the fixed reads above has cleared r.ok, so it surfaces here as well and
    // rc stays -1.
    if (r.str(&s->proto, &nomem)) {
      o = static_cast<srv_opts_t*>(cexp_calloc(1, sizeof(srv_opts_t)));
      if (!o) nomem = true;
    }
    if (o) {
      o->kind = r.s16();
      o->flags = r.s32();
      // From here the caller owns the options if it passed ans; otherwise they are parsed only to
      // reach the fields behind them and freed below.
      if (ans) *ans = srv_answer_t{SRV_ANS_OPTS, o};
      if (r.str(&o->server, &nomem) && r.ok) rc = decode_fields(ctx, r, nullptr, nullptr, id);
      if (!ans) free_opts(o);
      // decode_fields stops in front of the end word, so it is consumed and checked here.
      if (rc == 0 && (r.n < 2 || r.s16() != CONPKT_END)) rc = fail(ctx, -408);
    }
    // A negative code already in ctx is kept, so the general one does not replace what
    // decode_fields recorded.
    if (rc != 0 && ctx && ctx->asfcode >= 0) fail(ctx, nomem ? ASF_E_NOMEM : -408);
  } else {
    fail(ctx, -408);
  }
  // The decoded strings are copies, so none of the results points into the scratch area.
  cexp_free(raw);
  return rc;
}

}  // extern "C"
