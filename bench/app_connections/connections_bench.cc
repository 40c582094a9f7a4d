// The application's /connections reading: parse the body, find the proxied
// destinations, drop hidden connections and build the records. Bodies have
// the shape pandro answers with; a quarter of the entries are DIRECT, a few
// are the core's own, and some go to a proxy server.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "app/services/controller.h"

namespace {

std::string Body(int n) {
  std::string out = R"({"downloadTotal":123456789,"uploadTotal":98765432,"connections":[)";
  for (int i = 0; i < n; ++i) {
    bool direct = i % 4 == 0, inner = i % 50 == 0, to_proxy = i % 20 == 1;
    std::string host = to_proxy ? "node-3.proxy.example" : fmt::format("site{}.example.com", i % 700);
    out += fmt::format(
        R"({}{{"id":"{:08x}-1b2c-4d5e-8f90-{:012x}","metadata":{{"network":"tcp","type":"{}",)"
        R"("sourceIP":"127.0.0.1","destinationIP":"93.184.{}.{}","sourcePort":"{}","destinationPort":"443",)"
        R"("inboundIP":"127.0.0.1","inboundPort":"7688","inboundName":"mixed","inboundUser":"",)"
        R"("host":"{}","dnsMode":"normal","uid":0,"process":"firefox","processPath":"/usr/lib/firefox/firefox",)"
        R"("specialProxy":"","specialRules":"","remoteDestination":"{}","dscp":0,"sniffHost":""}},)"
        R"("upload":{},"download":{},"start":"2026-12-18T08:00:00.123456789Z","chains":[{}],)"
        R"("rule":"{}","rulePayload":"{}"}})",
        i ? "," : "", i, i, inner ? "Inner" : "HTTP", i % 256, (i / 256) % 256, 40000 + i % 20000, host,
        direct ? "" : "203.0.113.7", i * 17, i * 131,
        direct ? R"("DIRECT")" : R"("HK 01","Proxies")", direct ? "GeoIP" : "Match", direct ? "CN" : "");
  }
  return out + "]}";
}

void BM_ParseAndFilter(benchmark::State& state) {
  std::string body = Body(static_cast<int>(state.range(0)));
  std::set<std::string> hosts = {"node-3.proxy.example", "node-4.proxy.example"};
  for (auto _ : state) {
    auto listing = quarl::app::ParseConnectionListing(body, hosts, false, true);
    benchmark::DoNotOptimize(listing);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseAndFilter)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SummaryOnly(benchmark::State& state) {
  std::string body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto listing = quarl::app::ParseConnectionListing(body, {}, false, false);
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_SummaryOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
