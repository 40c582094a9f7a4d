// Parse cost of a large subscription profile, generated here: 5,000 proxies
// behind anchors and merges, 20 groups, 50,000 rules of the common kinds.
// Outbounds and groups are name-only stand-ins, so the figure is the
// pipeline's own cost (YAML, decoding, ordering, rule building, DNS).
#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "proxycore/config/config.h"
#include "proxycore/config/placeholder.h"
#include "proxycore/log/log.h"

namespace quarl::config {
namespace {

constexpr int kProxies = 5000;
constexpr int kGroups = 20;
constexpr int kRules = 50000;

std::string Profile() {
  std::string y =
      "mixed-port: 7890\n"
      "x-ss: &ss {type: ss, cipher: aes-128-gcm, password: pw, udp: true}\n"
      "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    y += fmt::format("  - {{<<: *ss, name: 'node {}', server: n{}.example, port: {}}}\n", i, i,
                     10000 + i % 50000);
  }
  y += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    y += fmt::format("  - name: g{}\n    type: select\n    proxies: [", g);
    for (int i = g; i < kProxies; i += kGroups) y += fmt::format("'node {}', ", i);
    y += g + 1 < kGroups ? fmt::format("g{}]\n", g + 1) : "DIRECT]\n";
  }
  y += "dns: {enable: true, enhanced-mode: fake-ip, nameserver: ['https://doh.example/q', "
       "'tls://9.9.9.9'], fallback: ['tls://dot.example'], fallback-filter: {geoip: false}}\n";
  y += "rules:\n";
  const char* kinds[] = {"DOMAIN-SUFFIX,s{}.example,g{}", "DOMAIN,d{}.example,g{}",
                         "DOMAIN-KEYWORD,k{},g{}", "IP-CIDR,10.{}.0.0/16,g{},no-resolve",
                         "DST-PORT,{},g{}"};
  for (int i = 0; i < kRules - 1; ++i) {
    int v = i % 5 == 3 ? i % 256 : i % 5 == 4 ? 1 + i % 65535 : i;
    y += "  - '";
    y += fmt::format(fmt::runtime(kinds[i % 5]), v, i % kGroups);
    y += "'\n";
  }
  y += "  - 'MATCH,g0'\n";
  return y;
}

std::string Text(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

void Install() {
  log::SetLevel(log::LogLevel::kWarning);
  setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  Installed().proxy = [](const ValueMap& m) -> Result<ProxyPtr> {
    return MakePlaceholderProxy(Text(m, "name"), constant::AdapterType::kShadowsocks);
  };
  Installed().group = [](const ValueMap& m, const ProxyMap&, const ProviderMap&,
                         const std::vector<std::string>&,
                         const std::vector<std::string>&) -> Result<ProxyPtr> {
    return MakePlaceholderProxy(Text(m, "name"), constant::AdapterType::kSelector);
  };
}

void BM_ParseProfile(benchmark::State& state) {
  Install();
  const std::string doc = Profile();
  for (auto _ : state) {
    auto c = Parse(doc);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(c);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["profile_MB"] = static_cast<double>(doc.size()) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ParseProfile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quarl::config

BENCHMARK_MAIN();
