// Two save sessions with filter chains in two threads: each chain is its
// own nodes over the shared rows, so neither relinks the other's.
#include <chrono>
#include <future>
#include <thread>

#include "helpers.h"

// libtirpc's xdr_opaque reads the padding of every odd-length item into
// one process-wide discard buffer; the section reader's padding lands there
// from both threads. Nothing reads it back, so races inside libtirpc are
// not reported here.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "race:libtirpc.so\n"; }

namespace {

using xt::Bytes;

// Saves `data` as 0x3400 sections through a chain and reads them back.
bool session(const Bytes& data, std::initializer_list<const asdf_wrapper*> rows, int rounds) {
  xt::Chain chain(rows);
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    xt::MemStream ms(data.size() * 2 + 65536);
    save_handle h;
    xfer_handle_init(&h, -1, 1);
    uint32_t size;
    char* buf = get_read_buf(&h, &size, 56);
    uint32_t usable = size - 56 - 14;
    for (size_t off = 0; off < data.size() && ok; off += usable) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(usable, data.size() - off));
      ok = asdf_output_section1(ms.x(), buf + 56, n, ASDF_XBSA_DATA, &h, chain.head, data.data() + off) == 1;
    }
    Bytes s = ms.bytes();
    xt::MemStream in(s);
    asm_t* a = asm_state();
    Bytes back;
    while (ok && back.size() < data.size()) {
      asdf_hdr* sec = nullptr;
      ok = asdf_read_section(in.x(), 1, &sec, &a->pri_alloc, &a->pri_start, &a->pri_size) == 1;
      asdf_hdr* inner = ok ? asdf_unwrap_section(sec, &h) : nullptr;
      ok = inner && inner->type == ASDF_XBSA_DATA;
      if (ok) back.insert(back.end(), reinterpret_cast<unsigned char*>(inner + 1),
                          reinterpret_cast<unsigned char*>(inner + 1) + inner->length);
    }
    ok = ok && back == data && h.status == ASM_DONE;
  }
  T_threadexit();
  return ok;
}

TEST(Sessions, TwoThreadsTwoChainsOverTheSharedRows) {
  Bytes text = xt::read_file("/usr/share/common-licenses/GPL-3");
  if (text.empty()) text.assign(40000, 'g');
  while (text.size() < 300000) text.insert(text.end(), text.begin(), text.begin() + 30000);
  Bytes noise = xt::random_bytes(300000, 8);
  auto a = std::async(std::launch::async, [&] {
    return session(text, {&Xlate_wrapper, &Compress_wrapper, &PosixCRC_wrapper}, 20);
  });
  auto b = std::async(std::launch::async, [&] { return session(noise, {&PosixCRC_wrapper}, 20); });
  ASSERT_EQ(a.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "session A hangs";
  ASSERT_EQ(b.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "session B hangs";
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(Compress_wrapper.next, nullptr);
  EXPECT_EQ(PosixCRC_wrapper.next, nullptr);
}

}  // namespace
