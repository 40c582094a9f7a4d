// A client handshake fed an arbitrary server flight: chunks of one level
// byte (its low two bits), a two-byte length and that many bytes. The high
// bit of the first byte makes the client offer Encrypted Client Hello (so
// retry configurations and ECH in a retry request are read too).
#include <cstdint>

#include "proxycore/listener/tls13/testing.h"
#include "proxycore/transport/quic/tls/fuzzing.h"

using namespace quarl::quic::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Callbacks cb;
  cb.send = [](Level, View) {};
  cb.peer_transport_parameters = [](View) { return Status{}; };
  static const auto ech = quarl::listener::tls13::testing::MakeECHKeys(1, "cover.example");
  auto cfg = fuzzing::Client();
  if (size > 0 && (data[0] & 0x80)) cfg.EncryptedClientHelloConfigList = ech.config_list;
  auto hs = Handshake::Client(std::move(cfg), {1, 2}, std::move(cb));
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
