// Index entries and media streams as the query and restore roads decode
// them: the input is an XDR save-file header (with its save record) and
// the sections after it. The record is turned into an object record and a
// caller's descriptor, then the sections are read and unwrapped into data
// blocks until the stream ends or fails, also with the checks of a restore
// against an index entry.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cbbsa.h"

namespace {
BSA_Handle session() {
  static BSA_Handle h = [] {
    BSA_Handle s = 0;
    if (_cbbsa_create_cbbsa_session_t(&s) != 0) abort();
    // Trace lines go to /dev/null instead of queueing for a file.
    cbbsa::sess(s)->options.debug_fp = fopen("/dev/null", "w");
    cbbsa::sess(s)->options.debug_level = 1;
    // BSAInit, BSABeginTxn and a BSAGetObject under way on the stack.
    for (int32_t id : {ID_BSAInit, ID_BSABeginTxn, ID_BSAGetObject}) {
      _cbbsa_enter(s, id, nullptr, nullptr, nullptr);
      _cbbsa_return(s, id == ID_BSAGetObject ? BSA_RC_MORE_DATA : 0, nullptr, nullptr, nullptr);
    }
    return s;
  }();
  return h;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  BSA_Handle h = session();
  cbbsa_session_t* s = cbbsa::sess(h);
  // A first byte with its top bit set is followed by a 32-bit recorded
  // length: the restore then checks the stream as against an index entry
  // (the object the header names, its length counted, continuations).
  uint32_t length = 0;
  const bool checked = size >= 5 && (data[0] & 0x80);
  if (checked) {
    memcpy(&length, data + 1, 4);
    data += 5;
    size -= 5;
  }
  std::vector<char> copy(data, data + size);
  XDR x;
  xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
  if (_cbbsa_create_cbbsa_restore_t(h) != 0) abort();
  s->restore->retrieve_stream = &x;
  if (_cbbsa_read_xdr_objectdescriptor(h, &s->restore->object, &x) == 0) {
    cbbsa_restore_t* r = s->restore;
    if (checked && cbbsa_expect_object(h, r, r->object) == 0) {
      r->counted = r->object->file_handle.whole_sections;
      r->piece_left = length;
    }
    ObjectDescriptor d;
    _cbbsa_set_objectdescriptor(h, &d, s->restore->object);
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
      DataBlock b{sizeof buf, 0, buf};
      if (BSAGetData(h, &b) != BSA_RC_MORE_DATA) break;
    }
  }
  cbbsa_end_restore(h);
  xdr_destroy(&x);
  return 0;
}
