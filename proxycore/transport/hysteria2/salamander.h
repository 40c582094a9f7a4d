// Salamander: every UDP datagram under QUIC becomes an 8-byte random salt
// followed by the datagram XORed with BLAKE2b-256(password || salt). Nothing
// authenticates it; a datagram of 8 bytes or fewer is dropped.
//
//   auto pc = hysteria2::NewSalamanderConn(udp, "obfs-password");
//   quic::Dial(pc, server, opts);
#pragma once

#include <optional>
#include <string>

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/hysteria2/protocol.h"

namespace quarl::hysteria2 {

inline constexpr size_t kSalamanderSaltLength = 8;

class Salamander {
 public:
  explicit Salamander(std::string key) : key_(std::move(key)) {}
  // With a given salt (tests); the other form draws a fresh one.
  void Obfuscate(View in, std::span<const uint8_t, kSalamanderSaltLength> salt, Bytes& out) const;
  void Obfuscate(View in, Bytes& out) const;
  // False for a datagram too short to carry a payload.
  bool Deobfuscate(View in, Bytes& out) const;
  // In place: `buf` holds a datagram of `n` bytes; the payload moves to its
  // front. Nothing for a datagram too short.
  std::optional<size_t> DeobfuscateInPlace(std::span<uint8_t> buf, size_t n) const;

 private:
  void Pad(std::span<const uint8_t, kSalamanderSaltLength> salt, uint8_t out[32]) const;
  std::string key_;
};

// Obfuscates what `inner` carries; datagrams that do not deobfuscate are
// skipped by reads.
net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr inner, std::string password);

}  // namespace quarl::hysteria2
