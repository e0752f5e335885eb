// Deferred-update transactions: lists of added or removed records in a
// transaction file, applied to the data file and its indexes at close.
//
// What reaches the disk: a complete transaction's list and its data file
// are flushed before the state word says complete (2); the state word says
// applied (4) before any record or index changes; the data file and the
// indexes are flushed before the transaction file is removed. An apply that
// was interrupted (state 4 left behind) is finished when the data file is
// next opened for writing: removals are made again (records already gone
// are passed over) and the indexes are built again from the records.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "btree.h"
#include "scan.h"
#include "sort.h"

namespace kesp {

namespace {

constexpr int32_t kMaxTrans = 1024;

struct Trans {
  int32_t ofn = -1;
  int32_t tf = -1;  // -1: free slot
  int32_t kind = 0;
  int32_t extent = 0;
  std::vector<kesp_key> keys;
  std::vector<int32_t> slots;
};

std::vector<Trans>* g_trans = nullptr;
int32_t g_hint = 0;

Trans* slot_of(int32_t tid) {
  if (!g_trans || tid < 0 || tid >= kMaxTrans) return nullptr;
  return &(*g_trans)[size_t(tid)];
}

int32_t take_slot() {
  if (!g_trans) return KESP_E_TOOMANYTRANS;
  for (int32_t i = g_hint; i < kMaxTrans; ++i)
    if ((*g_trans)[size_t(i)].tf == -1) {
      g_hint = i + 1;
      return i;
    }
  return KESP_E_TOOMANYTRANS;
}

// An add transaction's list is written before its data file's pages.
void count_list(const Trans& t, int32_t by) {
  if (t.kind == 1)
    if (kesp_ofile* f = ofile_get(t.ofn)) f->addlists += by;
}

void free_slot(int32_t tid) {
  count_list((*g_trans)[size_t(tid)], -1);
  (*g_trans)[size_t(tid)] = Trans();
  if (tid < g_hint) g_hint = tid;
}

int32_t load_keys(Trans* t) {
  int32_t rc = list_keys(t->ofn, &t->keys, &t->slots, &t->extent);
  return rc < 0 ? rc : 0;
}

// The listed {rid, first key-extent bytes} records of a transaction file.
struct Item {
  RID rid;
  std::string bytes;
};
int32_t read_list(int32_t tf, std::vector<Item>* out) {
  out->clear();
  RID r;
  int32_t rc = kesp_rec_first(tf, &r);
  for (; rc == 0; rc = kesp_rec_next(tf, &r, &r)) {
    int32_t len = kesp_rec_length(tf, &r);
    if (len < 8) return len < 0 ? len : KESP_E_CORRUPT;
    std::string b(size_t(len), '\0');
    int32_t n = kesp_rec_read(tf, &r, 0, b.data(), len);
    if (n < 0) return n;
    Item it;
    memcpy(&it.rid, b.data(), 8);
    it.bytes = b.substr(8);
    out->push_back(std::move(it));
  }
  return rc == KESP_E_EOF ? 0 : rc;
}

// The data file is durable before the header that says what follows.
int32_t set_state(int32_t ofn, int32_t tf, int32_t word) {
  if (int32_t rc = kesp_file_flush(ofn)) return rc;
  if (int32_t rc = kesp_file_flush(tf)) return rc;
  if (int32_t rc = kesp_file_setword(tf, word)) return rc;
  return kesp_file_flush(tf);
}

int32_t delete_listed(int32_t ofn, std::vector<Item>& items) {
  // Record-id order (as bytes), walked from the last.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return memcmp(&a.rid, &b.rid, 8) < 0; });
  for (size_t i = items.size(); i-- > 0;) {
    int32_t rc = kesp_rec_delete(ofn, &items[i].rid, nullptr, 0);
    if (rc && rc != KESP_E_BADSLOT && rc != KESP_E_NOREC && rc != KESP_E_NOTINFILE) return rc;
  }
  return 0;
}

// Sorts the list by a key into a scratch file and calls fn on each sorted
// record ({rid, bytes}) from the first (forward) or the last.
template <class Fn>
int32_t each_sorted(int32_t ofn, int32_t tf, const kesp_key& by, bool forward, Fn fn) {
  int32_t tmp;
  if (int32_t rc = kesp_tmpfile_create(&tmp, ofn)) return rc;
  int32_t rc = kesp_sort(tf, &tmp, by);
  RID r;
  int32_t w = rc ? rc : forward ? kesp_rec_first(tmp, &r) : kesp_rec_last(tmp, &r);
  std::string b;
  while (w == 0) {
    int32_t len = kesp_rec_length(tmp, &r);
    if (len < 8) {
      w = len < 0 ? len : KESP_E_CORRUPT;
      break;
    }
    b.resize(size_t(len));
    if ((w = kesp_rec_get(tmp, &r, b.data(), len)) < 0) break;
    Item it;
    memcpy(&it.rid, b.data(), 8);
    it.bytes = b.substr(8);
    if ((w = fn(it))) break;
    w = forward ? kesp_rec_next(tmp, &r, &r) : kesp_rec_prev(tmp, &r, &r);
  }
  if (!rc && w != KESP_E_EOF) rc = w;
  kesp_tmpfile_remove(tmp);
  return rc;
}

int32_t delete_sorted(int32_t ofn, int32_t tf) {
  // Record-id order (as bytes), walked from the last.
  return each_sorted(ofn, tf, kesp_key{0, 8, 7}, false, [&](const Item& it) {
    int32_t rc = kesp_rec_delete(ofn, &it.rid, nullptr, 0);
    return rc == KESP_E_BADSLOT || rc == KESP_E_NOREC || rc == KESP_E_NOTINFILE ? 0 : rc;
  });
}

// Applies a transaction in state 2 or 4 (the state word is word).
int32_t apply(int32_t ofn, int32_t tf, int32_t word, const std::vector<kesp_key>& keys,
              const std::vector<int32_t>& slots) {
  const bool add = word & 16;
  if ((word & 7) != 4)
    if (int32_t rc = set_state(ofn, tf, 4 | (word & 16))) return rc;
  if (!add)
    if (int32_t rc = delete_sorted(ofn, tf)) return rc;
  for (size_t k = 0; k < keys.size(); ++k) {
    int32_t idx;
    int32_t rc = index_open(ofn, slots[k], &idx);
    if (rc == KESP_E_NOFILE) continue;
    if (rc) return rc;
    const kesp_key& key = keys[k];
    const kesp_key by = {int16_t(8 + key.offset), key.length, key.type};
    rc = each_sorted(ofn, tf, by, add, [&](const Item& it) {
      std::string b = it.bytes;
      if (int32_t(b.size()) < key.offset + key.length) b.resize(size_t(key.offset + key.length), '\0');
      const char* kv = b.data() + key.offset;
      if (add) return kesp_idx_insert_once(idx, kv, it.rid);
      int32_t r = kesp_idx_delete(idx, kv, it.rid);
      return r == KESP_E_NOKEY || r == KESP_E_RIDMISSING ? 0 : r;
    });
    // The index is durable now also when a scan holds it open (the close
    // is then not its last).
    if (!rc) rc = kesp_file_flush(idx);
    int32_t c = kesp_file_close(idx);
    if (!rc) rc = c;
    if (rc) return rc;
  }
  // Everything applied is on the disk before the list goes.
  return kesp_file_flush(ofn);
}

int32_t remove_tf(int32_t tf) {
  int32_t vol = ofile_get(tf)->vol;
  int32_t rc = kesp_tmpfile_remove(tf);
  if (int32_t r = vol_hdr_write(vol_get(vol)); !rc) rc = r;
  return rc;
}

bool is_trans_of(const char* data, const char* name) {
  size_t len = strcspn(data, "_");
  return strncmp(name, data, len) == 0 && name[len] == '_' && name[len + 1] == 'x';
}

}  // namespace

void trans_table_init() {
  if (!g_trans) g_trans = new std::vector<Trans>(kMaxTrans);
  g_hint = 0;
}

void trans_table_abort_all();

// Finishes the interrupted applies of a data file just opened for writing.
int32_t trans_recover(int32_t ofn) {
  kesp_ofile* f = ofile_get(ofn);
  kesp_vol* v = vol_get(f->vol);
  std::vector<std::string> names;
  for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
    const kesp_file_entry& e = v->hdr->entries[i];
    if (e.kind == 3 && (e.userword & 7) == 4 && e.openkey == -1 && is_trans_of(f->entry->name, e.name))
      names.push_back(e.name);
  }
  if (names.empty()) return 0;
  std::vector<kesp_key> keys;
  std::vector<int32_t> slots;
  int32_t extent;
  if (int32_t rc = list_keys(ofn, &keys, &slots, &extent); rc < 0) return rc;
  for (const std::string& n : names) {
    int32_t tf;
    if (int32_t rc = ofile_open(&tf, f->vol, n.c_str(), 1); rc < 0) return rc;
    int32_t word = 0;
    kesp_file_getword(tf, &word);
    int32_t rc = (word & 16) ? 0 : delete_sorted(ofn, tf);
    // The indexes may hold any part of the interrupted apply, also pages
    // of it that reached the disk out of order: they are built again.
    for (size_t k = 0; k < keys.size() && !rc; ++k) {
      char iname[kMaxName + 8];
      index_name(ofn, slots[k], iname, sizeof iname);
      kesp_fstat st;
      if (kesp_stat(f->vol, iname, &st) == 0) rc = index_build(ofn, keys[k], slots[k]);
    }
    if (!rc) rc = kesp_file_flush(ofn);
    if (rc) {
      kesp_file_close(tf);
      return rc;
    }
    printerr("%s: transaction %s of %s finished\n", v->path, n.c_str(), f->entry->name);
    if ((rc = remove_tf(tf))) return rc;
  }
  return 0;
}

int32_t trans_lists_first(int32_t ofn, bool sync) {
  if (!g_trans) return 0;
  for (const Trans& t : *g_trans) {
    if (t.tf == -1 || t.kind != 1 || t.ofn != ofn) continue;
    if (int32_t rc = kesp_buf_flushfile(t.tf)) return rc;
    if (sync)
      if (int32_t rc = ofile_sync(t.tf)) return rc;
    // The header names the list's pages (its first page above all) before
    // the data page is written, so that the next mount finds the list.
    kesp_vol* v = vol_get(ofile_get(t.tf)->vol);
    if (v && v->stale)
      if (int32_t rc = sync ? vol_hdr_sync(v) : vol_hdr_write(v)) return rc;
  }
  return 0;
}

// A list left open by a process that ended: not yet committed (state 1) it
// is rolled back, committed (state 2) it is applied. Lists that were closed
// (suspended, or handed on by kesp_completetrans) are left for their owner.
void trans_mount_recover(int32_t vol, const std::vector<char>& unclean) {
  kesp_vol* v = vol_get(vol);
  if (!v || !v->writable) return;
  for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
    const kesp_file_entry& e = v->hdr->entries[i];
    if (e.kind != 3 || !unclean[size_t(i)]) continue;
    char lname[kMaxName + 1] = {};
    memcpy(lname, e.name, kMaxName);
    // Its data file: the one data file whose auxiliary names it has.
    std::string data;
    int32_t found = 0;
    for (int32_t j = 0; j <= v->hdr->filehwm; ++j) {
      const kesp_file_entry& d = v->hdr->entries[j];
      char dname[kMaxName + 1] = {};
      memcpy(dname, d.name, kMaxName);
      if (d.kind == 0 && is_trans_of(dname, lname)) {
        data = dname;
        ++found;
      }
    }
    const int32_t word = e.userword;
    if (found != 1) {
      if (found == 0) {
        printerr("%s: transaction %s has no data file; removed\n", v->path, lname);
        kesp_file_remove(vol, lname);
      } else {
        printerr("%s: transaction %s: more than one data file could be its own; left\n", v->path, lname);
      }
      continue;
    }
    int32_t ofn, tf;
    if (ofile_open(&ofn, vol, data.c_str(), 1) < 0) continue;
    int32_t rc = ofile_open(&tf, vol, lname, 1);
    if (rc >= 0) {
      rc = 0;
      const char* what = "left";
      if ((word & 7) == 1) {
        if (word & 16) {
          std::vector<Item> items;
          rc = read_list(tf, &items);
          if (!rc) rc = delete_listed(ofn, items);
          if (!rc) rc = kesp_file_flush(ofn);
        }
        what = "not committed; rolled back";
        if (!rc) rc = remove_tf(tf);
        else kesp_file_close(tf);
      } else if ((word & 7) == 2) {
        // Applied below, as an interrupted apply is.
        what = "committed; applied";
        rc = set_state(ofn, tf, 4 | (word & 16));
        int32_t c = kesp_file_close(tf);
        if (!rc) rc = c;
      } else {
        kesp_file_close(tf);
      }
      if (rc) printerr("%s: transaction %s of %s: %s\n", v->path, lname, data.c_str(), kesp_errormsg(rc));
      else if ((word & 7) != 4) printerr("%s: transaction %s of %s was %s\n", v->path, lname, data.c_str(), what);
    }
    if (rc == 0) {
      rc = trans_recover(ofn);
      if (rc) printerr("%s: finishing the transactions of %s failed (%s)\n", v->path, data.c_str(), kesp_errormsg(rc));
    }
    kesp_file_close(ofn);
  }
}

void trans_table_free() {
  trans_table_abort_all();
  delete g_trans;
  g_trans = nullptr;
}

}  // namespace kesp

using namespace kesp;

extern "C" KESP_EXPORT int32_t kesp_openfile(int32_t* out, int32_t vol, const char* name, int32_t mode) {
  int32_t rc = ofile_open(out, vol, name, mode);
  if (rc < 0 || mode != 1) return rc;
  kesp_ofile* f = ofile_get(*out);
  if (f->opens != 1 || f->entry->kind != 0) return rc;
  if (int32_t r = trans_recover(*out)) {
    kesp_file_close(*out);
    *out = -1;
    return r;
  }
  return rc;
}

extern "C" KESP_EXPORT int32_t kesp_opentrans(int32_t ofn, int32_t kind) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  if (f->mode != 1) return KESP_E_READONLY;
  int32_t tid = take_slot();
  if (tid < 0) return tid;
  Trans& t = (*g_trans)[size_t(tid)];
  t.ofn = ofn;
  t.kind = kind == 1 ? 1 : 0;
  int32_t tf;
  if (int32_t rc = kesp_transfile_create(&tf, ofn)) {
    free_slot(tid);
    return rc;
  }
  t.tf = tf;
  count_list(t, 1);
  int32_t rc = load_keys(&t);
  if (!rc) rc = kesp_file_setword(tf, t.kind == 1 ? 17 : 1);
  if (rc) {
    remove_tf(tf);
    free_slot(tid);
    return rc;
  }
  return tid;
}

extern "C" KESP_EXPORT int32_t kesp_addtrans(int32_t tid, const void* data, int32_t len) {
  Trans* t = slot_of(tid);
  if (!t || t->tf == -1 || t->kind != 1) return KESP_E_BADTID;
  if (!data) return KESP_E_BUFNULL;
  if (len <= 0) return KESP_E_RECLEN;
  // The record is listed before its page can reach the disk: the page
  // stays fixed until the list holds it (the list is written before any
  // page of the data file). A long record, whose directory is written at
  // once, first goes in as a one-byte record and grows once the list that
  // names it is written.
  const bool grows = len > kPlainMax;
  RID rid;
  if (int32_t rc = kesp_rec_insert(t->ofn, 2, data, grows ? 1 : len, nullptr, &rid)) return rc;
  char* page = nullptr;
  int32_t rc = kesp_buf_fix(t->ofn, rid.page, &page);
  std::string rec(8 + size_t(t->extent), '\0');
  memcpy(rec.data(), &rid, 8);
  memcpy(rec.data() + 8, data, size_t(std::min(len, t->extent)));
  RID lr;
  if (!rc) rc = kesp_rec_insert(t->tf, 0, rec.data(), int32_t(rec.size()), nullptr, &lr);
  if (page) kesp_buf_unfix(page);
  if (!rc && grows) {
    rc = kesp_buf_flushfile(t->tf);
    if (!rc) rc = kesp_rec_replace(t->ofn, &rid, data, len, nullptr, 0);
    if (rc) {
      kesp_rec_delete(t->tf, &lr, nullptr, 0);
    }
  }
  if (rc) {
    kesp_rec_delete(t->ofn, &rid, nullptr, 0);
    return rc;
  }
  return 0;
}

extern "C" KESP_EXPORT int32_t kesp_rmtrans(int32_t tid, int32_t scanid) {
  Trans* t = slot_of(tid);
  if (!t || t->tf == -1 || t->kind != 0) return KESP_E_BADTID;
  RID rid;
  if (int32_t rc = scan_data_rid(scanid, t->ofn, &rid)) return rc;
  std::string rec(8 + size_t(t->extent), '\0');
  memcpy(rec.data(), &rid, 8);
  if (t->extent > 0) {
    int32_t n = kesp_rec_read(t->ofn, &rid, 0, rec.data() + 8, t->extent);
    if (n < 0) return n;
  }
  RID lr;
  return kesp_rec_insert(t->tf, 0, rec.data(), int32_t(rec.size()), nullptr, &lr);
}

extern "C" KESP_EXPORT int32_t kesp_suspendtrans(int32_t tid, char** name) {
  if (name) *name = nullptr;
  Trans* t = slot_of(tid);
  if (!t || t->tf == -1) return 0;
  if (int32_t rc = kesp_file_flush(t->ofn)) return rc;
  if (int32_t rc = kesp_file_flush(t->tf)) return rc;
  char n[kMaxName];
  kesp_file_name(t->tf, n);
  int32_t rc = kesp_file_close(t->tf);
  free_slot(tid);
  if (name) *name = xstrdup(n);
  return rc;
}

extern "C" KESP_EXPORT int32_t kesp_resumetrans(int32_t ofn, int32_t kind, char** name) {
  std::string n;
  if (name && *name) {
    n = *name;
    free(*name);
    *name = nullptr;
  }
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  if (f->mode != 1) return KESP_E_READONLY;
  if (n.empty()) return KESP_E_NOFILE;
  int32_t tid = take_slot();
  if (tid < 0) return tid;
  Trans& t = (*g_trans)[size_t(tid)];
  int32_t tf;
  if (int32_t rc = ofile_open(&tf, f->vol, n.c_str(), 1); rc < 0) {
    free_slot(tid);
    return rc;
  }
  t.ofn = ofn;
  t.tf = tf;
  t.kind = kind == 1 ? 1 : 0;
  count_list(t, 1);
  if (int32_t rc = load_keys(&t)) {
    remove_tf(tf);
    free_slot(tid);
    return rc;
  }
  return tid;
}

extern "C" KESP_EXPORT int32_t kesp_completetrans(int32_t tid, char* namebuf) {
  Trans* t = slot_of(tid);
  if (!t) return KESP_E_BADTID;
  if (t->tf == -1) return 0;
  int32_t word = 0;
  kesp_file_getword(t->tf, &word);
  if (int32_t rc = set_state(t->ofn, t->tf, (word & 16) ? 18 : 2)) return rc;
  if (namebuf) {
    kesp_file_name(t->tf, namebuf);
    int32_t rc = kesp_file_close(t->tf);
    free_slot(tid);
    return rc;
  }
  return 0;
}

extern "C" KESP_EXPORT int32_t kesp_closetrans(int32_t tid) {
  Trans* t = slot_of(tid);
  if (!t) return KESP_E_BADTID;
  if (t->tf == -1) return 0;
  int32_t word = 0;
  kesp_file_getword(t->tf, &word);
  int32_t rc = 0;
  if ((word & 7) == 1) {
    word = (word & 16) ? 18 : 2;
    rc = set_state(t->ofn, t->tf, word);
  }
  if (!rc) rc = apply(t->ofn, t->tf, word, t->keys, t->slots);
  // A failed step keeps the transaction file: the apply is made again when
  // the transaction is resumed and closed, or at the next open.
  if (rc) kesp_file_close(t->tf);
  else rc = remove_tf(t->tf);
  free_slot(tid);
  return rc;
}

extern "C" KESP_EXPORT int32_t kesp_aborttrans(int32_t tid) {
  Trans* t = slot_of(tid);
  if (!t) return KESP_E_BADTID;
  if (t->tf == -1) return 0;
  int32_t word = 0;
  kesp_file_getword(t->tf, &word);
  int32_t rc = 0;
  if (word & 16) {
    // A committed list says open again before its records go, so that a
    // process ending in the middle leaves a list that the next mount rolls
    // back, not one that it applies.
    if ((word & 7) != 1) rc = set_state(t->ofn, t->tf, 17);
    std::vector<Item> items;
    if (!rc) rc = read_list(t->tf, &items);
    if (!rc) rc = delete_listed(t->ofn, items);
    if (!rc) rc = kesp_file_flush(t->ofn);
  }
  int32_t r = remove_tf(t->tf);
  free_slot(tid);
  return rc ? rc : r;
}

namespace kesp {
void trans_table_abort_all() {
  if (!g_trans) return;
  for (int32_t i = 0; i < kMaxTrans; ++i)
    if ((*g_trans)[size_t(i)].tf != -1) kesp_aborttrans(i);
}
}  // namespace kesp
