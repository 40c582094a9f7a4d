// Cost of a VMess aes-128-gcm body per relayed byte: one full chunk sealed
// and opened by the vector AES-128-GCM against the library's, and a whole
// chunk through the body codec (length mask, counter, cipher).
//   build/default/bench/vmess/bench_vmess
#include <benchmark/benchmark.h>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/crypto/aes_gcm_vaes.h"
#include "proxycore/transport/vmess/aead/vmess.h"

namespace {

using namespace quarl;
using Bytes = std::vector<uint8_t>;

crypto::AEADPtr Make(bool fast) {
  std::array<uint8_t, 16> key{};
  key.fill(7);
  if (fast) return crypto::NewFastAES128GCM(key);
  return std::move(*crypto::NewAESGCM(key));
}

void Seal(benchmark::State& state, bool fast) {
  auto aead = Make(fast);
  if (!aead) {
    state.SkipWithError("no VAES/VPCLMULQDQ on this CPU");
    return;
  }
  const size_t size = size_t(state.range(0));
  Bytes nonce(12, 0), buf(size + 16, 1);
  for (auto _ : state) {
    aead->Seal(buf.data(), nonce, std::span(buf).first(size));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void Open(benchmark::State& state, bool fast) {
  auto aead = Make(fast);
  if (!aead) {
    state.SkipWithError("no VAES/VPCLMULQDQ on this CPU");
    return;
  }
  const size_t size = size_t(state.range(0));
  Bytes nonce(12, 0), sealed(size + 16, 1), out(size);
  aead->Seal(sealed.data(), nonce, std::span(sealed).first(size));
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead->Open(out.data(), nonce, sealed));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_SealLibrary(benchmark::State& s) { Seal(s, false); }
void BM_SealVector(benchmark::State& s) { Seal(s, true); }
void BM_OpenLibrary(benchmark::State& s) { Open(s, false); }
void BM_OpenVector(benchmark::State& s) { Open(s, true); }
BENCHMARK(BM_SealLibrary)->Arg(16368)->Arg(1024);
BENCHMARK(BM_SealVector)->Arg(16368)->Arg(1024);
BENCHMARK(BM_OpenLibrary)->Arg(16368)->Arg(1024);
BENCHMARK(BM_OpenVector)->Arg(16368)->Arg(1024);

// A 512 KiB write sealed into chunks by the body codec, then opened back.
void BM_BodyCodec(benchmark::State& state) {
  const vmess::Key16 key{}, iv{};
  vmess::BodyCodec w(vmess::Security::kAES128GCM, key, iv, vmess::kOptChunkStream | vmess::kOptChunkMasking);
  vmess::BodyCodec r(vmess::Security::kAES128GCM, key, iv, vmess::kOptChunkStream | vmess::kOptChunkMasking);
  const size_t max = w.MaxPayload();
  Bytes p(512 * 1024, 3), wire(p.size() + (p.size() / max + 1) * w.MaxWire(0)), out(max);
  for (auto _ : state) {
    size_t at = 0;
    for (size_t off = 0; off < p.size(); off += max) {
      at += w.SealTo(std::span(p).subspan(off, std::min(max, p.size() - off)), wire.data() + at);
    }
    for (size_t pos = 0; pos < at;) {
      auto f = r.Length(std::span<const uint8_t, 2>(wire.data() + pos, 2));
      auto n = r.OpenTo(std::span(wire.data() + pos + 2, f->size), *f, out.data());
      benchmark::DoNotOptimize(n);
      pos += 2 + f->size;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_BodyCodec);

}  // namespace

BENCHMARK_MAIN();
