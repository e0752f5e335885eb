// Media record conversion: the level-and-flags word, save sets, volumes
// and fragments between the version-4 rows and the version-5 records, and
// the clone, fragment and save-set id editing.
#include <callnet/xdrfr.h>
#include <cbx/mmconv.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// client and name point at string literals, so a record made here must not reach code that frees
// its strings. The clone list is empty until a test fills it.
ss_t make_ss(uint32_t level, uint32_t flags) {
  ss_t s{};
  s.savetime = 1700000000;
  s.ssid = 1001;
  s.client = const_cast<char*>("alpha");
  s.name = const_cast<char*>("/home");
  s.level = level;
  s.flags = flags;
  s.size = 6000;
  s.nfiles = 12;
  s.expiration = 1702592000;
  return s;
}

TEST(MediaConv, LevelAndFlagsWord) {
  // The top byte of word holds the level: 9 gives 0x19 and -3 gives 0x33, while -1 and -2 both
  // give 0 and read back as -2, so a skip level is lost. The low bits keep the flags and mostly
  // gain 0x4, so 0x300 becomes 0x304. Reading adds 0x100, which turns 0x11010000 into flags
  // 0x10100.
  struct Case {
    int32_t level;
    uint32_t flags;
    uint32_t word;
    int32_t back;
    uint32_t back_flags;
  } cases[] = {
      {0, 0x300, 0x10000304, 0, 0x304},
      {9, 0x300, 0x19000304, 9, 0x304},
      {-3, 0x300, 0x33000304, -3, 0x304},
      {-1, 0x300, 0x00000304, -2, 0x304},
      {-2, 0x300, 0x00000304, -2, 0x304},
      {1, 0x10000, 0x11010000, 1, 0x10100},        // incomplete, not recoverable: no 0x4
      {1, 0x10200, 0x11010204, 1, 0x10304},        // incomplete but recoverable
      {2, 0x0B | 0x800000, 0x1280000F, 2, 0x800104},  // 0x1, 0x2 and 0x8 are dropped on reading
  };
  for (const auto& c : cases) {
    ss_t s = make_ss(static_cast<uint32_t>(c.level), c.flags);
    // Neither row nor back is initialised, so the conversions must set each field that is read
    // later.
    ssidb_t row;
    EXPECT_EQ(new_ss_old(&s, &row), c.word) << c.level;
    EXPECT_EQ(static_cast<uint32_t>(row.flags), c.word);
    ss_t back;
    ASSERT_EQ(old_ss_new(&row, &back), 1);
    EXPECT_EQ(static_cast<int32_t>(back.level), c.back) << c.level;
    EXPECT_EQ(back.flags, c.back_flags) << c.level;
    EXPECT_STREQ(back.client, "alpha");
    EXPECT_EQ(back.ssid, 1001u);
    EXPECT_EQ(back.size, 6000u);
    EXPECT_EQ(back.expiration, 1702592000u);
    EXPECT_EQ(back.recword, 0u);
    EXPECT_EQ(back.prev_ssid, 0u);
    xdr_ss_t(&__xdr, &back);
  }
}

TEST(MediaConv, NamesAreCutAtSixtyFourBytes) {
  std::string long_name(80, 'n');
  ss_t s = make_ss(0, 0x300);
  s.name = long_name.data();
  ssidb_t row;
  new_ss_old(&s, &row);
  // A name that fills the field has no closing NUL, so the row is read with an explicit length of
  // 64. The version-5 name is an ordinary string again.
  EXPECT_EQ(std::string(row.name, 64), std::string(64, 'n'));
  EXPECT_EQ(row.w152, 0);
  ss_t back;
  ASSERT_EQ(old_ss_new(&row, &back), 1);
  EXPECT_EQ(std::string(back.name), std::string(64, 'n'));
  xdr_ss_t(&__xdr, &back);

  new_ssclone_old(0x01020304, 0x20000, &row);
  // The clone id and its flags are stored most significant byte first whatever the host's order,
  // and the last four bytes are zero.
  const unsigned char want[12] = {1, 2, 3, 4, 0, 2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(row.trailer, want, 12), 0);
  uint32_t id, fl;
  old_ssclone_new(&row, &id, &fl);
  EXPECT_EQ(id, 0x01020304u);
  EXPECT_EQ(fl, 0x20000u);
}

TEST(MediaConv, ListsKeepOrReverseTheirOrder) {
  auto* a = static_cast<ssidb_list*>(calloc(1, sizeof(ssidb_list)));
  auto* b = static_cast<ssidb_list*>(calloc(1, sizeof(ssidb_list)));
  a->next = b;
  a->rec.ssid = 1;
  b->rec.ssid = 2;
  ss_lst* out = nullptr;
  ASSERT_EQ(old_sl_new(a, &out), 1);
  ASSERT_NE(out, nullptr);
  // Reading puts the list in reverse, so 1, 2 comes out as 2, 1. Writing keeps the order it is
  // given, so the rows below are still 2, 1.
  EXPECT_EQ(out->ss->ssid, 2u);
  EXPECT_EQ(out->next->ss->ssid, 1u);
  ssidb_list* old = nullptr;
  ASSERT_EQ(new_sl_old(out, &old), 1);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->rec.ssid, 2);
  EXPECT_EQ(old->next->rec.ssid, 1);
  EXPECT_EQ(old->rec.flags, 0x104);  // 0x100 from reading, 0x4 from writing
  free(old->next);
  free(old);
}

TEST(MediaConv, FragmentsToRowsAndBack) {
  ssfrag_t frags[3] = {{0, 501, 1, 0, 0, 0}, {1000, 501, 2, 0, 0, 0}, {5000, 502, 1, 7, 0, 0}};
  ssclone_t clone{1700000000, 0, {3, frags}};
  ss_t s = make_ss(0, 0x300);
  s.clones = {1, &clone};
  ssvdb_list* rows = nullptr;
  ASSERT_EQ(new_ssv_old(&s, &rows), 1);
  // A row stores the last byte, which a fragment doesn't have. It is the next fragment's offset
  // less one (1000 - 1 = 999, 5000 - 1 = 4999), and for the final fragment the save set's size
  // less one (6000 - 1 = 5999).
  const int32_t last[3] = {999, 4999, 5999};
  int i = 0;
  for (ssvdb_list* r = rows; r; r = r->next, ++i) {
    EXPECT_EQ(r->rec.ssid, 1001);
    EXPECT_EQ(r->rec.first, static_cast<int32_t>(frags[i].offset));
    EXPECT_EQ(r->rec.last, last[i]);
    EXPECT_EQ(r->rec.volid, static_cast<int32_t>(frags[i].volid));
  }
  EXPECT_EQ(i, 3);

  // Merged back in any order, they sort by offset; a repeat of the same
  // place only lowers the offset.
  ss_t m = make_ss(0, 0x300);
  // Heap copies replace the literals from make_ss, because m is passed to xdr_ss_t at the end like
  // the converted records.
  m.client = strdup("alpha");
  m.name = strdup("/home");
  for (ssvdb_list* r : {rows->next->next, rows, rows->next}) ASSERT_EQ(old_ssv_new(&r->rec, &m), 1);
  ssvdb_t again = rows->next->rec;
  // Same volume and place as the row that starts at 1000, so the fragment's offset drops to 900
  // and the count stays 3.
  again.first = 900;
  ASSERT_EQ(old_ssv_new(&again, &m), 1);
  ASSERT_EQ(m.clones.clones_len, 1u);
  ASSERT_EQ(m.clones.clones_val[0].frags.frags_len, 3u);
  EXPECT_EQ(m.clones.clones_val[0].frags.frags_val[0].offset, 0u);
  EXPECT_EQ(m.clones.clones_val[0].frags.frags_val[1].offset, 900u);
  EXPECT_EQ(m.clones.clones_val[0].frags.frags_val[2].volid, 502u);
  volid_t* vols = nullptr;
  // Three fragments lie on two volumes, and each volume is listed once. The caller frees the
  // array.
  EXPECT_EQ(ss_to_vols(&m, &vols), 2);
  EXPECT_EQ(vols[0], 501u);
  EXPECT_EQ(vols[1], 502u);
  free(vols);
  // Only one of the three fragments is on volume 502, yet the whole clone goes.
  drop_vol(&m, 502);
  EXPECT_EQ(m.clones.clones_len, 0u);
  EXPECT_EQ(ss_to_vols(&m, &vols), 0);
  // With no volumes the output is set to null, so the pointer freed above isn't left in it.
  EXPECT_EQ(vols, nullptr);
  xdr_ss_t(&__xdr, &m);
  while (rows) {
    ssvdb_list* n = rows->next;
    free(rows);
    rows = n;
  }
  // Two clones, or none: no rows.
  ssclone_t two[2] = {clone, clone};
  s.clones = {2, two};
  ASSERT_EQ(new_ssv_old(&s, &rows), 1);
  EXPECT_EQ(rows, nullptr);
}

TEST(MediaConv, EditingClonesFragmentsAndIds) {
  ssclone_t c{};
  for (uint32_t off : {0u, 100u, 200u}) {
    ssfrag_t f{off, 1, off, 0, 0, 0};
    ASSERT_EQ(add_frag(&c, &f), 1);
  }
  ssfrag_t f{100, 2, 99, 0, 0, 0};
  ASSERT_EQ(add_frag(&c, &f), 1);
  // The fragments are now at 0, 100, 100 and 200. The new one, marked by media file 99, takes
  // index 2 and moves 200 to index 3.
  EXPECT_EQ(c.frags.frags_val[2].mediafile, 99u);  // behind the equal offset
  EXPECT_EQ(c.frags.frags_val[3].offset, 200u);
  ss_t s{};
  // Added as 30, 0, 10 and kept as 0, 10, 30, so the order of adding doesn't matter.
  ssclone_t c1{30, 0, {0, nullptr}}, c2{10, 0, {0, nullptr}};
  ASSERT_EQ(add_clone(&s, &c1), 1);
  ASSERT_EQ(add_clone(&s, &c), 1);  // clone id 0 goes first
  ASSERT_EQ(add_clone(&s, &c2), 1);
  EXPECT_EQ(s.clones.clones_val[0].cloneid, 0u);
  EXPECT_EQ(s.clones.clones_val[1].cloneid, 10u);
  EXPECT_EQ(s.clones.clones_val[2].cloneid, 30u);
  // Its clone id is 0, like that of the first entry, but an equal id is not enough to remove
  // anything. The call that does remove one passes a pointer into the array itself.
  ssclone_t stranger{};
  drop_clone(&s, &stranger);
  EXPECT_EQ(s.clones.clones_len, 3u);
  drop_clone(&s, &s.clones.clones_val[0]);
  EXPECT_EQ(s.clones.clones_len, 2u);
  EXPECT_EQ(s.clones.clones_val[0].cloneid, 10u);
  free(s.clones.clones_val);

  vol_t v{};
  EXPECT_EQ(add_ssid(&v, 5), 1);
  EXPECT_EQ(add_ssid(&v, 6), 1);
  // A save set id is held once: a repeat returns 0 and leaves the list as it was.
  EXPECT_EQ(add_ssid(&v, 5), 0);
  EXPECT_EQ(v.ssids.ssids_t_len, 2u);
  drop_ssid(&v, 5);
  ASSERT_EQ(v.ssids.ssids_t_len, 1u);
  EXPECT_EQ(v.ssids.ssids_t_val[0], 6u);
  // Dropping an id that isn't in the list changes nothing.
  drop_ssid(&v, 77);
  EXPECT_EQ(v.ssids.ssids_t_len, 1u);
  free(v.ssids.ssids_t_val);
}

TEST(MediaConv, VolumesBothWays) {
  voldb_t r{};
  r.volid = 501;
  strcpy(r.name, "VOL501");
  memset(r.family, 'f', 64);  // a full field without NUL
  strcpy(r.type, "LTO");
  r.capacity = 4000501;
  r.written = 1501;
  r.read = 511;
  r.next_file = 7;
  r.next_rec = 3;
  r.expiration = 1900000000;
  r.label_time = 1600000501;
  r.flags = 0x2 | 0xC;
  r.mounts = 5;
  vol_t v;
  ASSERT_EQ(old_vol_new(&r, &v), 1);
  EXPECT_EQ(v.volid, 501u);
  EXPECT_EQ(std::string(v.family), std::string(64, 'f'));
  // The row was zeroed and names no pool, so the name "Default" is filled in, while location and
  // barcode stay null.
  EXPECT_STREQ(v.pool, "Default");
  EXPECT_EQ(v.location, nullptr);
  EXPECT_EQ(v.barcode, nullptr);
  // Reading keeps 0x2 and drops 0xC. Writing puts 0xC back, so the row ends with 0xE again.
  EXPECT_EQ(v.flags, 0x2u);
  // The row has a single label time, which fills both the first and the current one.
  EXPECT_EQ(v.first_label, 1600000501u);
  EXPECT_EQ(v.label_time, 1600000501u);
  EXPECT_EQ(v.recycled, 1u);
  EXPECT_EQ(v.read, 511u);
  EXPECT_EQ(v.time_word, 0u);

  auto* node = static_cast<vol_lst*>(calloc(1, sizeof(vol_lst)));
  // The struct copy that follows shares v's strings, so v must not be released apart from the
  // node.
  node->vol = static_cast<vol_t*>(malloc(sizeof(vol_t)));
  *node->vol = v;
  voldb_list* out = nullptr;
  ASSERT_EQ(new_vl_old(node, &out), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->rec.w196, 0x8000);
  EXPECT_EQ(out->rec.w200, 3);
  EXPECT_EQ(out->rec.flags, 0xE);
  EXPECT_EQ(out->rec.w244, 5);
  EXPECT_EQ(out->rec.read, 511);
  EXPECT_EQ(memcmp(out->rec.family, r.family, 64), 0);
  free(out);
}

}  // namespace
