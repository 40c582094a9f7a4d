#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>

#include "proxycore/component/geodata/strmatcher/strmatcher.h"

namespace quarl::strmatcher {
namespace internal {

uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * kPrimeRK + static_cast<uint8_t>(s[i]);
  return h;
}

namespace {
constexpr uint64_t kM1 = 0xea38ec9079f01541ULL;
constexpr uint64_t kM2 = 0x2723a30d96da1399ULL;
constexpr uint64_t kM3 = 0x83cf8eadf876d2d7ULL;
constexpr uint64_t kM4 = 0xdbcfc27b643df693ULL;
constexpr uint64_t kK0 = 1, kK1 = 1, kK2 = 1, kK3 = 1;

inline uint64_t Rotl31(uint64_t x) { return std::rotl(x, 31); }
inline uint64_t Mix(uint64_t h, uint64_t x) { return Rotl31((h ^ x) * kM1) * kM2; }
inline uint64_t R8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the host is little-endian (x86_64)
}
inline uint64_t R4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t Tail(uint64_t h, const uint8_t* p, size_t n) {
  if (n == 0) return h;
  if (n < 4) {
    uint64_t x = uint64_t(p[0]) | uint64_t(p[n / 2]) << 8 | uint64_t(p[n - 1]) << 16;
    return Mix(h, x);
  }
  if (n <= 8) return Mix(h, R4(p) | R4(p + n - 4) << 32);
  if (n <= 16) {
    h = Mix(h, R8(p));
    return Mix(h, R8(p + n - 8));
  }
  h = Mix(h, R8(p));
  h = Mix(h, R8(p + 8));
  h = Mix(h, R8(p + n - 16));
  return Mix(h, R8(p + n - 8));
}
}  // namespace

uint64_t StrHash(std::string_view s, uint64_t seed) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  uint64_t h = seed + n * kK0;
  if (n > 32) {
    uint64_t a1 = h, a2 = seed * kK1, a3 = seed * kK2, a4 = seed * kK3;
    while (n >= 32) {
      a1 = Rotl31((a1 ^ R8(p)) * kM1) * kM2;
      a2 = Rotl31((a2 ^ R8(p + 8)) * kM2) * kM3;
      a3 = Rotl31((a3 ^ R8(p + 16)) * kM3) * kM4;
      a4 = Rotl31((a4 ^ R8(p + 24)) * kM4) * kM1;
      p += 32;
      n -= 32;
    }
    h = a1 ^ a2 ^ a3 ^ a4;
  }
  h = Tail(h, p, n);
  h ^= h >> 29;
  h *= kM3;
  h ^= h >> 32;
  return h;
}

}  // namespace internal

namespace {

// Character -> automaton index; letters fold, unlisted bytes (also those above
// 126, which host names may carry) share the index of "a".
constexpr std::array<uint8_t, 256> MakeCharIndex() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = c - 'a';
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = c - 'A';
  const char* punct = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i]; ++i) t[static_cast<uint8_t>(punct[i])] = 26 + i;
  for (int c = '0'; c <= '9'; ++c) t[c] = 43 + (c - '0');
  return t;
}
constexpr std::array<uint8_t, 256> kCharIndex = MakeCharIndex();

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint32_t NextPow2(uint32_t v) {
  if (v <= 1) return 1;
  return std::bit_ceil(v + 1);
}

}  // namespace

ACAutomaton::ACAutomaton() : trie_(1), fail_(1, 0), exists_(1) {}

void ACAutomaton::Add(std::string_view pattern, Type type) {
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    uint8_t idx = kCharIndex[static_cast<uint8_t>(pattern[i])];
    if (trie_[node][idx].next_node == 0) {
      ++count_;
      if (trie_.size() < count_ + 1) {
        trie_.emplace_back();
        fail_.push_back(0);
        exists_.emplace_back();
      }
      trie_[node][idx] = Edge{true, count_};
    }
    node = trie_[node][idx].next_node;
  }
  exists_[node] = MatchType{type, true};
}

void ACAutomaton::Build() {
  std::deque<Edge> queue;
  for (const Edge& e : trie_[0]) {
    if (e.edge_type && e.next_node != 0) queue.push_back(e);
  }
  while (!queue.empty()) {
    uint32_t node = queue.front().next_node;
    queue.pop_front();
    for (int i = 0; i < kAlphabet; ++i) {
      Edge& e = trie_[node][i];
      uint32_t via_fail = trie_[fail_[node]][i].next_node;
      if (e.next_node != 0) {
        fail_[e.next_node] = via_fail;
        queue.push_back(e);
      } else {
        e = Edge{false, via_fail};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view s) const {
  uint32_t node = 0;
  for (size_t i = s.size(); i-- > 0;) {
    node = trie_[node][kCharIndex[static_cast<uint8_t>(s[i])]].next_node;
    if (exists_[node].exist && exists_[node].match_type == Type::kSubstr) return true;
  }
  return false;
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::kSubstr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, type);
      break;
    case Type::kFull:
    case Type::kDomain:
      AddFullOrDomainPattern(Lower(pattern), type);
      break;
    case Type::kRegex: {
      auto m = New(Type::kRegex, pattern);
      if (!m) return Unexpected(m.error());
      other_matchers_.push_back(Entry{std::move(*m), count_});
      break;
    }
  }
  return count_;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type type) {
  uint32_t h = internal::RollingHash(pattern);
  rule_map_[std::string(pattern)] = h;
  if (type == Type::kDomain) {
    rule_map_["." + std::string(pattern)] = h * internal::kPrimeRK + '.';
  }
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  if (rule_map_.empty()) {
    rule_map_["empty___"] = internal::RollingHash("empty___");
  }
  uint32_t n = static_cast<uint32_t>(rule_map_.size());
  level0_.assign(NextPow2(n / 4), 0);
  level0_mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow2(n), 0);
  level1_mask_ = static_cast<uint32_t>(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [key, h] : rule_map_) {
    buckets[h & level0_mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  rule_map_.clear();

  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) order.push_back(b);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  std::vector<bool> occupied(level1_.size(), false);
  std::vector<uint32_t> taken;
  for (uint32_t b : order) {
    const auto& vals = buckets[b];
    uint32_t seed = 0;
    for (;;) {
      taken.clear();
      bool ok = true;
      for (uint32_t i : vals) {
        uint32_t slot = static_cast<uint32_t>(internal::StrHash(rules_[i], seed)) & level1_mask_;
        if (occupied[slot]) {
          ok = false;
          break;
        }
        occupied[slot] = true;
        taken.push_back(slot);
        level1_[slot] = i;
      }
      if (ok) break;
      for (uint32_t s : taken) occupied[s] = false;
      ++seed;
    }
    level0_[b] = seed;
  }
}

bool MphMatcherGroup::Lookup(uint32_t h, std::string_view s) const {
  if (level1_.empty()) return false;
  uint32_t seed = level0_[h & level0_mask_];
  uint32_t slot = static_cast<uint32_t>(internal::StrHash(s, seed)) & level1_mask_;
  return s == rules_[level1_[slot]];
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view s) const {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) {
    h = h * internal::kPrimeRK + static_cast<uint8_t>(s[i]);
    if (s[i] == '.' && Lookup(h, s.substr(i))) return {1};
  }
  if (Lookup(h, s)) return {1};
  if (ac_ && ac_->Match(s)) return {1};
  for (const auto& e : other_matchers_) {
    if (e.m->Match(s)) return {e.id};
  }
  return {};
}

}  // namespace quarl::strmatcher
