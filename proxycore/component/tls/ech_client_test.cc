#include "proxycore/component/tls/ech_client.h"

#include <gtest/gtest.h>

#include <string>

namespace quarl::tls {
namespace {

using crypto::Bytes;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(ECHClientTest, AcceptanceConfirmation) {
  Bytes random(32, 0x22), hash(32, 0x11);
  EXPECT_EQ(ECHConfirmation(EVP_sha256(), random, hash, "ech accept confirmation"),
            Hex("97902396f434246b"));
  EXPECT_EQ(ECHConfirmation(EVP_sha256(), random, hash, "hrr ech accept confirmation"),
            Hex("1de7a709ef0bb6b0"));
}

TEST(ECHClientTest, PublicNames) {
  const std::pair<const char*, bool> cases[] = {
      {"public.example", true}, {"a", true},           {"a-b.c1", true},
      {"x.123a", true},         {"0x", false},         {"1.2.3.4", false},
      {"example.0x1f", false},  {"example.0xg", true}, {".example", false},
      {"example.", false},      {"a..b", false},       {"-a.b", false},
      {"a_b.c", false},         {"", false},           {"x.123", false},
  };
  for (auto [name, ok] : cases) EXPECT_EQ(internal::ValidPublicName(name), ok) << name;
  EXPECT_FALSE(internal::ValidPublicName(std::string(64, 'a') + ".b"));
  EXPECT_TRUE(internal::ValidPublicName(std::string(63, 'a') + ".b"));
}

TEST(ECHClientTest, ConfigurationChoiceAndSealing) {
  // The first record uses an unknown KEM, the second a mandatory unknown
  // extension, the third an IPv4-like public name; the fourth is usable.
  auto record = [](uint8_t id, uint16_t kem, Bytes exts, std::string name) {
    Bytes c = {id, static_cast<uint8_t>(kem >> 8), static_cast<uint8_t>(kem), 0, 32};
    Bytes pk = Hex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
    c.insert(c.end(), pk.begin(), pk.end());
    c.insert(c.end(), {0, 8, 0, 1, 0, 0x7f, 0, 1, 0, 3, 40, static_cast<uint8_t>(name.size())});
    c.insert(c.end(), name.begin(), name.end());
    c.push_back(static_cast<uint8_t>(exts.size() >> 8));
    c.push_back(static_cast<uint8_t>(exts.size()));
    c.insert(c.end(), exts.begin(), exts.end());
    Bytes r = {0xfe, 0x0d, static_cast<uint8_t>(c.size() >> 8), static_cast<uint8_t>(c.size())};
    r.insert(r.end(), c.begin(), c.end());
    return r;
  };
  Bytes body;
  for (const auto& r : {record(1, 0x0010, {}, "a.example"),
                        record(2, 0x0020, {0x80, 0x01, 0, 0}, "b.example"),
                        record(3, 0x0020, {}, "10.0.0.1"),
                        record(4, 0x0020, {0x0a, 0x0a, 0, 0}, "public.example")}) {
    body.insert(body.end(), r.begin(), r.end());
  }
  Bytes list = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  list.insert(list.end(), body.begin(), body.end());
  auto offer = NewECHOffer(list);
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(offer->config.ConfigID, 4);
  EXPECT_EQ(offer->public_name, "public.example");
  EXPECT_EQ(offer->suite.aead, hpke::kAeadChaCha20Poly1305);  // the unknown AEAD is passed over

  auto id = GetFingerprint("chrome").first;
  auto inner = Hello::New(id, "inner.example");
  ASSERT_TRUE(inner);
  auto outer = SealECH(*offer, **inner, id);
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_EQ((*outer)->ServerName(), "public.example");
  EXPECT_EQ((*outer)->SessionID(), (*inner)->SessionID());
  EXPECT_NE((*outer)->Random(), (*inner)->Random());
  const Bytes& m = (*outer)->Message();
  std::string_view text(reinterpret_cast<const char*>(m.data()), m.size());
  EXPECT_EQ(text.find("inner.example"), std::string_view::npos);

  EXPECT_EQ(NewECHOffer(Bytes{0, 0}).error().Message(), "tls: no usable ECH configuration");
  EXPECT_EQ(NewECHOffer(Bytes{0, 2, 0}).error().Message(), "tls: malformed ECHConfigList");
}

TEST(ECHClientTest, EncodedInnerDropsTheSessionIdAndPads) {
  auto inner = Hello::New(GetFingerprint("firefox").first, "abc.example");
  ASSERT_TRUE(inner);
  const Bytes& m = (*inner)->Message();
  for (uint8_t max_len : {0, 11, 40, 255}) {
    Bytes e = internal::EncodeInner(m, 11, max_len);
    EXPECT_EQ(e.size() % 32, 0u);
    EXPECT_EQ(e[34], 0);  // empty session id
    size_t plain = m.size() - 4 - 32;
    EXPECT_GE(e.size(), plain + (max_len > 11 ? max_len - 11 : 0));
    EXPECT_LT(e.size(), plain + (max_len > 11 ? max_len - 11 : 0) + 32);
    EXPECT_TRUE(std::equal(e.begin() + 35, e.begin() + static_cast<long>(plain), m.begin() + 4 + 35 + 32));
  }
  // Without a server name the name length is padded for in full.
  EXPECT_GE(internal::EncodeInner(m, 0, 40).size(), m.size() - 36 + 49);
}

}  // namespace
}  // namespace quarl::tls
