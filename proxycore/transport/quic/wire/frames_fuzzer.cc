// A decrypted packet payload (first input byte: the packet type, mod 4, of
// Initial, 0-RTT, Handshake, 1-RTT). Frames that parse are written back and
// read again to the same bytes; a refused payload names a transport error.
#include <cstdint>

#include "proxycore/transport/quic/wire/frames.h"

using namespace quarl::quic::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr PacketType kTypes[] = {PacketType::kInitial, PacketType::kZeroRTT, PacketType::kHandshake,
                                          PacketType::kOneRTT};
  View payload(data + 1, size - 1);
  auto frames = ParseFrames(payload, kTypes[data[0] % 4]);
  if (!frames) {
    if (frames.error().code == ErrorCode::kNoError || frames.error().reason.empty()) __builtin_trap();
    return 0;
  }
  Bytes once;
  for (const Frame& f : *frames) {
    if (!AppendFrame(once, f)) __builtin_trap();
  }
  Reader r(once);
  Bytes twice;
  while (!r.Empty()) {
    auto f = ParseFrame(r);
    if (!f || !AppendFrame(twice, *f)) __builtin_trap();
  }
  if (once != twice) __builtin_trap();
  return 0;
}
