// The books of a direct save: record lengths, file counts, file marks, the
// end status, and a cut refused after a media failure.
#include <callnet/xdrfr.h>
#include <cbx/ssbook.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<char> sent;
int flushes = 0;
char buffer[1024];

char* sink(XDR*, char* buf, int32_t* len) {
  if (buf && *len > 0) {
    sent.insert(sent.end(), buf, buf + *len);
    ++flushes;
  }
  *len = sizeof buffer;
  return buffer;
}

struct Books : ::testing::Test {
  void SetUp() override {
    sc = cbx_getsc();
    ASSERT_NE(sc, nullptr);
    cbx_sc_init(sc);
    sent.clear();
    flushes = 0;
    ASSERT_EQ(xdrfr_create(&sc->xdrs, nullptr, sink, 0), 1);
    xdrfr_count(&sc->xdrs, &sc->nbytes);
    sc->store_index = 0;
    snprintf(sc->client, sizeof sc->client, "alpha");
    snprintf(sc->ssname, sizeof sc->ssname, "/home");
    snprintf(sc->cur_ssname, sizeof sc->cur_ssname, "/home");
  }
  void TearDown() override { xdr_destroy(&sc->xdrs); }
  // One file of n bytes: header hook, data, end hook.
  void file(uint32_t n) {
    sfhead h{};
    h.sf_rec.sr_offset = sc->nbytes;
    h.sf_rec.sr_name = const_cast<char*>("/home/f");
    ASSERT_EQ(sf_start(&h), 1);
    std::vector<char> data(n, 'x');
    ASSERT_TRUE(xdr_opaque(&sc->xdrs, data.data(), n));
    ASSERT_EQ(sf_end(), 1);
  }
  cbx_sc* sc = nullptr;
};

}  // namespace

TEST_F(Books, RecordLengthsCountsAndTheEndStatus) {
  file(100);
  EXPECT_EQ(sc->sfhead.sf_rec.sr_length, 100u);
  file(4000);
  EXPECT_EQ(sc->sfhead.sf_rec.sr_offset, 100u);
  EXPECT_EQ(sc->sfhead.sf_rec.sr_length, 4000u);
  EXPECT_EQ(sc->nfiles, 2u);
  EXPECT_EQ(sc->mark_bytes, 4100u);
  EXPECT_EQ(sc->failed, 0);

  ctxstatus st{};
  gen_ctxstatus(sc, &st, 1);
  EXPECT_EQ(st.status.status, 0);
  EXPECT_EQ(st.size, 4100);
  EXPECT_EQ(st.nfiles, 2);
  // The stream ends with one zero word, flushed; the counter was stopped.
  ASSERT_EQ(sent.size(), 4104u);
  EXPECT_EQ(std::vector<char>(sent.end() - 4, sent.end()), std::vector<char>(4, 0));
  EXPECT_EQ(sc->nbytes, 4100u);

  // After earlier save sets the size is the negated total in KB.
  sc->prev_kb = 2000;
  sc->prev_files = 3;
  gen_ctxstatus(sc, &st, 0);
  EXPECT_EQ(st.size, -(2000 + 5));
  EXPECT_EQ(st.nfiles, 5);
}

TEST_F(Books, APassedMarkIntervalWithoutAMediaDaemonFailsTheSave) {
  cbx_set_mark_interval(1000);
  file(600);
  EXPECT_EQ(sc->failed, 0);
  file(600);  // 1200 > 1000: flush, then the mark, which has no daemon
  EXPECT_EQ(sc->failed, 1);
  EXPECT_EQ(sc->mark_bytes, 0u);
  EXPECT_GE(flushes, 1);
  cbx_set_mark_interval(CBX_MARK_INTERVAL);

  // A cut after a media failure is refused at once.
  char err[1024] = "";
  EXPECT_EQ(sscont(&sc->xdrs, 0, err), 0);
  EXPECT_EQ(sc->cont_count, 0u);
  EXPECT_STREQ(sc->cur_ssname, "/home");
}
