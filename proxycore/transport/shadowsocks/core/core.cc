#include "proxycore/transport/shadowsocks/core/core.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <openssl/evp.h>

#include "proxycore/common/crypto/aegis.h"
#include "proxycore/common/crypto/ascon.h"
#include "proxycore/common/crypto/aez.h"
#include "proxycore/common/crypto/deoxys.h"
#include "proxycore/common/crypto/gcmsiv.h"
#include "proxycore/common/crypto/lea.h"
#include "proxycore/common/crypto/rabbit.h"

namespace quarl::core {
namespace {

using AeadNew = Result<shadowaead::CipherPtr> (*)(std::span<const uint8_t>);
using StreamNew = Result<shadowstream::CipherPtr> (*)(std::span<const uint8_t>);

struct AeadEntry {
  size_t key;
  AeadNew make;
};
struct StreamEntry {
  size_t key;
  StreamNew make;
};

const std::map<std::string, AeadEntry, std::less<>>& AeadTable() {
  static const std::map<std::string, AeadEntry, std::less<>> t = {
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_AES_128_CCM", {16, shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, shadowaead::AESCCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, shadowaead::Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, shadowaead::XChacha8Poly1305}},
  };
  return t;
}

Result<shadowstream::CipherPtr> RC4MD5(std::span<const uint8_t> key) {
  return shadowstream::RC4MD5(key);
}

const std::map<std::string, StreamEntry, std::less<>>& StreamTable() {
  static const std::map<std::string, StreamEntry, std::less<>> t = {
      {"RC4-MD5", {16, RC4MD5}},
      {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},
      {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},
      {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},
      {"CHACHA20", {32, shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}},
      {"XCHACHA20", {32, shadowstream::Xchacha20}},
  };
  return t;
}

std::string Canonical(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::toupper(c); });
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  if (auto it = aliases.find(n); it != aliases.end()) return it->second;
  return n;
}

struct MethodAeadEntry {
  std::string_view name;
  size_t key;
  shadowaead::MakeAEAD make;
};

// Every cipher here has 16-byte tags, as the framing requires.
constexpr MethodAeadEntry kMethodAead[] = {
    {"aes-128-gcm-siv", 16, crypto::NewAESGCMSIV},
    {"aes-256-gcm-siv", 32, crypto::NewAESGCMSIV},
    {"aegis-128l", 16, crypto::NewAEGIS128L},
    {"aegis-256", 32, crypto::NewAEGIS256},
    {"ascon128", 16, crypto::NewAscon128},
    {"ascon128a", 16, crypto::NewAscon128a},
    {"rabbit128-poly1305", 16, crypto::NewRabbitPoly1305},
    {"aez-384", 48, crypto::NewAEZ},
    {"deoxys-ii-256-128", 32, crypto::NewDeoxysII256},
    {"lea-128-gcm", 16, crypto::NewLEAGCM},
    {"lea-192-gcm", 24, crypto::NewLEAGCM},
    {"lea-256-gcm", 32, crypto::NewLEAGCM},
};

const MethodAeadEntry* FindMethodAEAD(std::string_view method) {
  for (const auto& e : kMethodAead) {
    if (e.name == method) return &e;
  }
  return nullptr;
}

}  // namespace

bool IsMethodAEAD(std::string_view method) { return FindMethodAEAD(method) != nullptr; }

Result<CipherPtr> PickMethodAEAD(std::string_view method, std::string_view password) {
  auto* e = FindMethodAEAD(method);
  if (!e) return Unexpected(ErrCipherNotSupported);
  auto key = Kdf(password, e->key);
  auto c = shadowaead::NewCipher(key, e->make);
  if (!c) return Unexpected(c.error());
  return std::make_shared<AeadCipher>(*c, std::move(key));
}

std::vector<uint8_t> Kdf(std::string_view password, size_t key_len) {
  std::vector<uint8_t> out, prev;
  while (out.size() < key_len) {
    std::vector<uint8_t> in(prev);
    in.insert(in.end(), password.begin(), password.end());
    uint8_t md[16];
    EVP_Digest(in.data(), in.size(), md, nullptr, EVP_md5(), nullptr);
    prev.assign(md, md + 16);
    out.insert(out.end(), md, md + 16);
  }
  out.resize(key_len);
  return out;
}

size_t KeySize(std::string_view name) {
  auto n = Canonical(name);
  if (auto it = AeadTable().find(n); it != AeadTable().end()) return it->second.key;
  if (auto it = StreamTable().find(n); it != StreamTable().end()) return it->second.key;
  return 0;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key,
                             std::string_view password) {
  auto n = Canonical(name);
  if (n == "DUMMY") return std::make_shared<DummyCipher>();
  std::vector<uint8_t> k(key.begin(), key.end());
  if (auto it = AeadTable().find(n); it != AeadTable().end()) {
    if (k.empty()) k = Kdf(password, it->second.key);
    if (k.size() != it->second.key) return Unexpected(crypto::KeySizeError(it->second.key));
    auto c = it->second.make(k);
    if (!c) return Unexpected(c.error());
    return std::make_shared<AeadCipher>(*c, std::move(k));
  }
  if (auto it = StreamTable().find(n); it != StreamTable().end()) {
    if (k.empty()) k = Kdf(password, it->second.key);
    if (k.size() != it->second.key) return Unexpected(crypto::KeySizeError(it->second.key));
    auto c = it->second.make(k);
    if (!c) return Unexpected(c.error());
    return std::make_shared<StreamCipher>(*c, std::move(k));
  }
  return Unexpected(ErrCipherNotSupported);
}

}  // namespace quarl::core
