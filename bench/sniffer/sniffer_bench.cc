// Cost of recovering a host name from a client's first bytes: the work the
// routing engine adds to a new connection when sniffing is on.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proxycore/component/sniffer/quic.h"
#include "proxycore/component/sniffer/sniffer.h"

namespace {

std::vector<uint8_t> Load(const std::string& name) {
  std::ifstream in(std::string(QUARL_SNIFFER_TESTDATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_SniffHTTP(benchmark::State& state) {
  const std::string req =
      "GET /index.html HTTP/1.1\r\nUser-Agent: bench\r\nAccept: */*\r\nHost: www.example.com\r\n\r\n";
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  for (auto _ : state) benchmark::DoNotOptimize(quarl::sniffer::SniffHTTP(in));
}
BENCHMARK(BM_SniffHTTP);

void BM_SniffTLS(benchmark::State& state) {
  auto hello = Load("tls_corpus/s_client_hello");
  for (auto _ : state) benchmark::DoNotOptimize(quarl::sniffer::SniffTLS(hello));
}
BENCHMARK(BM_SniffTLS);

// One 1200-byte client Initial: key derivation, header protection, AES-GCM
// open and the ClientHello walk.
void BM_SniffQuicInitial(benchmark::State& state) {
  auto pkt = Load("quic_corpus/rfc9001_client_initial.bin");
  for (auto _ : state) {
    quarl::sniffer::QuicPacketSender s(nullptr, nullptr);
    benchmark::DoNotOptimize(s.ReadQuicData(pkt));
  }
}
BENCHMARK(BM_SniffQuicInitial);

}  // namespace

BENCHMARK_MAIN();
