// Arbitrary datagrams through one QUIC sniffing sender: the first bytes pick
// how the input is cut into packets, so reassembly across packets is reached
// too. Inputs that start like the seed keep its valid Initial keys.
#include <cstdint>
#include <memory>

#include "proxycore/component/sniffer/quic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarl::sniffer::QuicPacketSender s(nullptr, nullptr);
  std::span<const uint8_t> in(data, size);
  // Up to three packets, each prefixed by a 2-byte length.
  for (int i = 0; i < 3 && in.size() >= 2; ++i) {
    size_t n = std::min<size_t>(in.size() - 2, size_t{in[0]} << 8 | in[1]);
    if (!s.ReadQuicData(in.subspan(2, n))) break;
    in = in.subspan(2 + n);
  }
  // A whole input is also tried as one packet.
  quarl::sniffer::QuicPacketSender whole(nullptr, nullptr);
  (void)whole.ReadQuicData({data, size});
  return 0;
}
