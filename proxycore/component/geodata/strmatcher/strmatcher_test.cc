#include "proxycore/component/geodata/strmatcher/strmatcher.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace quarl::strmatcher {
namespace {

TEST(SingleMatcher, Table) {
  struct Case {
    Type type;
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {Type::kFull, "p.test", "p.test", true},
      {Type::kFull, "p.test", "a.p.test", false},
      {Type::kFull, "p.test", "P.test", false},  // case-sensitive
      {Type::kDomain, "p.test", "p.test", true},
      {Type::kDomain, "p.test", "a.p.test", true},
      {Type::kDomain, "p.test", "ap.test", false},
      {Type::kDomain, "p.test", "test", false},
      {Type::kSubstr, "goo", "www.google.com", true},
      {Type::kSubstr, "goo", "www.GOOGLE.com", false},
      {Type::kRegex, "^a+\\.com$", "aaa.com", true},
      {Type::kRegex, "b\\d", "xab1y", true},  // anywhere in the text
      {Type::kRegex, "^a+\\.com$", "b.com", false},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.want) << c.pattern << " vs " << c.text;
  }
  EXPECT_EQ((*New(Type::kFull, "a"))->String(), "full:a");
  EXPECT_EQ((*New(Type::kSubstr, "a"))->String(), "keyword:a");
  EXPECT_EQ((*New(Type::kDomain, "a"))->String(), "domain:a");
  EXPECT_EQ((*New(Type::kRegex, "a+"))->String(), "regexp:a+");
  EXPECT_FALSE(New(Type::kRegex, "a(b"));
}

TEST(MphMatcherGroup, FullDomainKeywordRegex) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("P.Test", Type::kDomain));  // lower-cased when added
  ASSERT_TRUE(g.AddPattern("exact.org", Type::kFull));
  ASSERT_TRUE(g.AddPattern("exact.org", Type::kDomain));  // same text twice: one key each
  ASSERT_TRUE(g.AddPattern("Track", Type::kSubstr));
  ASSERT_TRUE(g.AddPattern("^ad[0-9]+\\.", Type::kRegex));
  g.Build();
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"p.test", true},     {"a.p.test", true},      {"ap.test", false},
      {"exact.org", true},  {"x.exact.org", true},   {"xexact.org", false},
      {"mytrack.io", true}, {"MYTRACK.IO", true},    {"ad12.net", true},
      {"ad.net", false},    {"empty___", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!g.Match(c.text).empty(), c.want) << c.text;
  EXPECT_EQ(g.Match("ad1.x"), std::vector<uint32_t>{1});
}

TEST(MphMatcherGroup, EmptyGroupHoldsPlaceholderOnly) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("kw", Type::kSubstr));
  g.Build();
  EXPECT_EQ(g.Match("empty___"), std::vector<uint32_t>{1});
  EXPECT_TRUE(g.Match("example.com").empty());
}

TEST(MphMatcherGroup, BadRegexFailsAdd) {
  MphMatcherGroup g;
  EXPECT_FALSE(g.AddPattern("(", Type::kRegex));
}

// The perfect hash must place every key of a large list without collisions
// and reject names that are not in it.
TEST(MphMatcherGroup, LargeListAgreesWithSet) {
  std::mt19937 rng(7);
  auto word = [&](int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s.push_back("abcdefghijklmnopqrstuvwxyz0123456789-"[rng() % 37]);
    return s;
  };
  std::set<std::string> domains, fulls;
  MphMatcherGroup g;
  for (int i = 0; i < 20000; ++i) {
    // lengths from 1 to 60 exercise every branch of the hash
    std::string d = word(1 + rng() % 30) + "." + word(1 + rng() % 30);
    if (i % 3 == 0) {
      fulls.insert(d);
      ASSERT_TRUE(g.AddPattern(d, Type::kFull));
    } else {
      domains.insert(d);
      ASSERT_TRUE(g.AddPattern(d, Type::kDomain));
    }
  }
  g.Build();
  for (const auto& d : domains) {
    ASSERT_FALSE(g.Match(d).empty()) << d;
    ASSERT_FALSE(g.Match("sub." + d).empty()) << d;
  }
  for (const auto& f : fulls) {
    ASSERT_FALSE(g.Match(f).empty()) << f;
    if (!domains.count(f)) {
      bool covered = false;  // a domain pattern may still cover sub.f
      for (size_t p = 0; (p = f.find('.', p)) != std::string::npos; ++p)
        covered |= domains.count(f.substr(p + 1)) > 0;
      if (!covered) {
        EXPECT_TRUE(g.Match("sub." + f).empty()) << f;
      }
    }
  }
  for (int i = 0; i < 2000; ++i) {
    std::string miss = word(31) + "." + word(31);  // longer than any inserted label
    EXPECT_TRUE(g.Match(miss).empty()) << miss;
  }
}

TEST(ACAutomaton, FoldsCaseAndSharesUnlistedIndex) {
  ACAutomaton ac;
  ac.Add("abc", Type::kSubstr);
  ac.Add("x-y", Type::kSubstr);
  ac.Build();
  EXPECT_TRUE(ac.Match("zzABCzz"));
  EXPECT_TRUE(ac.Match("aax-y"));
  EXPECT_FALSE(ac.Match("ab"));
  EXPECT_FALSE(ac.Match("x_y"));
  // "/" and bytes above 126 are not in the alphabet and read as "a".
  EXPECT_TRUE(ac.Match("/bc"));
  EXPECT_TRUE(ac.Match("\xe4"
                       "bc"));
  // Failure links: the pattern is found after a partial match of another.
  ACAutomaton ac2;
  ac2.Add("abcd", Type::kSubstr);
  ac2.Add("bc", Type::kSubstr);
  ac2.Build();
  EXPECT_TRUE(ac2.Match("xbcx"));
  EXPECT_TRUE(ac2.Match("abcx"));
  EXPECT_FALSE(ac2.Match("abx"));
}

}  // namespace
}  // namespace quarl::strmatcher
