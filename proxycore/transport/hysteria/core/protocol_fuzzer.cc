// The Hysteria (version 1) parsers on one input: the server hello and
// response heads and a UDP message fed on to reassembly and splitting.
#include <cstddef>
#include <cstdint>

#include "proxycore/transport/hysteria/core/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::hysteria;
  View in(data, size);
  size_t used = 0;
  ServerHello h;
  if (ParseServerHello(in, &h, &used) == Parse::kOk && used > size) __builtin_trap();
  ServerResponse r;
  if (ParseServerResponse(in, &r, &used) == Parse::kOk && used > size) __builtin_trap();
  static Defragger d;
  if (auto m = UnpackUDPMessage(in)) {
    if (m->Size() != size) __builtin_trap();
    if (m->Pack() != std::vector<uint8_t>(data, data + size)) __builtin_trap();
    (void)d.Feed(*m);
    const size_t max = 64 + size % 1400;
    for (const auto& f : FragUDPMessage(*m, max)) {
      if (f.Size() > max) __builtin_trap();
    }
  }
  return 0;
}
