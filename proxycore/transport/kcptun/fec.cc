#include "proxycore/transport/kcptun/fec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace quarl::kcptun {

namespace {

struct Tables {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Tables() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};
const Tables& T() {
  static const Tables t;
  return t;
}

uint8_t GfInv(uint8_t a) { return T().exp[255 - T().log[a]]; }

uint8_t GfPow(uint8_t a, int n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  return T().exp[(T().log[a] * n) % 255];
}

// Inverts the n×n matrix `m` in place; false when singular.
bool Invert(std::vector<uint8_t>& m, int n) {
  std::vector<uint8_t> inv(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    while (p < n && m[p * n + c] == 0) ++p;
    if (p == n) return false;
    if (p != c) {
      for (int j = 0; j < n; ++j) {
        std::swap(m[p * n + j], m[c * n + j]);
        std::swap(inv[p * n + j], inv[c * n + j]);
      }
    }
    uint8_t f = GfInv(m[c * n + c]);
    for (int j = 0; j < n; ++j) {
      m[c * n + j] = GfMul(m[c * n + j], f);
      inv[c * n + j] = GfMul(inv[c * n + j], f);
    }
    for (int r = 0; r < n; ++r) {
      if (r == c || m[r * n + c] == 0) continue;
      uint8_t g = m[r * n + c];
      for (int j = 0; j < n; ++j) {
        m[r * n + j] ^= GfMul(g, m[c * n + j]);
        inv[r * n + j] ^= GfMul(g, inv[c * n + j]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

uint32_t Paws(int shards) {
  return (0xFFFFFFFFu / static_cast<uint32_t>(shards)) * static_cast<uint32_t>(shards);
}

void MulAdd(uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (c == 0) return;
  const auto& t = T();
  const int lc = t.log[c];
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i]) out[i] ^= t.exp[lc + t.log[in[i]]];
  }
}

}  // namespace

uint8_t GfMul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return T().exp[T().log[a] + T().log[b]];
}

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  const int n = data + parity, k = data;
  std::vector<uint8_t> v(static_cast<size_t>(n) * k);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < k; ++c) v[r * k + c] = GfPow(static_cast<uint8_t>(r), c);
  }
  std::vector<uint8_t> top(v.begin(), v.begin() + k * k);
  Invert(top, k);
  matrix_.assign(static_cast<size_t>(n) * k, 0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < k; ++c) {
      uint8_t acc = 0;
      for (int j = 0; j < k; ++j) acc ^= GfMul(v[r * k + j], top[j * k + c]);
      matrix_[r * k + c] = acc;
    }
  }
}

std::span<const uint8_t> ReedSolomon::Row(int r) const {
  return {matrix_.data() + static_cast<size_t>(r) * data_, static_cast<size_t>(data_)};
}

void ReedSolomon::Encode(const std::vector<std::span<const uint8_t>>& data,
                         std::vector<std::span<uint8_t>>& parity) const {
  for (int p = 0; p < parity_; ++p) {
    std::fill(parity[p].begin(), parity[p].end(), 0);
    auto row = Row(data_ + p);
    for (int j = 0; j < data_; ++j) MulAdd(row[j], data[j], parity[p]);
  }
}

bool ReedSolomon::Reconstruct(std::vector<std::vector<uint8_t>>& shards) const {
  const int k = data_;
  std::vector<int> have;
  size_t len = 0;
  for (int i = 0; i < data_ + parity_ && static_cast<int>(have.size()) < k; ++i) {
    if (!shards[i].empty()) {
      have.push_back(i);
      len = shards[i].size();
    }
  }
  if (static_cast<int>(have.size()) < k) return false;
  std::vector<uint8_t> sub(static_cast<size_t>(k) * k);
  for (int r = 0; r < k; ++r) {
    auto row = Row(have[r]);
    std::copy(row.begin(), row.end(), sub.begin() + r * k);
  }
  if (!Invert(sub, k)) return false;
  for (int d = 0; d < k; ++d) {
    if (!shards[d].empty()) continue;
    std::vector<uint8_t> out(len, 0);
    for (int j = 0; j < k; ++j) MulAdd(sub[d * k + j], shards[have[j]], out);
    shards[d] = std::move(out);
  }
  return true;
}

FecEncoder::FecEncoder(int data, int parity)
    : data_(data), parity_(parity), paws_(Paws(data + parity)), rs_(data, parity) {}

static void PutHeader(std::vector<uint8_t>& o, uint32_t seqid, uint16_t type) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(seqid >> (8 * i)));
  o.push_back(static_cast<uint8_t>(type));
  o.push_back(static_cast<uint8_t>(type >> 8));
}

std::vector<std::vector<uint8_t>> FecEncoder::Encode(std::span<const uint8_t> kcp) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> pkt;
  pkt.reserve(kFecHeaderSize + kcp.size());
  PutHeader(pkt, next_, kTypeData);
  const uint16_t size = static_cast<uint16_t>(kcp.size() + 2);
  pkt.push_back(static_cast<uint8_t>(size));
  pkt.push_back(static_cast<uint8_t>(size >> 8));
  pkt.insert(pkt.end(), kcp.begin(), kcp.end());
  next_ = (next_ + 1) % paws_;
  group_.emplace_back(pkt.begin() + kFecHeader, pkt.end());
  out.push_back(std::move(pkt));
  if (static_cast<int>(group_.size()) == data_) {
    size_t max = 0;
    for (auto& s : group_) max = std::max(max, s.size());
    for (auto& s : group_) s.resize(max, 0);
    std::vector<std::span<const uint8_t>> in(group_.begin(), group_.end());
    std::vector<std::vector<uint8_t>> par(parity_, std::vector<uint8_t>(max));
    std::vector<std::span<uint8_t>> pspans(par.begin(), par.end());
    rs_.Encode(in, pspans);
    for (auto& p : par) {
      std::vector<uint8_t> pp;
      pp.reserve(kFecHeader + max);
      PutHeader(pp, next_, kTypeParity);
      pp.insert(pp.end(), p.begin(), p.end());
      next_ = (next_ + 1) % paws_;
      out.push_back(std::move(pp));
    }
    group_.clear();
  }
  return out;
}

bool IsFecPacket(std::span<const uint8_t> pkt) {
  if (pkt.size() < kFecHeader) return false;
  const uint16_t t = static_cast<uint16_t>(pkt[4] | (pkt[5] << 8));
  return t == kTypeData || t == kTypeParity;
}

FecDecoder::FecDecoder(int data, int parity)
    : data_(data), parity_(parity), paws_(Paws(data + parity)), rs_(data, parity) {}

std::vector<std::vector<uint8_t>> FecDecoder::Decode(std::span<const uint8_t> pkt,
                                                     size_t* recovered) {
  std::vector<std::vector<uint8_t>> out;
  if (recovered) *recovered = 0;
  if (!IsFecPacket(pkt)) return out;
  const uint32_t seqid = static_cast<uint32_t>(pkt[0]) | (static_cast<uint32_t>(pkt[1]) << 8) |
                         (static_cast<uint32_t>(pkt[2]) << 16) |
                         (static_cast<uint32_t>(pkt[3]) << 24);
  const uint16_t type = static_cast<uint16_t>(pkt[4] | (pkt[5] << 8));
  const int n = data_ + parity_;
  if (seqid >= paws_) return out;
  const uint32_t base = seqid - seqid % static_cast<uint32_t>(n);
  const int idx = static_cast<int>(seqid - base);
  auto shard = pkt.subspan(kFecHeader);
  if (type == kTypeData) {
    if (idx >= data_ || shard.size() < 2) return out;
    const size_t size = static_cast<size_t>(shard[0] | (shard[1] << 8));
    if (size < 2 || size > shard.size()) return out;
    out.emplace_back(shard.begin() + 2, shard.begin() + size);
  } else if (idx < data_ || shard.empty()) {
    return out;
  }
  auto it = groups_.find(base);
  if (it == groups_.end()) {
    it = groups_.emplace(base, Group{}).first;
    order_.push_back(base);
    // Keep the last few groups only.
    while (order_.size() > 3) {
      groups_.erase(order_.front());
      order_.pop_front();
    }
    it = groups_.find(base);
    if (it == groups_.end()) return out;
  }
  Group& g = it->second;
  if (g.done || g.shards.count(idx)) return out;
  g.shards.emplace(idx, std::vector<uint8_t>(shard.begin(), shard.end()));
  if (static_cast<int>(g.shards.size()) < data_) return out;
  g.done = true;
  int data_have = 0;
  size_t maxlen = 0;
  for (auto& [i, s] : g.shards) {
    if (i < data_) ++data_have;
    maxlen = std::max(maxlen, s.size());
  }
  if (data_have == data_) return out;
  // Parity length is the group's largest shard: pad to the longest seen.
  std::vector<std::vector<uint8_t>> shards(n);
  for (auto& [i, s] : g.shards) {
    shards[i] = s;
    shards[i].resize(maxlen, 0);
  }
  std::vector<bool> missing(n, false);
  for (int i = 0; i < data_; ++i) missing[i] = shards[i].empty();
  if (!rs_.Reconstruct(shards)) return out;
  for (int i = 0; i < data_; ++i) {
    if (!missing[i]) continue;
    auto& s = shards[i];
    if (s.size() < 2) continue;
    const size_t size = static_cast<size_t>(s[0] | (s[1] << 8));
    if (size < 2 || size > s.size()) continue;
    out.emplace_back(s.begin() + 2, s.begin() + size);
    if (recovered) ++*recovered;
  }
  g.shards.clear();
  return out;
}

}  // namespace quarl::kcptun
