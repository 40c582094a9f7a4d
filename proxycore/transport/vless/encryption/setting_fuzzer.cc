// The "encryption" and "decryption" setting texts. Parsing must not crash,
// and no key of a decryption text (a part of 20 characters or more) may
// appear in its error.
#include <cstdint>
#include <string>
#include <string_view>

#include "proxycore/transport/vless/encryption/encryption.h"

using namespace quarl::vless::encryption;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)NewClient(text);
  auto s = NewServer(text);
  if (s && *s) (*s)->Close();
  if (!s) {
    const auto& msg = s.error().Message();
    std::string_view rest = text;
    for (;;) {
      auto dot = rest.find('.');
      auto part = rest.substr(0, dot);
      if (part.size() >= 20 && msg.find(part) != std::string::npos) __builtin_trap();
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  return 0;
}
