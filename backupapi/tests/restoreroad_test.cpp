// The restore side of the library on a save stream held in memory: the
// header read, the sections through the filters, the data handed out block
// by block, and the failures of a damaged stream.
#include <arpa/inet.h>

#include "callnet/xdrfr.h"
#include "restore_fixture.h"

namespace cbbsa_test {
namespace {

TEST_F(Restore, EveryFilterCombinationGivesTheSavedBytes) {
  const Bytes data = pattern(1 << 20);
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    Filters f(mask & 1, mask & 2, mask & 4);
    StoredObject o;
    ASSERT_EQ(start(save_stream(o, data, f.head)), 0);
    ObjectDescriptor d;
    ASSERT_EQ(_cbbsa_set_objectdescriptor(h, &d, s->restore->object), 0);
    EXPECT_STREQ(d.objectName.objectSpaceName, "rootdbs");
    EXPECT_EQ(d.copyId.high, 7u);
    Bytes got;
    EXPECT_EQ(drain(&got), BSA_RC_NO_MORE_DATA);
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_EQ(s->restore->object->byte_count, data.size());
    EXPECT_EQ(cbbsa_end_restore(h), 0);
    EXPECT_EQ(s->restore, nullptr);
    xdr_destroy(&x_);
    open_ = false;
  }
}

TEST_F(Restore, LongSectionGoesOutOverSeveralBlocks) {
  // A 20000-byte section into 8192-byte blocks: 8192, 8192, then the rest
  // with what the next section holds.
  Bytes data = pattern(20000 + 100);
  StoredObject o;
  ASSERT_EQ(start(save_stream(o, data, nullptr, 20000)), 0);
  Bytes got;
  std::vector<uint16_t> sizes;
  EXPECT_EQ(drain(&got, 8192, &sizes), BSA_RC_NO_MORE_DATA);
  EXPECT_TRUE(got == data);
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 8192);
  EXPECT_EQ(sizes[1], 8192);
  EXPECT_EQ(sizes[2], 3616 + 100);
}

TEST_F(Restore, ExactlyFilledBlockEndsWithAnEmptyLastCall) {
  Bytes data = pattern(8192);
  ASSERT_EQ(start(save_stream(StoredObject{}, data, nullptr)), 0);
  Bytes got;
  std::vector<uint16_t> sizes;
  EXPECT_EQ(drain(&got, 8192, &sizes), BSA_RC_NO_MORE_DATA);
  EXPECT_EQ(sizes, (std::vector<uint16_t>{8192, 0}));
  // Nothing after the end.
  Bytes buf(16);
  DataBlock b{16, 0, buf.data()};
  EXPECT_EQ(BSAGetData(h, &b), BSA_RC_NO_MORE_DATA);
  EXPECT_EQ(b.numBytes, 0);
}

TEST_F(Restore, FileDataSectionsLoseTheirOffsetWord) {
  Bytes data = pattern(300);
  ASSERT_EQ(start(save_stream(StoredObject{}, data, nullptr, 100, ASDF_FILE_DATA)), 0);
  Bytes got;
  EXPECT_EQ(drain(&got), BSA_RC_NO_MORE_DATA);
  Bytes want;
  for (size_t at = 0; at < 300; at += 100) want.insert(want.end(), data.begin() + at + 4, data.begin() + at + 100);
  EXPECT_TRUE(got == want);
}

TEST_F(Restore, DamagedStreamsFailWithoutHandingOutTheDamage) {
  const Bytes data = pattern(3 * 65522);
  Filters crc(true, false, false);
  const Bytes good = save_stream(StoredObject{}, data, crc.head);
  // Each section: CRC header (8), CRC word (4), inner header (8), 65522
  // bytes and 2 of padding; the end takes 12 bytes. Flip a data byte of
  // the second section: its CRC no longer matches.
  const size_t section = 8 + 4 + 8 + 65524;
  Bytes bad = good;
  bad[good.size() - 12 - 2 * section + 20 + 100] ^= 0x5A;
  ASSERT_EQ(start(bad), 0);
  Bytes got;
  EXPECT_EQ(drain(&got), BSA_RC_ABORT_SYSTEM_ERROR);
  // What came out with 14 lies in the first section; nothing of the damaged one.
  EXPECT_GE(got.size(), 65522u - 8192u);
  EXPECT_LE(got.size(), 65522u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST_F(Restore, ShortAndUnknownSectionsAreRefused) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t length;
  } cases[] = {
      {"file data shorter than its offset word", ASDF_FILE_DATA, 2},
      {"unknown section type", 0x4400, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoredObject o;
    Bytes stream = save_stream(o, Bytes{}, nullptr);
    // Replace the end with a hand-made section, then the end again.
    stream.resize(stream.size() - 12);
    const uint32_t words[] = {htonl(c.type), htonl(c.length)};
    const auto* p = reinterpret_cast<const unsigned char*>(words);
    stream.insert(stream.end(), p, p + 8);
    stream.insert(stream.end(), (c.length + 3) & ~3u, 0x11);
    stream.insert(stream.end(), 12, 0);
    ASSERT_EQ(start(stream), 0);
    Bytes got;
    EXPECT_EQ(drain(&got), BSA_RC_ABORT_SYSTEM_ERROR);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(cbbsa_end_restore(h), 0);
    xdr_destroy(&x_);
    open_ = false;
  }
}

TEST_F(Restore, HeaderOfAForeignEntryOrAnEndedStream) {
  StoredObject o;
  o.catype = CATYPE_DOS;
  EXPECT_EQ(start(save_stream(o, Bytes{}, nullptr)), CBBSA_RC_OUT_OF_RANGE);
  EXPECT_EQ(s->restore->object, nullptr);
  EXPECT_EQ(cbbsa_end_restore(h), 0);
  xdr_destroy(&x_);
  open_ = false;
  // more = 0: the stream holds no file.
  Bytes end(12, 0);
  EXPECT_EQ(start(end), BSA_RC_NO_MORE_DATA);
}

// A restore succeeds only with the object's whole recorded length read and
// the save file's own end there; anything else is result 3.
TEST_F(Restore, DataEndsOnlyAtTheProperEndOfTheRecordedLength) {
  const Bytes data = pattern(3 * 65522 + 1000);
  Filters crc(true, false, false);
  StoredObject o;
  const Bytes good = save_stream(o, data, crc.head);
  const uint32_t whole = static_cast<uint32_t>(good.size());
  // Sections: CRC header (8), CRC word (4), inner header (8), 65522 bytes
  // and 2 of padding; the last holds 1000; the end takes 12 bytes.
  const size_t section = 8 + 4 + 8 + 65524;
  const size_t first = good.size() - 12 - (8 + 4 + 8 + 1000) - 3 * section;
  auto zeroed = [&](size_t at) {
    Bytes b = good;
    std::fill(b.begin() + at, b.begin() + at + 8, 0);
    return b;
  };
  auto patched = [&](size_t at, uint32_t word) {
    Bytes b = good;
    const uint32_t w = htonl(word);
    memcpy(b.data() + at, &w, 4);
    return b;
  };
  struct Case {
    const char* what;
    Bytes stream;
    uint32_t length;
    int32_t want;
  } cases[] = {
      {"the whole object", good, whole, BSA_RC_NO_MORE_DATA},
      {"8 zero bytes over the second section's header", zeroed(first + section), whole, BSA_RC_ABORT_SYSTEM_ERROR},
      {"8 zero bytes over the first section's header", zeroed(first), whole, BSA_RC_ABORT_SYSTEM_ERROR},
      {"an end section that has a length", patched(good.size() - 8, 4), whole, BSA_RC_ABORT_SYSTEM_ERROR},
      {"an end of type 1", patched(good.size() - 12, 1), whole, BSA_RC_ABORT_SYSTEM_ERROR},
      {"the index records more than the stream holds", good, whole + 64, BSA_RC_ABORT_SYSTEM_ERROR},
      {"the index records less than the stream holds", good, whole - 4, BSA_RC_ABORT_SYSTEM_ERROR},
      {"the index records the header and one section: no continuation follows", good,
       static_cast<uint32_t>(first + section), BSA_RC_ABORT_SYSTEM_ERROR},
      {"the stream is cut inside a section", Bytes(good.begin(), good.begin() + first + section + 100), whole,
       BSA_RC_ABORT_SYSTEM_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(start_expecting(c.stream, o, c.length), 0);
    Bytes got;
    EXPECT_EQ(drain(&got), c.want);
    if (c.want == BSA_RC_NO_MORE_DATA) EXPECT_TRUE(got == data);
    else EXPECT_LT(got.size(), data.size());
    restart();
  }
}

// The stream's header must be the queried object's before any byte goes out.
TEST_F(Restore, StreamOfAnotherObjectIsRefused) {
  StoredObject o;
  o.offset = 4096;
  const Bytes data = pattern(5000);
  const Bytes good = save_stream(o, data, nullptr);
  const uint32_t whole = static_cast<uint32_t>(good.size());
  ASSERT_EQ(start_expecting(good, o, whole), 0);
  Bytes got;
  EXPECT_EQ(drain(&got), BSA_RC_NO_MORE_DATA);
  EXPECT_TRUE(got == data);
  restart();
  struct Case {
    const char* what;
    StoredObject want;
  } cases[] = {{"another name", o}, {"another save set", o}, {"another offset", o}, {"another save time", o}};
  cases[0].want.path = "1";
  cases[1].want.ssid = 8;
  cases[2].want.offset = 0;
  cases[3].want.save_time += 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(start_expecting(good, c.want, whole), BSA_RC_ABORT_SYSTEM_ERROR);
    EXPECT_EQ(s->restore->object, nullptr);
    restart();
  }
}

TEST_F(Restore, WriteDatablockChecksItsRoom) {
  char buf[8];
  DataBlock b{8, 6, buf};
  EXPECT_EQ(_cbbsa_write_datablock(h, &b, "abc", 3), BSA_RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(_cbbsa_write_datablock(h, &b, "ab", 2), 0);
  EXPECT_EQ(b.numBytes, 8);
  EXPECT_EQ(_cbbsa_write_datablock(h, nullptr, "a", 1), BSA_RC_NULL_DATABLOCK);
  DataBlock nobuf{8, 0, nullptr};
  EXPECT_EQ(_cbbsa_write_datablock(h, &nobuf, "a", 1), BSA_RC_NULL_BUFFER);
}

TEST_F(Restore, RecoverListNamesTheObjectsChunk) {
  StoredObject o;
  o.offset = 4096;
  o.size = 1000;
  Entry e(o);
  cbbsa_object_t* obj = nullptr;
  ASSERT_EQ(_cbbsa_decode_saverec(h, &obj, &e.rec), 0);
  rlist_t* l = nullptr;
  ASSERT_EQ(_cbbsa_create_rlist_t(h, &l, obj), 0);
  ASSERT_NE(l->chunks, nullptr);
  ASSERT_EQ(l->chunks->pieces.pieces_len, 1u);
  EXPECT_EQ(l->chunks->pieces.pieces_val[0].w[0], 4096u);
  EXPECT_EQ(l->chunks->pieces.pieces_val[0].w[1], 1000u);
  EXPECT_EQ(l->chunks->pieces.pieces_val[0].w[2], 0u);
  EXPECT_EQ(l->w1, o.save_time);
  EXPECT_EQ(l->next, nullptr);
  EXPECT_EQ(_cbbsa_create_rlist_t(h, &l, obj), CBBSA_RC_BAD_PARAMETER);  // must hold NULL
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_rlist_t), l);
  // The decode took the entry's arrays over.
  EXPECT_EQ(e.rec.sr_name, nullptr);
  obj->save_record.sr_name = nullptr;  // the arrays belong to the Entry
  obj->save_record.sr_fid = {};
  obj->save_record.sr_cattr = {};
  _cbbsa_delete_cbbsa_object_t(h, obj);
}

}  // namespace
}  // namespace cbbsa_test

namespace cbbsa_test {
namespace {

TEST_F(XbsaSession, ObjectSearchWithoutAServerFailsAuthentication) {
  initialised();
  ASSERT_EQ(BSABeginTxn(h), 0);
  ObjectDescriptor d;
  _cbbsa_init_objectdescriptor(&d);
  // No storage server is named: the index session cannot be authenticated.
  EXPECT_EQ(BSAGetObject(h, &d, nullptr), BSA_RC_AUTHENTICATION_FAILURE);
  EXPECT_EQ(s->restore, nullptr);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn}));
}

}  // namespace
}  // namespace cbbsa_test
