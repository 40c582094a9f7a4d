#include "proxycore/common/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace quarl::crypto {
namespace {

constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                   kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;
constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr int kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

inline uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
inline void G(std::array<uint32_t, 16>& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv,
                                  const std::array<uint32_t, 16>& block, uint64_t counter,
                                  uint32_t block_len, uint32_t flags) {
  std::array<uint32_t, 16> s = {cv[0],
                                cv[1],
                                cv[2],
                                cv[3],
                                cv[4],
                                cv[5],
                                cv[6],
                                cv[7],
                                kIV[0],
                                kIV[1],
                                kIV[2],
                                kIV[3],
                                uint32_t(counter),
                                uint32_t(counter >> 32),
                                block_len,
                                flags};
  std::array<uint32_t, 16> m = block;
  for (int r = 0; r < 7; ++r) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    if (r < 6) {
      std::array<uint32_t, 16> p;
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      m = p;
    }
  }
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

std::array<uint32_t, 16> Words(const uint8_t* b) {
  std::array<uint32_t, 16> w;
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
           uint32_t(b[4 * i + 3]) << 24;
  }
  return w;
}

std::array<uint32_t, 8> First8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> o;
  std::copy_n(w.begin(), 8, o.begin());
  return o;
}

std::array<uint32_t, 8> ParentCv(const std::array<uint32_t, 8>& l, const std::array<uint32_t, 8>& r,
                                 const std::array<uint32_t, 8>& key, uint32_t flags) {
  std::array<uint32_t, 16> block;
  std::copy(l.begin(), l.end(), block.begin());
  std::copy(r.begin(), r.end(), block.begin() + 8);
  return First8(Compress(key, block, 0, 64, flags | kParent));
}

}  // namespace

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Blake3 Blake3::Keyed(std::span<const uint8_t, 32> key) {
  std::array<uint8_t, 64> b{};
  std::copy(key.begin(), key.end(), b.begin());
  return Blake3(First8(Words(b.data())), kKeyedHash);
}

Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 h(kIV, kDeriveKeyContext);
  h.Update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  std::array<uint8_t, 64> b{};
  h.Finalize(std::span<uint8_t>(b.data(), 32));
  return Blake3(First8(Words(b.data())), kDeriveKeyMaterial);
}

Blake3::Output Blake3::ChunkOutput(const Chunk& c) {
  std::array<uint8_t, 64> b{};
  std::copy_n(c.block.begin(), c.block_len, b.begin());
  uint32_t f = c.flags | kChunkEnd | (c.blocks_compressed == 0 ? kChunkStart : 0);
  return {c.cv, Words(b.data()), c.counter, c.block_len, f};
}

void Blake3::PushCv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Merge completed subtrees: one per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    cv = ParentCv(stack_[--stack_len_], cv, key_, flags_);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::ChunkUpdate(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (chunk_.block_len == 64) {
      uint32_t f = chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      chunk_.cv = First8(Compress(chunk_.cv, Words(chunk_.block.data()), chunk_.counter, 64, f));
      ++chunk_.blocks_compressed;
      chunk_.block = {};
      chunk_.block_len = 0;
    }
    size_t take = std::min<size_t>(64 - chunk_.block_len, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len += uint8_t(take);
    data = data.subspan(take);
  }
}

void Blake3::Update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (chunk_.Len() == 1024) {
      auto out = ChunkOutput(chunk_);
      auto cv = First8(Compress(out.cv, out.block, out.counter, out.block_len, out.flags));
      uint64_t total = chunk_.counter + 1;
      PushCv(cv, total);
      Chunk next;
      next.cv = key_;
      next.counter = total;
      next.flags = flags_;
      chunk_ = next;
    }
    size_t take = std::min(1024 - chunk_.Len(), data.size());
    ChunkUpdate(data.first(take));
    data = data.subspan(take);
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  Output o = ChunkOutput(chunk_);
  for (size_t i = stack_len_; i > 0; --i) {
    auto cv = First8(Compress(o.cv, o.block, o.counter, o.block_len, o.flags));
    std::array<uint32_t, 16> block;
    std::copy(stack_[i - 1].begin(), stack_[i - 1].end(), block.begin());
    std::copy(cv.begin(), cv.end(), block.begin() + 8);
    o = {key_, block, 0, 64, flags_ | kParent};
  }
  uint64_t counter = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    auto w = Compress(o.cv, o.block, counter++, o.block_len, o.flags | kRoot);
    for (int i = 0; i < 16 && pos < out.size(); ++i) {
      for (int k = 0; k < 4 && pos < out.size(); ++k) out[pos++] = uint8_t(w[i] >> (8 * k));
    }
  }
}

std::vector<uint8_t> Blake3::Finalize(size_t n) const {
  std::vector<uint8_t> out(n);
  Finalize(std::span<uint8_t>(out));
  return out;
}

std::vector<uint8_t> Blake3Hash(std::span<const uint8_t> data, size_t n) {
  Blake3 h;
  h.Update(data);
  return h.Finalize(n);
}

std::vector<uint8_t> Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                                     size_t n) {
  auto h = Blake3::DeriveKey(context);
  h.Update(material);
  return h.Finalize(n);
}

}  // namespace quarl::crypto
