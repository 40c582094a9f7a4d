#include "proxycore/component/trie/domain_set.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxycore/component/trie/domain_trie.h"

namespace quarl::trie {
namespace {

std::unique_ptr<DomainSet> FromPatterns(const std::vector<std::string>& patterns) {
  DomainTrie<bool> t;
  for (const auto& p : patterns) EXPECT_TRUE(t.Insert(p, true)) << p;
  return t.NewDomainSet();
}

std::vector<std::string> Listing(const DomainSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const std::string& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

std::string Bin(const DomainSet& s) {
  std::string out;
  s.WriteBin(out);
  return out;
}

void PutBE64(std::string& out, int64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> s));
}

TEST(DomainSet, LookupTable) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> found, missed;
  } cases[] = {
      {{"example.com"}, {"example.com", "EXAMPLE.com"}, {"a.example.com", "xexample.com", "com"}},
      {{"+.example.com", "example.com"},
       {"example.com", "a.example.com", "a.b.example.com"},
       {"example.org", "badexample.com"}},
      {{"*.example.com"}, {"a.example.com"}, {"example.com", "a.b.example.com"}},
      // The "*" branch must not be left for the x branch of a sibling.
      {{"*.example.com", "a.x.example.com"},
       {"a.example.com", "a.x.example.com"},
       {"example.com", "a.b.example.com"}},
      {{"a.*.example.com"},
       {"a.b.example.com", "a.xyz.example.com"},
       {"b.example.com", "a.example.com"}},
      {{"a.example.com"}, {"A.Example.COM"}, {"b.example.com"}},
      {{"*.*.example.com"}, {"a.b.example.com"}, {"a.example.com", "a.b.c.example.com"}},
      {{".example.com"}, {"a.example.com", "a.b.example.com"}, {"example.com"}},
      {{"bücher.de", "+.例え.jp"}, {"bücher.de", "a.例え.jp"}, {"bucher.de", "x例え.jp"}},
  };
  for (const auto& c : cases) {
    auto set = FromPatterns(c.patterns);
    ASSERT_NE(set, nullptr);
    std::string bin = Bin(*set);
    auto in = AsBytes(bin);
    auto again = ReadDomainSetBin(in);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(in.empty());
    for (const DomainSet* s : {set.get(), again->get()}) {
      for (const auto& name : c.found) EXPECT_TRUE(s->Has(name)) << name << " in " << c.patterns[0];
      for (const auto& name : c.missed)
        EXPECT_FALSE(s->Has(name)) << name << " in " << c.patterns[0];
    }
    EXPECT_EQ(Listing(*set), Listing(**again));
  }
}

TEST(DomainSet, ListingIsSortedByBackwardsFormAndStops) {
  auto set = FromPatterns({"b.com", "a.com", "+.a.org", "*.x.net"});
  EXPECT_EQ(Listing(*set),
            (std::vector<std::string>{"a.org", "+.a.org", "a.com", "b.com", "*.x.net"}));
  int calls = 0;
  set->Foreach([&](const std::string&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(DomainSet, WrittenLayout) {
  auto set = FromPatterns({"a"});
  // root -a-> leaf: leaves 0b10, bitmap 0 1 1 = 0b110, labels "a".
  std::string want(1, '\1');
  PutBE64(want, 1);
  PutBE64(want, 0b10);
  PutBE64(want, 1);
  PutBE64(want, 0b110);
  PutBE64(want, 1);
  want += "a";
  EXPECT_EQ(Bin(*set), want);
}

std::string Encode(std::vector<int64_t> leaves, std::vector<int64_t> bitmap, std::string labels,
                   std::optional<int64_t> leaves_n = {}, std::optional<int64_t> bitmap_n = {},
                   std::optional<int64_t> labels_n = {}) {
  std::string out(1, '\1');
  PutBE64(out, leaves_n.value_or(leaves.size()));
  for (auto w : leaves) PutBE64(out, w);
  PutBE64(out, bitmap_n.value_or(bitmap.size()));
  for (auto w : bitmap) PutBE64(out, w);
  PutBE64(out, labels_n.value_or(labels.size()));
  return out + labels;
}

TEST(DomainSet, ReaderRefusesBadInput) {
  std::string good = Encode({0b10}, {0b110}, "a");
  std::string bad_version = good;
  bad_version[0] = 2;
  std::string huge = good.substr(0, 1);
  PutBE64(huge, int64_t{1} << 60);
  struct Case {
    std::string name, bin, err;
  } cases[] = {
      {"empty input", "", "EOF"},
      {"version 2", bad_version, "version is invalid"},
      {"no leaves", Encode({}, {0b110}, "a"), "length is invalid"},
      {"no bitmap", Encode({0b10}, {}, "a"), "length is invalid"},
      {"no labels", Encode({0b10}, {0b110}, ""), "length is invalid"},
      {"negative count", Encode({0b10}, {0b110}, "a", {}, -5), "length is invalid"},
      {"count beyond input", huge + std::string(16, '\0'), "length is invalid"},
      {"labels cut short", Encode({0b10}, {0b110}, "", {}, {}, 4) + "a", "length is invalid"},
      {"count cut short", good.substr(0, 5), "unexpected EOF"},
      // Consistency: the lists must describe a tree the lookups can walk.
      {"fewer labels than edges", Encode({0b110}, {0b1100}, "a"), "length is invalid"},
      {"more labels than edges", Encode({0b10}, {0b110}, "ab"), "length is invalid"},
      {"edge pointing back", Encode({0b1}, {0b101}, "a"), "length is invalid"},
      {"no 1 bit at all", Encode({0b1}, {0}, "a"), "length is invalid"},
  };
  for (const auto& c : cases) {
    auto in = AsBytes(c.bin);
    auto r = ReadDomainSetBin(in);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
}

TEST(DomainSet, ReaderNeedsLeafWordsForEveryNode) {
  // 65 single-letter names under the root make 66 nodes: two leaf words.
  std::vector<std::string> patterns;
  for (int i = 0; i < 65; ++i) patterns.push_back(std::string(1, static_cast<char>(0x40 + i)));
  auto set = DomainSet::Build(patterns);
  std::string bin = Bin(*set);
  auto in = AsBytes(bin);
  ASSERT_TRUE(ReadDomainSetBin(in));
  // Drop the second leaf word and fix its count.
  std::string cut = bin.substr(0, 1);
  PutBE64(cut, 1);
  cut += bin.substr(9, 8) + bin.substr(25);
  in = AsBytes(cut);
  auto r = ReadDomainSetBin(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "length is invalid");
}

}  // namespace
}  // namespace quarl::trie
