// Cache-hit cost of a typical reply (CNAME + 4 A records + OPT): decode once,
// then per hit copy the stored reply, lower its TTLs, set the ID and pack.
#include <benchmark/benchmark.h>

#include "proxycore/dns/msg/msg.h"
#include "proxycore/dns/util.h"

#ifdef QUARL_BENCH_LDNS
#include <ldns/ldns.h>
#endif

namespace {

using namespace quarl;

std::vector<uint8_t> SampleWire() {
  dns::Msg m = dns::NewQuery("www.example.com", dns::kTypeA);
  m.header.response = true;
  m.header.recursion_available = true;
  m.compress = true;
  m.answer.push_back(
      *dns::NewNameRR("www.example.com.", dns::kTypeCNAME, 300, "edge.cdn.example.net"));
  for (int i = 1; i <= 4; ++i) {
    m.answer.push_back(
        dns::NewA("edge.cdn.example.net.", 60, *netip::Addr::Parse(fmt::format("192.0.2.{}", i))));
  }
  m.extra.push_back(dns::NewOPT(1232));
  return *dns::Pack(m);
}

void BM_OwnCodecCacheHit(benchmark::State& state) {
  auto wire = SampleWire();
  const dns::Msg stored = *dns::Unpack(wire);
  std::vector<uint8_t> out;
  uint16_t id = 0;
  for (auto _ : state) {
    dns::Msg copy = stored;
    dns::updateMsgTTL(copy, 42);
    copy.header.id = ++id;
    copy.compress = true;
    (void)dns::PackTo(copy, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OwnCodecCacheHit);

void BM_OwnCodecDecode(benchmark::State& state) {
  auto wire = SampleWire();
  for (auto _ : state) {
    auto m = dns::Unpack(wire);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_OwnCodecDecode);

#ifdef QUARL_BENCH_LDNS
void LowerTTLs(ldns_rr_list* list, uint32_t ttl) {
  size_t n = ldns_rr_list_rr_count(list);
  if (n == 0) return;
  uint32_t min = UINT32_MAX;
  for (size_t i = 0; i < n; ++i) min = std::min(min, ldns_rr_ttl(ldns_rr_list_rr(list, i)));
  uint32_t d = min - ttl;
  for (size_t i = 0; i < n; ++i) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    uint32_t v = ldns_rr_ttl(rr) - d;
    ldns_rr_set_ttl(rr, v == 0 ? 1 : (v > ldns_rr_ttl(rr) ? ldns_rr_ttl(rr) : v));
  }
}

void BM_LdnsCacheHit(benchmark::State& state) {
  auto wire = SampleWire();
  ldns_pkt* stored = nullptr;
  if (ldns_wire2pkt(&stored, wire.data(), wire.size()) != LDNS_STATUS_OK) {
    state.SkipWithError("ldns could not decode the sample");
    return;
  }
  uint16_t id = 0;
  for (auto _ : state) {
    ldns_pkt* copy = ldns_pkt_clone(stored);
    LowerTTLs(ldns_pkt_answer(copy), 42);
    LowerTTLs(ldns_pkt_authority(copy), 42);
    LowerTTLs(ldns_pkt_additional(copy), 42);
    ldns_pkt_set_id(copy, ++id);
    uint8_t* buf = nullptr;
    size_t len = 0;
    ldns_pkt2wire(&buf, copy, &len);
    benchmark::DoNotOptimize(buf);
    free(buf);
    ldns_pkt_free(copy);
  }
  ldns_pkt_free(stored);
}
BENCHMARK(BM_LdnsCacheHit);

void BM_LdnsDecode(benchmark::State& state) {
  auto wire = SampleWire();
  for (auto _ : state) {
    ldns_pkt* p = nullptr;
    ldns_wire2pkt(&p, wire.data(), wire.size());
    benchmark::DoNotOptimize(p);
    ldns_pkt_free(p);
  }
}
BENCHMARK(BM_LdnsDecode);
#endif

}  // namespace

BENCHMARK_MAIN();
