// Value lists of collection statements are built by a program's
// preprocessor: random lists (constructors, markers, placeholders, values
// and field names) against random descriptors either fail with an error or
// leave a collection whose packed wire form loads again; then a sequence of
// statements (inserts, updates, deletes, cursor walks, singleton SELECT) on
// the same collection keeps it loadable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/core.h"
#include "sqlrt/stmt.h"
#include "sqlrt/typeinfo.h"
#include "../../sqlrt/core/conn_internal.h"
#include "../../sqlrt/values/tests/coll_entry.h"

namespace {

// Turns the input bytes into one collection descriptor and up to eight statements run against the
// collection made from it. The reader below supplies each choice and yields 0 once the bytes run
// out, so a short input still gives a complete descriptor. The entry builders append to one shared
// vector, parent before members, and the target copies it into a descriptor block. One collection
// lives through the whole statement loop, so each statement starts from what the earlier ones
// left. An abort marks a broken rule, while a refused statement is an ordinary outcome.
struct In {
  const uint8_t* d;
  size_t n, i = 0;
  uint8_t byte() { return i < n ? d[i++] : 0; }
  int pick(int k) { return byte() % k; }
  bool done() const { return i >= n; }
};

colltypeentry_t entry(int seq, int lvl, int type, int len, const char* name) {
  return colltest::ent(seq, lvl, 0, type, len, name);
}

// Sequence numbers are one-based and follow the vector's size, so they match the push order; the
// top entry has already taken 1.
void simple(In& in, std::vector<colltypeentry_t>& es, int lvl, const char* name) {
  const int s = static_cast<int>(es.size()) + 1;
  switch (in.pick(5)) {
    case 0: es.push_back(entry(s, lvl, SQLT_SMALLINT, 2, name)); break;
    case 1: es.push_back(entry(s, lvl, SQLT_CHAR, 1 + in.pick(12), name)); break;
    case 2: es.push_back(entry(s, lvl, SQLT_VARCHAR, 1 + in.pick(12), name)); break;
    case 3: es.push_back(entry(s, lvl, SQLT_BOOLEAN, 1, name)); break;
    default: es.push_back(entry(s, lvl, SQLT_INTEGER | (in.pick(4) == 0 ? 0x100 : 0), 4, name)); break;
  }
}

// Recursion stops at depth 3, where a plain type is forced without using up an input byte. With
// three-field rows throughout, the descriptor reaches its largest size, 1 + 3 + 9 + 27 = 40
// entries.
void member(In& in, std::vector<colltypeentry_t>& es, int lvl, const char* name, int depth) {
  const int k = depth < 3 ? in.pick(4) : 0;
  if (k == 1) {
    es.push_back(entry(static_cast<int>(es.size()) + 1, lvl, SQLT_ROW, 0, name));
    static const char* names[] = {"a", "b", "c"};
    const int nf = 1 + in.pick(3);
    for (int f = 0; f < nf; ++f) member(in, es, lvl + 1, names[f], depth + 1);
  } else if (k == 2) {
    // Picks from three kinds only, since rows are built by the branch above. The element goes one
    // level down with an empty name.
    es.push_back(entry(static_cast<int>(es.size()) + 1, lvl, SQLT_SET + in.pick(3), 0, name));
    member(in, es, lvl + 1, "", depth + 1);
  } else {
    simple(in, es, lvl, name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  In in{data, size};
  std::vector<colltypeentry_t> es;
  const int top = SQLT_SET + in.pick(4);  // SET, MULTISET, LIST, ROW
  es.push_back(entry(1, 0, top, 0, ""));
  if (top == SQLT_ROW) {
    static const char* names[] = {"a", "b", "c"};
    const int nf = 1 + in.pick(3);
    for (int f = 0; f < nf; ++f) member(in, es, 1, names[f], 1);
  } else {
    member(in, es, 1, "", 1);
  }
  // Zero-filled, with room for one entry more than is used.
  std::vector<char> tib(COLLTI_SIZE(es.size() + 1), 0);
  auto* ti = reinterpret_cast<colltypeinfo_t*>(tib.data());
  ti->nfields = static_cast<int16_t>(es.size());
  std::memcpy(ti->entries, es.data(), es.size() * sizeof(colltypeentry_t));
  collvar_t c;
  // A descriptor that is refused ends the input here, as there is no collection to run statements
  // on.
  if (dlx_coll_init(&c, ti, 1, nullptr, 0) != 0) return 0;

  // Values the items point at, stable for the whole run.
  static int32_t ints[8] = {0, 1, -1, 7, 0x7fffffff, INT32_MIN, 3, 42};
  static int16_t shorts[4] = {0, 1, -5, 300};
  // The 16-character text is longer than any character field simple() makes (at most 12), so
  // overlong values occur too.
  static char texts[4][24] = {"", "\1", "abcdefghijklmnop", "t"};
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  // Stops when the input is used up; otherwise the zeros read from then on would only repeat the
  // same insert with an empty list.
  for (int stmt = 0; stmt < 8 && !in.done(); ++stmt) {
    std::vector<collitem_t> items;
    const int n = in.pick(24);
    for (int k = 0; k < n; ++k) {
      collitem_t it{};
      // Cases 8 and 9 both fall to the default, so integers come up twice as often as any other
      // kind of item.
      switch (in.pick(10)) {
        case 0: it.ci_type = static_cast<int16_t>(SQLT_SET + in.pick(4)); it.ci_literal = 1; break;
        case 1: it.ci_type = CI_CLOSE; break;
        case 2: it.ci_type = CI_NULL; break;
        case 3: it.ci_type = CI_SEPARATOR; break;
        case 4: it.ci_type = CI_GROUP; break;
        case 5: it.ci_value = reinterpret_cast<char*>(&shorts[in.pick(4)]); it.ci_type = SQLT_SMALLINT; it.ci_len = 2; break;
        case 6: {
          char* t = texts[in.pick(4)];
          it.ci_value = t;
          it.ci_type = SQLT_CHAR;
          it.ci_len = static_cast<int16_t>(std::strlen(t));
          it.ci_literal = static_cast<int16_t>(in.pick(2));
          break;
        }
        case 7: it.ci_type = CI_PLACEHOLDER; break;
        default: it.ci_value = reinterpret_cast<char*>(&ints[in.pick(8)]); it.ci_type = SQLT_INTEGER; it.ci_len = 4; break;
      }
      items.push_back(it);
    }
    // No item count is passed to the statements, so a zeroed item ends the list; it also keeps
    // data() pointing at an item when n is 0.
    items.push_back(collitem_t{});
    std::vector<char> names;
    const char* np = nullptr;
    if (in.pick(3) == 0) {
      const int nn = 1 + in.pick(3);
      // One slot more than the names stays zero and ends the list: two names take three slots.
      names.assign(static_cast<size_t>(nn + 1) * COLL_NAME_SLOT, 0);
      // The descriptors name their fields only a, b or c, so x is a field that never exists; names
      // may also repeat.
      for (int k = 0; k < nn; ++k) names[static_cast<size_t>(k) * COLL_NAME_SLOT] = "abcx"[in.pick(4)];
      np = names.data();
    }
    _sqclrca(st);
    sqlda_entry hv{};
    hv.type = host_collection;
    hv.data = reinterpret_cast<char*>(&c);
    hv.ind_type = -1;
    const int op = in.pick(6);
    if (op == 0 || op == 1) {
      sqli_stmt_coll(1, &hv, items.data(), np, nullptr, CS_T_INSERT, in.pick(4));
    } else if (op == 2) {
      sqli_stmt_coll(1, &hv, items.data(), np, nullptr, CS_T_UPDATE_ALL, 0);
    } else if (op == 3) {
      sqli_stmt_coll(1, &hv, items.data(), np, nullptr, CS_T_DELETE_ALL, 0);
    } else {
      // A cursor walk, with an update or delete at the current element.
      auto* r = static_cast<sqlcurs_t*>(std::calloc(1, sizeof(sqlcurs_t)));
      _sqsetup(r);
      sqlda ins{1, &hv, {}, 0, {}};
      int32_t out[4];
      char ob[4][16];
      sqlda_entry o[4] = {};
      for (int k = 0; k < 4; ++k) {
        o[k].type = k % 2 ? host_char : host_long;
        o[k].length = k % 2 ? 16 : 4;
        o[k].data = k % 2 ? ob[k] : reinterpret_cast<char*>(&out[k]);
        o[k].ind_type = -1;
      }
      // The count runs from 0 to 4 and so never passes the four items of o.
      sqlda outs{static_cast<int16_t>(in.pick(5)), o, {}, 0, {}};
      if (sqli_curs_decl_coll(r, nullptr, nullptr, &ins, &outs, nullptr, np, CS_T_SELECT, 0) == 0 &&
          sqli_curs_open_coll(r, nullptr, nullptr) == 0) {
        // With 0 steps the statement below meets an open cursor that has fetched nothing; after a
        // failed fetch it still runs.
        const int steps = in.pick(6);
        for (int k = 0; k < steps; ++k)
          if (sqli_curs_fetch_coll(r, nullptr, nullptr) != 0) break;
        if (op == 4) sqli_stmt_coll(1, &hv, items.data(), np, r, CS_T_UPDATE_CURRENT, 0);
        else sqli_stmt_coll(1, &hv, nullptr, nullptr, r, CS_T_DELETE_CURRENT, 0);
      }
      // Runs whether or not the declare and open succeeded, and before the cursor's memory is
      // released.
      sqli_curs_free_coll(r);
      std::free(r);
      // The singleton SELECT reuses the cursor's output items, whose buffers are still in scope.
      sqli_slct_coll(&hv, outs.count, o, np);
    }
    if (c.cl_curs) std::abort();  // every statement closes its positions
    // When this fails there is no packed form to check, but the next statement still runs on the
    // same collection.
    if (dlx_coll_tuple(&c) != 0) continue;
    // The packed form loads again.
    std::vector<char> w(static_cast<size_t>(coll_wire_size(&c)) + 8);
    const int len = coll_typeinfo_pack(&c, w.data());
    if (len <= 0) std::abort();
    collvar_t back;
    std::memset(&back, 0, sizeof back);
    if (coll_typeinfo_unpack(w.data(), len, &back, 1) != 0) std::abort();
    if (back.cl_cardinality != c.cl_cardinality) std::abort();
    // The reloaded copy belongs to this round alone; c carries on to the next statement.
    dlx_coll_free(&back);
  }
  dlx_coll_free(&c);
  return 0;
}
