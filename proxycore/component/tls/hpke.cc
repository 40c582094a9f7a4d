#include "proxycore/component/tls/hpke.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>

namespace quarl::tls::hpke {
namespace {

using crypto::Bytes;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
void Put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

Bytes KemSuiteID(uint16_t kem) {
  Bytes id;
  Put(id, "KEM");
  Put16(id, kem);
  return id;
}
Bytes HpkeSuiteID(const Suite& s) {
  Bytes id;
  Put(id, "HPKE");
  Put16(id, s.kem);
  Put16(id, s.kdf);
  Put16(id, s.aead);
  return id;
}

Bytes LabeledExtract(const Bytes& suite_id, std::span<const uint8_t> salt, std::string_view label,
                     std::span<const uint8_t> ikm) {
  Bytes in;
  Put(in, "HPKE-v1");
  Put(in, suite_id);
  Put(in, label);
  Put(in, ikm);
  auto out = crypto::HKDFExtract(EVP_sha256(), salt, in);
  crypto::Wipe(in);
  return out;
}
Bytes LabeledExpand(const Bytes& suite_id, std::span<const uint8_t> prk, std::string_view label,
                    std::span<const uint8_t> info, size_t len) {
  Bytes in;
  Put16(in, static_cast<uint16_t>(len));
  Put(in, "HPKE-v1");
  Put(in, suite_id);
  Put(in, label);
  Put(in, info);
  return crypto::HKDFExpand(EVP_sha256(), prk, in, len);
}

std::optional<crypto::Aead> AeadOf(uint16_t aead) {
  switch (aead) {
    case kAeadAES128GCM:
      return crypto::Aead::kAES128GCM;
    case kAeadAES256GCM:
      return crypto::Aead::kAES256GCM;
    case kAeadChaCha20Poly1305:
      return crypto::Aead::kChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

Result<Bytes> X25519(std::span<const uint8_t> sk, std::span<const uint8_t> pk) {
  if (sk.size() != 32 || pk.size() != 32) return Unexpected(Error("hpke: invalid key length"));
  crypto::PKey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), 32));
  crypto::PKey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pk.data(), 32));
  if (!mine || !theirs) return Unexpected(Error("hpke: invalid key"));
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(mine.get(), nullptr);
  Bytes out(32);
  size_t n = 32;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, theirs.get()) == 1 &&
            EVP_PKEY_derive(c, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(c);
  if (!ok || std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) {
    return Unexpected(Error("hpke: invalid public key"));
  }
  return out;
}

Bytes ExtractAndExpand(uint16_t kem, const Bytes& dh, const Bytes& kem_context) {
  auto id = KemSuiteID(kem);
  auto prk = LabeledExtract(id, {}, "eae_prk", dh);
  auto ss = LabeledExpand(id, prk, "shared_secret", kem_context, 32);
  crypto::Wipe(prk);
  return ss;
}

Result<Context> KeySchedule(const Suite& s, const Bytes& shared_secret,
                            std::span<const uint8_t> info) {
  if (!KemSupported(s.kem) || !SymmetricSupported(s.kdf, s.aead)) {
    return Unexpected(Error("hpke: unsupported cipher suite"));
  }
  auto id = HpkeSuiteID(s);
  auto psk_id_hash = LabeledExtract(id, {}, "psk_id_hash", {});
  auto info_hash = LabeledExtract(id, {}, "info_hash", info);
  Bytes ksc{0};
  Put(ksc, psk_id_hash);
  Put(ksc, info_hash);
  auto secret = LabeledExtract(id, shared_secret, "secret", {});
  auto key = LabeledExpand(id, secret, "key", ksc, crypto::AeadKeyLen(*AeadOf(s.aead)));
  auto nonce = LabeledExpand(id, secret, "base_nonce", ksc, 12);
  auto exp = LabeledExpand(id, secret, "exp", ksc, 32);
  crypto::Wipe(secret);
  return Context(s, std::move(key), std::move(nonce), std::move(exp));
}

}  // namespace

bool KemSupported(uint16_t kem) { return kem == kKemX25519SHA256; }
bool SymmetricSupported(uint16_t kdf, uint16_t aead) {
  return kdf == kKdfSHA256 && AeadOf(aead).has_value();
}

Context::Context(Suite s, Bytes key, Bytes base_nonce, Bytes exporter)
    : suite_(s),
      base_nonce_(std::move(base_nonce)),
      exporter_(std::move(exporter)),
      aead_(std::make_unique<crypto::AeadCipher>(*AeadOf(s.aead), key)) {
  crypto::Wipe(key);
}
Context::~Context() { crypto::Wipe(exporter_); }
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;

Bytes Context::Nonce() const {
  Bytes n = base_nonce_;
  for (int i = 0; i < 8; ++i) n[11 - static_cast<size_t>(i)] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Result<Bytes> Context::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> pt) {
  if (seq_ == UINT64_MAX) return Unexpected(Error("hpke: message limit reached"));
  Bytes out;
  if (!aead_->ok() || !aead_->Seal(Nonce(), aad, pt, out)) {
    return Unexpected(Error("hpke: seal failed"));
  }
  ++seq_;
  return out;
}

Result<Bytes> Context::Open(std::span<const uint8_t> aad, std::span<const uint8_t> ct) {
  if (seq_ == UINT64_MAX) return Unexpected(Error("hpke: message limit reached"));
  Bytes out;
  if (!aead_->ok() || ct.size() < 16 || !aead_->Open(Nonce(), aad, ct, out)) {
    return Unexpected(Error("hpke: open failed"));
  }
  ++seq_;
  return out;
}

Result<Bytes> Context::Export(std::span<const uint8_t> context, size_t len) const {
  if (len > 255 * 32) return Unexpected(Error("hpke: export length too large"));
  return LabeledExpand(HpkeSuiteID(suite_), exporter_, "sec", context, len);
}

Result<std::pair<Bytes, Bytes>> DeriveKeyPair(uint16_t kem, std::span<const uint8_t> ikm) {
  if (!KemSupported(kem)) return Unexpected(Error("hpke: unsupported KEM"));
  auto id = KemSuiteID(kem);
  auto prk = LabeledExtract(id, {}, "dkp_prk", ikm);
  auto sk = LabeledExpand(id, prk, "sk", {}, 32);
  crypto::Wipe(prk);
  auto pk = PublicKey(kem, sk);
  if (!pk) return Unexpected(pk.error());
  return std::pair{std::move(sk), std::move(*pk)};
}

Result<Bytes> PublicKey(uint16_t kem, std::span<const uint8_t> sk) {
  if (!KemSupported(kem)) return Unexpected(Error("hpke: unsupported KEM"));
  if (sk.size() != 32) return Unexpected(Error("hpke: invalid private key"));
  crypto::PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), 32));
  Bytes pk(32);
  size_t n = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), pk.data(), &n) != 1 || n != 32) {
    return Unexpected(Error("hpke: invalid private key"));
  }
  return pk;
}

Result<Sender> SetupBaseSWithKey(Suite s, std::span<const uint8_t> pkR,
                                 std::span<const uint8_t> info, std::span<const uint8_t> skE) {
  if (!KemSupported(s.kem)) return Unexpected(Error("hpke: unsupported KEM"));
  auto enc = PublicKey(s.kem, skE);
  if (!enc) return Unexpected(enc.error());
  auto dh = X25519(skE, pkR);
  if (!dh) return Unexpected(dh.error());
  Bytes kem_context = *enc;
  Put(kem_context, pkR);
  auto ss = ExtractAndExpand(s.kem, *dh, kem_context);
  crypto::Wipe(*dh);
  auto ctx = KeySchedule(s, ss, info);
  crypto::Wipe(ss);
  if (!ctx) return Unexpected(ctx.error());
  return Sender{std::move(*enc), std::move(*ctx)};
}

Result<Sender> SetupBaseS(Suite s, std::span<const uint8_t> pkR, std::span<const uint8_t> info) {
  crypto::SecretBytes skE;
  skE.b.resize(32);
  crypto::Random(skE.b);
  return SetupBaseSWithKey(s, pkR, info, skE.b);
}

Result<Context> SetupBaseR(Suite s, std::span<const uint8_t> enc, std::span<const uint8_t> skR,
                           std::span<const uint8_t> info) {
  if (!KemSupported(s.kem)) return Unexpected(Error("hpke: unsupported KEM"));
  auto pkR = PublicKey(s.kem, skR);
  if (!pkR) return Unexpected(pkR.error());
  auto dh = X25519(skR, enc);
  if (!dh) return Unexpected(dh.error());
  Bytes kem_context(enc.begin(), enc.end());
  Put(kem_context, *pkR);
  auto ss = ExtractAndExpand(s.kem, *dh, kem_context);
  crypto::Wipe(*dh);
  auto ctx = KeySchedule(s, ss, info);
  crypto::Wipe(ss);
  return ctx;
}

}  // namespace quarl::tls::hpke
