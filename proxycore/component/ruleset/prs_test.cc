#include "proxycore/component/ruleset/prs.h"

#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "proxycore/component/trie/domain_trie.h"

namespace quarl::ruleset {
namespace {

std::string Zstd(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  return out;
}

std::string Be64(int64_t v) {
  std::string s;
  for (int i = 56; i >= 0; i -= 8) s.push_back(static_cast<char>(uint64_t(v) >> i));
  return s;
}

std::string Header(uint8_t behavior, int64_t count, int64_t extra_len) {
  return std::string("PRS\x01", 4) + static_cast<char>(behavior) + Be64(count) + Be64(extra_len);
}

std::unique_ptr<trie::DomainSet> Domains(std::initializer_list<const char*> names) {
  trie::DomainTrie<bool> t;
  for (const char* n : names) EXPECT_TRUE(t.Insert(n, true)) << n;
  return t.NewDomainSet();
}

Result<PrsSet> Read(const std::string& file, Behavior b) { return ReadPrs(trie::AsBytes(file), b); }

TEST(Prs, DomainRoundTripKeepsHeaderCount) {
  auto set = Domains({"+.example.com", "exact.org", "*.wild.net"});
  // The header's count is reported as-is, even when it disagrees with the set.
  auto file = WritePrsDomain(set.get(), 42, "some extra");
  ASSERT_TRUE(file);
  auto got = Read(*file, Behavior::kDomain);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->count, 42);
  EXPECT_TRUE(got->domain->Has("a.b.example.com"));
  EXPECT_TRUE(got->domain->Has("exact.org"));
  EXPECT_FALSE(got->domain->Has("a.exact.org"));
  EXPECT_TRUE(got->domain->Has("x.wild.net"));
}

TEST(Prs, IpCidrRoundTrip) {
  cidr::IpCidrSet set;
  ASSERT_TRUE(set.AddIpCidrForString("10.0.0.0/8"));
  ASSERT_TRUE(set.AddIpCidrForString("2001:db8::/32"));
  ASSERT_TRUE(set.Merge());
  auto file = WritePrsIpCidr(&set, 2);
  ASSERT_TRUE(file);
  auto got = Read(*file, Behavior::kIpCidr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->count, 2);
  EXPECT_TRUE(got->cidr->IsContainForString("10.9.9.9"));
  EXPECT_TRUE(got->cidr->IsContainForString("2001:db8::1"));
  EXPECT_FALSE(got->cidr->IsContainForString("11.0.0.1"));
  EXPECT_FALSE(WritePrsIpCidr(nullptr, 0).error().Is(ErrNilDomainSet));
  EXPECT_TRUE(WritePrsIpCidr(nullptr, 0).error().Is(ErrNilCidrSet));
  EXPECT_TRUE(WritePrsDomain(nullptr, 0).error().Is(ErrNilDomainSet));
}

TEST(Prs, BadFilesFailWithTheirError) {
  auto set = Domains({"example.com"});
  std::string payload;
  set->WriteBin(payload);
  std::string good = Header(0, 1, 0) + payload;
  std::string v2 = payload;
  v2[0] = 2;
  std::string zero_leaves = payload;
  for (int i = 1; i <= 8; ++i) zero_leaves[i] = 0;
  std::string huge_leaves = payload;
  for (int i = 1; i <= 8; ++i) huge_leaves[i] = i == 1 ? '\x0f' : '\xff';

  struct Case {
    const char* name;
    std::string file;
    Behavior want;
    std::string error;
  } cases[] = {
      {"not zstd", "definitely not zstd data", Behavior::kDomain, "zstd: Unknown frame descriptor"},
      {"classical", Zstd(good), Behavior::kClassical, "invalid format"},
      {"magic", Zstd("PRZ\x01" + good.substr(4)), Behavior::kDomain, "invalid PrsMagic bytes"},
      {"behavior", Zstd(good), Behavior::kIpCidr, "invalid behavior"},
      {"negative extra", Zstd(Header(0, 1, -1) + payload), Behavior::kDomain, "length is invalid"},
      // An extra length past the end of the data is refused before any buffer is made.
      {"extra past end", Zstd(Header(0, 1, int64_t{1} << 60) + payload), Behavior::kDomain,
       "length is invalid"},
      {"version", Zstd(Header(0, 1, 0) + v2), Behavior::kDomain, "version is invalid"},
      {"zero leaves", Zstd(Header(0, 1, 0) + zero_leaves), Behavior::kDomain,
       "length is invalid"},
      {"huge leaf count", Zstd(Header(0, 1, 0) + huge_leaves), Behavior::kDomain,
       "length is invalid"},
      {"empty", "", Behavior::kDomain, "EOF"},
      {"short header", Zstd(good.substr(0, 10)), Behavior::kDomain, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.file, c.want);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  EXPECT_TRUE(Read(Zstd(good), Behavior::kDomain));
}

TEST(Prs, TruncatedStreamFails) {
  auto set = Domains({"+.a.com", "+.b.com", "c.org"});
  auto file = WritePrsDomain(set.get(), 3);
  ASSERT_TRUE(file);
  for (size_t cut = 0; cut + 1 < file->size(); ++cut) {
    EXPECT_FALSE(Read(file->substr(0, cut), Behavior::kDomain)) << cut;
  }
}

TEST(Prs, DumpListsRuleLines) {
  auto set = Domains({"example.com", "+.example.com", "b.org", "*.w.net"});
  std::vector<std::string> lines;
  DumpPrs(set.get(), [&](const std::string& l) {
    lines.push_back(l);
    return true;
  });
  // "example.com" is covered by its "+." form and left out.
  EXPECT_EQ(lines, (std::vector<std::string>{"*.w.net", "+.example.com", "b.org"}));
  lines.clear();
  DumpPrs(set.get(), [&](const std::string& l) {
    lines.push_back(l);
    return false;
  });
  EXPECT_EQ(lines.size(), 1u);

  cidr::IpCidrSet ips;
  ASSERT_TRUE(ips.AddIpCidrForString("10.0.0.0/24"));
  ASSERT_TRUE(ips.AddIpCidrForString("10.0.1.0/24"));
  ASSERT_TRUE(ips.AddIpCidrForString("2001:db8::/48"));
  ASSERT_TRUE(ips.Merge());
  lines.clear();
  DumpPrs(&ips, [&](const std::string& l) {
    lines.push_back(l);
    return true;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"10.0.0.0/23", "2001:db8::/48"}));
  DumpPrs(static_cast<const trie::DomainSet*>(nullptr), [](const std::string&) {
    ADD_FAILURE();
    return true;
  });
}

}  // namespace
}  // namespace quarl::ruleset
