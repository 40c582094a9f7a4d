#include "proxycore/component/tls/crypto.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace quarl::tls::crypto {
namespace {

Bytes Compress(uint16_t alg, const Bytes& in) {
  Bytes out(in.size() + 1024);
  size_t n = out.size();
  switch (alg) {
    case 1: {
      uLongf z = static_cast<uLongf>(n);
      compress(out.data(), &z, in.data(), static_cast<uLong>(in.size()));
      n = z;
      break;
    }
    case 2:
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            in.size(), in.data(), &n, out.data());
      break;
    default:
      n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
      break;
  }
  out.resize(n);
  return out;
}

TEST(CertificateCompressionTest, InflatesToExactlyTheAnnouncedLength) {
  Bytes body(5000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i % 97);
  for (uint16_t alg : {1, 2, 3}) {
    SCOPED_TRACE(alg);
    Bytes packed = Compress(alg, body);
    auto out = Decompress(alg, packed, body.size());
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, body);
    // A length that disagrees with the data, either way, is refused.
    EXPECT_FALSE(Decompress(alg, packed, body.size() - 1).has_value());
    EXPECT_FALSE(Decompress(alg, packed, body.size() + 1).has_value());
    Bytes bad = packed;
    bad.resize(bad.size() / 2);
    EXPECT_FALSE(Decompress(alg, bad, body.size()).has_value());
  }
  EXPECT_EQ(Decompress(4, body, 10).error().Message(),
            "tls: unsupported certificate compression 4");
}

TEST(KeyScheduleTest, RFC8448SimpleHandshakeSecrets) {
  // RFC 8448 section 3: the early secret with no PSK and the handshake
  // secret from the given ECDHE secret, and the derived client key.
  auto hex = [](std::string_view h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  const EVP_MD* md = EVP_sha256();
  Bytes early = HKDFExtract(md, {}, Bytes(32, 0));
  EXPECT_EQ(early, hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
  Bytes derived = ExpandLabel(md, early, "derived", Hash(md, {}), 32);
  EXPECT_EQ(derived, hex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
  Bytes hs = HKDFExtract(md, derived,
                         hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"));
  EXPECT_EQ(hs, hex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));
  Bytes c_hs = hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(ExpandLabel(md, c_hs, "key", {}, 16), hex("dbfaa693d1762c5b666af5d950258d01"));
  EXPECT_EQ(ExpandLabel(md, c_hs, "iv", {}, 12), hex("5bd3c71b836e0b76bb73265f"));
}

TEST(KeyShareTest, RFC7748X25519AndDegeneratePeers) {
  auto mine = NewKeyShare(kX25519);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->pub.size(), 32u);
  EXPECT_FALSE(SharedSecret(*mine, Bytes(32, 0)).has_value());  // low order: all-zero secret
  EXPECT_FALSE(SharedSecret(*mine, Bytes(31, 9)).has_value());
  auto p256 = NewKeyShare(kSecp256r1);
  ASSERT_TRUE(p256.has_value());
  EXPECT_EQ(p256->pub.size(), 65u);
  Bytes off_curve(65, 1);
  off_curve[0] = 4;
  EXPECT_FALSE(SharedSecret(*p256, off_curve).has_value());
  auto peer = NewKeyShare(kSecp256r1);
  auto s1 = SharedSecret(*p256, peer->pub), s2 = SharedSecret(*peer, p256->pub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
}

}  // namespace
}  // namespace quarl::tls::crypto
