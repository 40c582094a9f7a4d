#include "proxycore/component/tls/crypto.h"

#include "proxycore/common/crypto/aes_gcm_vaes.h"
#include "proxycore/component/tls/kyber.h"
#include "proxycore/component/tls/mlkem.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quarl::tls::crypto {

namespace {

// OpenSSL 3 looks a legacy digest up among its providers on every use (a
// locked table walk, most of a handshake's key schedule): each thread keeps
// the digests it uses fetched once, and an HMAC context for each.
struct FetchedDigest {
  int nid = NID_undef;
  EVP_MD* md = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
};
struct DigestCache {
  std::array<FetchedDigest, 6> slots;
  ~DigestCache() {
    for (auto& s : slots) {
      EVP_MAC_CTX_free(s.hmac);
      EVP_MD_free(s.md);
    }
  }
  FetchedDigest* Find(const EVP_MD* md) {
    const int nid = EVP_MD_get_type(md);
    for (auto& s : slots) {
      if (s.md && s.nid == nid) return &s;
    }
    for (auto& s : slots) {
      if (s.md) continue;
      s.md = EVP_MD_fetch(nullptr, EVP_MD_get0_name(md), nullptr);
      if (!s.md) return nullptr;
      s.nid = nid;
      static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (mac) s.hmac = EVP_MAC_CTX_new(mac);
      if (s.hmac) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(s.md)), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(s.hmac, params) != 1) {
          EVP_MAC_CTX_free(s.hmac);
          s.hmac = nullptr;
        }
      }
      return &s;
    }
    return nullptr;  // more digests than slots: the slow path
  }
};
thread_local DigestCache t_digests;

}  // namespace

Bytes Hash(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned n = 0;
  const FetchedDigest* f = t_digests.Find(md);
  EVP_Digest(data.data(), data.size(), out.data(), &n, f ? f->md : md, nullptr);
  return out;
}

Bytes HMAC(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  static const uint8_t kEmpty = 0;
  // A null key would mean "the previous key" to EVP_MAC_init.
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  const FetchedDigest* f = t_digests.Find(md);
  size_t n = 0;
  if (f && f->hmac && EVP_MAC_init(f->hmac, k, key.size(), nullptr) == 1 &&
      EVP_MAC_update(f->hmac, data.data(), data.size()) == 1 &&
      EVP_MAC_final(f->hmac, out.data(), &n, out.size()) == 1 && n == out.size()) {
    return out;
  }
  unsigned len = 0;
  ::HMAC(md, k, static_cast<int>(key.size()), data.empty() ? &kEmpty : data.data(), data.size(), out.data(),
         &len);
  return out;
}

Bytes HKDFExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(static_cast<size_t>(EVP_MD_get_size(md)), 0);
    salt = zeros;
  }
  return HMAC(md, salt, ikm);
}

Bytes HKDFExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 size_t len) {
  Bytes out, t, block;
  for (uint8_t i = 1; out.size() < len; ++i) {
    block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = HMAC(md, prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  Wipe(t);
  Wipe(block);
  return out;
}

Bytes ExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t len) {
  Bytes info;
  info.push_back(static_cast<uint8_t>(len >> 8));
  info.push_back(static_cast<uint8_t>(len));
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HKDFExpand(md, secret, info, len);
}

Bytes PRF12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
            std::span<const uint8_t> seed, size_t len) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Bytes out, a = ls, block;
  while (out.size() < len) {
    a = HMAC(md, secret, a);
    block = a;
    block.insert(block.end(), ls.begin(), ls.end());
    auto p = HMAC(md, secret, block);
    out.insert(out.end(), p.begin(), p.end());
  }
  out.resize(len);
  return out;
}

void Random(std::span<uint8_t> out) {
  if (!out.empty()) RAND_bytes(out.data(), static_cast<int>(out.size()));
}

void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

const EVP_CIPHER* Fetched(const EVP_CIPHER* legacy) {
  auto keep = [](const char* name) -> const EVP_CIPHER* {
    return EVP_CIPHER_fetch(nullptr, name, nullptr);  // never freed: used until exit
  };
  const EVP_CIPHER* f = nullptr;
  switch (EVP_CIPHER_get_nid(legacy)) {
    case NID_aes_128_gcm: {
      static const EVP_CIPHER* c = keep("AES-128-GCM");
      f = c;
      break;
    }
    case NID_aes_256_gcm: {
      static const EVP_CIPHER* c = keep("AES-256-GCM");
      f = c;
      break;
    }
    case NID_chacha20_poly1305: {
      static const EVP_CIPHER* c = keep("ChaCha20-Poly1305");
      f = c;
      break;
    }
    case NID_chacha20: {
      static const EVP_CIPHER* c = keep("ChaCha20");
      f = c;
      break;
    }
    case NID_aes_128_ecb: {
      static const EVP_CIPHER* c = keep("AES-128-ECB");
      f = c;
      break;
    }
    case NID_aes_256_ecb: {
      static const EVP_CIPHER* c = keep("AES-256-ECB");
      f = c;
      break;
    }
    default:
      break;
  }
  return f ? f : legacy;
}

size_t AeadKeyLen(Aead a) { return a == Aead::kAES128GCM ? 16 : 32; }

AeadCipher::AeadCipher(Aead a, std::span<const uint8_t> key) : key_(key.begin(), key.end()) {
  switch (a) {
    case Aead::kAES128GCM:
      cipher_ = Fetched(EVP_aes_128_gcm());
      if (key.size() == 16) vector_ = quarl::crypto::NewVectorAES128GCM(key.first<16>());
      break;
    case Aead::kAES256GCM:
      cipher_ = Fetched(EVP_aes_256_gcm());
      if (key.size() == 32) vector_ = quarl::crypto::NewVectorAES256GCM(key.first<32>());
      break;
    default:
      cipher_ = Fetched(EVP_chacha20_poly1305());
      break;
  }
  ctx_ = EVP_CIPHER_CTX_new();
}

AeadCipher::~AeadCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  Wipe(key_);
}

// The key is set once per direction; later messages in the same direction
// only change the nonce.
bool AeadCipher::Begin(bool encrypt, std::span<const uint8_t> nonce) {
  int want = encrypt ? 1 : 2;
  if (mode_ == want && nonce.size() == iv_len_) {
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) == 1) return true;
  }
  mode_ = 0;
  if (EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
          1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return false;
  }
  mode_ = want;
  iv_len_ = nonce.size();
  return true;
}

bool AeadCipher::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                      std::span<const uint8_t> plain, Bytes& out) {
  return Seal(nonce, aad, plain, {}, out);
}

bool AeadCipher::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                      std::span<const uint8_t> plain, std::span<const uint8_t> more, Bytes& out) {
  size_t at = out.size();
  out.resize(at + plain.size() + more.size() + 16);
  if (!SealTo(nonce, aad, plain, more, out.data() + at)) {
    out.resize(at);
    return false;
  }
  return true;
}

bool AeadCipher::SealTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                        std::span<const uint8_t> plain, std::span<const uint8_t> more,
                        uint8_t* out) {
  if (vector_ && nonce.size() == 12) {
    const auto iv = nonce.first<12>();
    vector_->Crypt(iv, 0, plain.data(), out, plain.size());
    vector_->Crypt(iv, plain.size(), more.data(), out + plain.size(), more.size());
    const size_t len = plain.size() + more.size();
    vector_->Tag(out + len, iv, aad, {out, len});
    return true;
  }
  int n = 0;
  if (!Begin(true, nonce) ||
      EVP_EncryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    mode_ = 0;
    return false;
  }
  size_t len = plain.size() + more.size();
  uint8_t* p = out;
  for (auto part : {plain, more}) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(ctx_, p, &n, part.data(), static_cast<int>(part.size())) != 1) {
      mode_ = 0;
      return false;
    }
    p += n;
  }
  int m = 0;
  if (EVP_EncryptFinal_ex(ctx_, out + len, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + len) != 1) {
    mode_ = 0;
    return false;
  }
  return true;
}

bool AeadCipher::SealInPlace(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<uint8_t> data) {
  if (data.size() < 16) return false;
  const size_t len = data.size() - 16;
  if (vector_ && nonce.size() == 12) {
    vector_->Seal(data.data(), nonce, data.first(len), aad);
    return true;
  }
  int n = 0, m = 0;
  if (!Begin(true, nonce) ||
      EVP_EncryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      (len > 0 &&
       EVP_EncryptUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(len)) != 1) ||
      EVP_EncryptFinal_ex(ctx_, data.data() + len, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, data.data() + len) != 1) {
    mode_ = 0;
    return false;
  }
  return true;
}

bool AeadCipher::SealInPlace(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<uint8_t> data, std::span<const Source> sources) {
  if (sources.empty()) return SealInPlace(nonce, aad, data);
  if (data.size() < 16) return false;
  const size_t len = data.size() - 16;
  // Checked before any byte is touched: a refused message is left as it was.
  size_t at = 0;
  for (const Source& s : sources) {
    if (s.at < at || s.at > len || s.len > len - s.at || (s.len > 0 && !s.data)) return false;
    at = s.at + s.len;
  }
  at = 0;
  if (vector_ && nonce.size() == 12) {
    // The counter mode piece by piece into `data`, then the tag over all
    // of it.
    const auto iv = nonce.first<12>();
    for (const Source& s : sources) {
      vector_->Crypt(iv, at, data.data() + at, data.data() + at, s.at - at);
      vector_->Crypt(iv, s.at, s.data, data.data() + s.at, s.len);
      at = s.at + s.len;
    }
    vector_->Crypt(iv, at, data.data() + at, data.data() + at, len - at);
    vector_->Tag(data.data() + len, iv, aad, data.first(len));
    return true;
  }
  int n = 0, m = 0;
  if (!Begin(true, nonce) ||
      EVP_EncryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    mode_ = 0;
    return false;
  }
  // The cipher runs over the plaintext in order: the payload's own bytes up
  // to a source, the source, and so on.
  auto update = [&](uint8_t* out, const uint8_t* in, size_t k) {
    return k == 0 || EVP_EncryptUpdate(ctx_, out, &n, in, static_cast<int>(k)) == 1;
  };
  for (const Source& s : sources) {
    if (!update(data.data() + at, data.data() + at, s.at - at) || !update(data.data() + s.at, s.data, s.len)) {
      mode_ = 0;
      return false;
    }
    at = s.at + s.len;
  }
  if (!update(data.data() + at, data.data() + at, len - at) ||
      EVP_EncryptFinal_ex(ctx_, data.data() + len, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, data.data() + len) != 1) {
    mode_ = 0;
    return false;
  }
  return true;
}

bool AeadCipher::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                      std::span<const uint8_t> sealed, Bytes& out) {
  if (sealed.size() < 16) return false;
  out.resize(sealed.size() - 16);
  if (!OpenTo(nonce, aad, sealed, out.data())) {
    out.clear();
    return false;
  }
  return true;
}

bool AeadCipher::OpenTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                        std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < 16) return false;
  return OpenTo(nonce, aad, sealed, {out, sealed.size() - 16}, nullptr);
}

bool AeadCipher::OpenTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                        std::span<const uint8_t> sealed, std::span<uint8_t> out, uint8_t* more) {
  if (sealed.size() < 16 || out.size() > sealed.size() - 16) return false;
  if (vector_ && nonce.size() == 12) return OpenVector(nonce.first<12>(), aad, sealed, out, more);
  size_t len = sealed.size() - 16;
  size_t first = out.size(), rest = len - first;
  int n = 0;
  if (!Begin(false, nonce) ||
      EVP_DecryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      (first > 0 &&
       EVP_DecryptUpdate(ctx_, out.data(), &n, sealed.data(), static_cast<int>(first)) != 1) ||
      (rest > 0 &&
       EVP_DecryptUpdate(ctx_, more, &n, sealed.data() + first, static_cast<int>(rest)) != 1)) {
    mode_ = 0;
    return false;
  }
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + len, 16);
  int m = 0;
  uint8_t* end = rest > 0 ? more + rest : out.data() + first;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx_, end, &m) != 1) {
    if (first > 0) OPENSSL_cleanse(out.data(), first);
    if (rest > 0) OPENSSL_cleanse(more, rest);
    mode_ = 0;
    return false;
  }
  return true;
}

bool AeadCipher::OpenVector(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> sealed, std::span<uint8_t> out,
                            uint8_t* more) {
  const size_t len = sealed.size() - 16, first = out.size(), rest = len - first;
  if (rest == 0) {
    // One pass that hashes and deciphers together; what it wrote before
    // the tag was found wrong is wiped.
    if (vector_->Open(out.data(), nonce, sealed, aad)) return true;
    if (first > 0) OPENSSL_cleanse(out.data(), first);
    return false;
  }
  // Split: the tag is checked first, and only then is anything deciphered
  // (both parts are still wiped on a bad tag, as the library's path leaves
  // them).
  uint8_t tag[16];
  vector_->Tag(tag, nonce, aad, sealed.first(len));
  if (CRYPTO_memcmp(tag, sealed.data() + len, 16) != 0) {
    if (first > 0) OPENSSL_cleanse(out.data(), first);
    OPENSSL_cleanse(more, rest);
    return false;
  }
  vector_->Crypt(nonce, 0, sealed.data(), out.data(), first);
  vector_->Crypt(nonce, first, sealed.data() + first, more, rest);
  return true;
}

namespace {

const char* CurveName(uint16_t group) {
  switch (group) {
    case kSecp256r1:
      return "P-256";
    case kSecp384r1:
      return "P-384";
    case kSecp521r1:
      return "P-521";
    default:
      return nullptr;
  }
}

size_t CurvePointLen(uint16_t group) {
  switch (group) {
    case kSecp256r1:
      return 65;
    case kSecp384r1:
      return 97;
    default:
      return 133;
  }
}

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

Error CryptoError(std::string_view what) {
  ERR_clear_error();
  return Errorf("tls: {}", what);
}

}  // namespace

bool GroupSupported(uint16_t group) {
  return group == kX25519 || IsHybrid(group) || CurveName(group) != nullptr;
}

Result<KeyShare> NewKeyShare(uint16_t group) {
  if (group == kX25519MLKEM768) {
    auto x = NewKeyShare(kX25519);
    if (!x) return x;
    std::array<uint8_t, 64> seed;
    Random(seed);
    auto kp = mlkem::KeyGen(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    KeyShare ks;
    ks.group = group;
    ks.key = std::move(x->key);
    ks.pub = std::move(kp.ek);
    ks.pub.insert(ks.pub.end(), x->pub.begin(), x->pub.end());
    ks.mlkem_dk.b = std::move(kp.dk);
    return ks;
  }
  if (group == kX25519Kyber768Draft00) {
    auto x = NewKeyShare(kX25519);
    if (!x) return x;
    std::array<uint8_t, 64> coins;
    Random(coins);
    auto kp = kyber::KeyGen(coins);
    OPENSSL_cleanse(coins.data(), coins.size());
    KeyShare ks;
    ks.group = group;
    ks.key = std::move(x->key);
    ks.pub = std::move(x->pub);
    ks.pub.insert(ks.pub.end(), kp.ek.begin(), kp.ek.end());
    ks.mlkem_dk.b = std::move(kp.dk);
    return ks;
  }
  KeyShare ks;
  ks.group = group;
  if (group == kX25519) {
    // One key generation context per thread, set up once.
    struct Keygen {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
      bool ready = ctx && EVP_PKEY_keygen_init(ctx) == 1;
      ~Keygen() { EVP_PKEY_CTX_free(ctx); }
    };
    thread_local Keygen keygen;
    EVP_PKEY* generated = nullptr;
    if (keygen.ready && EVP_PKEY_generate(keygen.ctx, &generated) == 1) {
      ks.key.reset(generated);
    } else {
      ks.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    }
    if (!ks.key) return Unexpected(CryptoError("key generation failed"));
    ks.pub.resize(32);
    size_t n = 32;
    if (EVP_PKEY_get_raw_public_key(ks.key.get(), ks.pub.data(), &n) != 1 || n != 32) {
      return Unexpected(CryptoError("key generation failed"));
    }
    return ks;
  }
  const char* curve = CurveName(group);
  if (!curve) return Unexpected(Errorf("tls: unsupported group 0x{:04x}", group));
  ks.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!ks.key) return Unexpected(CryptoError("key generation failed"));
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(ks.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                      &n) != 1) {
    return Unexpected(CryptoError("key generation failed"));
  }
  ks.pub.resize(n);
  if (EVP_PKEY_get_octet_string_param(ks.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      ks.pub.data(), n, &n) != 1 ||
      n != CurvePointLen(group)) {
    return Unexpected(CryptoError("key generation failed"));
  }
  return ks;
}

Result<Bytes> SharedSecret(const KeyShare& mine, std::span<const uint8_t> peer) {
  if (mine.group == kX25519MLKEM768) {
    if (peer.size() != mlkem::kCiphertextSize + 32) {
      return Unexpected(Error("tls: invalid server key share"));
    }
    auto k = mlkem::Decaps(mine.mlkem_dk.b, peer.first(mlkem::kCiphertextSize));
    if (!k) return Unexpected(Error("tls: invalid server key share"));
    KeyShare x;
    x.group = kX25519;
    x.key.reset(mine.key.get());
    EVP_PKEY_up_ref(mine.key.get());
    auto dh = SharedSecret(x, peer.subspan(mlkem::kCiphertextSize));
    if (!dh) return dh;
    Bytes out(k->begin(), k->end());
    out.insert(out.end(), dh->begin(), dh->end());
    OPENSSL_cleanse(k->data(), k->size());
    Wipe(*dh);
    return out;
  }
  if (mine.group == kX25519Kyber768Draft00) {
    // X25519 key then Kyber ciphertext; the secret in the same order.
    if (peer.size() != 32 + kyber::kCiphertextSize) {
      return Unexpected(Error("tls: invalid server key share"));
    }
    KeyShare x;
    x.group = kX25519;
    x.key.reset(mine.key.get());
    EVP_PKEY_up_ref(mine.key.get());
    auto dh = SharedSecret(x, peer.first(32));
    if (!dh) return dh;
    auto k = kyber::Decaps(mine.mlkem_dk.b, peer.subspan(32));
    if (!k) {
      Wipe(*dh);
      return Unexpected(Error("tls: invalid server key share"));
    }
    dh->insert(dh->end(), k->begin(), k->end());
    OPENSSL_cleanse(k->data(), k->size());
    return dh;
  }
  PKey theirs;
  if (mine.group == kX25519) {
    if (peer.size() != 32) return Unexpected(Error("tls: invalid server key share"));
    theirs.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  } else {
    // Only uncompressed points are valid in TLS 1.3 and offered in TLS 1.2.
    if (peer.size() != CurvePointLen(mine.group) || peer[0] != 4) {
      return Unexpected(Error("tls: invalid server key share"));
    }
    PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>(CurveName(mine.group)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t*>(peer.data()), peer.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1) {
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params);
    }
    theirs.reset(raw);
    // A point off the curve must not get as far as the derivation.
    if (theirs) {
      PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, theirs.get(), nullptr));
      if (!check || EVP_PKEY_public_check(check.get()) != 1) theirs.reset();
    }
  }
  if (!theirs) return Unexpected(CryptoError("invalid server key share"));
  PKeyCtx dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.key.get(), nullptr));
  size_t n = 0;
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(dctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), nullptr, &n) != 1) {
    return Unexpected(CryptoError("invalid server key share"));
  }
  Bytes out(n);
  if (EVP_PKEY_derive(dctx.get(), out.data(), &n) != 1) {
    return Unexpected(CryptoError("invalid server key share"));
  }
  out.resize(n);
  // X25519 with a low-order point gives all zeros.
  if (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) {
    return Unexpected(Error("tls: invalid server key share"));
  }
  return out;
}

namespace {

struct Scheme {
  uint16_t id;
  int type;           // EVP_PKEY_EC, EVP_PKEY_RSA, EVP_PKEY_ED25519, ...
  const char* curve;  // for ECDSA in TLS 1.3: the curve the scheme names
  const EVP_MD* (*md)();
  bool pss;
};

const EVP_MD* NoMD() { return nullptr; }

constexpr Scheme kSchemes[] = {
    {0x0403, EVP_PKEY_EC, "prime256v1", EVP_sha256, false},
    {0x0503, EVP_PKEY_EC, "secp384r1", EVP_sha384, false},
    {0x0603, EVP_PKEY_EC, "secp521r1", EVP_sha512, false},
    {0x0203, EVP_PKEY_EC, nullptr, EVP_sha1, false},
    {0x0804, EVP_PKEY_RSA, nullptr, EVP_sha256, true},
    {0x0805, EVP_PKEY_RSA, nullptr, EVP_sha384, true},
    {0x0806, EVP_PKEY_RSA, nullptr, EVP_sha512, true},
    {0x0809, EVP_PKEY_RSA_PSS, nullptr, EVP_sha256, true},
    {0x080a, EVP_PKEY_RSA_PSS, nullptr, EVP_sha384, true},
    {0x080b, EVP_PKEY_RSA_PSS, nullptr, EVP_sha512, true},
    {0x0401, EVP_PKEY_RSA, nullptr, EVP_sha256, false},
    {0x0501, EVP_PKEY_RSA, nullptr, EVP_sha384, false},
    {0x0601, EVP_PKEY_RSA, nullptr, EVP_sha512, false},
    {0x0201, EVP_PKEY_RSA, nullptr, EVP_sha1, false},
    {0x0807, EVP_PKEY_ED25519, nullptr, NoMD, false},
    {0x0808, EVP_PKEY_ED448, nullptr, NoMD, false},
};

const Scheme* FindScheme(uint16_t id) {
  for (const auto& s : kSchemes) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::string CurveOf(EVP_PKEY* key) {
  char name[64] = {};
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &n) !=
      1) {
    return "";
  }
  return name;
}

// Whether `key` fits scheme `s` (for ECDSA in TLS 1.3 also its curve).
bool Fits(const Scheme& s, EVP_PKEY* key, bool tls13) {
  if (tls13 && !s.pss && (s.type == EVP_PKEY_RSA || s.md == EVP_sha1)) return false;
  int type = EVP_PKEY_get_base_id(key);
  if (type != s.type) return false;
  if (tls13 && s.curve) {
    std::string c = CurveOf(key);
    if (c != s.curve && !(std::string_view(s.curve) == "prime256v1" && c == "P-256")) return false;
  }
  return true;
}

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<void> VerifySignature(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> data,
                             std::span<const uint8_t> sig, bool tls13) {
  if (!key) return Unexpected(Error("tls: unsupported public key"));
  const Scheme* s = FindScheme(scheme);
  if (!s || !Fits(*s, key, tls13)) {
    return Unexpected(Errorf("tls: invalid signature algorithm 0x{:04x}", scheme));
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, s->md(), nullptr, key) != 1) {
    return Unexpected(CryptoError("invalid signature"));
  }
  if (s->pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  if (EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) != 1) {
    return Unexpected(CryptoError("invalid signature"));
  }
  return {};
}

std::optional<uint16_t> PickScheme(EVP_PKEY* key, std::span<const uint16_t> offered, bool tls13) {
  for (uint16_t id : offered) {
    const Scheme* s = FindScheme(id);
    if (s && s->md != EVP_sha1 && Fits(*s, key, tls13)) return id;
  }
  return std::nullopt;
}

Result<Bytes> Sign(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> data) {
  const Scheme* s = FindScheme(scheme);
  if (!s) return Unexpected(Errorf("tls: invalid signature algorithm 0x{:04x}", scheme));
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, s->md(), nullptr, key) != 1) {
    return Unexpected(CryptoError("signing failed"));
  }
  if (s->pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t n = 0;
  if (EVP_DigestSign(md.get(), nullptr, &n, data.data(), data.size()) != 1) {
    return Unexpected(CryptoError("signing failed"));
  }
  Bytes out(n);
  if (EVP_DigestSign(md.get(), out.data(), &n, data.data(), data.size()) != 1) {
    return Unexpected(CryptoError("signing failed"));
  }
  out.resize(n);
  return out;
}

Result<Bytes> Decompress(uint16_t algorithm, std::span<const uint8_t> data, size_t length) {
  Bytes out(length);
  bool ok = false;
  switch (algorithm) {
    case 1: {
      uLongf n = static_cast<uLongf>(length);
      ok = uncompress(out.data(), &n, data.data(), static_cast<uLong>(data.size())) == Z_OK &&
           n == length;
      break;
    }
    case 2: {
      size_t n = length;
      ok = BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) ==
               BROTLI_DECODER_RESULT_SUCCESS &&
           n == length;
      break;
    }
    case 3: {
      size_t n = ZSTD_decompress(out.data(), length, data.data(), data.size());
      ok = !ZSTD_isError(n) && n == length;
      break;
    }
    default:
      return Unexpected(Errorf("tls: unsupported certificate compression {}", algorithm));
  }
  if (!ok) return Unexpected(Error("tls: failed to decompress the certificate"));
  return out;
}

Result<DelegatedKey> VerifyDelegatedCredential(X509* leaf, std::span<const uint8_t> dc,
                                               std::span<const uint16_t> allowed,
                                               std::chrono::system_clock::time_point now) {
  auto malformed = [] { return Unexpected(Error("tls: malformed delegated credential")); };
  if (dc.size() < 4 + 2 + 3) return malformed();
  uint32_t valid_time = static_cast<uint32_t>(dc[0]) << 24 | static_cast<uint32_t>(dc[1]) << 16 |
                        static_cast<uint32_t>(dc[2]) << 8 | dc[3];
  uint16_t dc_scheme = static_cast<uint16_t>(dc[4] << 8 | dc[5]);
  size_t spki_len = static_cast<size_t>(dc[6]) << 16 | static_cast<size_t>(dc[7]) << 8 | dc[8];
  if (spki_len == 0 || dc.size() < 9 + spki_len + 4) return malformed();
  auto cred = dc.first(9 + spki_len);
  size_t at = cred.size();
  uint16_t algorithm = static_cast<uint16_t>(dc[at] << 8 | dc[at + 1]);
  size_t sig_len = static_cast<size_t>(dc[at + 2]) << 8 | dc[at + 3];
  if (dc.size() != at + 4 + sig_len) return malformed();
  auto sig = dc.subspan(at + 4, sig_len);

  // The leaf must allow delegation: the DelegationUsage extension and the
  // digitalSignature key usage.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.44363.44", 1);
  int idx = X509_get_ext_by_OBJ(leaf, oid, -1);
  ASN1_OBJECT_free(oid);
  uint32_t usage = X509_get_key_usage(leaf);
  if (idx < 0 || (usage != UINT32_MAX && !(usage & KU_DIGITAL_SIGNATURE))) {
    return Unexpected(Error("tls: certificate does not allow delegated credentials"));
  }
  // At most 7 days left, and not expired: valid_time counts from the
  // certificate's notBefore.
  const ASN1_TIME* nb = X509_get0_notBefore(leaf);
  struct tm tm {};
  if (ASN1_TIME_to_tm(nb, &tm) != 1) return malformed();
  auto not_before = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto expiry = not_before + std::chrono::seconds(valid_time);
  if (now >= expiry) return Unexpected(Error("tls: delegated credential expired"));
  if (expiry - now > std::chrono::hours(24 * 7)) {
    return Unexpected(Error("tls: delegated credential valid for too long"));
  }
  if (std::find(allowed.begin(), allowed.end(), dc_scheme) == allowed.end()) {
    return Unexpected(
        Errorf("tls: delegated credential uses unoffered algorithm 0x{:04x}", dc_scheme));
  }
  // Signed by the leaf over the certificate and the credential.
  Bytes content(64, 0x20);
  for (char c : std::string_view("TLS, server delegated credentials")) {
    content.push_back(static_cast<uint8_t>(c));
  }
  content.push_back(0);
  int n = i2d_X509(leaf, nullptr);
  if (n <= 0) return malformed();
  size_t cert_at = content.size();
  content.resize(cert_at + static_cast<size_t>(n));
  uint8_t* q = content.data() + cert_at;
  i2d_X509(leaf, &q);
  content.insert(content.end(), cred.begin(), cred.end());
  content.push_back(static_cast<uint8_t>(algorithm >> 8));
  content.push_back(static_cast<uint8_t>(algorithm));
  if (auto ok = VerifySignature(algorithm, X509_get0_pubkey(leaf), content, sig, true); !ok) {
    return Unexpected(Wrap(ok.error(), "tls: invalid delegated credential"));
  }
  const uint8_t* p = cred.data() + 9;
  DelegatedKey out;
  out.key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_len)));
  if (!out.key || p != cred.data() + cred.size()) {
    ERR_clear_error();
    return malformed();
  }
  out.scheme = dc_scheme;
  return out;
}

}  // namespace quarl::tls::crypto
