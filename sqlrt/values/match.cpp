// MATCHES and LIKE on value records, and the wildcard match of two texts.
//
// Three matchers share one set of rules: a byte matcher for single-byte
// locales in code-set order, a wide-character matcher for rwildmatch, and a
// compiled matcher (multibyte locales and collation order) whose last
// pattern is cached per thread. Star backtracking keeps only the last
// any-run, so no pattern takes more than text × pattern steps.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "../connect/locale_ready.h"
#include "match_internal.h"
#include "ntshim/lexicore.h"
#include "sqlrt/exprop.h"
#include "sqlrt/bytes.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/typeinfo.h"
#include "valrec_internal.h"

namespace sqlrt::match {
namespace {

// The pattern's length without its trailing blanks, never below floor. A
// blank that an escape makes literal stays, with everything before it: an
// odd run of escapes ends at it. (A blank escape character escapes nothing
// here: its trailing run goes as blanks.)
template <typename T, typename IsBlank>
int32_t trimmed_pattern(const T* p, int32_t pl, int32_t floor, uint32_t esc, IsBlank blank) {
  const bool has_esc = esc != 0 && esc != ' ';
  while (pl > floor && blank(p[pl - 1])) {
    if (has_esc) {
      int32_t k = pl - 1;
      while (k > 0 && static_cast<uint32_t>(p[k - 1]) == esc) --k;
      if ((pl - 1 - k) % 2 == 1) break;
    }
    --pl;
  }
  return pl;
}

// ---------------------------------------------------------------------------
// Direct matcher over units T (bytes or wide characters).

struct Syntax {
  uint32_t anyrun, anyone, esc;
  bool matches;      // classes are recognised
  bool has_esc;
  bool wide_rules;   // rwildmatch: an empty class or one at the end fails
};

template <typename T, typename InRange>
struct Direct {
  const T* t;
  int32_t tl;
  const T* p;
  int32_t pl;
  Syntax s;
  InRange in_range;
  bool* escwarn;

  bool well_formed(uint32_t n) const {
    return n == s.esc || n == s.anyrun || n == s.anyone ||
           (s.matches && (n == '[' || n == ']'));
  }

  // Class at p[pi] == '['. Returns 1 member (pi moved past ']'), 0 not a
  // member, 2 whole match succeeds, 3 whole match fails (branch fails).
  int klass(int32_t& pi, bool have_char, uint32_t c, bool at_last) const {
    int32_t j = pi + 1;
    if (j >= pl) return 3;
    if (p[j] == ']') return 3;
    bool neg = false;
    if (p[j] == '^') {
      neg = true;
      ++j;
      if (j >= pl) {
        if (s.wide_rules) return 3;
        return at_last ? 2 : 3;
      }
      if (p[j] == ']') {
        // "[^]" matches any one character.
        pi = j + 1;
        return have_char ? 1 : 0;
      }
    }
    bool member = false;
    while (j < pl && p[j] != ']') {
      const uint32_t lo = p[j];
      if (j + 2 < pl && p[j + 1] == '-' && p[j + 2] != ']') {
        if (have_char && in_range(c, lo, static_cast<uint32_t>(p[j + 2]))) member = true;
        j += 3;
      } else {
        if (have_char && c == lo) member = true;
        ++j;
      }
    }
    if (j >= pl) {
      // Not closed: succeeds only on the last text character.
      if (member != neg && at_last) return 2;
      return 3;
    }
    pi = j + 1;
    return member != neg ? 1 : 0;
  }

  // The rest of the pattern from pi against an endless run of blanks.
  bool rest_blank(int32_t pi) const {
    while (pi < pl) {
      const uint32_t c = p[pi];
      // The escape first, as in the walk (it may be the any-run character).
      if (s.has_esc && c == s.esc) {
        if (pi + 1 >= pl) return true;
        if (p[pi + 1] != ' ') return false;
        pi += 2;
      } else if (c == s.anyrun || c == ' ') {
        ++pi;
      } else if (s.matches && c == '[') {
        int r = klass(pi, true, ' ', false);
        if (r != 1) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // The first text position from ti where the pattern at pi can start
  // matching, when pi holds an ordinary character: positions before it
  // cannot. Stops at a NUL byte (the text's end) and at tl. Blanks are left
  // to the full loop, for their rule at the end of the text.
  int32_t seek(int32_t ti, int32_t pi) const {
    const uint32_t c = p[pi];
    if (c == ' ' || c == s.anyone || c == s.anyrun || (s.has_esc && c == s.esc) ||
        (s.matches && (c == '[' || c == ']')))
      return ti;
    while (ti < tl && t[ti] != c && t[ti] != 0) ++ti;
    return ti;
  }

  bool run() {
    int32_t ti = 0, pi = 0;
    int32_t star_p = -1, star_t = -1;
    for (;;) {
      bool ok;
      // A NUL byte also ends the text; positions are met in order, so the
      // first one seen is the first in the text.
      if (ti < tl && t[ti] == 0) tl = ti;
      if (ti < tl) {
        ok = false;
        if (pi < pl) {
          const uint32_t c = p[pi];
          const uint32_t tc = t[ti];
          if (s.has_esc && c == s.esc) {
            if (pi + 1 >= pl) return true;  // escape at the end: any rest
            const uint32_t n = p[pi + 1];
            if (!well_formed(n)) *escwarn = true;
            if (n == tc) {
              pi += 2;
              ++ti;
              continue;
            }
          } else if (c == s.anyrun) {
            while (pi < pl && p[pi] == s.anyrun) ++pi;
            if (pi >= pl) return true;
            star_p = pi;
            star_t = seek(ti, star_p);
            ti = star_t;
            continue;
          } else if (s.matches && c == '[') {
            int r = klass(pi, true, tc, ti + 1 >= tl);
            if (r == 2) return true;
            if (r == 1) {
              ++ti;
              continue;
            }
          } else if (c == s.anyone || c == tc) {
            ++pi;
            ++ti;
            continue;
          }
        }
      } else {
        ok = rest_blank(pi);
        if (ok) return true;
      }
      // Back to the last any-run, one text position further (or straight to
      // the next place where the literal after it can match).
      if (star_p < 0 || star_t + 1 >= tl) return false;
      star_t = seek(star_t + 1, star_p);
      ti = star_t;
      pi = star_p;
    }
  }
};

struct ByteRange {
  bool codeset;
  bool operator()(uint32_t c, uint32_t lo, uint32_t hi) const {
    if (codeset) return c >= lo && c <= hi;
    locale_handle* h = ncx_env;
    nc_wchar_t w[3];
    const uint32_t b[3] = {c, lo, hi};
    for (int i = 0; i < 3; ++i) {
      const char ch = static_cast<char>(b[i]);
      if (!h || nc_full_mbtowc(h, &w[i], &ch, 1) != 1) return c >= lo && c <= hi;
    }
    return loc_wc_in_range(w[0], w[1], w[2]) != 0;
  }
};

struct WideRange {
  bool operator()(uint32_t c, uint32_t lo, uint32_t hi) const {
    return loc_wc_in_range(c, lo, hi) != 0;
  }
};

// ---------------------------------------------------------------------------
// The collation trie: sequences of wide characters that map to a
// replacement (or to nothing). Built once per locale handle under a lock;
// a trie is kept for the process once built.

struct collnode_t {
  nc_wchar_t ch;
  collnode_t* child;
  collnode_t* sibling;
  collnode_t* top;       // top-level node of the same character
  nc_wchar_t* repl;
  int32_t repl_len;      // -1 no sequence ends here
};

struct Trie {
  const locale_handle* handle = nullptr;
  const void* tables[2] = {nullptr, nullptr};
  int32_t status = 0;  // 0 built, else the build's error
  rt_vector<collnode_t*> nodes;  // every node, for the lookup's top level
  collnode_t* index[256] = {};
  collnode_t* top_first = nullptr;
  int32_t window = 1;
  rt_vector<nc_wchar_t> blank_image;
  Trie* next = nullptr;
};

std::mutex g_trie_lock;
Trie* g_tries = nullptr;

int lead_byte(nc_wchar_t c) {
  if (c < 256) return static_cast<int>(c);
  for (int sh = 24; sh >= 8; sh -= 8)
    if ((c >> sh) & 0xff) return static_cast<int>((c >> sh) & 0xff);
  return static_cast<int>(c & 0xff);
}

int widen_text(locale_handle* h, const char* s, rt_vector<nc_wchar_t>* out) {
  const size_t n = std::strlen(s);
  out->assign(n + 1, 0);
  const int32_t w = h->mbstowcs(h, out->data(), s, static_cast<int32_t>(n) + 1);
  if (w < 0) return LOC_E_NOCONV;
  out->resize(static_cast<size_t>(w));
  return 0;
}

collnode_t* new_node(Trie* tr, nc_wchar_t c) {
  auto* n = static_cast<collnode_t*>(cexp_calloc(1, sizeof(collnode_t)));
  if (!n) throw std::bad_alloc();
  n->ch = c;
  n->repl_len = -1;
  tr->nodes.push_back(n);
  return n;
}

// Inserts one sequence; children lists are kept sorted as they grow.
int trie_insert(Trie* tr, const rt_vector<nc_wchar_t>& seq, const rt_vector<nc_wchar_t>* repl) {
  if (seq.empty()) return 0;
  collnode_t** level = &tr->top_first;
  collnode_t* node = nullptr;
  for (nc_wchar_t c : seq) {
    collnode_t** link = level;
    while (*link && (*link)->ch < c) link = &(*link)->sibling;
    if (!*link || (*link)->ch != c) {
      collnode_t* n = new_node(tr, c);
      n->sibling = *link;
      *link = n;
    }
    node = *link;
    level = &node->child;
  }
  cexp_free(node->repl);
  node->repl = nullptr;
  node->repl_len = 0;
  if (repl && !repl->empty()) {
    node->repl = static_cast<nc_wchar_t*>(cexp_malloc(repl->size() * sizeof(nc_wchar_t)));
    if (!node->repl) throw std::bad_alloc();
    std::memcpy(node->repl, repl->data(), repl->size() * sizeof(nc_wchar_t));
    node->repl_len = static_cast<int32_t>(repl->size());
  }
  return 0;
}

collnode_t* top_find(const Trie* tr, nc_wchar_t c) {
  for (collnode_t* n = tr->index[lead_byte(c)]; n; n = n->sibling) {
    if (n->ch == c) return n;
    if (n->ch > c) break;
  }
  return nullptr;
}

void set_tops(Trie* tr, collnode_t* level, bool is_top) {
  for (collnode_t* n = level; n; n = n->sibling) {
    if (!is_top) n->top = top_find(tr, n->ch);
    set_tops(tr, n->child, false);
  }
}

// Maps w[k..n) one step into out; the number of characters consumed.
int32_t map_step(const Trie* tr, const nc_wchar_t* w, int32_t k, int32_t n,
                 rt_vector<nc_wchar_t>* out) {
  collnode_t* node = top_find(tr, w[k]);
  const collnode_t* best = nullptr;
  int32_t best_len = 0;
  int32_t depth = 0;
  while (node) {
    ++depth;
    if (node->repl_len >= 0) {
      best = node;
      best_len = depth;
    }
    if (k + depth >= n) break;
    const nc_wchar_t c = w[k + depth];
    collnode_t* ch = node->child;
    while (ch && ch->ch < c) ch = ch->sibling;
    node = ch && ch->ch == c ? ch : nullptr;
  }
  if (best) {
    for (int32_t i = 0; i < best->repl_len; ++i) out->push_back(best->repl[i]);
    return best_len;
  }
  out->push_back(w[k]);
  return 1;
}

int build_trie(locale_handle* h, Trie* tr) {
  return no_throw(-406, [&]() -> int {
    rt_vector<nc_wchar_t> a, b;
    if (h->coll_null) {
      for (const char* const* s = h->coll_null; *s; ++s) {
        if (widen_text(h, *s, &a) != 0) return LOC_E_NOCONV;
        trie_insert(tr, a, nullptr);
      }
    }
    if (h->coll_repl) {
      for (const nc_collpair* pr = h->coll_repl; pr->text; ++pr) {
        if (widen_text(h, pr->text, &a) != 0) return LOC_E_NOCONV;
        if (widen_text(h, pr->repl ? pr->repl : "", &b) != 0) return LOC_E_NOCONV;
        trie_insert(tr, a, &b);
      }
    }
    // The index: first top-level node of each lead byte (siblings sorted).
    for (collnode_t* n = tr->top_first; n; n = n->sibling) {
      const int lb = lead_byte(n->ch);
      if (!tr->index[lb]) tr->index[lb] = n;
    }
    set_tops(tr, tr->top_first, true);
    double x = h->coll_expansion;
    tr->window = x > 1 ? static_cast<int32_t>(x + 0.999999) : 1;
    const nc_wchar_t blank[1] = {' '};
    map_step(tr, blank, 0, 1, &tr->blank_image);
    return 0;
  });
}

// The trie of the handle (built on first demand); null with *err on failure.
const Trie* trie_for(locale_handle* h, int* err) {
  std::lock_guard<std::mutex> g(g_trie_lock);
  for (Trie* t = g_tries; t; t = t->next) {
    if (t->handle == h && t->tables[0] == h->coll_null && t->tables[1] == h->coll_repl) {
      *err = t->status;
      return t->status == 0 ? t : nullptr;
    }
  }
  Trie* t = nullptr;
  try {
    t = new Trie;
  } catch (const std::bad_alloc&) {
    *err = -406;
    return nullptr;
  }
  t->handle = h;
  t->tables[0] = h->coll_null;
  t->tables[1] = h->coll_repl;
  t->status = build_trie(h, t);
  t->next = g_tries;
  g_tries = t;
  *err = t->status;
  return t->status == 0 ? t : nullptr;
}

// ---------------------------------------------------------------------------
// Compiled patterns.

enum : int32_t {
  TK_LIT = 1, TK_END = 0, TK_ANYRUN = -1, TK_ANYONE = -2, TK_CLASS = -3, TK_CLASSEND = -4,
  TK_NEG = -5, TK_DASH = -6
};

struct matchnode_t {
  int32_t token;
  int32_t lit;       // start of the literal in the store
  int32_t stored;    // stored units
  int32_t chars;     // wide characters as written
};

struct Compiled {
  rt_vector<matchnode_t> nodes;
  rt_vector<nc_wchar_t> store;
  const Trie* trie = nullptr;
};

struct Cache {
  bool valid = false;
  rt_string key;
  int esc = 0;
  bool matches = false;
  bool collate = false;
  bool warn = false;
  const locale_handle* handle = nullptr;
  Compiled pat;
  int64_t compiles = 0;
};

thread_local Cache t_cache;

bool wblank(locale_handle* h, nc_wchar_t c) {
  if (c == ' ') return true;
  return h && _nc_im_iswctype(h, c, NC_BLANK) != 0;
}

// Decodes n bytes into wide characters; -202 on a failure or a NUL when
// `nul_ends` is false (the pattern), else a NUL ends the text.
int decode(locale_handle* h, const char* s, int32_t n, bool nul_ends, rt_vector<nc_wchar_t>* out) {
  out->clear();
  out->reserve(static_cast<size_t>(n));
  int32_t i = 0;
  while (i < n) {
    if (s[i] == '\0') {
      if (nul_ends) break;
      return LOC_E_NOCONV;
    }
    if (!h || h->single_byte) {
      nc_wchar_t w = static_cast<unsigned char>(s[i]);
      if (h && nc_full_mbtowc(h, &w, s + i, 1) != 1) return LOC_E_NOCONV;
      out->push_back(w);
      ++i;
      continue;
    }
    nc_wchar_t w;
    const int32_t left = n - i;
    const int32_t l = nc_full_mbtowc(h, &w, s + i, left < 4 ? left : 4);
    if (l < 1) return LOC_E_NOCONV;
    out->push_back(w);
    i += l;
  }
  return 0;
}

void store_literal(Compiled* c, const nc_wchar_t* w, int32_t n, bool collate) {
  if (n <= 0) return;
  matchnode_t node{TK_LIT, static_cast<int32_t>(c->store.size()), 0, n};
  if (collate && c->trie) {
    rt_vector<nc_wchar_t> out;
    for (int32_t k = 0; k < n;) k += map_step(c->trie, w, k, n, &out);
    c->store.insert(c->store.end(), out.begin(), out.end());
    node.stored = static_cast<int32_t>(out.size());
  } else {
    c->store.insert(c->store.end(), w, w + n);
    node.stored = n;
  }
  c->nodes.push_back(node);
}

void compile(const rt_vector<nc_wchar_t>& p, const Syntax& s, bool collate, Compiled* c,
             bool* escwarn) {
  c->nodes.clear();
  c->store.clear();
  const int32_t n = static_cast<int32_t>(p.size());
  int32_t run = 0, run_len = 0;
  bool in_class = false, after_member = false, after_open = false;
  auto flush = [&]() {
    store_literal(c, p.data() + run, run_len, collate);
    run_len = 0;
  };
  auto token = [&](int32_t tk) { c->nodes.push_back({tk, 0, 0, 0}); };
  for (int32_t i = 0; i < n; ++i) {
    const nc_wchar_t ch = p[static_cast<size_t>(i)];
    if (in_class) {
      if (ch == ']') {
        token(TK_CLASSEND);
        in_class = false;
        run = i + 1;
      } else if (ch == '^' && after_open) {
        token(TK_NEG);
        after_open = false;
        after_member = false;
      } else if (ch == '-' && after_member) {
        token(TK_DASH);
        after_member = false;
        after_open = false;
      } else {
        c->nodes.push_back({TK_LIT, static_cast<int32_t>(c->store.size()), 1, 1});
        c->store.push_back(ch);
        after_member = true;
        after_open = false;
      }
      continue;
    }
    if (s.has_esc && ch == s.esc) {
      if (i + 1 >= n) {
        // An escape at the end matches any rest of the text.
        flush();
        token(TK_ANYRUN);
        run = i + 1;
        break;
      }
      const nc_wchar_t nx = p[static_cast<size_t>(i + 1)];
      if (!(nx == s.esc || nx == s.anyrun || nx == s.anyone ||
            (s.matches && (nx == '[' || nx == ']'))))
        *escwarn = true;  // malformed: read as a literal like the byte matcher
      flush();
      run = i + 1;
      run_len = 1;
      ++i;
      continue;
    }
    if (ch == s.anyrun || ch == s.anyone || (s.matches && ch == '[')) {
      flush();
      if (ch == s.anyrun) {
        token(TK_ANYRUN);
      } else if (ch == s.anyone) {
        token(TK_ANYONE);
      } else {
        token(TK_CLASS);
        in_class = true;
        after_open = true;
        after_member = false;
      }
      run = i + 1;
      continue;
    }
    if (run_len == 0) run = i;
    ++run_len;
  }
  flush();
  token(TK_END);
}

struct NodeMatcher {
  locale_handle* h;
  const Compiled& c;
  const nc_wchar_t* w;
  int32_t n;
  int32_t B;  // the text from B on is only blanks
  bool collate;

  // Units made only of images of the blank character.
  bool blank_image(const nc_wchar_t* u, int32_t len) const {
    if (!collate || !c.trie) {
      for (int32_t i = 0; i < len; ++i)
        if (!wblank(h, u[i])) return false;
      return true;
    }
    const auto& bi = c.trie->blank_image;
    if (bi.empty()) return true;
    if (len % static_cast<int32_t>(bi.size()) != 0) return false;
    for (int32_t i = 0; i < len; ++i)
      if (u[i] != bi[static_cast<size_t>(i) % bi.size()]) return false;
    return true;
  }

  bool member_eq(nc_wchar_t ch, nc_wchar_t m) const {
    if (ch == m) return true;
    if (!collate || !h || h->codeset_collation) return false;
    const nc_wchar_t a[2] = {ch, 0}, b[2] = {m, 0};
    return nc_full_wcscoll(h, a, b) == 0;
  }

  // Class at node i (TK_CLASS); with have_char the character's membership.
  // Returns the index after the class end, sets *member.
  size_t klass(size_t i, bool have_char, nc_wchar_t ch, bool* member, bool* empty) const {
    ++i;
    bool neg = false;
    if (c.nodes[i].token == TK_NEG) {
      neg = true;
      ++i;
    }
    bool m = false;
    size_t count = 0;
    while (c.nodes[i].token != TK_CLASSEND && c.nodes[i].token != TK_END) {
      const matchnode_t& nd = c.nodes[i];
      if (nd.token == TK_LIT) {
        const nc_wchar_t lo = c.store[static_cast<size_t>(nd.lit)];
        if (c.nodes[i + 1].token == TK_DASH && c.nodes[i + 2].token == TK_LIT) {
          const nc_wchar_t hi = c.store[static_cast<size_t>(c.nodes[i + 2].lit)];
          if (have_char && loc_wc_in_range(ch, lo, hi)) m = true;
          i += 3;
        } else {
          if (have_char && member_eq(ch, lo)) m = true;
          ++i;
        }
      } else {
        // A dash not used by a range stands for itself.
        if (have_char && ch == '-') m = true;
        ++i;
      }
      ++count;
    }
    *empty = count == 0 && !neg;
    if (count == 0 && neg) m = !neg;  // "[^]" matches any character
    *member = m != neg;
    if (c.nodes[i].token == TK_CLASSEND) ++i;
    return i;
  }

  bool rest_blank(size_t i) const {
    for (;;) {
      const matchnode_t& nd = c.nodes[i];
      switch (nd.token) {
        case TK_END: return true;
        case TK_ANYRUN: ++i; break;
        case TK_LIT:
          if (!blank_image(c.store.data() + nd.lit, nd.stored)) return false;
          ++i;
          break;
        case TK_CLASS: {
          bool m, e;
          i = klass(i, true, ' ', &m, &e);
          if (e || !m) return false;
          break;
        }
        default: return false;
      }
    }
  }

  // Remaining text only blanks or (collation) characters mapping to nothing.
  bool rest_text_ok(int32_t k) const {
    if (k >= B) return true;
    if (!collate || !c.trie) return false;
    rt_vector<nc_wchar_t> out;
    while (k < n) {
      if (wblank(h, w[k])) {
        ++k;
        continue;
      }
      k += map_step(c.trie, w, k, n, &out);
      if (!out.empty()) return false;
    }
    return true;
  }

  // Literal node at text position k: the new position, or -1.
  int32_t literal(const matchnode_t& nd, int32_t k) const {
    const nc_wchar_t* u = c.store.data() + nd.lit;
    if (!collate || !c.trie) {
      for (int32_t j = 0; j < nd.stored; ++j) {
        if (k >= n) return blank_image(u + j, nd.stored - j) ? k : -1;
        if (w[k] != u[j]) return -1;
        ++k;
      }
      return k;
    }
    rt_vector<nc_wchar_t> out;
    int32_t j = 0;
    while (j < nd.stored) {
      if (k >= n) return blank_image(u + j, nd.stored - j) ? k : -1;
      out.clear();
      k += map_step(c.trie, w, k, n, &out);
      for (nc_wchar_t x : out) {
        if (j >= nd.stored || u[j] != x) return -1;
        ++j;
      }
    }
    return k;
  }

  bool run() const {
    size_t i = 0;
    int32_t k = 0;
    size_t star_i = SIZE_MAX;
    int32_t star_k = -1;
    for (;;) {
      bool fail = false;
      const matchnode_t& nd = c.nodes[i];
      if (k >= n && nd.token != TK_END) {
        if (rest_blank(i)) return true;
        fail = true;
      } else {
        switch (nd.token) {
          case TK_END:
            if (rest_text_ok(k)) return true;
            fail = true;
            break;
          case TK_LIT: {
            const int32_t r = literal(nd, k);
            if (r < 0) {
              fail = true;
            } else {
              k = r;
              ++i;
            }
            break;
          }
          case TK_ANYONE:
            if (k >= B) {
              fail = true;
            } else {
              ++k;
              ++i;
            }
            break;
          case TK_ANYRUN:
            while (c.nodes[i].token == TK_ANYRUN) ++i;
            if (c.nodes[i].token == TK_END) return true;
            star_i = i;
            star_k = k;
            break;
          case TK_CLASS: {
            if (k >= B) {
              if (rest_blank(i)) return true;
              fail = true;
              break;
            }
            bool m, e;
            const size_t nx = klass(i, true, w[k], &m, &e);
            if (e || !m) {
              fail = true;
            } else {
              ++k;
              i = nx;
            }
            break;
          }
          default:
            fail = true;
            break;
        }
      }
      if (!fail) continue;
      if (star_i == SIZE_MAX || star_k + 1 > B || star_k + 1 > n) return false;
      ++star_k;
      k = star_k;
      i = star_i;
    }
  }
};

}  // namespace

int32_t trimmed_pattern(const char* p, int32_t pl, int32_t floor, int esc) {
  return trimmed_pattern(reinterpret_cast<const unsigned char*>(p), pl, floor,
                         static_cast<unsigned char>(esc), [](unsigned char c) { return c == ' '; });
}

namespace {
inline bool byte_match_impl(const char* text, int32_t tl, const char* pat, int32_t pl, int anyrun, int anyone,
                int esc, bool matches, bool codeset, bool* escwarn) {
  if (!text) tl = 0;
  if (!pat) pl = 0;
  Syntax s{static_cast<unsigned char>(anyrun), static_cast<unsigned char>(anyone),
           static_cast<unsigned char>(esc), matches, esc != 0, false};
  Direct<unsigned char, ByteRange> d{reinterpret_cast<const unsigned char*>(text), tl,
                                     reinterpret_cast<const unsigned char*>(pat), pl, s,
                                     ByteRange{codeset}, escwarn};
  return d.run();
}

// The byte matcher in code-set order, the predicate's common case: the same
// rules as Direct<unsigned char, ByteRange{true}>::run, with the walk's state
// in locals, an ordinary pattern byte compared before any special one is
// looked for, and classes and the end of the text handed to the general
// matcher's members (outlined, so that the walk itself stays small).
using CodesetDirect = Direct<unsigned char, ByteRange>;

CodesetDirect codeset_direct(const unsigned char* p, int32_t pl, bool matches, uint32_t esc,
                             bool* warn) {
  return CodesetDirect{nullptr,
                       0,
                       p,
                       pl,
                       Syntax{matches ? uint32_t{'*'} : uint32_t{'%'},
                              matches ? uint32_t{'?'} : uint32_t{'_'}, esc, matches, esc != 0,
                              false},
                       ByteRange{true},
                       warn};
}

[[gnu::noinline]] bool codeset_rest_blank(const unsigned char* p, int32_t pl, int32_t pi,
                                          bool matches, uint32_t esc) {
  bool warn = false;
  return codeset_direct(p, pl, matches, esc, &warn).rest_blank(pi);
}

[[gnu::noinline]] int codeset_klass(const unsigned char* p, int32_t pl, int32_t* pi,
                                    uint32_t tc, bool at_last, bool matches, uint32_t esc) {
  bool warn = false;
  return codeset_direct(p, pl, matches, esc, &warn).klass(*pi, true, tc, at_last);
}

// Result: bit 0 the match, bit 1 a malformed escape was met. One instance
// per operator keeps the wildcards out of the registers.
template <bool matches>
int codeset_walk(const unsigned char* t, int32_t tl, const unsigned char* p, int32_t pl,
                 uint32_t esc) {
  constexpr uint32_t anyrun = matches ? '*' : '%';
  constexpr uint32_t anyone = matches ? '?' : '_';
  // No escape: a value no byte equals.
  const uint32_t e = esc != 0 ? esc : 0x100u;
  int warn = 0;
  // Every special byte but the escape is at most '_' (95): letters above it
  // take two compares.
  auto special = [&](uint32_t c) {
    if (c > '_') return c == e;
    return c == anyrun || c == anyone || c == e || (matches && c == '[');
  };
  // First position from ti where an ordinary byte c can match (NUL ends).
  auto seek = [&](int32_t ti, int32_t pi) {
    const uint32_t c = p[pi];
    if (c == ' ' || special(c) || (matches && c == ']')) return ti;
    while (ti < tl && t[ti] != c && t[ti] != 0) ++ti;
    return ti;
  };
  int32_t ti = 0, pi = 0;
  int32_t star_p = -1, star_t = -1;
  for (;;) {
    if (ti < tl) {
      const uint32_t tc = t[ti];
      if (tc == 0) {
        tl = ti;
        continue;
      }
      if (pi < pl) {
        const uint32_t c = p[pi];
        if (!special(c)) {
          if (c == tc) {
            ++pi;
            ++ti;
            continue;
          }
        } else if (c == e) {
          if (pi + 1 >= pl) return 1 | warn;  // escape at the end: any rest
          const uint32_t n = p[pi + 1];
          if (!(n == e || n == anyrun || n == anyone || (matches && (n == '[' || n == ']'))))
            warn = 2;
          if (n == tc) {
            pi += 2;
            ++ti;
            continue;
          }
        } else if (c == anyrun) {
          while (pi < pl && p[pi] == anyrun) ++pi;
          if (pi >= pl) return 1 | warn;
          star_p = pi;
          star_t = seek(ti, star_p);
          ti = star_t;
          continue;
        } else if (matches && c == '[') {
          const int r = codeset_klass(p, pl, &pi, tc, ti + 1 >= tl, matches, esc);
          if (r == 2) return 1 | warn;
          if (r == 1) {
            ++ti;
            continue;
          }
        } else {  // the any-one character
          ++pi;
          ++ti;
          continue;
        }
      }
    } else if (pi >= pl) {
      return 1 | warn;
    } else {
      // Only blanks, any-runs, escapes and classes can match past the end.
      const uint32_t c = p[pi];
      if ((c == ' ' || special(c)) && codeset_rest_blank(p, pl, pi, matches, esc)) return 1 | warn;
    }
    if (star_p < 0 || star_t + 1 >= tl) return warn;
    star_t = seek(star_t + 1, star_p);
    ti = star_t;
    pi = star_p;
  }
}

int codeset_bytes(const unsigned char* t, int32_t tl, const unsigned char* p, int32_t pl,
                  bool matches, uint32_t esc) {
  return matches ? codeset_walk<true>(t, tl, p, pl, esc) : codeset_walk<false>(t, tl, p, pl, esc);
}

}  // namespace

bool byte_match(const char* text, int32_t tl, const char* pat, int32_t pl, int anyrun, int anyone,
                int esc, bool matches, bool codeset, bool* escwarn) {
  return byte_match_impl(text, tl, pat, pl, anyrun, anyone, esc, matches, codeset, escwarn);
}

int compiled_match(const char* text, int32_t tl, const char* pat, int32_t pl, int anyrun,
                   int anyone, int esc, bool matches, bool collate, int* result, bool* escwarn) {
  *result = 0;
  if (!text) tl = 0;
  if (!pat) pl = 0;
  locale_handle* h = ncx_env;
  return no_throw(EX_E_NOMEM, [&]() -> int {
    Cache& cc = t_cache;
    const bool hit = cc.valid && cc.handle == h && cc.esc == esc && cc.matches == matches &&
                     cc.collate == collate && cc.key.size() == static_cast<size_t>(pl) &&
                     (pl == 0 || std::memcmp(cc.key.data(), pat, static_cast<size_t>(pl)) == 0);
    Syntax s{static_cast<uint32_t>(anyrun), static_cast<uint32_t>(anyone),
             static_cast<uint32_t>(esc), matches, esc != 0, false};
    if (!hit) {
      cc.valid = false;
      rt_vector<nc_wchar_t> wp;
      int rc = decode(h, pat, pl, false, &wp);
      if (rc != 0) return rc;
      wp.resize(static_cast<size_t>(
          trimmed_pattern(wp.data(), static_cast<int32_t>(wp.size()), 0,
                          static_cast<uint32_t>(esc), [h](nc_wchar_t c) { return wblank(h, c); })));
      // The escape and the wildcards are characters of the client code set:
      // single bytes here.
      cc.pat.trie = nullptr;
      if (collate && h) {
        int err = 0;
        cc.pat.trie = trie_for(h, &err);
        if (!cc.pat.trie) return err;
      }
      bool warn = false;
      compile(wp, s, collate, &cc.pat, &warn);
      ++cc.compiles;
      cc.key.assign(pat ? pat : "", static_cast<size_t>(pl));
      cc.esc = esc;
      cc.matches = matches;
      cc.collate = collate;
      cc.handle = h;
      cc.valid = true;
      cc.warn = warn;
      if (warn) *escwarn = true;
    } else {
      // The warning belongs to the pattern: give it again on a cached one.
      if (cc.warn) *escwarn = true;
    }
    rt_vector<nc_wchar_t> wt;
    int rc = decode(h, text, tl, true, &wt);
    if (rc != 0) return rc;
    int32_t n = static_cast<int32_t>(wt.size());
    int32_t B = n;
    while (B > 0 && wblank(h, wt[static_cast<size_t>(B - 1)])) --B;
    NodeMatcher m{h, cc.pat, wt.data(), n, B, collate};
    *result = m.run() ? 1 : 0;
    return 0;
  });
}

int64_t compile_count() { return t_cache.compiles; }

}  // namespace sqlrt::match

using namespace sqlrt::match;

namespace {

bool char_operand(const valrec_t* v) {
  const int t = v->v_type;
  const int b = t & 0xff;
  if (b == 0 || b == 13 || b == 15 || b == 16) return true;
  if ((b == 40 || b == 41) && v->v_xid == 1) return true;
  return (t & 0x2000) != 0;
}

void set_bool(valrec_t* r, int value, bool null) {
  r->v_type = SQLT_SMALLINT;
  r->v_ind = null ? -1 : 0;
  r->v_qual = 0;
  r->v.v_int = value;
}

// Every other case: nulls, checks of the operands, national data, multibyte
// locales.
[[gnu::noinline]] int exescmatch_general(int op, valrec_t* text, valrec_t* pat, valrec_t* res,
                                          int esc) {
  const bool null = text->v_ind < 0 || pat->v_ind < 0;
  if (null) {
    set_bool(res, 0, true);
    return 0;
  }
  if (!char_operand(text) || !char_operand(pat)) {
    set_bool(res, 0, false);
    return EX_E_NOTCHAR;
  }
  const bool matches = op == OP_MATCHES || op == OP_NMATCHES;
  const bool negate = op == OP_NMATCHES || op == OP_NLIKE;
  const int anyrun = matches ? '*' : '%';
  const int anyone = matches ? '?' : '_';
  esc = static_cast<unsigned char>(esc);
  if (loc_ensure_init() != 0) {
    // Without a client locale: code-set order, single bytes.
  }
  locale_handle* h = ncx_env;
  // The common type is NCHAR only when an operand is national.
  auto national = [](int t) { return (t & 0xff) == SQLT_NCHAR || (t & 0xff) == SQLT_NVARCHAR; };
  const bool codeset = !h || h->codeset_collation || (!h->coll_null && !h->coll_repl) ||
                       (!national(text->v_type) && !national(pat->v_type)) ||
                       sqltype_common(OP_EQ, text->v_type, pat->v_type) != SQLT_NCHAR;
  const char* td = text->v.v_text.data;
  const char* pd = pat->v.v_text.data;
  int32_t tl = td ? text->v.v_text.len : 0;
  int32_t pl = pd ? pat->v.v_text.len : 0;
  bool warn = false;
  int result = 0;
  if (codeset && (!h || h->single_byte)) {
    // Trailing blanks never matter here (trimmed in place of dlx_byleng,
    // which is reached through the export table).
    while (tl > 0 && td[tl - 1] == ' ') --tl;
    pl = trimmed_pattern(pd, pl, 0, esc);
    const int r = codeset_bytes(reinterpret_cast<const unsigned char*>(td), tl,
                                reinterpret_cast<const unsigned char*>(pd), pl, matches, esc);
    result = r & 1;
    warn = (r & 2) != 0;
  } else {
    const int rc = compiled_match(td, tl, pd, pl, anyrun, anyone, esc, matches, !codeset,
                                  &result, &warn);
    if (rc == LOC_E_NOCONV) {
      // A character that does not convert makes the predicate false.
      gen_set_error(0);
      set_bool(res, 0, false);
      return 0;
    }
    if (rc != 0) {
      set_bool(res, 0, false);
      return rc;
    }
  }
  if (warn) {
    if (genthread_t* g = CheckGenInit()) g->gt_escwarn = 1;
  }
  set_bool(res, negate ? !result : result, false);
  return 0;
}


}  // namespace

extern "C" {

SQLRT_API int exescmatch(int op, valrec_t* text, valrec_t* pat, valrec_t* res, int esc) {
  // The common case first: two CHAR or VARCHAR values (never national, so
  // compared in code-set order) in a single-byte locale.
  auto plain = [](const valrec_t* v) {
    return v->v_ind >= 0 && ((v->v_type & 0xff) == SQLT_CHAR || (v->v_type & 0xff) == SQLT_VARCHAR);
  };
  if (plain(text) && plain(pat) && (sqlrt::loc::ready() || loc_ensure_init() == 0)) {
    const locale_handle* h = ncx_env;
    if (!h || h->single_byte) {
      const char* td = text->v.v_text.data;
      const char* pd = pat->v.v_text.data;
      int32_t tl = td ? text->v.v_text.len : 0;
      int32_t pl = pd ? pat->v.v_text.len : 0;
      const bool negate = op == OP_NMATCHES || op == OP_NLIKE;
      const bool matches = op == OP_MATCHES || op == OP_NMATCHES;
      // A leading run of ordinary pattern bytes (above '_', the highest
      // special one, and not the escape) is compared here: most rows fail
      // in it, and the matcher goes on from where it ends just as it would
      // have after walking it itself. The trailing blanks need no trimming
      // for it: a blank never equals an ordinary byte, just as nothing but a
      // blank matches past the end of the text.
      const auto* tu = reinterpret_cast<const unsigned char*>(td);
      const auto* pu = reinterpret_cast<const unsigned char*>(pd);
      const auto e = static_cast<unsigned char>(esc);
      int32_t k = 0;
      for (; k < pl && k < tl; ++k) {
        const unsigned char c = pu[k];
        if (c <= '_' || c == e) break;
        if (tu[k] != c) {
          set_bool(res, negate, false);
          return 0;
        }
      }
      while (tl > k && td[tl - 1] == ' ') --tl;
      pl = trimmed_pattern(pd, pl, k, e);
      const int r = codeset_bytes(tu + k, tl - k, pu + k, pl - k, matches, e);
      if (r & 2) {
        if (genthread_t* g = CheckGenInit()) g->gt_escwarn = 1;
      }
      set_bool(res, (r & 1) != negate, false);
      return 0;
    }
  }
  return exescmatch_general(op, text, pat, res, esc);
}

SQLRT_API int exescmatches(valrec_t* t, valrec_t* p, valrec_t* r, int esc) {
  return exescmatch(OP_MATCHES, t, p, r, esc);
}
SQLRT_API int exescnmatches(valrec_t* t, valrec_t* p, valrec_t* r, int esc) {
  return exescmatch(OP_NMATCHES, t, p, r, esc);
}
SQLRT_API int exesclike(valrec_t* t, valrec_t* p, valrec_t* r, int esc) {
  return exescmatch(OP_LIKE, t, p, r, esc);
}
SQLRT_API int exescnlike(valrec_t* t, valrec_t* p, valrec_t* r, int esc) {
  return exescmatch(OP_NLIKE, t, p, r, esc);
}

SQLRT_API int rwildmatch(const char* text, const char* pat, int anyrun, int anyone) {
  if (!text || !pat) return -1;
  if (loc_ensure_init() != 0) return -1;
  locale_handle* h = ncx_env;
  if (!h || !h->mbstowcs) return -1;
  return sqlrt::no_throw(-1, [&]() -> int {
    const size_t tn = std::strlen(text), pn = std::strlen(pat);
    sqlrt::rt_vector<nc_wchar_t> wt(tn + 1), wp(pn + 1);
    const int32_t a = h->mbstowcs(h, wt.data(), text, static_cast<int32_t>(tn) + 1);
    const int32_t b = h->mbstowcs(h, wp.data(), pat, static_cast<int32_t>(pn) + 1);
    if (a < 0 || b < 0) return -1;
    Syntax s{static_cast<unsigned char>(anyrun), static_cast<unsigned char>(anyone), '\\',
             static_cast<unsigned char>(anyrun) == '*', true, true};
    bool warn = false;
    Direct<nc_wchar_t, WideRange> d{wt.data(), a, wp.data(), b, s, WideRange{}, &warn};
    const bool r = d.run();
    if (warn) {
      if (genthread_t* g = CheckGenInit()) g->gt_escwarn = 1;
    }
    return r ? 1 : 0;
  });
}

// Counts the parameter markers outside quoted sections and comments. A
// comment opens at "{" or "--" also inside a quoted section (the comment
// test comes first).
SQLRT_API int stmt_param_count(const char* stmt) {
  if (!stmt) return 0;
  locale_handle* h = ncx_env;
  const bool mb = h && !h->single_byte;
  int count = 0;
  char quote = 0;
  int comment = 0;  // '{' or '-'
  const char* s = stmt;
  while (*s) {
    const char c = *s;
    int step = 1;
    if (mb) {
      const int32_t l = nc_full_mblen(h, s, 4);
      if (l > 1) step = l;
    }
    if (comment == '{') {
      if (c == '}') comment = 0;
    } else if (comment == '-') {
      if (c == '\n') comment = 0;
    } else if (c == '{') {
      comment = '{';
    } else if (c == '-' && s[1] == '-') {
      comment = '-';
      step = 2;
    } else if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '?') {
      ++count;
    }
    s += step;
  }
  return count;
}

}  // extern "C"
