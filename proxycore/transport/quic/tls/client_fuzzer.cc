// A client handshake fed an arbitrary server flight: chunks of one level
// byte (its low two bits), a two-byte length and that many bytes.
#include <cstdint>

#include "proxycore/transport/quic/tls/fuzzing.h"

using namespace quarl::quic::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Callbacks cb;
  cb.send = [](Level, View) {};
  cb.peer_transport_parameters = [](View) { return Status{}; };
  auto hs = Handshake::Client(fuzzing::Client(), {1, 2}, std::move(cb));
  if (!hs->Start()) __builtin_trap();
  View in(data, size);
  while (in.size() >= 3) {
    const auto level = static_cast<Level>(in[0] & 3);
    const size_t len = std::min<size_t>(static_cast<size_t>(in[1] << 8 | in[2]), in.size() - 3);
    Status s = hs->Provide(level, in.subspan(3, len));
    in = in.subspan(3 + len);
    fuzzing::CheckError(s);
    if (!s) break;
  }
  // The server's Finished cannot be right without the client's secret.
  if (hs->Complete()) __builtin_trap();
  return 0;
}
