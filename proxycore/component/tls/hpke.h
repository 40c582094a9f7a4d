// HPKE base mode (RFC 9180) for the suites Encrypted Client Hello uses:
// DHKEM(X25519, HKDF-SHA256) with HKDF-SHA256 and AES-128-GCM, AES-256-GCM
// or ChaCha20Poly1305.
//
//   auto s = hpke::SetupBaseS({kem, kdf, aead}, server_public_key, info);
//   auto ct = s->ctx.Seal(aad, plaintext);   // s->enc goes to the receiver
//   auto r = hpke::SetupBaseR({kem, kdf, aead}, s->enc, private_key, info);
//   auto pt = r->Open(aad, *ct);
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "proxycore/common/error/error.h"
#include "proxycore/component/tls/crypto.h"

namespace quarl::tls::hpke {

inline constexpr uint16_t kKemX25519SHA256 = 0x0020;
inline constexpr uint16_t kKdfSHA256 = 0x0001;
inline constexpr uint16_t kAeadAES128GCM = 0x0001;
inline constexpr uint16_t kAeadAES256GCM = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

struct Suite {
  uint16_t kem = kKemX25519SHA256;
  uint16_t kdf = kKdfSHA256;
  uint16_t aead = kAeadAES128GCM;
};
bool KemSupported(uint16_t kem);
bool SymmetricSupported(uint16_t kdf, uint16_t aead);

// One direction of an HPKE context: seals (sender) or opens (receiver) a
// sequence of messages; the nonce advances after each successful use.
class Context {
 public:
  Context(Suite s, crypto::Bytes key, crypto::Bytes base_nonce, crypto::Bytes exporter);
  ~Context();
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;

  Result<crypto::Bytes> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> pt);
  Result<crypto::Bytes> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ct);
  Result<crypto::Bytes> Export(std::span<const uint8_t> context, size_t len) const;
  uint64_t Seq() const { return seq_; }
  // For tests: continue from sequence number `seq`.
  void SetSeq(uint64_t seq) { seq_ = seq; }

 private:
  crypto::Bytes Nonce() const;
  Suite suite_;
  crypto::Bytes base_nonce_, exporter_;
  std::unique_ptr<crypto::AeadCipher> aead_;
  uint64_t seq_ = 0;
};

struct Sender {
  crypto::Bytes enc;  // the encapsulated key sent to the receiver
  Context ctx;
};

// Encapsulates to `pkR` with a fresh ephemeral key.
Result<Sender> SetupBaseS(Suite s, std::span<const uint8_t> pkR, std::span<const uint8_t> info);
// The same with a given ephemeral private key (known-answer tests).
Result<Sender> SetupBaseSWithKey(Suite s, std::span<const uint8_t> pkR,
                                 std::span<const uint8_t> info, std::span<const uint8_t> skE);
Result<Context> SetupBaseR(Suite s, std::span<const uint8_t> enc, std::span<const uint8_t> skR,
                           std::span<const uint8_t> info);

// The KEM's DeriveKeyPair: (private key, public key) from input keying material.
Result<std::pair<crypto::Bytes, crypto::Bytes>> DeriveKeyPair(uint16_t kem,
                                                              std::span<const uint8_t> ikm);
// The public key of a private key.
Result<crypto::Bytes> PublicKey(uint16_t kem, std::span<const uint8_t> sk);

}  // namespace quarl::tls::hpke
