// The Hysteria (version 1) parsers on one input: the server hello and
// response heads, a UDP message fed on to reassembly and splitting, the
// port list and host/port texts, and the XPlus unwrap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxycore/transport/hysteria/core/protocol.h"
#include "proxycore/transport/hysteria/obfs/obfs.h"
#include "proxycore/transport/hysteria/utils/utils.h"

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
    if (auto whole = d.Feed(*m); whole && whole->FragCount > 1) __builtin_trap();
    const size_t max = 64 + size % 1400;
    for (const auto& f : FragUDPMessage(*m, max)) {
      if (f.Size() > max) __builtin_trap();
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
  if (auto ports = ParsePorts(text); ports && ports->empty()) __builtin_trap();
  (void)SplitHostPort(text);
  static obfs::XPlusObfuscator x("fuzz");
  std::vector<uint8_t> out(size);
  if (x.Deobfuscate(in, out) > size) __builtin_trap();
  return 0;
}
