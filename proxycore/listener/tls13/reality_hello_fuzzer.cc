// The REALITY front's client-hello parser on arbitrary first flights: no
// crash, views inside the hello, and a hello spread over records reads the
// same as the hello in one record.
#include <cstdint>
#include <cstring>

#include "proxycore/listener/tls13/reality.h"

using quarl::listener::reality::ParseClientHello;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ParseClientHello({data, size});
  if (!r || !*r) return 0;
  const auto& ch = **r;
  auto inside = [&](std::span<const uint8_t> v) {
    return v.data() >= ch.message.data() && v.data() + v.size() <= ch.message.data() + ch.message.size();
  };
  if (ch.random.size() != 32 || !inside(ch.random) || !inside(ch.session_id) ||
      ch.message.data() + ch.session_id_offset != ch.session_id.data()) {
    __builtin_trap();
  }
  if (ch.message.size() <= 16384) {
    std::vector<uint8_t> one = {22, 3, 1, static_cast<uint8_t>(ch.message.size() >> 8),
                                static_cast<uint8_t>(ch.message.size())};
    one.insert(one.end(), ch.message.begin(), ch.message.end());
    auto again = ParseClientHello(one);
    if (!again || !*again || (*again)->server_name != ch.server_name ||
        (*again)->x25519 != ch.x25519 || (*again)->message.size() != ch.message.size() ||
        std::memcmp((*again)->message.data(), ch.message.data(), ch.message.size()) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
