// DomainSet is a frozen, read-only set of domain patterns kept as a succinct
// trie (a level-order bit encoding over the patterns written backwards, with
// rank and select indexes), for domain lists of hundreds of thousands of
// entries. It is made from a DomainTrie once all patterns are in, or read
// from its binary form inside rule-set files.
//
//   DomainTrie<bool> t;  t.Insert("+.example.com", true);
//   std::unique_ptr<DomainSet> set = t.NewDomainSet();
//   set->Has("a.example.com");                      // true
//   std::string bin;  set->WriteBin(bin);
//   std::span<const uint8_t> in = AsBytes(bin);
//   auto again = ReadDomainSetBin(in);               // Result<std::unique_ptr<DomainSet>>
//
// A set never changes once made: lookups are safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::trie {

inline const Error ErrVersionInvalid = Error::Sentinel("version is invalid");
inline const Error ErrLengthInvalid = Error::Sentinel("length is invalid");

class DomainSet {
 public:
  // Builds the set from patterns as the domain trie reports them ("+." for a
  // name and everything below, "*" for one label). nullptr for no pattern.
  static std::unique_ptr<DomainSet> Build(std::vector<std::string> patterns);

  // Whether the host name (any case) matches a stored pattern.
  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const { return Has(name); }

  // Every stored pattern, forwards again, in ascending order of its backwards
  // form, until f answers false.
  void Foreach(const std::function<bool(const std::string&)>& f) const;

  // Appends the binary form: version 1, then leaf words, bitmap words and
  // label bytes, each run after its big-endian signed 64-bit count.
  void WriteBin(std::string& out) const;

  // Memory held by the set's lists, for sizing reports.
  size_t MemoryBytes() const;

 private:
  friend Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t>& in);

  DomainSet() = default;
  void BuildIndexes();
  // Checks that the lists describe a tree whose every step stays inside them.
  bool Consistent() const;

  bool Bit(const std::vector<uint64_t>& words, uint64_t i) const {
    return (i >> 6) < words.size() && (words[i >> 6] >> (i & 63)) & 1;
  }
  bool IsLeaf(uint64_t node) const { return Bit(leaves_, node); }
  // Number of 1 bits of the bitmap before position p.
  uint64_t Rank1(uint64_t p) const;
  // Position of the j-th 1 bit (from 0).
  uint64_t Select1(uint64_t j) const;
  uint64_t FirstEdge(uint64_t node) const { return node == 0 ? 0 : Select1(node - 1) + 1; }
  uint64_t ChildOf(uint64_t p) const { return p - Rank1(p) + 1; }

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> label_bitmap_;
  std::vector<uint8_t> labels_;
  std::vector<int32_t> ranks_;
  std::vector<int32_t> selects_;
};

// Reads the binary form from the front of `in` and advances `in` past it.
// Fails with ErrVersionInvalid, ErrLengthInvalid (a count not above 0, larger
// than the rest of the input, or lists that do not form a valid set), or
// ErrEOF / ErrUnexpectedEOF when the input ends inside a fixed field.
Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t>& in);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace quarl::trie
