#include <gtest/gtest.h>

#include <sodium.h>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/crypto/blake3.h"
#include "proxycore/common/crypto/chacha.h"
#include "proxycore/common/crypto/testing.h"
#include "tests/testing/require.h"

namespace quarl::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::Hex;

Bytes Input(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i % 251);
  return b;
}

Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

// The published BLAKE3 vectors: long outputs for short inputs, the 32-byte
// prefix for inputs around chunk boundaries.
TEST(Blake3, PublishedVectors) {
  const std::string key = "whats the Elvish word for friend";
  const std::string ctx = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  struct Case {
    size_t len;
    std::string hash, keyed, derive;
  } cases[] = {
      {0,
       "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd3"
       "33050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f"
       "476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d",
       "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94822c701f107"
       "153dba24918c4bae4d2945c20ece13387627d3b73cbf97b797d5e59948c7ef788f54372df45e45e4293c7dc18c"
       "1d41144a9758be58960856be1eabbe22c2653190de560ca3b2ac4aa692a9210694254c371e851bc8f",
       "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13b"
       "ddd573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d4998e41"
       "021fac119deefb896224ac99f860011f73609e6e0e4540f93b273e56547dfd3aa1a035ba6689d89a0"},
      {1,
       "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5"
       "ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba"
       "42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5",
       "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b6568c0490609413006fbd428eb3"
       "fd14e7756d90f73a4725fad147f7bf70fd61c4e0cf7074885e92b0e3f125978b4154986d4fb202a3f331a3fb6c"
       "f349a3a70e49990f98fe4289761c8602c4e6ab1138d31d3b62218078b2f3ba9a88e1d08d0dd4cea11",
       "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b97c5477f5353"
       "61caefca0b5d8c4746441c57617111933158950670f9aa8a05d791daae10ac683cbef8faf897c84e6114a59d21"
       "73c3f417023a35d6983f2c7dfa57e7fc559ad751dbfb9ffab39c2ef8c4aafebc9ae973a64f0c76551"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
       "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
       "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
       "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
       "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
       "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
       "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
  };
  for (const auto& c : cases) {
    auto in = Input(c.len);
    size_t n = c.hash.size() / 2;
    EXPECT_EQ(Hex(Blake3Hash(in, n)), c.hash) << c.len;
    auto k = Blake3::Keyed(
        std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(key.data()), 32));
    // Fed in uneven pieces: the tree must not depend on how input arrives.
    for (size_t off = 0; off < in.size(); off += 7) {
      k.Update(std::span(in).subspan(off, std::min<size_t>(7, in.size() - off)));
    }
    EXPECT_EQ(Hex(k.Finalize(n)), c.keyed) << c.len;
    EXPECT_EQ(Hex(Blake3DeriveKey(ctx, in, n)), c.derive) << c.len;
  }
}

// Against the b3sum tool when it is installed, on sizes across several
// chunk-tree levels.
TEST(Blake3, MatchesB3sum) {
  if (system("command -v b3sum >/dev/null 2>&1") != 0) QUARL_SKIP_OR_FAIL() << "b3sum not installed";
  char path[] = "/tmp/blake3-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  for (size_t n : {size_t(64), size_t(2048), size_t(5 * 1024 + 3), size_t(70000)}) {
    auto in = Input(n);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, in.data(), n, 0), ssize_t(n));
    std::string cmd = std::string("b3sum --no-names --length 40 ") + path +
                      "; b3sum --no-names --derive-key 'shadowsocks 2022 session subkey' " + path;
    FILE* p = popen(cmd.c_str(), "r");
    char line[256];
    std::string hash, derived;
    if (fgets(line, sizeof line, p)) hash = line;
    if (fgets(line, sizeof line, p)) derived = line;
    pclose(p);
    EXPECT_EQ(Hex(Blake3Hash(in, 40)) + "\n", hash) << n;
    EXPECT_EQ(Hex(Blake3DeriveKey("shadowsocks 2022 session subkey", in, 32)) + "\n", derived) << n;
  }
  close(fd);
  unlink(path);
}

// 20-round streams equal libsodium's in every nonce layout, also when the
// stream is consumed in odd pieces; 8 rounds match the published
// reduced-round vector.
TEST(ChaCha, KeyStreams) {
  ASSERT_GE(sodium_init(), 0);
  auto key = Seq(32, 1);
  std::span<const uint8_t, 32> k(key.data(), 32);
  Bytes zero(1000, 0), want(1000), got(1000);
  for (size_t nlen : {8u, 12u, 24u}) {
    auto nonce = Seq(nlen, 0x40);
    if (nlen == 8)
      crypto_stream_chacha20_xor(want.data(), zero.data(), 1000, nonce.data(), key.data());
    if (nlen == 12)
      crypto_stream_chacha20_ietf_xor(want.data(), zero.data(), 1000, nonce.data(), key.data());
    if (nlen == 24)
      crypto_stream_xchacha20_xor(want.data(), zero.data(), 1000, nonce.data(), key.data());
    ChaCha ks(20, k, nonce);
    for (size_t off = 0, step = 1; off < 1000; off += step, step = step * 3 % 97 + 1) {
      size_t n = std::min(step, 1000 - off);
      ks.XorKeyStream(std::span(got).subspan(off, n), std::span(zero).subspan(off, n));
    }
    EXPECT_EQ(got, want) << nlen;
  }
  Bytes zkey(32, 0), znonce(8, 0), out(64);
  ChaCha c8(8, std::span<const uint8_t, 32>(zkey.data(), 32), znonce);
  c8.XorKeyStream(out, Bytes(64, 0));
  EXPECT_EQ(Hex(out),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e984ce172b9216f419f4453"
            "67456d5619314a42a3da86b001387bfdb80e0cfe42");
}

// OpenSSL's ChaCha20 and the portable code give one stream in every nonce
// layout, read in odd pieces, across the block counter's overflow: the
// 64-bit counter of 8-byte nonces carries (as libsodium's does), the 32-bit
// one of 12- and 24-byte nonces wraps to block 0 with the nonce unchanged.
TEST(ChaCha, OpenSSLMatchesPortable) {
  ASSERT_GE(sodium_init(), 0);
  auto key = Seq(32, 5);
  std::span<const uint8_t, 32> k(key.data(), 32);
  constexpr size_t kLen = 1500;
  auto in = Input(kLen);
  for (size_t nlen : {8u, 12u, 24u}) {
    auto nonce = Seq(nlen, 0x21);
    for (uint64_t counter : {uint64_t{0}, uint64_t{7}, uint64_t{0xfffffffd}}) {
      ChaCha fast(20, k, nonce, counter);
      ChaCha slow(20, k, nonce, counter, ChaCha::Impl::kPortable);
      Bytes a(kLen), b(kLen);
      for (size_t off = 0, step = 5; off < kLen; off += step, step = step * 7 % 131 + 1) {
        size_t n = std::min(step, kLen - off);
        fast.XorKeyStream(std::span(a).subspan(off, n), std::span(in).subspan(off, n));
        slow.XorKeyStream(std::span(b).subspan(off, n), std::span(in).subspan(off, n));
      }
      EXPECT_EQ(a, b) << nlen << " " << counter;
      if (counter == 0xfffffffd) {
        Bytes want(kLen);
        if (nlen == 8) {
          crypto_stream_chacha20_xor_ic(want.data(), in.data(), kLen, nonce.data(), counter,
                                        key.data());
          EXPECT_EQ(a, want) << "64-bit counter carries";
        } else {
          // Past the overflow: the stream of block 0 again.
          ChaCha zero(20, k, nonce, 0, ChaCha::Impl::kPortable);
          Bytes z(kLen - 3 * 64);
          zero.XorKeyStream(z, std::span(in).subspan(3 * 64));
          EXPECT_EQ(Bytes(a.begin() + 3 * 64, a.end()), z) << nlen;
        }
      }
    }
  }
}

// The reduced-round AEAD construction, run with 20 rounds, equals the
// standard ChaCha20-Poly1305 and XChaCha20-Poly1305.
TEST(AEADs, ChaChaPolyConstruction) {
  auto key = Seq(32, 7);
  auto msg = Seq(300, 3);
  for (bool ext : {false, true}) {
    auto ours = internal::NewChaChaPoly1305(20, key, ext);
    auto ref = ext ? NewXChaCha20Poly1305(key) : NewChaCha20Poly1305(key);
    ASSERT_TRUE(ref);
    auto nonce = Seq(ours->NonceSize(), 9);
    Bytes a(316), b(316);
    ours->Seal(a.data(), nonce, msg);
    (*ref)->Seal(b.data(), nonce, msg);
    EXPECT_EQ(a, b) << ext;
    Bytes back(300);
    EXPECT_TRUE(ours->Open(back.data(), nonce, a));
    EXPECT_EQ(back, msg);
  }
}

// Every cipher opens what it sealed, in place too, and refuses a flipped bit;
// key sizes are checked with their messages.
TEST(AEADs, RoundTripAndKeySizes) {
  using Make = Result<AEADPtr> (*)(std::span<const uint8_t>);
  struct Case {
    const char* name;
    Make make;
    size_t key;
    std::string bad_key_err;
  } cases[] = {
      {"aes-gcm", NewAESGCM, 24, "crypto/aes: invalid key size 15"},
      {"aes-ccm", NewAESCCM, 16, "crypto/aes: invalid key size 15"},
      {"chacha20", NewChaCha20Poly1305, 32, "key size error: need 32 bytes"},
      {"xchacha20", NewXChaCha20Poly1305, 32, "key size error: need 32 bytes"},
      {"chacha8", NewChaCha8Poly1305, 32, "key size error: need 32 bytes"},
      {"xchacha8", NewXChaCha8Poly1305, 32, "key size error: need 32 bytes"},
  };
  for (const auto& c : cases) {
    auto bad = c.make(Bytes(15));
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().Message(), c.bad_key_err);
    auto a = c.make(Seq(c.key));
    ASSERT_TRUE(a) << c.name;
    auto nonce = Seq((*a)->NonceSize());
    auto msg = Seq(100, 50);
    Bytes buf = msg;
    buf.resize(116);
    (*a)->Seal(buf.data(), nonce, std::span(buf).first(100));
    Bytes sealed = buf;
    EXPECT_TRUE((*a)->Open(buf.data(), nonce, buf)) << c.name;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), msg);
    sealed[40] ^= 1;
    Bytes out(100);
    EXPECT_FALSE((*a)->Open(out.data(), nonce, sealed)) << c.name;
    Bytes empty(16);
    (*a)->Seal(empty.data(), nonce, {});
    EXPECT_TRUE((*a)->Open(nullptr, nonce, empty)) << c.name;
  }
}

}  // namespace
}  // namespace quarl::crypto
