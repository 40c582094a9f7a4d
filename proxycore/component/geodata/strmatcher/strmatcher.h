// Text matchers behind GeoSite rules: single-pattern matchers (full name,
// keyword, domain suffix, regular expression) and MphMatcherGroup, which
// answers many full and domain patterns with a minimal perfect hash table,
// keywords with an Aho-Corasick automaton and regular expressions in turn.
//
//   auto m = strmatcher::New(strmatcher::Type::kDomain, "example.com");
//   (*m)->Match("a.example.com");                 // true
//
//   strmatcher::MphMatcherGroup g;
//   g.AddPattern("example.com", strmatcher::Type::kDomain);
//   g.AddPattern("ads", strmatcher::Type::kSubstr);
//   g.Build();
//   g.Match("www.example.com");                   // {1}
//
// Nothing lower-cases on its own except the group's full and domain patterns
// (at AddPattern) and the automaton (its table folds letters). Built matchers
// are read-only and safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::strmatcher {

enum class Type : uint8_t { kFull = 0, kSubstr = 1, kDomain = 2, kRegex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  virtual std::string String() const = 0;
};

// A matcher of the given type over `pattern`; only a regular expression that
// does not compile fails (with the compiler's message).
Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern);

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // Ids of the matching patterns; empty when nothing matches.
  virtual std::vector<uint32_t> Match(std::string_view text) const = 0;
};

// Keyword automaton; patterns are stored and matched from their last
// character, letters fold to one case, and every other character outside the
// automaton's alphabet shares the index of "a".
class ACAutomaton {
 public:
  static constexpr int kAlphabet = 53;
  struct Edge {
    bool edge_type = false;  // true: trie edge; false: failure edge
    uint32_t next_node = 0;
  };
  struct MatchType {
    Type match_type = Type::kFull;
    bool exist = false;
  };

  ACAutomaton();
  void Add(std::string_view pattern, Type type);
  void Build();
  bool Match(std::string_view text) const;

 private:
  using Node = std::array<Edge, kAlphabet>;
  std::vector<Node> trie_;
  std::vector<uint32_t> fail_;
  std::vector<MatchType> exists_;
  uint32_t count_ = 0;
};

class MphMatcherGroup : public IndexMatcher {
 public:
  // Gives count() as the id; fails only for a regular expression that does
  // not compile.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  void AddFullOrDomainPattern(std::string_view pattern, Type type);
  // Freezes the hash tables; call once, after every AddPattern.
  void Build();
  bool Lookup(uint32_t h, std::string_view s) const;
  std::vector<uint32_t> Match(std::string_view text) const override;

  uint32_t count() const { return count_; }
  void set_count(uint32_t c) { count_ = c; }

 private:
  struct Entry {
    std::unique_ptr<Matcher> m;
    uint32_t id;
  };
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<Entry> other_matchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0_mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1_mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> rule_map_;
};

namespace internal {
inline constexpr uint32_t kPrimeRK = 16777619;
// Rolling hash taken from the last byte to the first.
uint32_t RollingHash(std::string_view s);
// The seeded 64-bit string hash of the perfect-hash table.
uint64_t StrHash(std::string_view s, uint64_t seed);
}  // namespace internal

}  // namespace quarl::strmatcher
