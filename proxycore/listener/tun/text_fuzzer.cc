// The TUN settings' texts: port and user ranges and DNS-hijack entries, one
// per line.
#include <cstdint>
#include <string>
#include <vector>

#include "proxycore/listener/tun/tun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  (void)quarl::tuninbound::ParseRange32({}, lines);
  (void)quarl::tuninbound::ParseRange16({}, lines);
  if (auto h = quarl::tuninbound::ParseDNSHijack(lines)) {
    for (const auto& a : *h) (void)quarl::tuninbound::ShouldHijackDns(*h, a);
  }
  return 0;
}
