// The ECHConfigList wire format of Encrypted Client Hello, parsed into
// records. Used by the TLS client to pick a configuration and by the DNS
// client to show the public name of an HTTPS record's "ech" parameter.
//
//   auto list = echparser::ParseECHConfigList(bytes);
//   if (!list) ...  // "tls: malformed ECHConfigList" or an EchConfigErr text
//   for (const auto& c : *list) use(c.PublicName, c.raw);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::ech::echparser {

inline constexpr uint16_t kVersion = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  friend bool operator==(const ECHCipher&, const ECHCipher&) = default;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const ECHExtension&, const ECHExtension&) = default;
};

struct ECHConfig {
  std::vector<uint8_t> raw;  // the whole record, its 4-byte header included
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// A malformed configuration; `field` names the field that cannot be read.
struct EchConfigErr {
  std::string field;
  std::string Error() const;
};

// The records of an encoded ECHConfigList, those of other versions left out.
// A malformed record fails the whole list.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);

// The record at the start of `data`: (skip, record). Skip is set for a
// version other than 0xfe0d. Every field is read within the record's own
// length.
std::expected<std::pair<bool, ECHConfig>, EchConfigErr> ParseECHConfig(
    std::span<const uint8_t> data);

}  // namespace quarl::ech::echparser
