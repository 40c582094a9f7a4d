#include "proxycore/component/tls/mlkem.h"
#include "proxycore/component/tls/mlkem_core.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace quarl::tls::mlkem {

namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta1 = 2, kEta2 = 2;
constexpr int kDu = 10, kDv = 4;
constexpr size_t kPolyBytes = 384;

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;

// 17^BitRev7(i) mod q, and 17^(2*BitRev7(i)+1) mod q.
struct Tables {
  std::array<uint16_t, 128> zetas;
  std::array<uint16_t, 128> gammas;
  Tables() {
    auto pow = [](uint32_t e) {
      uint32_t r = 1;
      for (uint32_t i = 0; i < e; ++i) r = r * 17 % kQ;
      return static_cast<uint16_t>(r);
    };
    for (uint32_t i = 0; i < 128; ++i) {
      uint32_t rev = 0;
      for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
      zetas[i] = pow(rev);
      gammas[i] = pow(2 * rev + 1);
    }
  }
};
const Tables& T() {
  static const Tables t;
  return t;
}

uint16_t Add(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a + b) % kQ); }
uint16_t Sub(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a + kQ - b) % kQ); }
uint16_t Mul(uint32_t a, uint32_t b) { return static_cast<uint16_t>(a * b % kQ); }

void NTT(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = T().zetas[static_cast<size_t>(i++)];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[static_cast<size_t>(j + len)]);
        f[static_cast<size_t>(j + len)] = Sub(f[static_cast<size_t>(j)], t);
        f[static_cast<size_t>(j)] = Add(f[static_cast<size_t>(j)], t);
      }
    }
  }
}

void InvNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = T().zetas[static_cast<size_t>(i--)];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[static_cast<size_t>(j)];
        f[static_cast<size_t>(j)] = Add(t, f[static_cast<size_t>(j + len)]);
        f[static_cast<size_t>(j + len)] = Mul(zeta, Sub(f[static_cast<size_t>(j + len)], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);
}

// f * g in the NTT domain, added to `acc`.
void MulAdd(Poly& acc, const Poly& f, const Poly& g) {
  for (size_t i = 0; i < 128; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = Add(Mul(a0, b0), Mul(Mul(a1, b1), T().gammas[i]));
    uint16_t c1 = Add(Mul(a0, b1), Mul(a1, b0));
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

std::vector<uint8_t> Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> in,
                            size_t out_len) {
  std::vector<uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto s : in) EVP_DigestUpdate(ctx, s.data(), s.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out_len);
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// SampleNTT of XOF(rho || j || i).
Poly SampleNTT(std::span<const uint8_t> rho, uint8_t j, uint8_t i) {
  uint8_t idx[2] = {j, i};
  for (size_t len = 168 * 5;; len *= 2) {
    auto b = Digest(EVP_shake128(), {rho, idx}, len);
    Poly a{};
    size_t n = 0;
    for (size_t p = 0; p + 3 <= b.size() && n < kN; p += 3) {
      uint16_t d1 = static_cast<uint16_t>(b[p] | (b[p + 1] & 0x0f) << 8);
      uint16_t d2 = static_cast<uint16_t>(b[p + 1] >> 4 | b[p + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return a;
  }
}

Poly CBD(std::span<const uint8_t> b, int eta) {
  Poly f{};
  for (size_t i = 0; i < kN; ++i) {
    uint32_t x = 0, y = 0;
    for (int j = 0; j < eta; ++j) {
      size_t bx = 2 * i * static_cast<size_t>(eta) + static_cast<size_t>(j);
      size_t by = bx + static_cast<size_t>(eta);
      x += (b[bx / 8] >> (bx % 8)) & 1;
      y += (b[by / 8] >> (by % 8)) & 1;
    }
    f[i] = Sub(x, y);
  }
  return f;
}

Poly PRFPoly(std::span<const uint8_t> s, uint8_t n, int eta) {
  auto b = Digest(EVP_shake256(), {s, {&n, 1}}, 64 * static_cast<size_t>(eta));
  return CBD(b, eta);
}

void Encode(const Poly& f, int d, uint8_t* out) {
  std::memset(out, 0, 32 * static_cast<size_t>(d));
  size_t bit = 0;
  for (uint16_t c : f) {
    for (int b = 0; b < d; ++b, ++bit)
      out[bit / 8] |= static_cast<uint8_t>(((c >> b) & 1) << (bit % 8));
  }
}

Poly Decode(const uint8_t* in, int d) {
  Poly f{};
  size_t bit = 0;
  for (auto& c : f) {
    uint32_t v = 0;
    for (int b = 0; b < d; ++b, ++bit)
      v |= static_cast<uint32_t>((in[bit / 8] >> (bit % 8)) & 1) << b;
    c = static_cast<uint16_t>(v);
  }
  return f;
}

uint16_t Compress(uint16_t x, int d) {
  uint32_t v = ((static_cast<uint32_t>(x) << d) + kQ / 2) / kQ;
  return static_cast<uint16_t>(v & ((1u << d) - 1));
}
uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void Matrix(std::span<const uint8_t> rho, std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      a[static_cast<size_t>(i)][static_cast<size_t>(j)] =
          SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
    }
  }
}

std::vector<uint8_t> PKEEncrypt(std::span<const uint8_t> ek, std::span<const uint8_t> m,
                                std::span<const uint8_t> r) {
  Vec t;
  for (size_t i = 0; i < kK; ++i) t[i] = Decode(ek.data() + kPolyBytes * i, 12);
  auto rho = ek.subspan(kPolyBytes * kK, 32);
  std::array<Vec, kK> a;
  Matrix(rho, a);
  uint8_t n = 0;
  Vec y, e1;
  for (auto& p : y) p = PRFPoly(r, n++, kEta1);
  for (auto& p : e1) p = PRFPoly(r, n++, kEta2);
  Poly e2 = PRFPoly(r, n, kEta2);
  for (auto& p : y) NTT(p);
  std::vector<uint8_t> c(kCiphertextSize);
  for (size_t i = 0; i < kK; ++i) {
    Poly u{};
    for (size_t j = 0; j < kK; ++j) MulAdd(u, a[j][i], y[j]);
    InvNTT(u);
    for (size_t x = 0; x < kN; ++x) u[x] = Compress(Add(u[x], e1[i][x]), kDu);
    Encode(u, kDu, c.data() + 320 * i);
  }
  Poly v{};
  for (size_t j = 0; j < kK; ++j) MulAdd(v, t[j], y[j]);
  InvNTT(v);
  Poly mu = Decode(m.data(), 1);
  for (size_t x = 0; x < kN; ++x) {
    v[x] = Compress(Add(Add(v[x], e2[x]), Decompress(mu[x], 1)), kDv);
  }
  Encode(v, kDv, c.data() + 320 * kK);
  return c;
}

std::array<uint8_t, 32> PKEDecrypt(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  Poly w{};
  for (size_t i = 0; i < kK; ++i) {
    Poly u = Decode(c.data() + 320 * i, kDu);
    for (auto& x : u) x = Decompress(x, kDu);
    NTT(u);
    Poly s = Decode(dk.data() + kPolyBytes * i, 12);
    MulAdd(w, s, u);
  }
  InvNTT(w);
  Poly v = Decode(c.data() + 320 * kK, kDv);
  std::array<uint8_t, 32> m{};
  Poly bits;
  for (size_t x = 0; x < kN; ++x) bits[x] = Compress(Sub(Decompress(v[x], kDv), w[x]), 1);
  Encode(bits, 1, m.data());
  return m;
}

}  // namespace

// The lattice core for other schemes on the same ring (mlkem_core.h).
namespace internal {

void PKEKeyGen(std::span<const uint8_t, 32> rho, std::span<const uint8_t, 32> sigma,
               std::span<uint8_t, kEncapsulationKeySize> ek, std::span<uint8_t, kPKESecretKeySize> sk) {
  std::array<Vec, kK> a;
  Matrix(rho, a);
  uint8_t n = 0;
  Vec s, e;
  for (auto& p : s) p = PRFPoly(sigma, n++, kEta1);
  for (auto& p : e) p = PRFPoly(sigma, n++, kEta1);
  for (auto& p : s) NTT(p);
  for (auto& p : e) NTT(p);
  for (size_t i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (size_t j = 0; j < kK; ++j) MulAdd(t, a[i][j], s[j]);
    Encode(t, 12, ek.data() + kPolyBytes * i);
    Encode(s[i], 12, sk.data() + kPolyBytes * i);
  }
  std::memcpy(ek.data() + kPolyBytes * kK, rho.data(), 32);
}

std::vector<uint8_t> PKEEncrypt(std::span<const uint8_t, kEncapsulationKeySize> ek,
                                std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r) {
  return ::quarl::tls::mlkem::PKEEncrypt(ek, m, r);
}

std::array<uint8_t, 32> PKEDecrypt(std::span<const uint8_t, kPKESecretKeySize> sk,
                                   std::span<const uint8_t, kCiphertextSize> ct) {
  return ::quarl::tls::mlkem::PKEDecrypt(sk, ct);
}

bool EncapsulationKeyValid(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  for (size_t i = 0; i < kK; ++i) {
    for (uint16_t c : Decode(ek.data() + kPolyBytes * i, 12)) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

}  // namespace internal

KeyPair KeyGen(std::span<const uint8_t, 64> seed) {
  auto d = seed.first<32>();
  auto z = seed.subspan<32, 32>();
  uint8_t k = kK;
  auto g = Digest(EVP_sha3_512(), {d, {&k, 1}}, 64);
  std::span<const uint8_t> rho(g.data(), 32), sigma(g.data() + 32, 32);
  std::array<Vec, kK> a;
  Matrix(rho, a);
  uint8_t n = 0;
  Vec s, e;
  for (auto& p : s) p = PRFPoly(sigma, n++, kEta1);
  for (auto& p : e) p = PRFPoly(sigma, n++, kEta1);
  for (auto& p : s) NTT(p);
  for (auto& p : e) NTT(p);
  KeyPair kp;
  kp.ek.resize(kEncapsulationKeySize);
  kp.dk.resize(kDecapsulationKeySize);
  for (size_t i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (size_t j = 0; j < kK; ++j) MulAdd(t, a[i][j], s[j]);
    Encode(t, 12, kp.ek.data() + kPolyBytes * i);
    Encode(s[i], 12, kp.dk.data() + kPolyBytes * i);
  }
  std::memcpy(kp.ek.data() + kPolyBytes * kK, rho.data(), 32);
  uint8_t* p = kp.dk.data() + kPolyBytes * kK;
  std::memcpy(p, kp.ek.data(), kEncapsulationKeySize);
  auto h = Digest(EVP_sha3_256(), {kp.ek}, 32);
  std::memcpy(p + kEncapsulationKeySize, h.data(), 32);
  std::memcpy(p + kEncapsulationKeySize + 32, z.data(), 32);
  OPENSSL_cleanse(g.data(), g.size());
  return kp;
}

Result<std::pair<std::array<uint8_t, 32>, std::vector<uint8_t>>> Encaps(
    std::span<const uint8_t> ek, std::span<const uint8_t, 32> m) {
  if (ek.size() != kEncapsulationKeySize) return Unexpected(Error("mlkem: invalid key size"));
  // Modulus check: every 12-bit coefficient below q.
  for (size_t i = 0; i < kK; ++i) {
    for (uint16_t c : Decode(ek.data() + kPolyBytes * i, 12)) {
      if (c >= kQ) return Unexpected(Error("mlkem: invalid encapsulation key"));
    }
  }
  auto h = Digest(EVP_sha3_256(), {ek}, 32);
  auto g = Digest(EVP_sha3_512(), {m, h}, 64);
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), g.data(), 32);
  auto c = PKEEncrypt(ek, m, std::span<const uint8_t>(g.data() + 32, 32));
  OPENSSL_cleanse(g.data(), g.size());
  return std::pair{key, std::move(c)};
}

Result<std::array<uint8_t, 32>> Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct) {
  if (dk.size() != kDecapsulationKeySize || ct.size() != kCiphertextSize) {
    return Unexpected(Error("mlkem: invalid size"));
  }
  auto ek = dk.subspan(kPolyBytes * kK, kEncapsulationKeySize);
  auto h = dk.subspan(kPolyBytes * kK + kEncapsulationKeySize, 32);
  auto z = dk.subspan(kPolyBytes * kK + kEncapsulationKeySize + 32, 32);
  auto m = PKEDecrypt(dk, ct);
  auto g = Digest(EVP_sha3_512(), {m, h}, 64);
  auto reject = Digest(EVP_shake256(), {z, ct}, 32);
  auto again = PKEEncrypt(ek, m, std::span<const uint8_t>(g.data() + 32, 32));
  // Constant time: no early exit on the first differing byte.
  bool same = CRYPTO_memcmp(again.data(), ct.data(), kCiphertextSize) == 0;
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < 32; ++i) {
    uint8_t mask = static_cast<uint8_t>(-static_cast<int>(same));
    key[i] = static_cast<uint8_t>((g[i] & mask) | (reject[i] & ~mask));
  }
  OPENSSL_cleanse(g.data(), g.size());
  OPENSSL_cleanse(m.data(), m.size());
  return key;
}

}  // namespace quarl::tls::mlkem
