// The restore road's test fixture: a restore under way in an XBSA session,
// reading a save stream held in memory.
#pragma once

#include "callnet/xdrfr.h"
#include "fixture.h"
#include "savestream.h"

namespace cbbsa_test {

class Restore : public XbsaSession {
 protected:
  void SetUp() override {
    XbsaSession::SetUp();
    initialised();
    ASSERT_EQ(frame(ID_BSABeginTxn, 0), 0);
    ASSERT_EQ(frame(ID_BSAGetObject, BSA_RC_MORE_DATA), BSA_RC_MORE_DATA);  // a restore under way
  }
  void TearDown() override {
    if (s->restore) cbbsa_end_restore(h);
    if (open_) xdr_destroy(&x_);
    XbsaSession::TearDown();
  }
  // Reads the header of the stream; the data then comes with BSAGetData.
  int32_t start(const Bytes& stream) {
    stream_ = stream;
    xdrmem_create(&x_, reinterpret_cast<char*>(stream_.data()), stream_.size(), XDR_DECODE);
    open_ = true;
    EXPECT_EQ(_cbbsa_create_cbbsa_restore_t(h), 0);
    s->restore->retrieve_stream = &x_;
    return _cbbsa_read_xdr_objectdescriptor(h, &s->restore->object, &x_);
  }
  // As start, with the restore expecting the object `want` whose index
  // entry records `length` bytes (as the open of a restore sets it).
  int32_t start_expecting(const Bytes& stream, const StoredObject& want, uint32_t length) {
    stream_ = stream;
    xdrmem_create(&x_, reinterpret_cast<char*>(stream_.data()), stream_.size(), XDR_DECODE);
    open_ = true;
    EXPECT_EQ(_cbbsa_create_cbbsa_restore_t(h), 0);
    s->restore->retrieve_stream = &x_;
    StoredObject w = want;
    w.size = length;
    Entry e(w);
    cbbsa_object_t* obj = nullptr;
    EXPECT_EQ(_cbbsa_decode_saverec(h, &obj, &e.rec), 0);
    EXPECT_EQ(cbbsa_expect_object(h, s->restore, obj), 0);
    obj->save_record.sr_name = nullptr;  // the arrays belong to the Entry
    obj->save_record.sr_fid = {};
    obj->save_record.sr_cattr = {};
    _cbbsa_delete_cbbsa_object_t(h, obj);
    return _cbbsa_read_xdr_objectdescriptor(h, &s->restore->object, &x_);
  }
  void restart() {
    if (s->restore) cbbsa_end_restore(h);
    if (open_) xdr_destroy(&x_);
    open_ = false;
  }
  // BSAGetData until it stops; the bytes and the last result.
  int32_t drain(Bytes* out, uint16_t block = 8192, std::vector<uint16_t>* sizes = nullptr) {
    Bytes buf(block);
    for (int i = 0; i < 100000; ++i) {
      DataBlock b{block, 0, buf.data()};
      const int32_t rc = BSAGetData(h, &b);
      if (sizes) sizes->push_back(b.numBytes);
      if (rc == BSA_RC_MORE_DATA || rc == BSA_RC_NO_MORE_DATA) out->insert(out->end(), buf.begin(), buf.begin() + b.numBytes);
      if (rc != BSA_RC_MORE_DATA) return rc;
    }
    ADD_FAILURE() << "no end of data";
    return -1;
  }

  Bytes stream_;
  XDR x_{};
  bool open_ = false;
};

}  // namespace cbbsa_test
