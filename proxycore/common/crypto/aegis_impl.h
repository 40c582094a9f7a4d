// The AEGIS algorithms over an abstract 128-bit block, included once with the
// portable AES round and once (in a file built with the AES instructions
// enabled) with the hardware round. Everything here has internal linkage so
// that the two builds never mix.
//
// A backend B provides the block type B::V and
//   Load(const uint8_t*), Store(uint8_t*, V), Xor(V, V), And(V, V),
//   Round(V in, V rk): one AES encryption round of `in` (SubBytes,
//   ShiftRows, MixColumns) followed by the XOR of `rk`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarl::crypto::aegis_impl {
namespace {

constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                             0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                             0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

template <class B>
struct State128L {
  using V = typename B::V;
  static constexpr size_t kRate = 32;
  V s[8];

  void Update(V m0, V m1) {
    V t = s[7];
    s[7] = B::Round(s[6], s[7]);
    s[6] = B::Round(s[5], s[6]);
    s[5] = B::Round(s[4], s[5]);
    s[4] = B::Round(s[3], B::Xor(s[4], m1));
    s[3] = B::Round(s[2], s[3]);
    s[2] = B::Round(s[1], s[2]);
    s[1] = B::Round(s[0], s[1]);
    s[0] = B::Round(t, B::Xor(s[0], m0));
  }
  void Init(const uint8_t* key, const uint8_t* nonce) {
    V k = B::Load(key), n = B::Load(nonce), c0 = B::Load(kC0), c1 = B::Load(kC1);
    s[0] = B::Xor(k, n);
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = B::Xor(k, n);
    s[5] = B::Xor(k, c0);
    s[6] = B::Xor(k, c1);
    s[7] = B::Xor(k, c0);
    for (int i = 0; i < 10; ++i) Update(n, k);
  }
  void Absorb(const uint8_t* p) { Update(B::Load(p), B::Load(p + 16)); }
  // The key stream of the next block, from the state before its update.
  void Stream(uint8_t* z) const {
    B::Store(z, B::Xor(B::Xor(s[6], s[1]), B::And(s[2], s[3])));
    B::Store(z + 16, B::Xor(B::Xor(s[2], s[5]), B::And(s[6], s[7])));
  }
  void Tag(uint8_t* tag, size_t len) const {
    if (len == 16) {
      V t = s[0];
      for (int i = 1; i < 7; ++i) t = B::Xor(t, s[i]);
      B::Store(tag, t);
    } else {
      B::Store(tag, B::Xor(B::Xor(s[0], s[1]), B::Xor(s[2], s[3])));
      B::Store(tag + 16, B::Xor(B::Xor(s[4], s[5]), B::Xor(s[6], s[7])));
    }
  }
  // The lengths block (bit lengths of the associated data and the message,
  // little-endian) mixed in seven times.
  void Finalize(const uint8_t* lens) {
    V t = B::Xor(s[2], B::Load(lens));
    for (int i = 0; i < 7; ++i) Update(t, t);
  }
};

template <class B>
struct State256 {
  using V = typename B::V;
  static constexpr size_t kRate = 16;
  V s[6];

  void Update(V m) {
    V t = s[5];
    s[5] = B::Round(s[4], s[5]);
    s[4] = B::Round(s[3], s[4]);
    s[3] = B::Round(s[2], s[3]);
    s[2] = B::Round(s[1], s[2]);
    s[1] = B::Round(s[0], s[1]);
    s[0] = B::Round(t, B::Xor(s[0], m));
  }
  void Init(const uint8_t* key, const uint8_t* nonce) {
    V k0 = B::Load(key), k1 = B::Load(key + 16);
    V n0 = B::Load(nonce), n1 = B::Load(nonce + 16);
    V c0 = B::Load(kC0), c1 = B::Load(kC1);
    V kn0 = B::Xor(k0, n0), kn1 = B::Xor(k1, n1);
    s[0] = kn0;
    s[1] = kn1;
    s[2] = c1;
    s[3] = c0;
    s[4] = B::Xor(k0, c0);
    s[5] = B::Xor(k1, c1);
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(kn0);
      Update(kn1);
    }
  }
  void Absorb(const uint8_t* p) { Update(B::Load(p)); }
  void Stream(uint8_t* z) const {
    B::Store(z, B::Xor(B::Xor(B::Xor(s[1], s[4]), s[5]), B::And(s[2], s[3])));
  }
  void Tag(uint8_t* tag, size_t len) const {
    if (len == 16) {
      V t = s[0];
      for (int i = 1; i < 6; ++i) t = B::Xor(t, s[i]);
      B::Store(tag, t);
    } else {
      B::Store(tag, B::Xor(B::Xor(s[0], s[1]), s[2]));
      B::Store(tag + 16, B::Xor(B::Xor(s[3], s[4]), s[5]));
    }
  }
  void Finalize(const uint8_t* lens) {
    V t = B::Xor(s[3], B::Load(lens));
    for (int i = 0; i < 7; ++i) Update(t);
  }
};

// Seals (or, with `decrypt`, opens) n bytes from `in` to `out` (which may be
// `in`) and writes the tag of tag_len bytes (16 or 32).
template <class S>
void Crypt(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
           const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag, size_t tag_len, bool decrypt) {
  constexpr size_t R = S::kRate;
  S st;
  st.Init(key, nonce);
  uint8_t buf[R], z[R];
  size_t i = 0;
  for (; i + R <= ad_len; i += R) st.Absorb(ad + i);
  if (i < ad_len) {
    std::memset(buf, 0, R);
    std::memcpy(buf, ad + i, ad_len - i);
    st.Absorb(buf);
  }
  for (i = 0; i + R <= n; i += R) {
    st.Stream(z);
    for (size_t j = 0; j < R; ++j) buf[j] = in[i + j] ^ z[j];
    // The state absorbs the plaintext: the input when sealing, the output
    // when opening.
    if (decrypt) {
      std::memcpy(out + i, buf, R);
      st.Absorb(buf);
    } else {
      std::memcpy(z, in + i, R);
      std::memcpy(out + i, buf, R);
      st.Absorb(z);
    }
  }
  if (i < n) {
    size_t rest = n - i;
    st.Stream(z);
    std::memset(buf, 0, R);
    std::memcpy(buf, in + i, rest);
    uint8_t x[R];
    for (size_t j = 0; j < R; ++j) x[j] = buf[j] ^ z[j];
    std::memcpy(out + i, x, rest);
    if (decrypt) {
      std::memset(x + rest, 0, R - rest);
      st.Absorb(x);
    } else {
      st.Absorb(buf);
    }
  }
  uint8_t lens[16];
  PutLE64(lens, uint64_t(ad_len) * 8);
  PutLE64(lens + 8, uint64_t(n) * 8);
  st.Finalize(lens);
  st.Tag(tag, tag_len);
}

}  // namespace
}  // namespace quarl::crypto::aegis_impl
