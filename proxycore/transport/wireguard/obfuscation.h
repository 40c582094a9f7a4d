// AmneziaWG's changes to WireGuard's wire: junk datagrams and signature
// packets before each initiation, random prefixes before every message, and
// magic header words (single values or ranges) in place of the type word.
// With every setting at its default the wire is plain WireGuard.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/transport/wireguard/handshake.h"

namespace quarl::wireguard {

struct HeaderRange {
  uint32_t lo = 0, hi = 0;
  bool Contains(uint32_t v) const { return v >= lo && v <= hi; }
  // "1234" or "100-200".
  static Result<HeaderRange> Parse(std::string_view text);
};

// One tag of a signature packet's description ("<b 0x...>", "<r N>", ...).
struct CpsTag {
  enum class Kind { kBytes, kRandom, kDigits, kLetters, kTime };
  Kind kind = Kind::kBytes;
  std::vector<uint8_t> bytes;
  uint32_t count = 0;
};
using CpsPacket = std::vector<CpsTag>;

Result<CpsPacket> ParseCps(std::string_view text);
// The packet's bytes; `random` fills a buffer with random bytes.
std::vector<uint8_t> BuildCps(const CpsPacket& packet,
                              const std::function<void(std::span<uint8_t>)>& random,
                              uint32_t unix_time);

struct Obfuscation {
  uint32_t jc = 0, jmin = 0, jmax = 0;
  // Random prefix sizes of initiations, responses, cookie replies and
  // transport messages.
  std::array<uint32_t, 4> s{};
  std::array<HeaderRange, 4> h{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
  std::array<CpsPacket, 5> i;

  bool Plain() const;
  // The settings both peers must agree on are consistent.
  Result<void> Validate() const;
  uint32_t Prefix(MessageType t) const { return s[size_t(t) - 1]; }
  const HeaderRange& Header(MessageType t) const { return h[size_t(t) - 1]; }
};

struct Classified {
  MessageType type;
  size_t offset;  // where the WireGuard message starts in the datagram
};

// What a received datagram holds, by its length and header word; nothing
// for junk and noise.
std::optional<Classified> Classify(const Obfuscation& o, std::span<const uint8_t> datagram);

}  // namespace quarl::wireguard
