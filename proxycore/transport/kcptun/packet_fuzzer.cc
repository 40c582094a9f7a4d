// Arbitrary UDP payloads as a kcptun session reads them: each packet (a
// length byte, then that many bytes) goes through the "none" packet framing
// (checksum verified), FEC decoding with 3+2 shards and KCP input, or straight
// to KCP when the first byte of the input is odd; delivered bytes are read
// out between packets. Nothing may crash, hang or deliver more than asked.
#include <cstdint>
#include <vector>

#include "proxycore/transport/kcptun/crypt.h"
#include "proxycore/transport/kcptun/fec.h"
#include "proxycore/transport/kcptun/kcp.h"

using namespace quarl::kcptun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool bare = data[0] & 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  Kcp k(0x01020304, [](std::span<const uint8_t>) {});
  k.SetWndSize(32, 32);
  k.Update(0);
  FecDecoder dec(3, 2);
  auto crypt = NewPacketCrypt("none", std::vector<uint8_t>(32));
  uint32_t now = 0;
  std::vector<uint8_t> out(300);
  while (!in.empty()) {
    size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto pkt = in.subspan(1, n);
    in = in.subspan(1 + n);
    now += 7;
    if (bare) {
      k.Input(pkt, now);
    } else {
      // The checksum is this harness's: only what follows it is the peer's.
      std::vector<uint8_t> sealed = crypt->Seal(pkt);
      auto plain = crypt->Open(sealed);
      if (!plain) __builtin_trap();
      if (IsFecPacket(*plain)) {
        size_t rec = 0;
        for (auto& d : dec.Decode(*plain, &rec)) k.Input(d, now);
      } else {
        k.Input(*plain, now);
      }
    }
    k.Update(now);
    if (k.Recv(out) > out.size()) __builtin_trap();
  }
  return 0;
}
