// QUIC packet protection (RFC 9001 section 5): keys from TLS secrets
// ("quic key", "quic iv", "quic hp"), AEAD sealing and opening of packet
// payloads in place, header protection, key updates ("quic ku") and the
// Retry integrity tag. Nothing here allocates per packet.
//
//   auto init = crypto::InitialSecrets::Derive(dcid);      // a client's first DCID
//   crypto::DirectionKeys tx(crypto::kInitialSuite, init.client);
//   // packet: header (packet number at pn_offset) + payload + kTagLen spare bytes
//   tx.Protect(pn, packet, pn_offset, pn_len);
//
//   crypto::DirectionKeys rx(crypto::kInitialSuite, init.server);
//   size_t pn_len = rx.header.Unprotect(packet, pn_offset);  // 0: too short
//   ... decode the packet number, pick the key phase ...
//   rx.packet.Open(pn, packet.first(pn_offset + pn_len), payload_and_tag);
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "proxycore/component/tls/crypto.h"

namespace quarl::quic::crypto {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

// The encryption levels, in the order their keys become available.
enum class Level : uint8_t { kInitial = 0, kZeroRtt = 1, kHandshake = 2, kOneRtt = 3 };
inline constexpr size_t kLevelCount = 4;

// The TLS 1.3 cipher suites a QUIC packet can be protected with.
enum class CipherSuite : uint16_t {
  kAes128GcmSha256 = 0x1301,
  kAes256GcmSha384 = 0x1302,
  kChaCha20Poly1305Sha256 = 0x1303,
};
// Initial packets always use this one.
inline constexpr CipherSuite kInitialSuite = CipherSuite::kAes128GcmSha256;
std::optional<CipherSuite> SuiteFromId(uint16_t id);
const EVP_MD* SuiteHash(CipherSuite s);

inline constexpr size_t kTagLen = 16;
// Payload bytes a packet is sealed with that are read from elsewhere (a
// stream's send buffer) rather than copied into the packet first.
using SealSource = tls::crypto::AeadCipher::Source;
using SealSources = std::span<const SealSource>;
inline constexpr size_t kSampleLen = 16;
inline constexpr size_t kMaxPacketNumberLen = 4;

// Bytes overwritten when released.
struct Secret {
  Bytes b;
  Secret() = default;
  explicit Secret(Bytes v) : b(std::move(v)) {}
  Secret(Secret&&) = default;
  Secret& operator=(Secret&&) = default;
  ~Secret() { tls::crypto::Wipe(b); }
  View view() const { return b; }
};

// The Initial secrets of QUIC version 1 for the Destination Connection ID
// of the client's first Initial packet.
struct InitialSecrets {
  Secret client, server;
  static InitialSecrets Derive(View client_dcid);
};

// The secret of the next key phase ("quic ku").
Secret NextSecret(CipherSuite s, View secret);

// One direction's AEAD key and IV at one key phase.
class PacketKey {
 public:
  PacketKey(CipherSuite s, View secret);
  PacketKey(PacketKey&&) noexcept;
  PacketKey& operator=(PacketKey&&) noexcept;
  ~PacketKey();

  // Seals `payload` in place: the plaintext followed by kTagLen bytes that
  // take the tag; `header` (packet number included, unprotected) is the
  // associated data. The plaintext's `sources` (offsets in `payload`) are
  // read from where they point.
  bool Seal(uint64_t pn, View header, std::span<uint8_t> payload, SealSources sources = {});
  // Opens `payload` (ciphertext and tag) in place: the plaintext is then its
  // first size() - kTagLen bytes. False on a bad tag (the bytes are wiped).
  bool Open(uint64_t pn, View header, std::span<uint8_t> payload);

 private:
  void Nonce(uint64_t pn, uint8_t (&out)[12]) const;
  std::unique_ptr<tls::crypto::AeadCipher> aead_;
  uint8_t iv_[12] = {};
};

// One direction's header protection key (kept across key updates).
class HeaderKey {
 public:
  HeaderKey(CipherSuite s, View secret);
  HeaderKey(HeaderKey&&) noexcept;
  HeaderKey& operator=(HeaderKey&&) noexcept;
  ~HeaderKey();

  // The 5-byte mask for a kSampleLen-byte sample.
  bool Mask(const uint8_t* sample, uint8_t (&mask)[5]);
  // Masks the first byte and the `pn_len`-byte packet number at `pn_offset`
  // of a sealed packet (sampled 4 bytes after the packet number's start).
  bool Protect(std::span<uint8_t> packet, size_t pn_offset, size_t pn_len);
  // Unmasks them and answers the packet number length, or 0 when the packet
  // is too short to hold a sample.
  size_t Unprotect(std::span<uint8_t> packet, size_t pn_offset);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool chacha_ = false;
  uint8_t key_[32] = {};
};

// A direction's keys at one level: the secret (for key updates), the packet
// key of the current key phase and the header key.
class DirectionKeys {
 public:
  DirectionKeys(CipherSuite s, View secret);

  CipherSuite suite() const { return suite_; }
  // Seals and header-protects `packet`: header (the packet number of
  // `pn_len` bytes at `pn_offset`), payload, and kTagLen spare bytes; the
  // `sources` (offsets in the payload, after the header) as in Seal.
  bool Protect(uint64_t pn, std::span<uint8_t> packet, size_t pn_offset, size_t pn_len,
               SealSources sources = {});
  // The next key phase's packet key (the secret stays until Update).
  PacketKey NextPacketKey() const;
  // Moves to the next key phase: new secret and packet key, same header key.
  void Update();
  // Moves to the next key phase with a key NextPacketKey made before.
  void Update(PacketKey next);

  PacketKey packet;
  HeaderKey header;

 private:
  CipherSuite suite_;
  Secret secret_;
};

// The 1-RTT keys across key updates (RFC 9001 section 6): both directions
// at the current key phase, the next phase's read key made ahead (so that
// opening a packet of the next phase takes as long as any other), and the
// previous phase's read key for packets reordered across an update, until
// the connection drops it (three PTOs after the update). It counts what the
// AEAD limits of section 6.6 count.
//
//   keys.Protect(pn, packet, pn_offset, pn_len);   // first byte: KeyPhase()
//   switch (keys.Open(phase_bit, pn, header, payload)) { ... }
class OneRttKeys {
 public:
  OneRttKeys(CipherSuite s, View read_secret, View write_secret);

  enum class Opened { kFailed, kCurrent, kNext, kPrevious };

  bool KeyPhase() const { return phase_; }
  HeaderKey& ReadHeader() { return read_.header; }
  HeaderKey& WriteHeader() { return write_.header; }
  // Seals and header-protects as DirectionKeys::Protect; the caller has put
  // KeyPhase() in the first byte.
  bool Protect(uint64_t pn, std::span<uint8_t> packet, size_t pn_offset, size_t pn_len,
               SealSources sources = {});
  // Opens the payload of a packet whose (unprotected) header carries
  // `phase`. A packet of the other phase is the previous phase's when it
  // predates the current one, else the peer's update: once it opens, this
  // side moves to the next phase too (kNext).
  Opened Open(bool phase, uint64_t pn, View header, std::span<uint8_t> payload);
  // Starts the next phase from this side.
  void Update();
  void DropPrevious() { previous_.reset(); }
  bool HasPrevious() const { return previous_.has_value(); }

  // Packets sealed under the current write key: at the confidentiality
  // limit the connection must update first.
  bool UpdateNeeded() const { return sealed_ >= confidentiality_limit_; }
  // Packets that failed to open over the connection's life: at the
  // integrity limit it must close with AEAD_LIMIT_REACHED.
  bool IntegrityLimitReached() const { return failed_ >= integrity_limit_; }

 private:
  DirectionKeys read_, write_;
  PacketKey next_read_;
  std::optional<PacketKey> previous_;
  bool phase_ = false;
  uint64_t phase_first_pn_ = 0;  // the lowest packet number opened in this phase
  bool phase_opened_ = false;
  uint64_t sealed_ = 0, failed_ = 0;
  uint64_t confidentiality_limit_, integrity_limit_;
};

// The Retry Integrity Tag of a Retry packet (`retry` without its tag) sent
// in answer to a client whose first DCID was `odcid`.
std::array<uint8_t, kTagLen> RetryIntegrityTag(View odcid, View retry);
// Whether a whole Retry packet (tag last) carries the right tag.
bool VerifyRetryIntegrity(View odcid, View retry_packet);

}  // namespace quarl::quic::crypto
