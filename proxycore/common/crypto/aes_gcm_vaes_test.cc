#include "proxycore/common/crypto/aes_gcm_vaes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// The vector code against the library's AES-128-GCM and AES-256-GCM: lengths around every
// path (whole eight-block groups, single blocks, a partial last block, the
// largest chunk), with and without additional data, in place and not.
TEST(FastGCM, MatchesTheLibrary) {
  for (size_t key_len : {16, 32}) {
    SCOPED_TRACE(key_len);
    std::mt19937 rng(7);
    Bytes key = RandomBytes(rng, key_len);
    AEADPtr fast;
    if (key_len == 16) fast = NewFastAES128GCM(std::span(key).first<16>());
    if (key_len == 32) fast = NewVectorAES256GCM(std::span(key).first<32>());
    if (!fast) GTEST_SKIP() << "this CPU has no VAES/VPCLMULQDQ";
    auto ref = std::move(*NewAESGCM(key));
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
    for (size_t n : {1023u, 1024u, 1025u, 16368u, 16384u, 16399u, 65519u}) sizes.push_back(n);
    for (size_t ad_size : {size_t{0}, size_t{13}, size_t{16}, size_t{130}}) {
      for (size_t n : sizes) {
        Bytes nonce = RandomBytes(rng, 12), ad = RandomBytes(rng, ad_size), p = RandomBytes(rng, n);
        Bytes want(n + 16), got(n + 16);
        ref->Seal(want.data(), nonce, p, ad);
        fast->Seal(got.data(), nonce, p, ad);
        ASSERT_EQ(got, want) << n << " ad " << ad_size;
        // In place, as the chunk sealer and opener use it.
        Bytes inplace = p;
        inplace.resize(n + 16);
        fast->Seal(inplace.data(), nonce, std::span(inplace.data(), n), ad);
        ASSERT_EQ(inplace, want) << n;
        ASSERT_TRUE(fast->Open(inplace.data(), nonce, inplace, ad)) << n;
        ASSERT_TRUE(std::equal(p.begin(), p.end(), inplace.begin())) << n;
        Bytes opened(n);
        ASSERT_TRUE(ref->Open(opened.data(), nonce, got, ad)) << n;
      }
    }
  }
}

// Any flipped bit, in the ciphertext, the tag, the nonce or the additional
// data, fails to open; too short an input fails without reading past it.
TEST(FastGCM, RejectsForgeries) {
  std::mt19937 rng(9);
  std::array<uint8_t, 16> key{};
  auto fast = NewFastAES128GCM(key);
  if (!fast) GTEST_SKIP() << "this CPU has no VAES/VPCLMULQDQ";
  Bytes nonce = RandomBytes(rng, 12), ad = RandomBytes(rng, 5), p = RandomBytes(rng, 200);
  Bytes sealed(p.size() + 16);
  fast->Seal(sealed.data(), nonce, p, ad);
  Bytes out(p.size());
  for (size_t i : {size_t{0}, size_t{129}, size_t{199}, size_t{200}, size_t{215}}) {
    Bytes bad = sealed;
    bad[i] ^= 0x20;
    EXPECT_FALSE(fast->Open(out.data(), nonce, bad, ad)) << i;
  }
  Bytes bad_nonce = nonce;
  bad_nonce[11] ^= 1;
  EXPECT_FALSE(fast->Open(out.data(), bad_nonce, sealed, ad));
  Bytes bad_ad = ad;
  bad_ad[0] ^= 1;
  EXPECT_FALSE(fast->Open(out.data(), nonce, sealed, bad_ad));
  EXPECT_FALSE(fast->Open(out.data(), nonce, std::span(sealed.data(), 15), ad));
  EXPECT_TRUE(fast->Open(out.data(), nonce, sealed, ad));
}

}  // namespace
}  // namespace quarl::crypto
