// A server handshake fed arbitrary Initial CRYPTO bytes: the first input
// byte says where the rest is split into two deliveries.
#include <cstdint>

#include "proxycore/transport/quic/tls/fuzzing.h"

using namespace quarl::quic::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  View in(data + 1, size - 1);
  const size_t split = std::min<size_t>(data[0], in.size());
  Callbacks cb;
  size_t sent = 0;
  cb.send = [&](Level, View b) { sent += b.size(); };
  cb.peer_transport_parameters = [](View) { return Status{}; };
  auto hs = Handshake::Server(fuzzing::Server(), {1, 2}, std::move(cb));
  if (!hs->Start()) __builtin_trap();
  Status s = hs->Provide(Level::kInitial, in.first(split));
  if (s) s = hs->Provide(Level::kInitial, in.subspan(split));
  fuzzing::CheckError(s);
  if (!s && hs->Provide(Level::kInitial, in)) __builtin_trap();  // failures stick
  if (hs->Complete()) __builtin_trap();  // a client's Finished never comes at Initial
  return 0;
}
