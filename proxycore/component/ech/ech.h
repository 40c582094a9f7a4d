// Encrypted Client Hello keys of a TLS server: the "ECH KEYS" PEM block, one
// or more (HPKE private key, ECHConfig) pairs.
//
//   auto keys = ech::loadECHKey(pem_text);  // "invalid ECH keys pem", "parse ECH keys: ..."
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::ech {

struct EncryptedClientHelloKey {
  std::vector<uint8_t> Config;      // one encoded ECHConfig, header included
  std::vector<uint8_t> PrivateKey;  // its HPKE private key
  bool SendAsRetry = false;
};

// The pairs of an "ECH KEYS" payload.
Result<std::vector<EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> data);
// Decodes the first PEM block of `text` (text before it is ignored, nothing
// may follow it) and parses its payload.
Result<std::vector<EncryptedClientHelloKey>> loadECHKey(std::string_view text);

}  // namespace quarl::ech
