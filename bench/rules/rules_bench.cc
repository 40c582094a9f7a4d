#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "proxycore/component/cidr/ipcidr_set.h"
#include "proxycore/component/trie/domain_trie.h"
#include "proxycore/rules/parser.h"

namespace {

using namespace quarl;

std::string Label(std::mt19937_64& rng, int len) {
  static constexpr char kAlpha[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < len; ++i) s.push_back(kAlpha[rng() % 36]);
  return s;
}

std::string Domain(std::mt19937_64& rng) {
  static const char* kTld[] = {"com", "net", "org", "io", "cn", "de"};
  return Label(rng, 4 + rng() % 8) + "." + kTld[rng() % 6];
}

rules::RulePtr Parse(const std::string& line) {
  auto p = rules::common::ParseRulePayload(line, true);
  auto r = rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
  if (!r) std::abort();
  return *r;
}

// 10,000 rules: domain, suffix, keyword, CIDR and logic kinds mixed, the first
// few of each kind known so that connections can hit early or walk them all.
struct RuleList {
  std::vector<rules::RulePtr> list;
  std::vector<std::string> domains;
  RuleList() {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 10000; ++i) {
      std::string d = Domain(rng);
      domains.push_back(d);
      switch (i % 5) {
        case 0:
          list.push_back(Parse("DOMAIN," + d + ",P"));
          break;
        case 1:
          list.push_back(Parse("DOMAIN-SUFFIX," + d + ",P"));
          break;
        case 2:
          list.push_back(Parse("DOMAIN-KEYWORD," + Label(rng, 9) + ",P"));
          break;
        case 3:
          list.push_back(Parse("IP-CIDR," + std::to_string(rng() % 223 + 1) + "." +
                               std::to_string(rng() % 256) + ".0.0/16,P,no-resolve"));
          break;
        case 4:
          list.push_back(Parse("AND,((DOMAIN-SUFFIX," + d + "),(NETWORK,udp)),P"));
          break;
      }
    }
    list.push_back(Parse("MATCH,DIRECT"));
  }
};

const RuleList& Rules() {
  static RuleList r;
  return r;
}

std::string_view Walk(const std::vector<rules::RulePtr>& list, constant::Metadata& m) {
  static const rules::RuleMatchHelper h;
  for (const auto& r : list) {
    auto res = r->Match(m, h);
    if (res.matched) return r->Adapter();
  }
  return {};
}

// A connection whose host matches one of the first rules (the common case in
// profiles that put their domain and CIDR rules first).
void BM_RuleWalkEarlyHit(benchmark::State& state) {
  const auto& rs = Rules();
  constant::Metadata m;
  m.Host = "www." + rs.domains[1];  // the suffix rule at index 1
  m.DstIP = *netip::Addr::Parse("203.0.113.9");
  for (auto _ : state) benchmark::DoNotOptimize(Walk(rs.list, m));
}
BENCHMARK(BM_RuleWalkEarlyHit);

// A connection that matches nothing until MATCH: every rule is asked.
void BM_RuleWalkAllRules(benchmark::State& state) {
  const auto& rs = Rules();
  constant::Metadata m;
  m.Host = "nothing-here.example";
  m.DstIP = *netip::Addr::Parse("0.0.0.1");
  for (auto _ : state) benchmark::DoNotOptimize(Walk(rs.list, m));
  state.counters["ns_per_rule"] = benchmark::Counter(
      static_cast<double>(rs.list.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RuleWalkAllRules);

struct BigDomainSet {
  std::unique_ptr<trie::DomainSet> set;
  std::vector<std::string> present, absent;
  size_t patterns = 0;
  BigDomainSet() {
    std::mt19937_64 rng(2);
    trie::DomainTrie<bool> t;
    for (int i = 0; i < 500000; ++i) {
      std::string d = Domain(rng);
      if (i % 2) {
        (void)t.Insert("+." + d, true);
        if (present.size() < 1000) present.push_back("cdn." + d);
      } else {
        (void)t.Insert(d, true);
        if (present.size() < 1000) present.push_back(d);
      }
    }
    t.Foreach([&](const std::string&, const bool&) { return ++patterns, true; });
    set = t.NewDomainSet();
    for (int i = 0; i < 1000; ++i) absent.push_back("zz" + Domain(rng));
  }
};

const BigDomainSet& Domains() {
  static BigDomainSet d;
  return d;
}

void BM_DomainSetHas(benchmark::State& state) {
  const auto& d = Domains();
  const auto& names = state.range(0) ? d.present : d.absent;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.set->Has(names[i++ % names.size()]));
  state.counters["patterns"] = static_cast<double>(d.patterns);
  state.counters["bytes_per_pattern"] =
      static_cast<double>(d.set->MemoryBytes()) / static_cast<double>(d.patterns);
}
BENCHMARK(BM_DomainSetHas)->Arg(1)->Arg(0)->ArgName("hit");

struct BigCidrSet {
  cidr::IpCidrSet set;
  std::vector<netip::Addr> probes;
  BigCidrSet() {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 100000; ++i) {
      uint32_t a = static_cast<uint32_t>(rng());
      int bits = 20 + static_cast<int>(rng() % 13);
      std::string text = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
                         std::to_string(bits);
      (void)set.AddIpCidrForString(text);
    }
    (void)set.Merge();
    for (int i = 0; i < 4096; ++i) {
      uint32_t a = static_cast<uint32_t>(rng());
      probes.push_back(
          netip::Addr::From4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                              static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)}));
    }
  }
};

void BM_IpCidrSetContains(benchmark::State& state) {
  static BigCidrSet c;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(c.set.IsContain(c.probes[i++ & 4095]));
  state.counters["ranges_after_merge"] = static_cast<double>(c.set.RangeCount());
}
BENCHMARK(BM_IpCidrSetContains);

}  // namespace

BENCHMARK_MAIN();
