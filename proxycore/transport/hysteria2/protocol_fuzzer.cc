// Every parser of the Hysteria 2 wire, on the same input: the TCP request
// and response heads, a UDP message (fed on to reassembly), the server's
// rate answer, and the Salamander unwrap.
#include <cstddef>
#include <cstdint>

#include "proxycore/transport/hysteria2/protocol.h"
#include "proxycore/transport/hysteria2/salamander.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::hysteria2;
  View in(data, size);
  std::string addr, msg;
  size_t used = 0;
  bool ok = false;
  if (ParseTCPRequest(in, &addr, &used) == Parse::kOk && used > size) __builtin_trap();
  if (ParseTCPResponse(in, &ok, &msg, &used) == Parse::kOk && used > size) __builtin_trap();
  static Defragger defrag;
  if (auto m = ParseUDPMessage(in)) {
    if (m->Size() > size) __builtin_trap();  // a longer length form may shrink
    (void)defrag.Feed(*m);
    for (const auto& f : FragmentUDPMessage(*m, 64 + size % 1200)) {
      if (EncodeUDPMessage(f).size() > 64 + size % 1200) __builtin_trap();
    }
  }
  // The server's rate answer as the client reads it.
  const auto cc = ClientSendCC({reinterpret_cast<const char*>(data), size}, 1000);
  if (cc.brutal && (cc.rate == 0 || cc.rate > 1000)) __builtin_trap();
  static const Salamander s("fuzz");
  Bytes out;
  if (s.Deobfuscate(in, out) && out.size() + kSalamanderSaltLength != size) __builtin_trap();
  return 0;
}
