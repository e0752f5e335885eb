// The text form of a connection request: one line in the shape of the
// server process's command line ("sqlexec user -ppw version opaque
// options -fIEEEI name=value ... :record"), its writer and its parser.
#include <cstdio>
#include <cstring>
#include <string>

#include "sqlrt/asf.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"

namespace {

constexpr int32_t kMaxWords = 50;
// Kept for each thread on its own; the flag tells an empty name that was set from no name at all.
thread_local std::string g_local_server;
thread_local bool g_have_local_server = false;

// Stores the code but keeps the context's system error, and returns -1 so that callers can leave
// with it in one statement.
int32_t fail(asfctx_t* ctx, int32_t code) {
  if (ctx) asf_set_status(ctx, code, ctx->oserr);
  return -1;
}

// Null in gives null out, so a null result means lack of memory only where the source was not
// null. Callers have to test both.
char* dups(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  auto* c = static_cast<char*>(cexp_calloc(1, n + 1));
  if (c) std::memcpy(c, s, n);
  return c;
}

bool has_text(const char* s) { return s && *s; }

// The option text of the writer; -1 unknown kind, -2 too long.
int32_t option_text(const srv_opts_t* o, std::string& t) {
  auto v = [](const char* s) { return std::string(s ? s : ""); };
  switch (o->kind) {
    case 1:
      t = "-c" + v(o->value);
      // A missing second value is written as "-" to hold its place, because parse_opts looks for
      // -a, -b or -l two words after the option word. Value "db" with flag 0x80 and extra "x"
      // gives "-cdb - -lx".
      t += has_text(o->value2) ? " " + v(o->value2) : std::string(" -");
      // At most one of the three is written; if several bits are set, the first in this order
      // wins.
      if (o->flags & 0x800) t += " -b" + v(o->extra);
      else if (o->flags & 0x1000000) t += " -a" + v(o->extra);
      else if (o->flags & 0x80) t += " -l" + v(o->extra);
      break;
    case 2:
      t = "-d" + v(o->value);
      if (o->flags & 0x4) t += " -e";
      break;
    case 3:
      t = "-s" + v(o->value) + " -";
      if (o->flags & 0x1000000) t += " -a" + v(o->extra);
      else if (o->flags & 0x80) t += " -l" + v(o->extra);
      break;
    case 4:
      t = "-n" + v(o->value);
      if (o->flags & 0x1000000) t += " -a";
      else if (o->flags & 0x80) t += " -l";
      else if (o->flags & 0x40) t += " -n";
      break;
    case 5: t = "-r" + v(o->value); break;
    case 6: t = "-p"; break;
    case 7: t = "-l" + v(o->value2); break;
    case 10: t = "-x"; break;
    case 11: t = has_text(o->value) ? "-d" + v(o->value) : std::string("-p"); break;
    // Kinds 8 and 9, which parse_opts sets for the letters 't' and 'V', end up here and have no
    // written form.
    default: return -1;
  }
  if (has_text(o->g1)) {
    t += (o->flags & 0x10) ? " -gr " : " -g ";
    t += o->g1;
    if (has_text(o->g2)) t += " " + v(o->g2);
  }
  return t.size() >= 512 ? -2 : 0;
}

// Replaces an owned text, storing null as an empty one. The old text is released first, so `s`
// must not point into it; on failure the place holds null.
int32_t set_text(char** place, const char* s) {
  cexp_free(*place);
  *place = dups(s ? s : "");
  return *place ? 0 : -1;
}

// Fills the options record from the option word on (index `at`).
int32_t parse_opts(asfctx_t* ctx, srv_opts_t* o, int32_t count, char** w, int32_t at) {
  // A line without an option word is accepted and leaves the record as it came, with kind 0 when
  // it is freshly allocated.
  if (at >= count || w[at][0] != '-') return 0;
  const char* ow = w[at];
  char letter = ow[1];
  const char* val = ow + 2;
  auto word = [&](int32_t i) -> const char* { return i < count ? w[i] : nullptr; };
  // Reads the word after the option word: "-" sets bit 0x1, a word with a slash sets 0x2 and
  // reports a path, and any other word is stored as value2 with 0x1.
  auto second_word = [&](int32_t i, bool* path) {
    const char* s = word(i);
    *path = false;
    if (!s) return;
    if (std::strcmp(s, "-") == 0) {
      o->flags |= 0x1;
    } else if (std::strchr(s, '/')) {
      o->flags |= 0x2;
      *path = true;
    } else {
      if (set_text(&o->value2, s) != 0) return;
      o->flags |= 0x1;
    }
  };
  bool path = false;
  bool named = true;
  switch (letter) {
    case 'c': {
      o->kind = 1;
      if (set_text(&o->value, val) != 0) return fail(ctx, ASF_E_NOMEM);
      second_word(at + 1, &path);
      const char* t = word(at + 2);
      if (t && (std::strncmp(t, "-a", 2) == 0 || std::strncmp(t, "-l", 2) == 0)) {
        int32_t bit = t[1] == 'a' ? 0x1000000 : 0x80;
        // Text after the letter moves the request from 0x1 to 0x2, so "-cdb - -lx" ends with 0x2
        // and 0x80 and the extra "x". A bare word moves it to 0x1, except a bare "-l" after a
        // path, which changes nothing.
        if (t[2]) {
          o->flags = (o->flags & ~0x1) | 0x2 | bit;
          if (set_text(&o->extra, t + 2) != 0) return fail(ctx, ASF_E_NOMEM);
        } else if (!(t[1] == 'l' && path)) {
          o->flags = (o->flags & ~0x2) | 0x1 | bit;
        }
      } else if (t && std::strncmp(t, "-b", 2) == 0) {
        // 0x801 sets 0x800, the bit for which option_text writes -b, together with 0x1.
        o->flags = (o->flags & ~0x2) | 0x801;
        if (t[2] && set_text(&o->extra, t + 2) != 0) return fail(ctx, ASF_E_NOMEM);
      }
      break;
    }
    case 'd':
      o->kind = 2;
      if (set_text(&o->value, val) != 0) return fail(ctx, ASF_E_NOMEM);
      if (word(at + 1) && std::strcmp(word(at + 1), "-e") == 0) o->flags |= 0x4;
      break;
    case 's': {
      // The option word is word 4 counted from zero, so six words are the least that include its
      // second word.
      if (count < 6) return fail(ctx, -408);
      o->kind = 3;
      if (set_text(&o->value, val) != 0) return fail(ctx, ASF_E_NOMEM);
      second_word(at + 1, &path);
      // Whatever second_word chose, this kind ends with 0x2 alone of the two bits.
      o->flags = (o->flags & ~0x1) | 0x2;
      const char* t = word(at + 2);
      if (t && (std::strncmp(t, "-a", 2) == 0 || std::strncmp(t, "-l", 2) == 0)) {
        o->flags |= t[1] == 'a' ? 0x1000000 : 0x80;
        if (set_text(&o->extra, t + 2) != 0) return fail(ctx, ASF_E_NOMEM);
      }
      break;
    }
    case 'n': {
      o->kind = 4;
      if (set_text(&o->value, val) != 0) return fail(ctx, ASF_E_NOMEM);
      const char* t = word(at + 1);
      if (t && std::strcmp(t, "-a") == 0) o->flags |= 0x1000000;
      else if (t && std::strcmp(t, "-l") == 0) o->flags |= 0x80;
      else if (t && std::strcmp(t, "-n") == 0) o->flags |= 0x40;
      break;
    }
    case 'r':
      o->kind = 5;
      if (set_text(&o->value, val) != 0) return fail(ctx, ASF_E_NOMEM);
      break;
    case 'p': o->kind = 6; named = false; break;
    case 'l':
      o->kind = 7;
      named = false;
      // The text goes to value2, where option_text reads it for kind 7; value and server become
      // empty texts instead of null.
      if (set_text(&o->value2, val) != 0 || set_text(&o->value, "") != 0 || set_text(&o->server, "") != 0)
        return fail(ctx, ASF_E_NOMEM);
      break;
    case 't': o->kind = 8; named = false; break;
    case 'V': o->kind = 9; named = false; break;
    case 'X':
      o->kind = 11;
      named = false;
      if (set_text(&o->value, val) != 0) return fail(ctx, ASF_E_NOMEM);
      break;
    default:  // 'x' and unknown letters
      return fail(ctx, -408);
  }
  // Kinds that name something also take this thread's local server, if one is set. When nothing
  // above chose 0x1 or 0x2, both are set: "-ddb" ends with 0x3, while "-cdb -" keeps 0x1.
  if (named) {
    if (g_have_local_server && set_text(&o->server, g_local_server.c_str()) != 0)
      return fail(ctx, ASF_E_NOMEM);
    if (!(o->flags & 0x3)) o->flags |= 0x3;
  }
  // The -g values; a second value is a word that is not an option word.
  for (int32_t i = 5; i < count; ++i) {
    if (std::strncmp(w[i], "-g", 2) != 0) continue;
    if (std::strcmp(w[i], "-gr") == 0) o->flags |= 0x10;
    if (i + 1 < count && set_text(&o->g1, w[i + 1]) != 0) return fail(ctx, ASF_E_NOMEM);
    // Kind 8 takes a single value unless the word was -gr, so a word following it is left alone.
    // Only the first -g word of the line is used.
    bool one = o->kind == 8 && !(o->flags & 0x10);
    if (!one && i + 2 < count && w[i + 2][0] != '-' && w[i + 2][0] != ':' &&
        set_text(&o->g2, w[i + 2]) != 0)
      return fail(ctx, ASF_E_NOMEM);
    break;
  }
  return 0;
}

// Writes an options answer as one line. On entry buf->n is the room, on success the length with
// the closing zero; on failure buf->n is unchanged but the buffer may hold part of a line.
int32_t write_line(asfctx_t* ctx, conbuf_t* buf, int32_t* level, srv_service_t** svc, srv_answer_t* ans,
                   srv_envlist_t** env, asf_procid_t* id) {
  if (!ans || ans->kind != SRV_ANS_OPTS || !ans->p || !svc || !*svc) return fail(ctx, ASF_E_MUTEX);
  const srv_service_t* s = *svc;
  std::string opt;
  int32_t r = option_text(static_cast<const srv_opts_t*>(ans->p), opt);
  if (r == -1) return fail(ctx, ASF_E_ARG);
  if (r == -2) return fail(ctx, -408);
  // Without a password this is empty and leaves two blanks in a row, which srvargs_split skips as
  // one gap. The parser knows a password by its "-p", not by its place.
  std::string pw = has_text(s->login.password) ? std::string("-p") + s->login.password : std::string();
  char* out = buf->p;
  int32_t cap = buf->n;
  int n = std::snprintf(out, static_cast<size_t>(cap), "sqlexec %s %s %s %s %s -f%s",
                        s->login.user ? s->login.user : "", pw.c_str(), s->version ? s->version : "",
                        s->opaque ? s->opaque : "", opt.c_str(), "IEEEI");
  // snprintf returns the length the full text needs, so a value of cap or more means the line was
  // cut.
  if (n < 0 || n >= cap) return fail(ctx, -406);
  int32_t len = n;
  const srv_envlist_t* e = env ? *env : nullptr;
  for (int32_t i = 0; e && i < e->count; ++i) {
    const char* nm = e->names[i] ? e->names[i] : "";
    const char* vl = e->values[i] ? e->values[i] : "";
    // Counts the blank, the name, "=" and the value; the test adds one for the zero. "A=1" needs 4
    // bytes and 1 more.
    size_t need = 1 + std::strlen(nm) + 1 + std::strlen(vl);
    if (static_cast<size_t>(len) + need + 1 > static_cast<size_t>(cap)) return fail(ctx, -406);
    len += std::snprintf(out + len, static_cast<size_t>(cap - len), " %s=%s", nm, vl);
  }
  // A blank and the colon, each leaving a byte free, then the record.
  if (len + 3 < cap) {
    out[len++] = ' ';
    out[len++] = ':';
    // The record gets the room that is left, and its writer moves rb.p to the end of what it
    // wrote, from which the new length is taken.
    conbuf_t rb{out + len, cap - len};
    // The record is optional, so a failed attempt must not leave its error in the context of a
    // line that succeeds.
    int32_t saved_code = ctx ? ctx->asfcode : 0, saved_err = ctx ? ctx->oserr : 0;
    if (conpkt_text_xlate(ctx, 1, &rb, nullptr, level, svc, ans, nullptr, id, nullptr) == 0) {
      len = static_cast<int32_t>(rb.p - out);
    } else {
      // No room for the record: the line goes without it.
      len -= 2;
      if (ctx) asf_set_status(ctx, saved_code, saved_err);
    }
  }
  // The zero is counted in the length because parse_line insists on it as the last byte.
  out[len++] = 0;
  buf->n = len;
  return 0;
}

// Reads a line back into service, answer and environment. The outputs are emptied first and each
// new structure is stored in them as soon as it exists, so after a late failure they can hold
// partly filled structures that belong to the caller.
int32_t parse_line(asfctx_t* ctx, conbuf_t* buf, int32_t* level, srv_service_t** svc, srv_answer_t* ans,
                   srv_envlist_t** env, asf_procid_t* id, srv_dfmt_t* df) {
  if (!level || !svc || !ans || !id || !df) return fail(ctx, ASF_E_MUTEX);
  *svc = nullptr;
  *ans = srv_answer_t{0, nullptr};
  if (env) *env = nullptr;
  *id = asf_procid_t{0, -1, -1, nullptr, nullptr, nullptr, -1, -1};
  if (buf->n <= 0 || buf->p[buf->n - 1] != 0) return fail(ctx, -408);
  // Splitting writes zeros into the text, so it works on a copy. The words point into that copy,
  // which ends with this call, and therefore all text that is kept is duplicated.
  std::string copy(buf->p, static_cast<size_t>(buf->n));
  char* w[kMaxWords + 1];
  int32_t count = srvargs_split(copy.data(), w);
  if (count < 0 || count == 0) return fail(ctx, -408);
  *level = 0;
  int32_t kind = 0;
  srv_answer_t mans{0, nullptr};
  srv_service_t* msvc = nullptr;
  // Searches from the end, where the writer puts the record, and stops at the first word with a
  // colon that it meets. The first four words are left out of the search.
  for (int32_t i = count - 1; i >= 4; --i) {
    if (w[i][0] != ':') continue;
    conbuf_t rb{w[i] + 1, static_cast<int32_t>(std::strlen(w[i] + 1))};
    if (conpkt_text_xlate(ctx, 0, &rb, &kind, level, &msvc, &mans, env, id, df) != 0) {
      asf_free_service(0, msvc);
      srv_free_answer(&mans);
      return -1;
    }
    // For this kind the record alone supplies service and answer, and the other words of the line
    // are not used.
    if (kind == 101) {
      *svc = msvc;
      *ans = mans;
      return 0;
    }
    count = i;  // the record word is no option or environment word
    break;
  }
  bool have_m = kind == 109;
  // The password word leaves the line.
  char* password = nullptr;
  // Taking the password out moves the later words down, so version, opaque and option word are at
  // 2, 3 and 4 with or without one. In "sqlexec u -ppw ver op -ddb" the word "-ddb" moves from 5
  // to 4.
  if (count > 2 && std::strncmp(w[2], "-p", 2) == 0) {
    password = w[2] + 2;
    for (int32_t i = 2; i + 1 < count; ++i) w[i] = w[i + 1];
    --count;
  }
  int32_t ff = 1;
  for (int32_t i = 4; i < count; ++i)
    if (std::strncmp(w[i], "-f", 2) == 0) {
      // The first -f word decides: "-fIEEEI" gives 0, any other text after -f gives 16, and a line
      // without such a word keeps 1.
      ff = std::strcmp(w[i] + 2, "IEEEI") == 0 ? 0 : 16;
      break;
    }
  *df = srv_dfmt_t{{16, 16, 16}, ff, ff, 0};
  srv_service_t* s = have_m ? msvc : static_cast<srv_service_t*>(cexp_calloc(1, sizeof(srv_service_t)));
  *svc = s;
  auto* o = static_cast<srv_opts_t*>(cexp_calloc(1, sizeof(srv_opts_t)));
  *ans = srv_answer_t{SRV_ANS_OPTS, o};
  if (!s || !o) {
    srv_free_answer(&mans);
    return fail(ctx, ASF_E_NOMEM);
  }
  // A service that came with the record keeps its own name and levels; only a new one gets these
  // defaults.
  if (!have_m) {
    std::strcpy(s->name, "sqlexec");
    s->layers.level1 = 50;
    s->layers.level2 = 1;
  }
  s->login.flag = 1;
  s->login.user = dups(count > 1 ? w[1] : "");
  s->login.password = password ? dups(password) : nullptr;
  s->version = count > 2 ? dups(w[2]) : nullptr;
  s->opaque = count > 3 ? dups(w[3]) : nullptr;
  if (!s->login.user || (password && !s->login.password) || (count > 2 && !s->version) ||
      (count > 3 && !s->opaque)) {
    srv_free_answer(&mans);
    return fail(ctx, ASF_E_NOMEM);
  }
  if (parse_opts(ctx, o, count, w, 4) != 0) {
    srv_free_answer(&mans);
    return -1;
  }
  // Kind, flags and server of the record take precedence over those read from the option word. The
  // server text changes owner, and the null left behind keeps srv_free_answer from releasing it.
  if (have_m && mans.p) {
    auto* mo = static_cast<srv_opts_t*>(mans.p);
    o->kind = mo->kind;
    o->flags = mo->flags;
    cexp_free(o->server);
    o->server = mo->server;
    mo->server = nullptr;
  }
  srv_free_answer(&mans);
  // The environment: words from the fifth on with "=", not option words.
  int32_t pairs = 0;
  // Counts the pairs first to size both arrays. The loop that fills them must use the same test,
  // or it would run past their end.
  for (int32_t i = 4; i < count; ++i)
    if (w[i][0] != '-' && std::strchr(w[i], '=')) ++pairs;
  if (env) {
    auto* e = static_cast<srv_envlist_t*>(cexp_calloc(1, sizeof(srv_envlist_t)));
    if (!e) return fail(ctx, ASF_E_NOMEM);
    *env = e;
    if (pairs > 0) {
      e->names = static_cast<char**>(cexp_calloc(static_cast<size_t>(pairs), sizeof(char*)));
      e->values = static_cast<char**>(cexp_calloc(static_cast<size_t>(pairs), sizeof(char*)));
      if (!e->names || !e->values) return fail(ctx, ASF_E_NOMEM);
      for (int32_t i = 4; i < count; ++i) {
        if (w[i][0] == '-' || !std::strchr(w[i], '=')) continue;
        // The first "=" divides the word, so "A=b=c" gives the name "A" and the value "b=c".
        char* eq = std::strchr(w[i], '=');
        *eq = 0;
        e->names[e->count] = dups(w[i]);
        e->values[e->count] = dups(eq + 1);
        // Raised before the test, so that a pair of which only one half could be duplicated is
        // still within the list's count.
        ++e->count;
        if (!e->names[e->count - 1] || !e->values[e->count - 1]) return fail(ctx, ASF_E_NOMEM);
      }
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// Null removes the name, and parse_opts then leaves the server unset; an empty text counts as a
// name.
void srvargs_set_local_server(const char* name) {
  g_have_local_server = name != nullptr;
  g_local_server = name ? name : "";
}

// Splits in place at blanks and newlines; a tab stays part of a word. `words` needs room for
// kMaxWords pointers, and one word more gives -1.
int32_t srvargs_split(char* text, char** words) {
  int32_t n = 0;
  char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\n') ++p;
    if (!*p) return n;
    if (n == kMaxWords) return -1;
    words[n++] = p;
    while (*p && *p != ' ' && *p != '\n') ++p;
    if (*p) *p++ = 0;
  }
}

// Tells whether the line form would lose something: a blank would split a value into two words,
// and a "=" inside a name or value is refused as well. Login and environment are looked at, the
// other texts are not.
int32_t srvargs_need_binary(const srv_service_t* s, const srv_envlist_t* env) {
  auto blank = [](const char* t) { return t && std::strchr(t, ' '); };
  if (s && (blank(s->login.user) || blank(s->login.password))) return 1;
  for (int32_t i = 0; env && i < env->count; ++i) {
    const char* n = env->names[i];
    const char* v = env->values[i];
    if (blank(n) || blank(v) || (n && std::strchr(n, '=')) || (v && std::strchr(v, '='))) return 1;
  }
  return 0;
}

// A direction of 1 writes the line and any other value parses it. `df` is used by the parser
// alone.
int32_t srvargs_xlate(asfctx_t* ctx, int32_t dir, conbuf_t* buf, int32_t* level, srv_service_t** svc,
                      srv_answer_t* ans, srv_envlist_t** env, asf_procid_t* id, srv_dfmt_t* df) {
  if (!buf || !buf->p) return fail(ctx, ASF_E_MUTEX);
  if (dir == 1) return write_line(ctx, buf, level, svc, ans, env, id);
  return parse_line(ctx, buf, level, svc, ans, env, id, df);
}

}  // extern "C"
