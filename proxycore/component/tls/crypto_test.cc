#include "proxycore/component/tls/crypto.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/crypto/aes_gcm_vaes.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/mlkem.h"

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

// A record opened into two places reads as one opened whole, wherever the
// split falls, and a forged tag leaves neither part holding plaintext.
TEST(AeadTest, OpenSplitAnywhereMatchesWholeAndForgeriesWipeBothParts) {
  Bytes plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 29 + 1);
  const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t aad[5] = {23, 3, 3, 0x03, 0xf8};
  for (Aead kind : {Aead::kAES128GCM, Aead::kAES256GCM, Aead::kChaCha20Poly1305}) {
    Bytes key(AeadKeyLen(kind), 0x42);
    AeadCipher c(kind, key);
    Bytes sealed;
    ASSERT_TRUE(c.Seal(nonce, aad, plain, sealed));
    for (size_t split : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{999},
                         size_t{1000}}) {
      SCOPED_TRACE(fmt::format("aead {} split {}", static_cast<int>(kind), split));
      Bytes a(split), b(plain.size() - split);
      ASSERT_TRUE(c.OpenTo(nonce, aad, sealed, a, b.data()));
      a.insert(a.end(), b.begin(), b.end());
      EXPECT_EQ(a, plain);
      Bytes forged = sealed;
      forged.back() ^= 1;
      a.assign(split, 0xee);
      b.assign(plain.size() - split, 0xee);
      EXPECT_FALSE(c.OpenTo(nonce, aad, forged, a, b.data()));
      EXPECT_EQ(a, Bytes(split, 0));
      EXPECT_EQ(b, Bytes(plain.size() - split, 0));
    }
    // The same cipher opens whole again after the split ones.
    Bytes whole;
    ASSERT_TRUE(c.Open(nonce, aad, sealed, whole));
    EXPECT_EQ(whole, plain);
  }
}

// AES-128-GCM and AES-256-GCM through every sealing and opening call against the
// library's own AES-GCM: lengths around the vector code's paths (single
// blocks, 32-byte pairs, 256-byte groups, partial last blocks), the
// additional data of QUIC short and long headers and TLS records, the
// plaintext gathered from outside bytes at odd offsets. On a CPU with VAES
// this is the vector code; elsewhere the library against itself.
class AesGcmTest : public testing::TestWithParam<Aead> {};

TEST_P(AesGcmTest, MatchesTheLibraryInEveryCall) {
  SCOPED_TRACE(quarl::crypto::NewVectorAES128GCM(std::array<uint8_t, 16>{}) ? "vector code"
                                                                            : "library only");
  Bytes key(AeadKeyLen(GetParam()));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
  auto ref = std::move(*quarl::crypto::NewAESGCM(key));
  AeadCipher c(GetParam(), key);
  ASSERT_TRUE(c.ok());
  Bytes outside(20000);
  for (size_t i = 0; i < outside.size(); ++i) outside[i] = static_cast<uint8_t>(i * 7 + 1);
  uint8_t nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0};
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 255, 256, 257, 271, 511, 512, 1200, 1399, 1400,
                   1452, 4103, 16384, 16401}) {
    for (size_t ad_len : {0, 5, 9, 21, 64}) {
      SCOPED_TRACE(fmt::format("length {} aad {}", n, ad_len));
      ++nonce[11];
      Bytes plain(outside.begin() + 3, outside.begin() + 3 + static_cast<ptrdiff_t>(n));
      Bytes aad(outside.begin() + 100, outside.begin() + 100 + static_cast<ptrdiff_t>(ad_len));
      Bytes want(n + 16);
      ref->Seal(want.data(), nonce, plain, aad);

      Bytes got;
      ASSERT_TRUE(c.Seal(nonce, aad, plain, got));
      ASSERT_EQ(got, want);
      for (size_t split : {size_t{1}, size_t{16}, n / 2 + 1, n}) {
        if (split > n) continue;
        got.assign(3, 0xaa);  // appended after what is there
        ASSERT_TRUE(c.Seal(nonce, aad, std::span(plain).first(split),
                           std::span(plain).subspan(split), got));
        ASSERT_EQ(Bytes(got.begin() + 3, got.end()), want) << "split " << split;
      }
      Bytes data = plain;
      data.resize(n + 16);
      ASSERT_TRUE(c.SealInPlace(nonce, aad, data));
      ASSERT_EQ(data, want);

      // Outside bytes: none, all, at the start, side by side, odd pieces
      // with own bytes between and after, empty ones.
      const std::vector<std::pair<size_t, size_t>> layouts[] = {
          {},
          {{0, n}},
          {{0, n / 3}},
          {{n / 4, n / 4}, {n / 2, n - n / 2}},
          {{n / 5, n / 7}, {n / 5 + n / 7 + 1, n / 9}, {n - n / 3, n / 3}},
          {{n / 2, 0}, {n / 2, 0}},
      };
      for (size_t l = 0; l < std::size(layouts); ++l) {
        Bytes in_place(n + 16, 0x55);
        std::vector<AeadCipher::Source> sources;
        for (auto [at, len] : layouts[l]) {
          sources.push_back({at, outside.data() + 3 + at, len});
        }
        // The payload's own bytes where no source covers them (short
        // messages fold some layouts onto each other: those are left out).
        size_t own = 0;
        bool fits = true;
        for (auto [at, len] : layouts[l]) {
          fits = fits && at >= own && at + len <= n;
          own = at + len;
        }
        if (!fits) continue;
        own = 0;
        for (auto [at, len] : layouts[l]) {
          std::copy(plain.begin() + static_cast<ptrdiff_t>(own),
                    plain.begin() + static_cast<ptrdiff_t>(at), in_place.begin() + static_cast<ptrdiff_t>(own));
          own = at + len;
        }
        std::copy(plain.begin() + static_cast<ptrdiff_t>(own), plain.end(),
                  in_place.begin() + static_cast<ptrdiff_t>(own));
        ASSERT_TRUE(c.SealInPlace(nonce, aad, in_place, sources));
        ASSERT_EQ(in_place, want) << "layout " << l;
      }

      Bytes opened;
      ASSERT_TRUE(c.Open(nonce, aad, want, opened));
      ASSERT_EQ(opened, plain);
      data = want;
      ASSERT_TRUE(c.OpenTo(nonce, aad, data, data.data()));  // in place
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), data.begin()));
      for (size_t split : {size_t{0}, size_t{1}, size_t{17}, n / 2, n}) {
        if (split > n) continue;
        Bytes a(split), b(n - split);
        ASSERT_TRUE(c.OpenTo(nonce, aad, want, a, b.data())) << "split " << split;
        a.insert(a.end(), b.begin(), b.end());
        ASSERT_EQ(a, plain) << "split " << split;
      }

      // Forgeries: a flipped bit anywhere in the ciphertext or tag, in the
      // additional data or the nonce, fails and leaves no plaintext.
      std::vector<size_t> flips = {n, n + 15};
      if (n > 0) flips.insert(flips.end(), {0, n - 1, n / 2});
      for (size_t at : flips) {
        Bytes bad = want;
        bad[at] ^= 0x10;
        Bytes out(n, 0xee);
        EXPECT_FALSE(c.OpenTo(nonce, aad, bad, out.data())) << "flip " << at;
        EXPECT_EQ(out, Bytes(n, 0)) << "flip " << at;
        Bytes a(n / 3, 0xee), b(n - n / 3, 0xee);
        EXPECT_FALSE(c.OpenTo(nonce, aad, bad, a, b.data())) << "split flip " << at;
        EXPECT_EQ(a, Bytes(n / 3, 0));
        EXPECT_EQ(b, Bytes(n - n / 3, 0));
      }
      if (ad_len > 0) {
        Bytes bad = aad;
        bad.back() ^= 1;
        EXPECT_FALSE(c.Open(nonce, bad, want, opened));
      }
      uint8_t other[12];
      std::copy(std::begin(nonce), std::end(nonce), other);
      other[0] ^= 0x80;
      EXPECT_FALSE(c.Open(other, aad, want, opened));
    }
  }
  // Too short to hold a tag.
  Bytes opened, short_in(15);
  EXPECT_FALSE(c.Open(nonce, {}, short_in, opened));
  EXPECT_FALSE(c.SealInPlace(nonce, {}, short_in));
  // Sources outside the plaintext or out of order are refused.
  Bytes p(100 + 16);
  const std::vector<AeadCipher::Source> bad[] = {
      {{90, outside.data(), 11}},
      {{50, outside.data(), 10}, {55, outside.data(), 10}},
      {{10, nullptr, 5}},
  };
  for (const auto& s : bad) EXPECT_FALSE(c.SealInPlace(nonce, {}, p, s));
  if (quarl::crypto::NewVectorAES128GCM(std::array<uint8_t, 16>{})) {
    EXPECT_EQ(p, Bytes(p.size(), 0));  // left as it was
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, AesGcmTest, testing::Values(Aead::kAES128GCM, Aead::kAES256GCM),
                         [](const auto& info) {
                           return info.param == Aead::kAES128GCM ? "AES128" : "AES256";
                         });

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

// The accumulated ML-KEM-768 vector: keys, ciphertexts and secrets of
// 10000 seeded runs, and decapsulations of random ciphertexts, hashed.
TEST(MLKEMTest, Accumulated10000) {
  const size_t per = 64 + 32 + mlkem::kCiphertextSize;
  const size_t n = 10000;
  std::vector<uint8_t> stream(per * n);
  {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
    EVP_DigestFinalXOF(c, stream.data(), stream.size());
    EVP_MD_CTX_free(c);
  }
  EVP_MD_CTX* acc = EVP_MD_CTX_new();
  EVP_DigestInit_ex(acc, EVP_shake128(), nullptr);
  const uint8_t* r = stream.data();
  for (size_t i = 0; i < n; ++i) {
    auto kp = mlkem::KeyGen(std::span<const uint8_t, 64>(r, 64));
    r += 64;
    EVP_DigestUpdate(acc, kp.ek.data(), kp.ek.size());
    EVP_DigestUpdate(acc, kp.dk.data(), kp.dk.size());
    auto enc = mlkem::Encaps(kp.ek, std::span<const uint8_t, 32>(r, 32));
    r += 32;
    ASSERT_TRUE(enc.has_value());
    EVP_DigestUpdate(acc, enc->second.data(), enc->second.size());
    EVP_DigestUpdate(acc, enc->first.data(), 32);
    auto dec = mlkem::Decaps(kp.dk, enc->second);
    ASSERT_TRUE(dec.has_value());
    ASSERT_EQ(*dec, enc->first);
    auto rej = mlkem::Decaps(kp.dk, std::span<const uint8_t>(r, mlkem::kCiphertextSize));
    r += mlkem::kCiphertextSize;
    EVP_DigestUpdate(acc, rej->data(), 32);
  }
  uint8_t out[32];
  EVP_DigestFinalXOF(acc, out, 32);
  EVP_MD_CTX_free(acc);
  std::string hex;
  for (uint8_t b : out) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

// The hybrid share as a server computes it: ML-KEM ciphertext then X25519
// key; the secret is the ML-KEM secret then the X25519 secret.
TEST(KeyShareTest, X25519MLKEM768) {
  auto mine = NewKeyShare(kX25519MLKEM768);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->pub.size(), 1216u);
  std::array<uint8_t, 32> m{};
  Random(m);
  auto enc = mlkem::Encaps(std::span(mine->pub).first(1184), m);
  ASSERT_TRUE(enc.has_value());
  auto server = NewKeyShare(kX25519);
  auto x = SharedSecret(*server, std::span(mine->pub).subspan(1184));
  ASSERT_TRUE(x.has_value());
  Bytes share = enc->second;
  share.insert(share.end(), server->pub.begin(), server->pub.end());
  auto secret = SharedSecret(*mine, share);
  ASSERT_TRUE(secret.has_value()) << secret.error().Message();
  Bytes want(enc->first.begin(), enc->first.end());
  want.insert(want.end(), x->begin(), x->end());
  EXPECT_EQ(*secret, want);
  // Swapped halves or a wrong length do not give the secret.
  Bytes swapped(server->pub.begin(), server->pub.end());
  swapped.insert(swapped.end(), enc->second.begin(), enc->second.end());
  auto s2 = SharedSecret(*mine, swapped);
  EXPECT_TRUE(!s2 || *s2 != want);
  share.pop_back();
  EXPECT_FALSE(SharedSecret(*mine, share).has_value());
}

// A delegated credential made the way a server's operator makes one: the
// leaf (with the DelegationUsage extension) signs a short-lived key.
struct DelegatedFixture {
  ca::testing::Chain chain = ca::testing::MakeChain();
  ca::testing::Issued leaf;
  PKey dc_key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};

  explicit DelegatedFixture(bool usage = true) {
    leaf = ca::testing::Issue("localhost", &chain.inter, false);
    if (usage) {
      // Re-sign the leaf with the extension added.
      ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.44363.44", 1);
      ASN1_OCTET_STRING* null = ASN1_OCTET_STRING_new();
      const uint8_t der_null[] = {0x05, 0x00};
      ASN1_OCTET_STRING_set(null, der_null, 2);
      X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, null);
      X509_add_ext(leaf.cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
      ASN1_OCTET_STRING_free(null);
      ASN1_OBJECT_free(oid);
      X509_sign(leaf.cert.get(), chain.inter.key.get(), EVP_sha256());
    }
  }

  Bytes Make(std::chrono::seconds left, uint16_t scheme = 0x0403) {
    auto now = std::chrono::system_clock::now();
    struct tm tm {};
    ASN1_TIME_to_tm(X509_get0_notBefore(leaf.cert.get()), &tm);
    auto nb = std::chrono::system_clock::from_time_t(timegm(&tm));
    auto valid = std::chrono::duration_cast<std::chrono::seconds>(now - nb) + left;
    Bytes cred;
    uint32_t v = static_cast<uint32_t>(valid.count());
    cred.insert(cred.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v),
                             static_cast<uint8_t>(scheme >> 8), static_cast<uint8_t>(scheme)});
    int n = i2d_PUBKEY(dc_key.get(), nullptr);
    cred.insert(cred.end(), {0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    size_t at = cred.size();
    cred.resize(at + static_cast<size_t>(n));
    uint8_t* q = cred.data() + at;
    i2d_PUBKEY(dc_key.get(), &q);
    Bytes content(64, 0x20);
    for (char c : std::string_view("TLS, server delegated credentials")) {
      content.push_back(static_cast<uint8_t>(c));
    }
    content.push_back(0);
    Bytes der(static_cast<size_t>(i2d_X509(leaf.cert.get(), nullptr)));
    q = der.data();
    i2d_X509(leaf.cert.get(), &q);
    content.insert(content.end(), der.begin(), der.end());
    content.insert(content.end(), cred.begin(), cred.end());
    content.insert(content.end(), {0x04, 0x03});
    auto sig = Sign(0x0403, leaf.key.get(), content);
    Bytes dc = cred;
    dc.insert(dc.end(), {0x04, 0x03, static_cast<uint8_t>(sig->size() >> 8),
                         static_cast<uint8_t>(sig->size())});
    dc.insert(dc.end(), sig->begin(), sig->end());
    return dc;
  }
};

TEST(DelegatedCredentialTest, Checks) {
  using namespace std::chrono_literals;
  const std::vector<uint16_t> offered = {0x0403, 0x0503};
  auto now = std::chrono::system_clock::now();
  DelegatedFixture f;
  auto ok = VerifyDelegatedCredential(f.leaf.cert.get(), f.Make(24h), offered, now);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->scheme, 0x0403);
  EXPECT_EQ(EVP_PKEY_eq(ok->key.get(), f.dc_key.get()), 1);

  struct Case {
    const char* name;
    Bytes dc;
    const char* error;
  };
  Bytes tampered = f.Make(24h);
  tampered[20] ^= 1;
  Bytes trailing = f.Make(24h);
  trailing.push_back(0);
  Bytes truncated = f.Make(24h);
  truncated.resize(8);
  const Case cases[] = {
      {"expired", f.Make(-10s), "expired"},
      {"valid too long", f.Make(24h * 8), "too long"},
      {"scheme not offered", f.Make(24h, 0x0804), "unoffered algorithm"},
      {"tampered", tampered, "invalid delegated credential"},
      {"trailing byte", trailing, "malformed"},
      {"truncated", truncated, "malformed"},
  };
  for (const auto& c : cases) {
    auto r = VerifyDelegatedCredential(f.leaf.cert.get(), c.dc, offered, now);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
  DelegatedFixture no_usage(false);
  auto r = VerifyDelegatedCredential(no_usage.leaf.cert.get(), no_usage.Make(24h), offered, now);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("does not allow"), std::string::npos);
}

TEST(SignatureTest, SchemesFollowTheKey) {
  struct Case {
    const char* type;
    const char* param;  // curve, or RSA bits
    uint16_t scheme;
    bool tls13_ok;
  };
  const Case cases[] = {
      {"EC", "P-256", 0x0403, true},  {"EC", "P-384", 0x0503, true},
      {"EC", "P-521", 0x0603, true},  {"EC", "P-384", 0x0403, false},
      {"RSA", "2048", 0x0804, true},  {"RSA", "2048", 0x0806, true},
      {"RSA", "2048", 0x0401, false}, {"ED25519", nullptr, 0x0807, true},
  };
  Bytes data = {1, 2, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    PKey key;
    if (std::string_view(c.type) == "RSA") {
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    } else if (c.param) {
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, c.param));
    } else {
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, c.type));
    }
    ASSERT_TRUE(key);
    auto sig = Sign(c.scheme, key.get(), data);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(VerifySignature(c.scheme, key.get(), data, *sig, true).has_value(), c.tls13_ok);
    EXPECT_TRUE(VerifySignature(c.scheme, key.get(), data, *sig, false).has_value() ||
                c.scheme == 0x0403);
    Bytes other = {1, 2, 4};
    EXPECT_FALSE(VerifySignature(c.scheme, key.get(), other, *sig, false).has_value());
    // The client picks a scheme its key can make.
    std::vector<uint16_t> offered = {0x0203, 0x0401, 0x0403, 0x0503, 0x0603, 0x0804, 0x0807};
    auto pick = PickScheme(key.get(), offered, true);
    ASSERT_TRUE(pick.has_value());
    EXPECT_TRUE(VerifySignature(*pick, key.get(), data, *Sign(*pick, key.get(), data), true));
  }
}

TEST(MLKEMTest, InputChecks) {
  std::array<uint8_t, 64> seed{};
  auto kp = mlkem::KeyGen(seed);
  std::array<uint8_t, 32> m{};
  // A coefficient of q (0xd01) in the first slot fails the modulus check.
  auto bad = kp.ek;
  bad[0] = 0x01;
  bad[1] = static_cast<uint8_t>((bad[1] & 0xf0) | 0x0d);
  EXPECT_FALSE(mlkem::Encaps(bad, m).has_value());
  EXPECT_FALSE(mlkem::Encaps(std::span(kp.ek).first(1183), m).has_value());
  auto enc = mlkem::Encaps(kp.ek, m);
  ASSERT_TRUE(enc.has_value());
  EXPECT_FALSE(mlkem::Decaps(kp.dk, std::span(enc->second).first(1087)).has_value());
  // A flipped ciphertext bit decapsulates to the rejection secret, not an error.
  auto flipped = enc->second;
  flipped[100] ^= 1;
  auto k = mlkem::Decaps(kp.dk, flipped);
  ASSERT_TRUE(k.has_value());
  EXPECT_NE(*k, enc->first);
}

}  // namespace
}  // namespace quarl::tls::crypto
