// Hand-over blocks as a child reads them: the header, the remote records
// (service record, environment list) and the peer identity, every length
// and offset from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../../sqlrt/connect/transport_int.h"
#include "sqlrt/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2056) return 0;
  std::vector<char> buf(data + 1, data + size);
  static char status[2];
  asfctx_t c{};
  asf_assoc_t* a = asf_create_assoc(&c, (data[0] & 1) ? ASF_CLIENT : ASF_SERVER, status);
  if (!a) return 0;
  asf_area_msg_t m{0, buf.data(), static_cast<int32_t>(buf.size()), 0};
  asf_handover_read(&m, a);
  asf_free_reply_records(a->rec);
  cexp_free(a->rec->peer.host);
  cexp_free(a->rec->peer.computer);
  cexp_free(a->rec->peer.user);
  cexp_free(a->rec->peer.tptext);
  a->rec->peer = asf_peerinfo_t{};
  asf_destroy_assoc(a);
  return 0;
}
