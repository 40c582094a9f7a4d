#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/component/ech/ech.h"
#include "proxycore/component/ech/echparser/echparser.h"

namespace quarl::ech {
namespace {

using Bytes = std::vector<uint8_t>;
using echparser::ParseECHConfigList;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// A record of `version` around `contents`.
Bytes Record(uint16_t version, const Bytes& contents) {
  Bytes b;
  Put16(b, version);
  Put16(b, contents.size());
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}
Bytes List(const std::vector<Bytes>& records) {
  Bytes body;
  for (const auto& r : records) body.insert(body.end(), r.begin(), r.end());
  Bytes b;
  Put16(b, body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
std::string ErrorOf(const Bytes& list) {
  auto r = ParseECHConfigList(list);
  return r ? "ok" : r.error().Message();
}

// The worked example list: config id 2a, X25519, two suites, public.example.
const Bytes kList = Hex(
    "0045fe0d00412a002000203948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d0008"
    "0001000100010003000e7075626c69632e6578616d706c650000");

TEST(ECHConfigListTest, ParsesEveryField) {
  auto list = ParseECHConfigList(kList);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const auto& c = (*list)[0];
  EXPECT_EQ(c.raw, Bytes(kList.begin() + 2, kList.end()));
  EXPECT_EQ(c.Version, 0xfe0d);
  EXPECT_EQ(c.Length, 0x41);
  EXPECT_EQ(c.ConfigID, 0x2a);
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(c.PublicKey, Hex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d"));
  EXPECT_EQ(c.SymmetricCipherSuite,
            (std::vector<echparser::ECHCipher>{{1, 1}, {1, 3}}));
  EXPECT_EQ(c.MaxNameLength, 0);
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.example");
  EXPECT_TRUE(c.Extensions.empty());
}

TEST(ECHConfigListTest, OtherVersionsAreSkippedAndExtensionsRead) {
  Bytes contents(kList.begin() + 6, kList.end() - 2);
  contents.insert(contents.end(), {0x00, 0x09, 0xfa, 0xfa, 0x00, 0x01, 0x07, 0x00, 0x10, 0x00, 0x00});
  auto list = ParseECHConfigList(List({Record(0xfe0c, {1, 2, 3}), Record(0xfe0d, contents)}));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Extensions,
            (std::vector<echparser::ECHExtension>{{0xfafa, {7}}, {0x0010, {}}}));

  auto only_other = ParseECHConfigList(List({Record(0xfe0c, {})}));
  ASSERT_TRUE(only_other);
  EXPECT_TRUE(only_other->empty());
  auto empty = ParseECHConfigList(Bytes{0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ECHConfigListTest, MalformedListsAndRecords) {
  const Bytes good = Record(0xfe0d, Bytes(kList.begin() + 6, kList.end()));
  struct Case {
    const char* name;
    Bytes list;
    std::string error;
  };
  // Contents cut just before each field.
  auto cut = [&](size_t n) { return List({Record(0xfe0d, Bytes(kList.begin() + 6, kList.begin() + 6 + static_cast<long>(n)))}); };
  std::vector<Case> cases = {
      {"one byte", {0}, "tls: malformed ECHConfigList"},
      {"length too long", {0, 5, 0xfe, 0x0d, 0, 0}, "tls: malformed ECHConfigList"},
      {"length too short", {0, 1, 0xfe, 0x0d}, "tls: malformed ECHConfigList"},
      {"three bytes left", {0, 3, 0xfe, 0x0d, 0}, "tls: malformed ECHConfig"},
      {"record longer than list", {0, 4, 0xfe, 0x0d, 0, 1},
       "tls: malformed ECHConfig, invalid length field"},
      {"no config_id", cut(0), "tls: malformed ECHConfig, invalid config_id field"},
      {"no kem_id", cut(1), "tls: malformed ECHConfig, invalid kem_id field"},
      {"short public_key", cut(10), "tls: malformed ECHConfig, invalid public_key field"},
      {"no cipher_suites", cut(37), "tls: malformed ECHConfig, invalid cipher_suites field"},
      {"no maximum_name_length", cut(47), "tls: malformed ECHConfig, invalid maximum_name_length field"},
      {"no public_name", cut(48), "tls: malformed ECHConfig, invalid public_name field"},
      {"no extensions", cut(63), "tls: malformed ECHConfig, invalid extensions field"},
      // A good record after a bad one does not save the list.
      {"bad then good", List({Record(0xfe0d, {1}), good}),
       "tls: malformed ECHConfig, invalid kem_id field"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.list), c.error) << c.name;

  // Odd cipher-suite and extension bodies.
  Bytes suites = {0x2a, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
  EXPECT_EQ(ErrorOf(List({Record(0xfe0d, suites)})),
            "tls: malformed ECHConfig, invalid cipher_suites aead_id field");
  Bytes exts = {0x2a, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'a', 0x00, 0x03, 0, 1, 0};
  EXPECT_EQ(ErrorOf(List({Record(0xfe0d, exts)})),
            "tls: malformed ECHConfig, invalid extensions data field");
}

TEST(ECHConfigListTest, FieldsAreReadWithinTheirOwnRecord) {
  // The first record's length ends before its public name; the bytes of the
  // next record must not be taken for it.
  Bytes first = {0x2a, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
  Bytes second = {0x01, 'x', 0x00, 0x00, 0x00};
  auto list = List({Record(0xfe0d, first), Record(0xfe0c, second)});
  EXPECT_EQ(ErrorOf(list), "tls: malformed ECHConfig, invalid public_name field");

  auto one = echparser::ParseECHConfig(Record(0xfe0d, Bytes(kList.begin() + 6, kList.end())));
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->first);
}

std::string Pem(const std::string& type, const Bytes& payload) {
  std::string b64(4 * ((payload.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), payload.data(),
                          static_cast<int>(payload.size()));
  b64.resize(static_cast<size_t>(n));
  std::string body;
  for (size_t i = 0; i < b64.size(); i += 64) body += b64.substr(i, 64) + "\n";
  return "-----BEGIN " + type + "-----\n" + body + "-----END " + type + "-----\n";
}

TEST(ECHKeysTest, PayloadPairs) {
  Bytes config(kList.begin() + 2, kList.end());
  Bytes sk(32, 7);
  Bytes payload;
  for (int i = 0; i < 2; ++i) {
    Put16(payload, sk.size());
    payload.insert(payload.end(), sk.begin(), sk.end());
    Put16(payload, config.size());
    payload.insert(payload.end(), config.begin(), config.end());
  }
  auto keys = UnmarshalECHKeys(payload);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].Config, config);
  EXPECT_EQ((*keys)[1].PrivateKey, sk);
  EXPECT_FALSE((*keys)[1].SendAsRetry);

  EXPECT_EQ(UnmarshalECHKeys({}).error().Message(), "empty ECH keys");
  EXPECT_EQ(UnmarshalECHKeys(Bytes{0, 3, 1, 2}).error().Message(), "error parsing private key");
  EXPECT_EQ(UnmarshalECHKeys(Bytes{0, 1, 1, 0, 2, 9}).error().Message(), "error parsing config");

  // The PEM form: leading text ignored, nothing after the block.
  auto pem = Pem("ECH KEYS", payload);
  auto loaded = loadECHKey("some comment\n" + pem);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_TRUE(loadECHKey(pem.substr(0, pem.size() - 1)));  // no final newline
  EXPECT_EQ(loadECHKey(pem + "more\n").error().Message(), "invalid ECH keys pem");
  EXPECT_EQ(loadECHKey(Pem("PRIVATE KEY", payload)).error().Message(), "invalid ECH keys pem");
  EXPECT_EQ(loadECHKey("not pem").error().Message(), "invalid ECH keys pem");
  EXPECT_EQ(loadECHKey(Pem("ECH KEYS", {})).error().Message(),
            "parse ECH keys: empty ECH keys");
}

TEST(ECHClientHandleTest, StoresTheListForTheServerName) {
  boost::asio::io_context io;
  auto cfg = [] {
    tls::UTLSConfig u;
    u.TLS = std::make_shared<ca::TLSConfig>();
    u.TLS->ServerName = "inner.example";
    return u;
  };
  auto seen = std::make_shared<std::string>();
  auto good = std::make_shared<Config>();
  good->GetEncryptedClientHelloConfigList =
      [seen](ContextPtr, std::string name) -> boost::asio::awaitable<Result<Bytes>> {
    *seen = name;
    co_return kList;
  };
  auto bad = std::make_shared<Config>();
  bad->GetEncryptedClientHelloConfigList =
      [](ContextPtr, std::string) -> boost::asio::awaitable<Result<Bytes>> {
    co_return Unexpected(Error("no ECH config found in DNS records"));
  };

  auto u = cfg();
  ASSERT_TRUE(net::testing::RunCo(io, ClientHandleUTLS(good, Background(), u)));
  EXPECT_EQ(*seen, "inner.example");
  EXPECT_EQ(u.EncryptedClientHelloConfigList, kList);

  auto v = cfg();
  auto r = net::testing::RunCo(io, ClientHandleUTLS(bad, Background(), v));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "resolve ECH config error: no ECH config found in DNS records");
  EXPECT_TRUE(v.EncryptedClientHelloConfigList.empty());

  auto w = cfg();
  EXPECT_TRUE(net::testing::RunCo(io, ClientHandleUTLS(nullptr, Background(), w)));
  EXPECT_TRUE(w.EncryptedClientHelloConfigList.empty());
}

}  // namespace
}  // namespace quarl::ech
