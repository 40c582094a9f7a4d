#include "proxycore/transport/quic/crypto/keys.h"

#include <openssl/crypto.h>

#include <cstring>

namespace quarl::quic::crypto {

namespace tc = tls::crypto;

namespace {

constexpr uint8_t kInitialSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kRetryKeyV1[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                     0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                       0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

tc::Aead SuiteAead(CipherSuite s) {
  switch (s) {
    case CipherSuite::kAes128GcmSha256:
      return tc::Aead::kAES128GCM;
    case CipherSuite::kAes256GcmSha384:
      return tc::Aead::kAES256GCM;
    case CipherSuite::kChaCha20Poly1305Sha256:
      break;
  }
  return tc::Aead::kChaCha20Poly1305;
}

size_t HashLen(CipherSuite s) { return static_cast<size_t>(EVP_MD_get_size(SuiteHash(s))); }

}  // namespace

std::optional<CipherSuite> SuiteFromId(uint16_t id) {
  switch (id) {
    case 0x1301:
    case 0x1302:
    case 0x1303:
      return static_cast<CipherSuite>(id);
    default:
      return std::nullopt;
  }
}

const EVP_MD* SuiteHash(CipherSuite s) {
  return s == CipherSuite::kAes256GcmSha384 ? EVP_sha384() : EVP_sha256();
}

InitialSecrets InitialSecrets::Derive(View client_dcid) {
  const EVP_MD* md = EVP_sha256();
  Secret initial(tc::HKDFExtract(md, kInitialSaltV1, client_dcid));
  InitialSecrets out;
  out.client = Secret(tc::ExpandLabel(md, initial.b, "client in", {}, 32));
  out.server = Secret(tc::ExpandLabel(md, initial.b, "server in", {}, 32));
  return out;
}

Secret NextSecret(CipherSuite s, View secret) {
  return Secret(tc::ExpandLabel(SuiteHash(s), secret, "quic ku", {}, HashLen(s)));
}

// ---- packet key --------------------------------------------------------------

PacketKey::PacketKey(CipherSuite s, View secret) {
  const EVP_MD* md = SuiteHash(s);
  Secret key(tc::ExpandLabel(md, secret, "quic key", {}, tc::AeadKeyLen(SuiteAead(s))));
  Secret iv(tc::ExpandLabel(md, secret, "quic iv", {}, sizeof(iv_)));
  std::memcpy(iv_, iv.b.data(), sizeof(iv_));
  aead_ = std::make_unique<tc::AeadCipher>(SuiteAead(s), key.b);
}

PacketKey::PacketKey(PacketKey&& o) noexcept : aead_(std::move(o.aead_)) {
  std::memcpy(iv_, o.iv_, sizeof(iv_));
}

PacketKey& PacketKey::operator=(PacketKey&& o) noexcept {
  aead_ = std::move(o.aead_);
  std::memcpy(iv_, o.iv_, sizeof(iv_));
  return *this;
}

PacketKey::~PacketKey() { OPENSSL_cleanse(iv_, sizeof(iv_)); }

void PacketKey::Nonce(uint64_t pn, uint8_t (&out)[12]) const {
  std::memcpy(out, iv_, sizeof(out));
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(pn >> (56 - 8 * i));
}

bool PacketKey::Seal(uint64_t pn, View header, std::span<uint8_t> payload, SealSources sources) {
  if (!aead_ || !aead_->ok() || payload.size() < kTagLen) return false;
  uint8_t nonce[12];
  Nonce(pn, nonce);
  return aead_->SealInPlace(nonce, header, payload, sources);
}

bool PacketKey::Open(uint64_t pn, View header, std::span<uint8_t> payload) {
  if (!aead_ || !aead_->ok() || payload.size() < kTagLen) return false;
  uint8_t nonce[12];
  Nonce(pn, nonce);
  return aead_->OpenTo(nonce, header, payload, payload.data());
}

// ---- header key ----------------------------------------------------------------

HeaderKey::HeaderKey(CipherSuite s, View secret) {
  const tc::Aead a = SuiteAead(s);
  const size_t len = tc::AeadKeyLen(a);
  Secret key(tc::ExpandLabel(SuiteHash(s), secret, "quic hp", {}, len));
  std::memcpy(key_, key.b.data(), len);
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return;
  chacha_ = a == tc::Aead::kChaCha20Poly1305;
  const EVP_CIPHER* c = tc::Fetched(chacha_                     ? EVP_chacha20()
                                    : a == tc::Aead::kAES128GCM ? EVP_aes_128_ecb()
                                                                : EVP_aes_256_ecb());
  // ChaCha20 takes the sample as its IV, so its key is set with each mask.
  if (EVP_EncryptInit_ex(ctx_, c, nullptr, chacha_ ? nullptr : key_, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

HeaderKey::HeaderKey(HeaderKey&& o) noexcept : ctx_(o.ctx_), chacha_(o.chacha_) {
  o.ctx_ = nullptr;
  std::memcpy(key_, o.key_, sizeof(key_));
}

HeaderKey& HeaderKey::operator=(HeaderKey&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
    chacha_ = o.chacha_;
    std::memcpy(key_, o.key_, sizeof(key_));
  }
  return *this;
}

HeaderKey::~HeaderKey() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_, sizeof(key_));
}

bool HeaderKey::Mask(const uint8_t* sample, uint8_t (&mask)[5]) {
  if (!ctx_) return false;
  int n = 0;
  if (chacha_) {
    static constexpr uint8_t kZeros[5] = {};
    return EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key_, sample) == 1 &&
           EVP_EncryptUpdate(ctx_, mask, &n, kZeros, 5) == 1;
  }
  uint8_t block[16];
  if (EVP_EncryptUpdate(ctx_, block, &n, sample, kSampleLen) != 1 || n != 16) return false;
  std::memcpy(mask, block, 5);
  return true;
}

bool HeaderKey::Protect(std::span<uint8_t> packet, size_t pn_offset, size_t pn_len) {
  if (pn_len < 1 || pn_len > kMaxPacketNumberLen || packet.size() < pn_offset + 4 + kSampleLen) {
    return false;
  }
  uint8_t mask[5];
  if (!Mask(packet.data() + pn_offset + 4, mask)) return false;
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return true;
}

size_t HeaderKey::Unprotect(std::span<uint8_t> packet, size_t pn_offset) {
  if (packet.empty() || packet.size() < pn_offset + 4 + kSampleLen) return 0;
  uint8_t mask[5];
  if (!Mask(packet.data() + pn_offset + 4, mask)) return 0;
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  const size_t pn_len = (packet[0] & 0x03) + 1;
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return pn_len;
}

// ---- one direction -------------------------------------------------------------

DirectionKeys::DirectionKeys(CipherSuite s, View secret)
    : packet(s, secret),
      header(s, secret),
      suite_(s),
      secret_(Bytes(secret.begin(), secret.end())) {}

bool DirectionKeys::Protect(uint64_t pn, std::span<uint8_t> packet_bytes, size_t pn_offset,
                            size_t pn_len, SealSources sources) {
  const size_t hl = pn_offset + pn_len;
  if (packet_bytes.size() < hl + kTagLen) return false;
  return packet.Seal(pn, packet_bytes.first(hl), packet_bytes.subspan(hl), sources) &&
         header.Protect(packet_bytes, pn_offset, pn_len);
}

PacketKey DirectionKeys::NextPacketKey() const {
  Secret next = NextSecret(suite_, secret_.b);
  return PacketKey(suite_, next.b);
}

void DirectionKeys::Update() {
  secret_ = NextSecret(suite_, secret_.b);
  packet = PacketKey(suite_, secret_.b);
}

void DirectionKeys::Update(PacketKey next) {
  secret_ = NextSecret(suite_, secret_.b);
  packet = std::move(next);
}

// ---- 1-RTT across key updates ------------------------------------------------------

OneRttKeys::OneRttKeys(CipherSuite s, View read_secret, View write_secret)
    : read_(s, read_secret),
      write_(s, write_secret),
      next_read_(read_.NextPacketKey()),
      // RFC 9001 section 6.6.
      confidentiality_limit_(s == CipherSuite::kChaCha20Poly1305Sha256 ? uint64_t{1} << 62
                                                                       : uint64_t{1} << 23),
      integrity_limit_(s == CipherSuite::kChaCha20Poly1305Sha256 ? uint64_t{1} << 36
                                                                 : uint64_t{1} << 52) {}

bool OneRttKeys::Protect(uint64_t pn, std::span<uint8_t> packet, size_t pn_offset, size_t pn_len,
                         SealSources sources) {
  if (!write_.Protect(pn, packet, pn_offset, pn_len, sources)) return false;
  ++sealed_;
  return true;
}

OneRttKeys::Opened OneRttKeys::Open(bool phase, uint64_t pn, View header,
                                    std::span<uint8_t> payload) {
  if (phase == phase_) {
    if (!read_.packet.Open(pn, header, payload)) {
      ++failed_;
      return Opened::kFailed;
    }
    if (!phase_opened_ || pn < phase_first_pn_) phase_first_pn_ = pn;
    phase_opened_ = true;
    return Opened::kCurrent;
  }
  if (previous_ && (!phase_opened_ || pn < phase_first_pn_)) {
    if (!previous_->Open(pn, header, payload)) {
      ++failed_;
      return Opened::kFailed;
    }
    return Opened::kPrevious;
  }
  if (!next_read_.Open(pn, header, payload)) {
    ++failed_;
    return Opened::kFailed;
  }
  Update();
  phase_first_pn_ = pn;
  phase_opened_ = true;
  return Opened::kNext;
}

void OneRttKeys::Update() {
  previous_ = std::move(read_.packet);
  read_.Update(std::move(next_read_));
  next_read_ = read_.NextPacketKey();
  write_.Update();
  phase_ = !phase_;
  phase_opened_ = false;
  sealed_ = 0;
}

// ---- Retry -------------------------------------------------------------------------

std::array<uint8_t, kTagLen> RetryIntegrityTag(View odcid, View retry) {
  // The pseudo-packet: the original DCID with its length, then the Retry.
  std::array<uint8_t, kTagLen> tag{};
  if (odcid.size() > 255) return tag;
  Bytes pseudo;
  pseudo.reserve(1 + odcid.size() + retry.size());
  pseudo.push_back(static_cast<uint8_t>(odcid.size()));
  pseudo.insert(pseudo.end(), odcid.begin(), odcid.end());
  pseudo.insert(pseudo.end(), retry.begin(), retry.end());
  tc::AeadCipher aead(tc::Aead::kAES128GCM, kRetryKeyV1);
  aead.SealInPlace(kRetryNonceV1, pseudo, tag);
  return tag;
}

bool VerifyRetryIntegrity(View odcid, View retry_packet) {
  if (retry_packet.size() < kTagLen) return false;
  auto want = RetryIntegrityTag(odcid, retry_packet.first(retry_packet.size() - kTagLen));
  return CRYPTO_memcmp(want.data(), retry_packet.data() + retry_packet.size() - kTagLen, kTagLen) ==
         0;
}

}  // namespace quarl::quic::crypto
