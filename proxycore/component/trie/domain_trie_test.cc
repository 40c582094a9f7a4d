#include "proxycore/component/trie/domain_trie.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quarl::trie {
namespace {

std::map<std::string, int> Listing(const DomainTrie<int>& t) {
  std::map<std::string, int> out;
  t.Foreach([&](const std::string& k, const int& v) {
    EXPECT_TRUE(out.emplace(k, v).second) << "reported twice: " << k;
    return true;
  });
  return out;
}

TEST(ValidAndSplitDomain, Table) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<std::string> labels;
  } cases[] = {
      {"", false, {}},
      {"example.com.", false, {}},
      {" example.com", false, {}},
      {"example.com\t", false, {}},
      {"a..com", false, {}},
      {".", false, {}},
      {"Example.COM", true, {"example", "com"}},
      {".example.com", true, {"", "example", "com"}},
      {"+.a.b", true, {"+", "a", "b"}},
      {"*", true, {"*"}},
      {"localhost", true, {"localhost"}},
  };
  for (const auto& c : cases) {
    auto got = ValidAndSplitDomain(c.text);
    ASSERT_EQ(got.has_value(), c.valid) << "'" << c.text << "'";
    if (got) {
      EXPECT_EQ(*got, c.labels) << c.text;
    }
    // The allocation-free split of lookups agrees.
    std::array<char, 256> buf;
    std::array<std::string_view, 128> views;
    int n = SplitDomainInto(c.text, buf, views);
    ASSERT_EQ(n > 0, c.valid) << "'" << c.text << "'";
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.begin() + std::max(n, 0)), c.labels) << c.text;
  }
  // Texts too long for the caller's buffers are left to ValidAndSplitDomain.
  std::array<char, 8> small;
  std::array<std::string_view, 2> two;
  EXPECT_EQ(SplitDomainInto("abcdefghi", small, two), -1);
  EXPECT_EQ(SplitDomainInto("a.b.c", small, two), -1);
  EXPECT_EQ(SplitDomainInto("a..", small, two), 0);
}

// Names past the lookup's buffers still match.
TEST(DomainTrie, SearchOfLongNames) {
  std::string many;
  for (int i = 0; i < 140; ++i) many += "a.";
  many += "example.com";
  std::string long_label = std::string(300, 'x') + ".example.com";
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("+.example.com", 7));
  for (const std::string& name : {many, long_label}) {
    auto* n = t.Search(name);
    ASSERT_NE(n, nullptr) << name.size();
    EXPECT_EQ(n->Data(), 7);
  }
  EXPECT_EQ(t.Search(std::string(300, 'x') + ".example.org"), nullptr);
  EXPECT_EQ(t.Search("." + long_label), nullptr);
}

TEST(DomainTrie, InsertRefusesInvalidTextsAndStoresNothing) {
  DomainTrie<int> t;
  for (const char* bad : {"", "example.com.", " example.com", "example.com ", "a..b"}) {
    auto r = t.Insert(bad, 1);
    ASSERT_FALSE(r) << "'" << bad << "'";
    EXPECT_TRUE(r.error().Is(ErrInvalidDomain));
    EXPECT_EQ(r.error().Message(), "invalid domain");
  }
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(t.Insert(".example.com", 1));
}

// Which stored pattern (by its value) covers each host; 0 means none.
TEST(DomainTrie, SearchPriorityTable) {
  struct Case {
    std::vector<std::string> patterns;  // value = index + 1
    std::string host;
    int want;
  } cases[] = {
      {{"example.com"}, "example.com", 1},
      {{"example.com"}, "a.example.com", 0},
      {{"Example.COM"}, "example.com", 1},
      {{"example.com"}, "EXAMPLE.com", 1},
      {{"*.example.com"}, "a.example.com", 1},
      {{"*.example.com"}, "example.com", 0},
      {{"*.example.com"}, "a.b.example.com", 0},
      {{".example.com"}, "a.b.example.com", 1},
      {{".example.com"}, "example.com", 0},
      {{"+.example.com"}, "example.com", 1},
      {{"+.example.com"}, "a.example.com", 1},
      {{"+.example.com"}, "a.b.example.com", 1},
      {{"+.example.com"}, "other.com", 0},
      {{"+.example.com"}, "badexample.com", 0},
      {{"a.*.example.com"}, "a.x.example.com", 1},
      {{"a.*.example.com"}, "a.x.y.example.com", 0},
      {{"*"}, "localhost", 1},
      {{"*"}, "a.b", 0},
      {{"+"}, "a.b.c", 1},
      {{"+"}, "x", 1},
      // Exact beats "*" beats the leading dot, level by level.
      {{"+.example.com", "*.example.com", "a.example.com"}, "a.example.com", 3},
      {{"+.example.com", "*.example.com", "a.example.com"}, "b.example.com", 2},
      {{"+.example.com", "*.example.com", "a.example.com"}, "x.b.example.com", 1},
      {{"+.example.com", "*.example.com", "a.example.com"}, "example.com", 1},
      {{"a.example.com", "*.example.com"}, "a.example.com", 1},
      // The exact branch com/example dead-ends; backtrack to com's leading dot.
      {{"+.com", "b.example.com"}, "a.example.com", 1},
      {{"+.com", "b.example.com"}, "b.example.com", 2},
      // A deeper exact pattern beats a shallower wildcard.
      {{"*.com", "a.b.com"}, "a.b.com", 2},
      // Names with a leading or trailing dot never match.
      {{"+.example.com"}, ".example.com", 0},
      {{"+.example.com"}, "example.com.", 0},
  };
  for (const auto& c : cases) {
    DomainTrie<int> t;
    for (size_t i = 0; i < c.patterns.size(); ++i) ASSERT_TRUE(t.Insert(c.patterns[i], i + 1));
    auto* n = t.Search(c.host);
    EXPECT_EQ(n ? n->Data() : 0, c.want) << c.host << " in " << c.patterns[0] << "...";
    t.Optimize();
    n = t.Search(c.host);
    EXPECT_EQ(n ? n->Data() : 0, c.want) << "after Optimize: " << c.host;
  }
}

TEST(DomainTrie, ReinsertReplacesValue) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("example.com", 1));
  ASSERT_TRUE(t.Insert("EXAMPLE.com", 2));
  EXPECT_EQ(t.Search("example.com")->Data(), 2);
  EXPECT_EQ(Listing(t), (std::map<std::string, int>{{"example.com", 2}}));
}

TEST(DomainTrie, ForeachReportsPatternsInSetForm) {
  struct Case {
    std::vector<std::string> patterns;
    std::map<std::string, int> want;
  } cases[] = {
      {{".example.com"}, {{"+.example.com", 1}}},
      {{"+.example.com"}, {{"example.com", 1}, {"+.example.com", 1}}},
      {{"+"}, {{"", 1}}},
      {{"*.a.com", "b.a.com", "a.com", "x.org"},
       {{"*.a.com", 1}, {"b.a.com", 2}, {"a.com", 3}, {"x.org", 4}}},
  };
  for (const auto& c : cases) {
    DomainTrie<int> t;
    for (size_t i = 0; i < c.patterns.size(); ++i) ASSERT_TRUE(t.Insert(c.patterns[i], i + 1));
    EXPECT_EQ(Listing(t), c.want);
    t.Optimize();
    EXPECT_EQ(Listing(t), c.want) << "after Optimize";
  }
}

TEST(DomainTrie, ForeachStopsWhenAsked) {
  DomainTrie<int> t;
  for (const char* p : {"a.com", "b.com", "c.a.com", "d.org", "+.e.net"})
    ASSERT_TRUE(t.Insert(p, 1));
  int calls = 0;
  t.Foreach([&](const std::string&, const int&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(DomainTrie, EmptinessAndFreezing) {
  DomainTrie<int> t;
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.NewDomainSet(), nullptr);
  ASSERT_TRUE(t.Insert("+", 1));
  EXPECT_FALSE(t.IsEmpty());

  DomainTrie<int> u;
  for (const char* p : {"+.example.com", "*.foo.org", "bar.net"}) ASSERT_TRUE(u.Insert(p, 1));
  auto set = u.NewDomainSet();
  ASSERT_NE(set, nullptr);
  for (const char* host : {"example.com", "a.b.example.com", "x.foo.org", "bar.net"}) {
    EXPECT_TRUE(set->Has(host)) << host;
  }
  for (const char* host : {"foo.org", "a.b.foo.org", "a.bar.net", "xexample.com"}) {
    EXPECT_FALSE(set->Has(host)) << host;
  }
}

}  // namespace
}  // namespace quarl::trie
