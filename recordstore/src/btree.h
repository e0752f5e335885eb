// B-tree indexes of the record store: key comparison, the index directory
// of a data file, index pages, insertion, deletion and cursor steps.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "internal.h"

namespace kesp {

constexpr int32_t kMaxKey = 15;
constexpr int32_t kMaxIdxSlots = 1022;
constexpr int32_t kMaxInline = 340;

// Compares two keys of a type (1..7); string and byte keys of different
// lengths compare on the shorter length, and then the shorter is smaller.
int key_compare(int32_t type, const void* a, int32_t alen, const void* b, int32_t blen);
bool key_zero(const void* k, int32_t len);

// Index directory of a data file: the used descriptors in slot order with
// their slot numbers.
struct IndexDir {
  int32_t used = 0, hwm = 0;
  std::vector<kesp_key> slots;  // hwm entries; length 0 = free
};
int32_t dir_read(int32_t ofn, IndexDir* d);  // no directory: empty, 0
int32_t list_keys(int32_t ofn, std::vector<kesp_key>* keys, std::vector<int32_t>* slotnos, int32_t* extent);
// Opens the index of a slot in the data file's mode (or in mode 0 or 1).
int32_t index_open(int32_t ofn, int32_t slot, int32_t* out, int32_t mode = -1);
int32_t index_open_key(int32_t ofn, const kesp_key& key, int32_t* out);
void index_name(int32_t ofn, int32_t slot, char* out, size_t room);

// Index operations on an open index file.
int32_t kesp_idx_insert(int32_t idx, const void* key, RID rid);
int32_t kesp_idx_delete(int32_t idx, const void* key, RID rid);
// Insert that does nothing when the index holds {key, rid} already.
int32_t kesp_idx_insert_once(int32_t idx, const void* key, RID rid);
int32_t idx_desc(int32_t idx, kesp_key* key);
// Creates the empty tree of a new index file: a root over one leaf. The
// store's own indexes are never unique; a unique tree refuses equal keys.
int32_t btree_init(int32_t idx, const kesp_key& key, bool unique = false);

// Fills the empty tree of a new index from {key, rid} items in ascending
// key order (next gives 0 and an item, -509 at the end, or an error):
// equal keys share one entry, leaves are filled as far as their entries
// fit, and each new leaf's separator goes into the level above (inner
// pages split in halves). A unique index meeting equal keys fails with
// -520.
int32_t bulk_build(int32_t idx, const std::function<int32_t(char* key, RID* rid)>& next);

// Range of a cursor walk.
struct Bounds {
  bool eq = false, lo = false, hi = false;
  std::string eqk, lok, hik;
};
struct Cursor {
  int32_t leaf = -1, id = -1, slot = -1;
  // The buffer that held the leaf at the last step: the next step takes it
  // from there when it still holds that page, else through the pool.
  const char* buf = nullptr;
};
// Forward steps can also give the record ids that follow in the same leaf,
// at kAheadNear and kAheadFar places after the one they give ({-1, -1}
// where the leaf does not hold one inline), so that a caller about to read
// the records can have their pages' bytes fetched while it reads the
// earlier ones. They are hints: the range's end is not applied to them.
constexpr int32_t kAheadNear = 4, kAheadFar = 8;
struct Ahead {
  RID near = {-1, -1}, far = {-1, -1};
};
int32_t cur_first(int32_t idx, const Bounds& b, Cursor* c, RID* out, Ahead* ahead = nullptr);
int32_t cur_last(int32_t idx, const Bounds& b, Cursor* c, RID* out);
int32_t cur_next(int32_t idx, const Bounds& b, Cursor* c, RID* out, Ahead* ahead = nullptr);
int32_t cur_prev(int32_t idx, const Bounds& b, Cursor* c, RID* out);

// Closes the index handles read scans keep open for a data file (before
// its indexes are built again or removed, and at its close).
void index_cache_drop(int32_t ofn);

// Builds the index of slot from the data file's records.
int32_t index_build(int32_t ofn, const kesp_key& key, int32_t slot);

// At a writable mount: builds again from its data file's records every
// index whose entry on disk said open (unclean[entry]), i.e. that was open
// when a process ended; its pages may have reached the disk in any order.
void rebuild_unclean_indexes(int32_t vol, const std::vector<char>& unclean);

}  // namespace kesp
