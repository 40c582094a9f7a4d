// Arbitrary bytes as a TLS record and as a bare handshake message.
#include <cstdint>

#include "proxycore/component/sniffer/sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto host = quarl::sniffer::SniffTLS(in);
  if (!host) {
    // A request for more bytes always asks for more than was given.
    if (auto need = quarl::sniffer::NeedAtLeastLength(host.error()); need && *need <= size) {
      __builtin_trap();
    }
  }
  (void)quarl::sniffer::ReadClientHello(in);
  return 0;
}
