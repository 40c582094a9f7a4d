// Match cost of the rule-set and geodata matchers at realistic sizes: a
// 100,000-domain and a 50,000-CIDR binary rule set, a GeoSite list of the
// size of "cn" (about 100,000 domain patterns) with both matchers, and a
// country-database lookup.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "proxycore/component/cidr/ipcidr_set.h"
#include "proxycore/component/geodata/router/matcher.h"
#include "proxycore/component/mmdb/mmdb.h"
#include "proxycore/component/ruleset/prs.h"
#include "proxycore/component/trie/domain_trie.h"

namespace {

using namespace quarl;

std::vector<std::string> RandomDomains(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* tlds[] = {"com", "cn", "net", "org", "io"};
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    int len = 4 + rng() % 12;
    for (int j = 0; j < len; ++j) s.push_back('a' + rng() % 26);
    out.push_back(s + "." + tlds[rng() % 5]);
  }
  return out;
}

// Queries: half hits (subdomains of stored names), half misses.
std::vector<std::string> Queries(const std::vector<std::string>& stored) {
  auto miss = RandomDomains(1000, 99);
  std::vector<std::string> q;
  for (size_t i = 0; i < 1000; ++i) {
    q.push_back("www." + stored[i * 37 % stored.size()]);
    q.push_back(miss[i]);
  }
  return q;
}

void BM_RuleSetDomain100k(benchmark::State& st) {
  auto names = RandomDomains(100000, 1);
  trie::DomainTrie<bool> t;
  for (const auto& n : names) (void)t.Insert("+." + n, true);
  auto file = ruleset::WritePrsDomain(t.NewDomainSet().get(), 100000);
  auto set = ruleset::ReadPrs(trie::AsBytes(*file), ruleset::Behavior::kDomain);
  auto q = Queries(names);
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(set->domain->Has(q[i++ % q.size()]));
}
BENCHMARK(BM_RuleSetDomain100k);

void BM_RuleSetCidr50k(benchmark::State& st) {
  std::mt19937 rng(2);
  cidr::IpCidrSet s;
  for (int i = 0; i < 50000; ++i) {
    std::array<uint8_t, 4> b{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
    (void)s.AddIpCidr(netip::Prefix(netip::Addr::From4(b), 24));
  }
  (void)s.Merge();
  auto file = ruleset::WritePrsIpCidr(&s, 50000);
  auto set = ruleset::ReadPrs(trie::AsBytes(*file), ruleset::Behavior::kIpCidr);
  std::vector<netip::Addr> q;
  for (int i = 0; i < 4096; ++i) {
    q.push_back(netip::Addr::From4({uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 1}));
  }
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(set->cidr->IsContain(q[i++ % q.size()]));
}
BENCHMARK(BM_RuleSetCidr50k);

std::shared_ptr<const geodata::router::DomainMatcher> CnSized(bool mph,
                                                              std::vector<std::string>* names) {
  *names = RandomDomains(100000, 3);
  geodata::router::Domains ds;
  for (size_t i = 0; i < names->size(); ++i) {
    geodata::router::pb::Domain d;
    d.set_type(i % 10 == 0 ? geodata::router::pb::Domain::Full
                           : geodata::router::pb::Domain::RootDomain);
    d.set_value((*names)[i]);
    ds.push_back(std::move(d));
  }
  for (const char* kw : {"baidu", "qq", "taobao"}) {
    geodata::router::pb::Domain d;
    d.set_type(geodata::router::pb::Domain::Plain);
    d.set_value(kw);
    ds.push_back(std::move(d));
  }
  auto m = mph ? geodata::router::NewMphMatcherGroup(ds) : geodata::router::NewSuccinctMatcherGroup(ds);
  return *m;
}

void BM_GeoSiteCn(benchmark::State& st) {
  std::vector<std::string> names;
  auto m = CnSized(st.range(0) == 1, &names);
  auto q = Queries(names);
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(m->ApplyDomain(q[i++ % q.size()]));
  st.SetLabel(st.range(0) == 1 ? "mph" : "succinct");
}
BENCHMARK(BM_GeoSiteCn)->Arg(0)->Arg(1);

void BM_MmdbLookup(benchmark::State& st) {
  std::string path = std::filesystem::temp_directory_path() / "quarl-bench-country.mmdb";
  std::string cmd = std::string("/usr/bin/perl ") + QUARL_MAKE_MMDB + " country " + path;
  if (std::system(cmd.c_str()) != 0) {
    st.SkipWithError("fixture writer failed");
    return;
  }
  auto r = mmdb::Reader::Open(path);
  if (!r) {
    st.SkipWithError("open failed");
    return;
  }
  auto a = *netip::Addr::Parse("1.0.1.7");
  for (auto _ : st) benchmark::DoNotOptimize((*r)->LookupCode(a));
  std::filesystem::remove(path);
}
BENCHMARK(BM_MmdbLookup);

}  // namespace

BENCHMARK_MAIN();
