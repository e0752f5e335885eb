// Statement records of the collection-statement tests: a record outside any
// connection's list, and what a collection prepare leaves in one (a prepare
// by name needs a connection's name table).
#pragma once

#include <cstdlib>
#include <cstring>

#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/stmt.h"
#include "../../core/conn_internal.h"

namespace colltest {

struct Rec {
  sqlcurs_t* r;
  Rec() : r(static_cast<sqlcurs_t*>(std::calloc(1, sizeof(sqlcurs_t)))) { _sqsetup(r); }
  ~Rec() {
    sqli_curs_coll_release(r);
    free_text_list(r->cs_text);
    std::free(r);
  }
  Rec(const Rec&) = delete;
  Rec& operator=(const Rec&) = delete;
};

// The record as prepared: a text, a copy of the items (up to the end item;
// none when null), the field names (one slot), the statement type.
inline int32_t prepared(sqlcurs_t* r, collitem_t* items, int32_t type, const char* names = nullptr) {
  char t[] = "insert into table(:l) values (?, ?)";
  char* texts[] = {t, nullptr};
  if (save_text_list(texts, r) != 0) return -1;
  collstmt_t* b = sqli_curs_collblock(r, 1);
  if (items) {
    size_t n = 0;
    while (items[n].ci_type || items[n].ci_len || items[n].ci_value) ++n;
    b->cs_items = static_cast<collitem_t*>(std::malloc((n + 1) * sizeof(collitem_t)));
    std::memcpy(b->cs_items, items, (n + 1) * sizeof(collitem_t));
  }
  if (names) {
    b->cs_fieldnames = static_cast<char*>(std::calloc(2, COLL_NAME_SLOT));
    std::strncpy(b->cs_fieldnames, names, COLL_NAME_SLOT - 1);
  }
  r->cs_collstmt = 1;
  r->cs_type = static_cast<int16_t>(type);
  r->cs_id = 0;
  r->cs_flags = SQ_CS_BYPREPARE | SQ_CS_PREPARED;
  return 0;
}

}  // namespace colltest
