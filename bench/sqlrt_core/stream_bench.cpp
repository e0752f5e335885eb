// Put and get of a 100-column row of mixed types through the stream codec,
// against a hand-written memcpy/htonl encoder and decoder of the same
// bytes, measured in the same run (ratio: codec time / hand-written time).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../common/ratio_report.h"
#include "sqlrt/stream.h"

namespace {

// Times one full round trip of a row, encoding, handing over, decoding and summing, in two ways.
// The codec loop puts the columns into a send buffer, flushes them through an in-memory transport
// and gets them back in the same order; the hand-written loop works on one local buffer. Both
// choose the column type by index modulo 5, so a change to one put case needs the same change in
// its get case and in the other function.
constexpr int kColumns = 100;
constexpr int32_t kBuf = 32768;
std::vector<char> g_send(kBuf), g_recv;
rscbufctl g_srec, g_rrec;

// Acts on r->service: lends g_send for writing, copies sent bytes into g_recv, or lends g_recv for
// reading. The buffer records are file-level because the caller keeps a pointer to them after the
// return.
int32_t loop_transport(asfctx_t* ctx, asfreq_t* r) {
  if (r->service == ASF_GETSENDBUF) {
    g_srec.p = g_send.data();
    g_srec.size = kBuf;
    r->u.xfer.buf = &g_srec;
  } else if (r->service == ASF_SEND) {
    // The length comes from the record's size field, not from kBuf, so g_recv holds exactly what
    // the sender declared.
    g_recv.assign(r->u.xfer.buf->p, r->u.xfer.buf->p + r->u.xfer.buf->size);
  } else if (r->service == ASF_RECEIVE) {
    g_rrec.p = g_recv.data();
    g_rrec.size = static_cast<int32_t>(g_recv.size());
    r->u.xfer.buf = &g_rrec;
  }
  ctx->asfcode = 0;
  return 0;
}

const char kText[] = "a column value of some length";

// Column i: short, long, double, string (odd length), int8, in turn.
void BM_codec_row(benchmark::State& state) {
  sq_set_asf_call(loop_transport);
  sqlstream_t s{};
  sqs_begin(&s);
  dlx_int8_t i8{123456789u, 7u, 1};
  char text[64];
  for (auto _ : state) {
    for (int c = 0; c < kColumns; ++c) {
      switch (c % 5) {
        case 0: sqs_put_short(c, &s); break;
        case 1: sqs_put_long(c * 1000, &s); break;
        case 2: sqs_put_double(c * 0.5, &s); break;
        case 3: sqs_put_string(kText, sizeof kText - 1, &s); break;
        default: sqs_put_int8(&i8, &s); break;
      }
    }
    sqs_flush(&s);
    // One stream object serves all iterations, so a remainder from the previous row must not carry
    // over into these gets.
    s.ss_rcvleft = 0;
    int64_t sum = 0;
    for (int c = 0; c < kColumns; ++c) {
      switch (c % 5) {
        case 0: sum += sqs_get_short(&s); break;
        case 1: sum += sqs_get_long(&s); break;
        case 2: sum += static_cast<int64_t>(sqs_get_double(nullptr, &s)); break;
        case 3: {
          int32_t n = sqs_get_ushort(&s);
          sqs_get_padded(text, n, &s);
          sum += text[0];
          break;
        }
        default: {
          dlx_int8_t v;
          sqs_get_int8(&v, &s);
          sum += v.low;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_handwritten_row(benchmark::State& state) {
  std::vector<char> buf(kBuf);
  char text[64];
  for (auto _ : state) {
    char* p = buf.data();
    // A row takes 20 * (2 + 4 + 8 + 32 + 10) = 1120 bytes, far below kBuf, so p needs no bounds
    // check.
    for (int c = 0; c < kColumns; ++c) {
      switch (c % 5) {
        case 0: { uint16_t v = htons(static_cast<uint16_t>(c)); std::memcpy(p, &v, 2); p += 2; break; }
        case 1: { uint32_t v = htonl(static_cast<uint32_t>(c * 1000)); std::memcpy(p, &v, 4); p += 4; break; }
        // Unlike the integers, the double keeps the host's byte order, and the decoder reads it
        // back the same way.
        case 2: { double d = c * 0.5; std::memcpy(p, &d, 8); p += 8; break; }
        case 3: {
          uint16_t n = sizeof kText - 1, v = htons(n);
          std::memcpy(p, &v, 2);
          std::memcpy(p + 2, kText, n);
          p += 2 + n;
          // Pads to an even length: the 29 characters of kText take 2 + 29 + 1 = 32 bytes, and the
          // decoder skips the pad with n & 1.
          if (n & 1) *p++ = 0;
          break;
        }
        default: {
          uint16_t sg = htons(1);
          uint32_t lo = htonl(123456789u), hi = htonl(7u);
          std::memcpy(p, &sg, 2);
          std::memcpy(p + 2, &lo, 4);
          std::memcpy(p + 6, &hi, 4);
          p += 10;
          break;
        }
      }
    }
    // Forces the encoded bytes to be stored and loaded again, so the compiler can't pass the
    // values straight from encoder to decoder.
    benchmark::DoNotOptimize(buf.data());
    const char* q = buf.data();
    int64_t sum = 0;
    for (int c = 0; c < kColumns; ++c) {
      switch (c % 5) {
        case 0: { uint16_t v; std::memcpy(&v, q, 2); sum += static_cast<int16_t>(ntohs(v)); q += 2; break; }
        case 1: { uint32_t v; std::memcpy(&v, q, 4); sum += static_cast<int32_t>(ntohl(v)); q += 4; break; }
        case 2: { double d; std::memcpy(&d, q, 8); sum += static_cast<int64_t>(d); q += 8; break; }
        case 3: {
          uint16_t v;
          std::memcpy(&v, q, 2);
          uint16_t n = ntohs(v);
          std::memcpy(text, q + 2, n);
          sum += text[0];
          q += 2 + n + (n & 1);
          break;
        }
        default: { uint32_t lo; std::memcpy(&lo, q + 2, 4); sum += ntohl(lo); q += 10; break; }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_handwritten_row);
BENCHMARK(BM_codec_row);

}  // namespace

int main(int argc, char** argv) {
  // The pair is given by benchmark name, so renaming a function means changing it here too.
  return ntbench::run_with_ratios(argc, argv, {{"BM_codec_row", "BM_handwritten_row"}},
                                  "Stream codec vs hand-written memcpy/htonl, 100-column rows (rows/s ratio)");
}
