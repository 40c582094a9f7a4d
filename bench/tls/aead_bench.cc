// One QUIC-sized packet (1400 bytes, a short header's 9 bytes of
// additional data) sealed and opened through the record cipher, as the
// QUIC sender and receiver do per datagram.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "proxycore/component/tls/crypto.h"

namespace {

using quarl::tls::crypto::Aead;
using quarl::tls::crypto::AeadCipher;

void SealInPlace(benchmark::State& state, Aead a) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(quarl::tls::crypto::AeadKeyLen(a), 7), nonce(12, 1), aad(9, 2);
  std::vector<uint8_t> data(n + 16, 3);
  AeadCipher c(a, key);
  for (auto _ : state) {
    ++nonce[11];
    if (!c.SealInPlace(nonce, aad, data)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void OpenTo(benchmark::State& state, Aead a) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(quarl::tls::crypto::AeadKeyLen(a), 7), nonce(12, 1), aad(9, 2);
  std::vector<uint8_t> sealed(n + 16, 3), out(n);
  AeadCipher c(a, key);
  c.SealInPlace(nonce, aad, sealed);
  for (auto _ : state) {
    if (!c.OpenTo(nonce, aad, sealed, out.data())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

}  // namespace

BENCHMARK_CAPTURE(SealInPlace, aes128gcm, Aead::kAES128GCM)->Arg(1400)->Arg(16384);
BENCHMARK_CAPTURE(OpenTo, aes128gcm, Aead::kAES128GCM)->Arg(1400)->Arg(16384);
BENCHMARK_CAPTURE(SealInPlace, aes256gcm, Aead::kAES256GCM)->Arg(1400);
BENCHMARK_CAPTURE(OpenTo, aes256gcm, Aead::kAES256GCM)->Arg(1400);
BENCHMARK_MAIN();
