#include "proxycore/transport/sudoku/crypto/aead_conn.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/testing.h"
#include "proxycore/transport/sudoku/crypto/keys.h"

namespace quarl::sudoku {
namespace {

using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;
using net::testing::RunCo;

using testing::ReadAll;

class SudokuAEAD : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<MemConn> mem = std::make_shared<MemConn>(io.get_executor());

  net::ConnPtr Reader(const Bytes& wire, const char* method = "chacha20-poly1305") {
    auto in = std::make_shared<MemConn>(io.get_executor());
    in->input = wire;
    return *NewAEADConn(in, "seed", method);
  }
};

TEST_F(SudokuAEAD, RecordBoundariesAndRoundTrip) {
  std::mt19937 rng(5);
  for (const char* method : {"aes-128-gcm", "chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    struct Case {
      size_t n;
      std::vector<size_t> lengths;  // the records' length fields
    };
    for (const Case& c : {Case{1, {29}}, Case{65507, {65535}}, Case{65508, {65535, 29}},
                          Case{200000, {65535, 65535, 65535, 3479 + 28}}}) {
      mem->writes.clear();
      auto w = *NewAEADConn(mem, "seed", method);
      Bytes data(c.n);
      for (auto& x : data) x = static_cast<uint8_t>(rng());
      ASSERT_EQ(RunCo(io, w->Write(data)).value(), c.n);
      ASSERT_EQ(mem->writes.size(), c.lengths.size());
      for (size_t i = 0; i < c.lengths.size(); ++i) {
        const Bytes& rec = mem->writes[i];
        EXPECT_EQ(size_t{rec[0]} << 8 | rec[1], c.lengths[i]);
        EXPECT_EQ(rec.size(), c.lengths[i] + 2);
      }
      auto got = RunCo(io, ReadAll(*Reader(mem->Written(), method), 1000));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, data);
    }
  }
  mem->writes.clear();
  EXPECT_EQ(RunCo(io, (*NewAEADConn(mem, "seed", "aes-128-gcm"))->Write({})).value(), 0u);
  EXPECT_TRUE(mem->writes.empty());
}

// The record key is SHA-256 of the seed (its first half for AES-128-GCM)
// and the nonce travels in front of the sealed chunk.
TEST_F(SudokuAEAD, RecordOpensWithTheSeedDigest) {
  uint8_t key[32];
  SHA256(reinterpret_cast<const uint8_t*>("seed"), 4, key);
  for (const char* method : {"aes-128-gcm", "chacha20-poly1305"}) {
    auto aead = std::string(method) == "aes-128-gcm" ? *crypto::NewAESGCM(std::span(key, 16))
                                                     : *crypto::NewChaCha20Poly1305(std::span(key, 32));
    mem->writes.clear();
    ASSERT_TRUE(RunCo(io, (*NewAEADConn(mem, "seed", method))->Write(Bytes{'h', 'i', '!'})));
    const Bytes& rec = mem->writes.at(0);
    ASSERT_EQ(rec.size(), 2u + 12 + 3 + 16);
    Bytes plain(3);
    ASSERT_TRUE(aead->Open(plain.data(), std::span(rec.data() + 2, 12),
                           std::span(rec.data() + 14, rec.size() - 14)))
        << method;
    EXPECT_EQ(plain, (Bytes{'h', 'i', '!'}));
  }
}

TEST_F(SudokuAEAD, BadRecords) {
  ASSERT_TRUE(RunCo(io, (*NewAEADConn(mem, "seed", "chacha20-poly1305"))->Write(Bytes(100, 7))));
  Bytes good = mem->Written();
  Bytes flipped = good;
  flipped[50] ^= 0x01;
  Bytes short_frame = {0x00, 0x0B};
  short_frame.resize(2 + 11);
  Bytes no_tag = {0x00, 0x0D};
  no_tag.resize(2 + 13);
  Bytes truncated(good.begin(), good.end() - 5);
  Bytes empty_record;
  {
    mem->writes.clear();
    // An empty plaintext record, sealed by hand.
    uint8_t key[32];
    SHA256(reinterpret_cast<const uint8_t*>("seed"), 4, key);
    auto a = *crypto::NewChaCha20Poly1305(std::span(key, 32));
    empty_record = {0x00, 28};
    empty_record.resize(2 + 28);
    a->Seal(empty_record.data() + 14, std::span(empty_record.data() + 2, 12), {});
    empty_record.insert(empty_record.end(), good.begin(), good.end());
  }
  struct Case {
    const char* what;
    Bytes wire;
    std::string error;
  };
  for (const Case& c : {Case{"flipped bit", flipped, "decryption failed"},
                        Case{"length 11", short_frame, "frame too short"},
                        Case{"no room for a tag", no_tag, "decryption failed"},
                        Case{"truncated", truncated, "unexpected EOF"},
                        Case{"empty record", empty_record, "EOF"}}) {
    Bytes buf(200);
    auto r = RunCo(io, Reader(c.wire)->Read(buf));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.error) << c.what;
  }
}

TEST_F(SudokuAEAD, Methods) {
  auto none = NewAEADConn(mem, "", "none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get(), mem.get()) << "none adds no layer";
  for (const char* bad : {"AES-128-GCM", "aes-256-gcm", ""}) {
    auto r = NewAEADConn(mem, "seed", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("unsupported cipher: ") + bad);
  }
}

std::string Hex(const uint8_t* b, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", b[i]);
  return s;
}

TEST(SudokuKeys, RecoverPublicKey) {
  const std::string one = "01" + std::string(62, '0');
  const std::string zero(64, '0');
  // The group order itself: the smallest non-canonical scalar.
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  struct Case {
    std::string key;
    std::string public_or_error;
  };
  const Case cases[] = {
      {one, "5866666666666666666666666666666666666666666666666666666666666666"},
      {zero, "01" + std::string(62, '0')},
      {zero + one, "5866666666666666666666666666666666666666666666666666666666666666"},
      {order, "invalid scalar: edwards25519: invalid scalar encoding"},
      {order + one, "invalid scalar r: edwards25519: invalid scalar encoding"},
      {one + order, "invalid scalar k: edwards25519: invalid scalar encoding"},
      {std::string(40, 'a'), "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"},
      {"", "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"},
      {"abc", "invalid hex: encoding/hex: odd length hex string"},
      {"my secret", "invalid hex: encoding/hex: invalid byte: U+006D 'm'"},
  };
  for (const auto& c : cases) {
    auto p = RecoverPublicKey(c.key);
    EXPECT_EQ(p ? EncodePoint(*p) : p.error().Message(), c.public_or_error) << c.key;
  }
}

TEST(SudokuKeys, SplitPairsShareTheMasterPublicText) {
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 20; ++i) {
    uint8_t s[32], r[32], k[32];
    crypto_core_ed25519_scalar_random(s);
    crypto_core_ed25519_scalar_random(r);
    crypto_core_ed25519_scalar_sub(k, s, r);
    std::string master = ClientAEADSeed(Hex(s, 32));
    ASSERT_EQ(master.size(), 64u);
    EXPECT_EQ(ClientAEADSeed(Hex(r, 32) + Hex(k, 32)), master);
    EXPECT_EQ(ClientAEADSeed(Hex(k, 32) + Hex(r, 32)), master);
  }
  EXPECT_EQ(ClientAEADSeed("plain key"), "plain key");
  EXPECT_EQ(ClientAEADSeed(std::string(40, 'a')), std::string(40, 'a'));
}

}  // namespace
}  // namespace quarl::sudoku
