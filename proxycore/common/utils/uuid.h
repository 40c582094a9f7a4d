// UUIDs: parsing, text form, and the core's shared generator.
//
//   utils::UUID id = utils::NewV4();               // connection and tracker ids
//   id.String();                                   // "1b4e28ba-2fa1-41d2-883f-0016d3cca427"
//   auto u = utils::UUID::Parse(text);             // Result<UUID>
//   utils::UUID user = utils::UUIDMap("alice");    // a UUID, or v5 of any other word
//
// NOT FOR SECRETS: NewV4 and NewV6 draw from a fast, non-cryptographic
// generator (UnsafeRandRead). Their ids are unique enough to tell connections
// apart but predictable to an observer: never use them, or UnsafeRandRead, for
// keys, nonces, tokens, passwords or anything a peer must not guess.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proxycore/common/error/error.h"

namespace quarl::utils {

inline const Error ErrInvalidUUID = Error::Sentinel("invalid uuid");

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Lower-case 8-4-4-4-12 hexadecimal.
  std::string String() const;
  int Version() const { return bytes[6] >> 4; }
  bool IsNil() const;
  // Accepts the canonical 8-4-4-4-12 form and 32 bare hex digits, either one
  // also inside braces or after "urn:uuid:"; hex digits in either case.
  static Result<UUID> Parse(std::string_view text);

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// A random (version 4) UUID from the shared fast generator. Not for secrets.
UUID NewV4();
// A time-ordered (version 6) UUID from the system clock and the shared fast
// generator. Not for secrets.
UUID NewV6();
// The name-based (version 5, SHA-1) UUID of `name` under `ns`.
UUID NewV5(const UUID& ns, std::string_view name);
// `text` itself when it parses as a UUID, else NewV5 of it under the nil UUID.
UUID UUIDMap(std::string_view text);

// XORs pseudo-random bytes into `buf` (callers hand it zeroed buffers to read
// the stream itself); always fills all of it. Fast, safe from any thread, and
// NOT cryptographic: never use it for secrets.
size_t UnsafeRandRead(std::span<uint8_t> buf);

}  // namespace quarl::utils

template <>
struct std::hash<quarl::utils::UUID> {
  size_t operator()(const quarl::utils::UUID& u) const noexcept {
    uint64_t a, b;
    __builtin_memcpy(&a, u.bytes.data(), 8);
    __builtin_memcpy(&b, u.bytes.data() + 8, 8);
    return a ^ (b * 0x9e3779b97f4a7c15ULL);
  }
};
