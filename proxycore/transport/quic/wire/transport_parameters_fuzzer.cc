// A quic_transport_parameters extension (first input byte odd: a server's).
// Parameters that parse are written back and parse to the same values.
#include <cstdint>

#include "proxycore/transport/quic/wire/transport_parameters.h"

using namespace quarl::quic::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool from_server = data[0] & 1;
  auto p = ParseTransportParameters(View(data + 1, size - 1), from_server);
  if (!p) {
    if (p.error().code != ErrorCode::kTransportParameterError) __builtin_trap();
    return 0;
  }
  auto b = EncodeTransportParameters(*p, from_server);
  if (!b) __builtin_trap();
  auto q = ParseTransportParameters(*b, from_server);
  if (!q || !(*q == *p)) __builtin_trap();
  return 0;
}
