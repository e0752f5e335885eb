// The save road's sections through worker threads against the same road on
// the calling thread (also run under ThreadSanitizer).
#include "../saveroad_fixture.h"

namespace {

using SpreadRoad = SaveRoad;

// Sections whose filters run on worker threads give the stream that one
// thread writes, byte for byte: every filter combination, sections of many
// sizes (blocks of the caller and read sizes), data that compresses and
// data that does not (the compressor gives up after three sections that did
// not shrink, while workers have already compressed the sections behind
// them), and several objects in one save set.
TEST_F(SpreadRoad, SpreadSectionsWriteTheSameStream) {
  std::mt19937 rng(7);
  Bytes noise(300000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  Bytes mixed = noise;  // incompressible, then compressible again
  const Bytes calm = pattern(400000, 3);
  mixed.insert(mixed.end(), calm.begin(), calm.end());
  const Bytes small = pattern(127, 1);
  struct Load {
    const char* what;
    const Bytes* data;
    size_t block;
  } loads[] = {{"compressible, 65535-byte blocks", &calm, 65535}, {"mixed, 60000-byte blocks", &mixed, 60000},
               {"mixed, one wide block", &mixed, mixed.size()},   {"noise, 4096-byte blocks", &noise, 4096},
               {"127 bytes", &small, 127},                        {"mixed, 128-byte blocks", &mixed, 128}};
  // One save set of every load, through the road with `sections` in flight.
  auto run = [&](int combo, uint32_t read_size, const char* sections) -> Bytes {
    setenv("XBSA_FILTER_SECTIONS", sections, 1);
    s->options.checksum = combo & 1;
    free(s->options.compression);
    free(s->options.encryption);
    s->options.compression = combo & 2 ? strdup("true") : nullptr;
    s->options.encryption = combo & 4 ? strdup("true") : nullptr;
    s->options.read_size = read_size;
    EXPECT_EQ(BSABeginTxn(h), 0);
    for (const Load& l : loads) {
      const size_t limit = l.block == 128 ? 20000 : l.data->size();  // 128-byte blocks: a part
      EXPECT_EQ(BSACreateObject(h, &d, nullptr), 0);
      for (size_t off = 0; off < limit; off += l.block) {
        const size_t n = std::min(l.block, limit - off);
        DataBlock32 b{static_cast<uint32_t>(n), static_cast<uint32_t>(n), const_cast<uint8_t*>(l.data->data() + off)};
        EXPECT_EQ(_cbbsa_senddata32(h, &b), 0);
      }
      EXPECT_EQ(BSAEndData(h), 0);
    }
    EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
    return stream();
  };
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);  // the fixture's transaction
  for (int combo = 0; combo < 8; ++combo) {
    for (uint32_t read_size : {65535u, 8192u}) {
      SCOPED_TRACE("filters " + std::to_string(combo) + ", read size " + std::to_string(read_size));
      const Bytes one = run(combo, read_size, "1");
      ASSERT_GT(one.size(), 1000u);
      for (const char* n : {"2", "8"}) {
        SCOPED_TRACE(std::string("in flight ") + n);
        const Bytes spread = run(combo, read_size, n);
        ASSERT_EQ(spread.size(), one.size());
        EXPECT_TRUE(spread == one);
      }
    }
  }
  ASSERT_EQ(BSABeginTxn(h), 0);
}

// A section the stream refuses fails the call that finds it (or the end of
// the object), and nothing after it is written; the next save session saves
// again.
TEST_F(SpreadRoad, SpreadSectionRefusedStopsTheStream) {
  setenv("XBSA_FILTER_SECTIONS", "4", 1);
  s->options.checksum = 1;
  const Bytes data = pattern(600000, 2);
  // A first section in place settles the write chunk size on this thread.
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  DataBlock32 first{100, 100, const_cast<uint8_t*>(data.data())};
  ASSERT_EQ(_cbbsa_senddata32(h, &first), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  server.stream.refuse = true;
  int32_t rc = 0;
  for (size_t off = 0; off < data.size() && rc == 0; off += 60000) {
    DataBlock32 b{60000, 60000, const_cast<uint8_t*>(data.data() + off)};
    rc = _cbbsa_senddata32(h, &b);
  }
  const int32_t end_rc = BSAEndData(h);
  EXPECT_TRUE(rc == BSA_RC_ABORT_SYSTEM_ERROR || end_rc == BSA_RC_ABORT_SYSTEM_ERROR) << rc << " " << end_rc;
  const size_t size = stream().size();
  server.stream.refuse = false;
  DataBlock32 b{60000, 60000, const_cast<uint8_t*>(data.data())};
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(_cbbsa_senddata32(h, &b), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(stream().size(), size + header_bytes(0).size() - 0) << "only the next header";
  BSAEndData(h);
  // The failure ends with its save session: the next one saves again.
  EXPECT_EQ(BSAEndTxn(h, BSAVote_ABORT), 0);
  EXPECT_EQ(Quit, 0 + 1) << "until a new session opens";
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(Quit, 0);
  for (size_t off = 0; off < data.size(); off += 60000) {
    DataBlock32 more{60000, 60000, const_cast<uint8_t*>(data.data() + off)};
    EXPECT_EQ(_cbbsa_senddata32(h, &more), 0);
  }
  EXPECT_EQ(BSAEndData(h), 0);
  EXPECT_GT(stream().size(), data.size());
}

}  // namespace
