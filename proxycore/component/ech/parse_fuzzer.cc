// Arbitrary bytes as an ECHConfigList (first byte 0), an "ECH KEYS" payload
// (first byte 1) or an ECH keys PEM text (otherwise): the parsers answer
// records taken from within their input, or an error, and never read past it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "proxycore/component/ech/ech.h"
#include "proxycore/component/ech/echparser/echparser.h"

using namespace quarl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0]) {
    case 0: {
      auto list = ech::echparser::ParseECHConfigList(in);
      if (list) {
        size_t total = 0;
        for (const auto& c : *list) {
          if (c.raw.size() != static_cast<size_t>(c.Length) + 4) abort();
          if (c.PublicName.size() + c.PublicKey.size() + 4 * c.SymmetricCipherSuite.size() >
              c.Length) {
            abort();
          }
          total += c.raw.size();
        }
        if (total + 2 > in.size()) abort();
      }
      break;
    }
    case 1: {
      auto keys = ech::UnmarshalECHKeys(in);
      if (keys) {
        size_t total = 0;
        for (const auto& k : *keys) total += k.Config.size() + k.PrivateKey.size() + 4;
        if (total != in.size()) abort();
      }
      break;
    }
    default:
      (void)ech::loadECHKey(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      break;
  }
  return 0;
}
