// kcptun's packet ciphers and the per-packet crypto header.
//
// Every cipher but "null" frames a packet as nonce(16) | crc32(4) | payload
// and enciphers the whole of it; the CRC-32 (IEEE) covers the payload. Block
// ciphers run in full-block CFB from a fixed IV: the first block holds only
// the random nonce, so a peer with another IV reads the rest alike.
// "aes-128-gcm" frames nonce(12) | sealed payload | tag(16) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarl::kcptun {

class PacketCrypt {
 public:
  virtual ~PacketCrypt() = default;
  // Bytes the framing adds in front of (and, for AEAD, behind) the payload.
  virtual size_t Overhead() const = 0;
  // Frames and enciphers `payload`.
  virtual std::vector<uint8_t> Seal(std::span<const uint8_t> payload) = 0;
  // The payload of a received packet; nothing when it is too short, fails
  // its checksum or tag.
  virtual std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> packet) = 0;
};

// The 32 key bytes a passphrase gives.
std::vector<uint8_t> DeriveKey(std::string_view passphrase);

// A fresh cipher of `name` with the 32 derived bytes `key` (each session
// holds its own). "null" gives a pass-through without framing. Nothing for
// an unknown name.
std::unique_ptr<PacketCrypt> NewPacketCrypt(std::string_view name, std::span<const uint8_t> key);

// Names NewPacketCrypt knows.
bool KnownCrypt(std::string_view name);

uint32_t Crc32(std::span<const uint8_t> b);

}  // namespace quarl::kcptun
