// Cost of the Shadowsocks ciphers per relayed byte: one full AEAD chunk
// sealed per cipher, our own ChaCha key stream against libsodium's, and
// BLAKE3 for 2022 key derivation; plus a whole encrypting stream write.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/crypto/aegis.h"
#include "proxycore/common/crypto/ascon.h"
#include "proxycore/common/crypto/blake3.h"
#include "proxycore/common/crypto/chacha.h"
#include "proxycore/common/crypto/aez.h"
#include "proxycore/common/crypto/deoxys.h"
#include "proxycore/common/crypto/lea.h"
#include "proxycore/common/crypto/rabbit.h"
#include "proxycore/common/crypto/gcmsiv.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/shadowsocks/method/ss2022.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace {

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using Make = Result<crypto::AEADPtr> (*)(std::span<const uint8_t>);

// Seals `size` bytes in place over and over.
void SealLoop(benchmark::State& state, Make make, size_t key, size_t size) {
  auto aead = *make(Bytes(key, 7));
  Bytes nonce(aead->NonceSize(), 0), buf(size + 16, 1);
  for (auto _ : state) {
    aead->Seal(buf.data(), nonce, std::span(buf).first(size));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void SealChunk(benchmark::State& state, Make make, size_t key) {
  SealLoop(state, make, key, 16383);
}
BENCHMARK_CAPTURE(SealChunk, aes_128_gcm, crypto::NewAESGCM, 16);
BENCHMARK_CAPTURE(SealChunk, aes_256_gcm, crypto::NewAESGCM, 32);
BENCHMARK_CAPTURE(SealChunk, aes_128_ccm, crypto::NewAESCCM, 16);
BENCHMARK_CAPTURE(SealChunk, chacha20_poly1305, crypto::NewChaCha20Poly1305, 32);
BENCHMARK_CAPTURE(SealChunk, xchacha20_poly1305, crypto::NewXChaCha20Poly1305, 32);
BENCHMARK_CAPTURE(SealChunk, chacha8_poly1305, crypto::NewChaCha8Poly1305, 32);
BENCHMARK_CAPTURE(SealChunk, rabbit128_poly1305, crypto::NewRabbitPoly1305, 16);
BENCHMARK_CAPTURE(SealChunk, deoxys_ii_256_128, crypto::NewDeoxysII256, 32);
BENCHMARK_CAPTURE(SealChunk, aez_384, crypto::NewAEZ, 48);
BENCHMARK_CAPTURE(SealChunk, lea_128_gcm, crypto::NewLEAGCM, 16);
BENCHMARK_CAPTURE(SealChunk, lea_256_gcm, crypto::NewLEAGCM, 32);
BENCHMARK_CAPTURE(SealChunk, aes_128_gcm_siv, crypto::NewAESGCMSIV, 16);
BENCHMARK_CAPTURE(SealChunk, aes_256_gcm_siv, crypto::NewAESGCMSIV, 32);
BENCHMARK_CAPTURE(SealChunk, aes_128_gcm_siv_portable_polyval,
                  crypto::internal::NewAESGCMSIVPortable, 16);
BENCHMARK_CAPTURE(SealChunk, aegis_128l, crypto::NewAEGIS128L, 16);
BENCHMARK_CAPTURE(SealChunk, aegis_256, crypto::NewAEGIS256, 32);
BENCHMARK_CAPTURE(SealChunk, ascon128, crypto::NewAscon128, 16);
BENCHMARK_CAPTURE(SealChunk, ascon128a, crypto::NewAscon128a, 16);

// The sealed length field of every chunk: two bytes, where a cipher's fixed
// cost per message shows (AES-GCM-SIV derives its message keys each time).
void SealLength(benchmark::State& state, Make make, size_t key) { SealLoop(state, make, key, 2); }
BENCHMARK_CAPTURE(SealLength, aes_128_gcm, crypto::NewAESGCM, 16);
BENCHMARK_CAPTURE(SealLength, aes_128_gcm_siv, crypto::NewAESGCMSIV, 16);
BENCHMARK_CAPTURE(SealLength, aegis_128l, crypto::NewAEGIS128L, 16);
BENCHMARK_CAPTURE(SealLength, aegis_256, crypto::NewAEGIS256, 32);
BENCHMARK_CAPTURE(SealLength, ascon128, crypto::NewAscon128, 16);

// AEGIS on the portable AES round, as on a CPU without AES instructions.
void AegisPortableChunk(benchmark::State& state, crypto::internal::AegisVariant v) {
  size_t n = v == crypto::internal::AegisVariant::k128L ? 16 : 32;
  Bytes key(n, 7), nonce(n, 0), buf(16383 + 16, 1);
  for (auto _ : state) {
    crypto::internal::AegisCrypt(v, true, key.data(), nonce.data(), {}, std::span(buf).first(16383),
                                 buf.data(), buf.data() + 16383, 16, false);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16383);
}
BENCHMARK_CAPTURE(AegisPortableChunk, aegis_128l, crypto::internal::AegisVariant::k128L);
BENCHMARK_CAPTURE(AegisPortableChunk, aegis_256, crypto::internal::AegisVariant::k256);

void OwnChaCha20(benchmark::State& state) {
  Bytes key(32, 1), nonce(12, 2), buf(16384, 3);
  crypto::ChaCha c(20, std::span<const uint8_t, 32>(key.data(), 32), nonce);
  for (auto _ : state) {
    c.XorKeyStream(buf, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16384);
}
BENCHMARK(OwnChaCha20);

void SodiumChaCha20(benchmark::State& state) {
  Bytes key(32, 1), nonce(12, 2), buf(16384, 3);
  uint32_t counter = 0;
  for (auto _ : state) {
    crypto_stream_chacha20_ietf_xor_ic(buf.data(), buf.data(), buf.size(), nonce.data(), counter,
                                       key.data());
    counter += 256;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16384);
}
BENCHMARK(SodiumChaCha20);

void Blake3Hash64K(benchmark::State& state) {
  Bytes in(65536, 5);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Blake3Hash(in));
  state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
}
BENCHMARK(Blake3Hash64K);

// One 2022 session subkey: paid once per connection and direction.
void SessionSubkey(benchmark::State& state) {
  Bytes psk(32, 1), salt(32, 2);
  for (auto _ : state) benchmark::DoNotOptimize(shadowsocks::ss2022::SessionSubkey(psk, salt));
}
BENCHMARK(SessionSubkey);

// 1 MiB written through an encrypting stream to a connection that keeps
// nothing: chunking, sealing and the coroutine calls together.
void StreamWrite(benchmark::State& state, const char* method) {
  asio::io_context io;
  auto cipher = core::IsMethodAEAD(method) ? *core::PickMethodAEAD(method, "bench")
                                           : *core::PickCipher(method, {}, "bench");
  Bytes data(1 << 20, 9);
  for (auto _ : state) {
    auto sink = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
    auto c = cipher->StreamConn(sink);
    net::testing::RunCo(io, [&]() -> asio::awaitable<void> { co_await c->Write(data); }());
    benchmark::DoNotOptimize(sink->writes.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}
BENCHMARK_CAPTURE(StreamWrite, aes_128_gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(StreamWrite, chacha20_ietf_poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(StreamWrite, aes_256_cfb, "aes-256-cfb");
BENCHMARK_CAPTURE(StreamWrite, chacha20_ietf, "chacha20-ietf");
BENCHMARK_CAPTURE(StreamWrite, aes_128_gcm_siv, "aes-128-gcm-siv");
BENCHMARK_CAPTURE(StreamWrite, aegis_128l, "aegis-128l");
BENCHMARK_CAPTURE(StreamWrite, ascon128a, "ascon128a");

}  // namespace

BENCHMARK_MAIN();
