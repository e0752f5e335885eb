// Connection-packet decoders over any bytes: the first byte picks the
// binary packet, an old-form reply (of an option kind), the text-form line
// or its six-bit record. Inputs are copied to exact-size memory so that a
// read past the data is seen; what decodes is encoded again, which must
// not fail for lack of room in a buffer twice its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sqlrt/asf.h"
#include "sqlrt/conpkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  uint8_t pick = data[0];
  std::vector<char> in(data + 1, data + size);
  char* p = static_cast<char*>(std::malloc(in.size() + 1));
  if (!p) return 0;
  if (!in.empty()) std::memcpy(p, in.data(), in.size());
  auto n = static_cast<int32_t>(in.size());
  asfctx_t ctx{};
  int32_t level = 0, kind = 0;
  srv_service_t* svc = nullptr;
  srv_answer_t ans{};
  srv_envlist_t* env = nullptr;
  asf_procid_t id{};
  srv_dfmt_t df{};
  conbuf_t b{p, n};
  int32_t rc = -1;
  switch (pick % 4) {
    case 0:
      rc = conpkt_request_xlate(&ctx, 0, &b, &level, &svc, &ans, &env, &id, &df);
      if (rc == 0 && (b.n < 2 || b.p + b.n != p + n)) std::abort();
      break;
    case 1:
      rc = conpkt_oldreply_xlate(&ctx, (pick >> 2) % 12, 0, &b, &level, &svc, &ans, &env, &id, &df);
      break;
    case 2:
      rc = srvargs_xlate(&ctx, 0, &b, &level, &svc, &ans, &env, &id, &df);
      break;
    case 3:
      rc = conpkt_text_xlate(&ctx, 0, &b, &kind, &level, &svc, &ans, &env, &id, &df);
      break;
  }
  if (rc == 0 && svc && (ans.kind == SRV_ANS_OPTS || ans.kind == SRV_ANS_OPAQUE || ans.kind == SRV_ANS_REPLY)) {
    std::vector<char> out(static_cast<size_t>(2 * n + 4096));
    conbuf_t w{out.data(), static_cast<int32_t>(out.size())};
    if (conpkt_request_xlate(&ctx, 1, &w, &level, &svc, &ans, &env, &id, nullptr) != 0 && ctx.asfcode != -408)
      std::abort();
  }
  asf_free_service(0, svc);
  srv_free_answer(&ans);
  srv_free_envlist(env);
  srv_free_procid(&id);
  std::free(p);
  return 0;
}
