#include "proxycore/transport/shadowsocks/core/core.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace quarl::core {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Md5(const Bytes& in) {
  Bytes out(16);
  EVP_Digest(in.data(), in.size(), out.data(), nullptr, EVP_md5(), nullptr);
  return out;
}

TEST(ShadowsocksCore, Kdf) {
  Bytes pw = {'p', 'w'};
  auto k16 = Kdf("pw", 16), k32 = Kdf("pw", 32), k24 = Kdf("pw", 24);
  EXPECT_EQ(k16, Md5(pw));
  Bytes second = k16;
  second.insert(second.end(), pw.begin(), pw.end());
  Bytes want = k16;
  auto m2 = Md5(second);
  want.insert(want.end(), m2.begin(), m2.end());
  EXPECT_EQ(k32, want);
  EXPECT_EQ(k24, Bytes(k32.begin(), k32.begin() + 24));
  EXPECT_EQ(Kdf("", 16), Md5({}));
}

// Names fold case and accept the listed aliases; families and sizes follow
// the table; unknown names and wrong keys are refused with their messages.
TEST(ShadowsocksCore, PickCipher) {
  struct Case {
    std::string name;
    std::string family;  // "aead", "stream", "dummy" or an error text
    size_t size;         // salt or IV size
  } cases[] = {
      {"aes-256-gcm", "aead", 32},
      {"AES-256-GCM", "aead", 32},
      {"aead_aes_256_gcm", "aead", 32},
      {"aes-192-gcm", "aead", 24},
      {"aes-128-ccm", "aead", 16},
      {"chacha20-ietf-poly1305", "aead", 32},
      {"xchacha8-ietf-poly1305", "aead", 32},
      {"chacha20-ietf", "stream", 12},
      {"chacha20", "stream", 8},
      {"xchacha20", "stream", 24},
      {"aes-128-cfb", "stream", 16},
      {"rc4-md5", "stream", 16},
      {"Dummy", "dummy", 0},
      {"none", "cipher not supported", 0},
      {"aes-128-gcm-siv", "cipher not supported", 0},
  };
  for (const auto& c : cases) {
    auto r = PickCipher(c.name, {}, "");
    if (c.family == "aead") {
      ASSERT_TRUE(r) << c.name;
      auto* a = dynamic_cast<const AeadCipher*>(r->get());
      ASSERT_NE(a, nullptr) << c.name;
      EXPECT_EQ(a->cipher->SaltSize(), c.size) << c.name;
      EXPECT_EQ(a->key.size(), KeySize(c.name));
    } else if (c.family == "stream") {
      ASSERT_TRUE(r) << c.name;
      auto* s = dynamic_cast<const StreamCipher*>(r->get());
      ASSERT_NE(s, nullptr) << c.name;
      EXPECT_EQ(s->cipher->IVSize(), c.size) << c.name;
    } else if (c.family == "dummy") {
      ASSERT_TRUE(r);
      EXPECT_NE(dynamic_cast<const DummyCipher*>(r->get()), nullptr);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.family);
    }
  }
  auto bad = PickCipher("AEAD_AES_128_GCM", Bytes(15), "");
  EXPECT_EQ(bad.error().Message(), "key size error: need 16 bytes");
  // A given key wins over the password.
  auto given = PickCipher("aes-128-gcm", Bytes(16, 1), "ignored");
  EXPECT_EQ(dynamic_cast<const AeadCipher*>(given->get())->key, Bytes(16, 1));
}

// The ciphers only the methods name: exact names, keys from the password,
// salts as long as the key; the registry still refuses them.
TEST(ShadowsocksCore, PickMethodAEAD) {
  struct Case {
    std::string name;
    size_t key;
  } cases[] = {{"aes-128-gcm-siv", 16},    {"aes-256-gcm-siv", 32},   {"aegis-128l", 16},
               {"aegis-256", 32},          {"ascon128", 16},          {"ascon128a", 16},
               {"rabbit128-poly1305", 16}, {"deoxys-ii-256-128", 32}, {"aez-384", 48},
               {"lea-128-gcm", 16},        {"lea-192-gcm", 24},       {"lea-256-gcm", 32}};
  for (const auto& c : cases) {
    ASSERT_TRUE(IsMethodAEAD(c.name)) << c.name;
    auto r = PickMethodAEAD(c.name, "pw");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    auto* a = dynamic_cast<const AeadCipher*>(r->get());
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->key, Kdf("pw", c.key)) << c.name;
    EXPECT_EQ(a->cipher->SaltSize(), c.key) << c.name;
    auto enc = a->cipher->Encrypter(Bytes(c.key, 7));
    ASSERT_TRUE(enc) << c.name;
    EXPECT_EQ((*enc)->Overhead(), 16u);
    EXPECT_EQ(PickCipher(c.name, {}, "pw").error().Message(), "cipher not supported") << c.name;
  }
  for (std::string name : {"AEGIS-256", "aegis", "aes-128-gcm"}) {
    EXPECT_FALSE(IsMethodAEAD(name)) << name;
    EXPECT_EQ(PickMethodAEAD(name, "pw").error().Message(), "cipher not supported") << name;
  }
}

}  // namespace
}  // namespace quarl::core
