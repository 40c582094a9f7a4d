// Arbitrary bytes as the encrypted part of a TLS 1.3 server flight: this
// harness answers the client's hello with a real ServerHello (x25519,
// TLS_AES_128_GCM_SHA256) and then seals the input as handshake records
// under the server's handshake keys, so the client's parsers of encrypted
// extensions, certificate requests, (compressed) certificates, delegated
// credentials and certificate verification see it. The handshake must end
// without a crash, a hang or unbounded buffering.
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/testing.h"
#include "proxycore/component/tls/wire.h"

namespace {

namespace asio = boost::asio;
namespace crypto = quarl::tls::crypto;
namespace wire = quarl::tls::wire;
using namespace quarl;

// The server's answer to `hello` (a ClientHello record), or nothing when the
// hello has no x25519 share.
crypto::Bytes Answer(std::span<const uint8_t> hello, std::span<const uint8_t> input) {
  wire::Reader r(hello.subspan(5)), sid, suites, comp, exts;
  std::span<const uint8_t> skip;
  uint8_t type;
  uint32_t len;
  uint16_t ver;
  if (!r.U8(type) || !r.U24(len) || !r.U16(ver) || !r.Bytes(32, skip) || !r.Sub8(sid) ||
      !r.Sub16(suites) || !r.Sub8(comp) || !r.Sub16(exts)) {
    return {};
  }
  std::span<const uint8_t> client_key;
  while (!exts.Empty()) {
    uint16_t t;
    wire::Reader body, list;
    if (!exts.U16(t) || !exts.Sub16(body)) return {};
    if (t != 0x0033 || !body.Sub16(list)) continue;
    while (!list.Empty()) {
      uint16_t g;
      wire::Reader key;
      if (!list.U16(g) || !list.Sub16(key)) return {};
      if (g == crypto::kX25519) client_key = key.Rest();
    }
  }
  auto server = crypto::NewKeyShare(crypto::kX25519);
  if (client_key.empty() || !server) return {};
  auto shared = crypto::SharedSecret(*server, client_key);
  if (!shared) return {};

  wire::Builder sh;
  sh.U8(2);
  {
    auto l = sh.Len24();
    sh.U16(0x0303);
    sh.Zeros(32);
    {
      auto l2 = sh.Len8();
      sh.Bytes(sid.Rest());
    }
    sh.U16(0x1301);
    sh.U8(0);
    auto l3 = sh.Len16();
    sh.U16(0x002b);
    sh.U16(2);
    sh.U16(0x0304);
    sh.U16(0x0033);
    sh.U16(36);
    sh.U16(crypto::kX25519);
    sh.U16(32);
    sh.Bytes(server->pub);
  }
  const EVP_MD* md = EVP_sha256();
  crypto::Bytes transcript(hello.begin() + 5, hello.end());
  transcript.insert(transcript.end(), sh.out().begin(), sh.out().end());
  crypto::Bytes early = crypto::HKDFExtract(md, {}, crypto::Bytes(32, 0));
  crypto::Bytes derived = crypto::ExpandLabel(md, early, "derived", crypto::Hash(md, {}), 32);
  crypto::Bytes hs = crypto::HKDFExtract(md, derived, *shared);
  crypto::Bytes s_hs =
      crypto::ExpandLabel(md, hs, "s hs traffic", crypto::Hash(md, transcript), 32);
  crypto::Bytes key = crypto::ExpandLabel(md, s_hs, "key", {}, 16);
  crypto::Bytes iv = crypto::ExpandLabel(md, s_hs, "iv", {}, 12);
  crypto::AeadCipher aead(crypto::Aead::kAES128GCM, key);

  crypto::Bytes out = {22, 3, 3, static_cast<uint8_t>(sh.size() >> 8),
                       static_cast<uint8_t>(sh.size())};
  out.insert(out.end(), sh.out().begin(), sh.out().end());
  out.insert(out.end(), {20, 3, 3, 0, 1, 1});
  uint64_t seq = 0;
  do {
    auto chunk = input.first(std::min<size_t>(input.size(), 16384));
    input = input.subspan(chunk.size());
    crypto::Bytes inner(chunk.begin(), chunk.end());
    inner.push_back(22);
    size_t n = inner.size() + 16;
    uint8_t hdr[5] = {23, 3, 3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), hdr, hdr + 5);
    std::array<uint8_t, 12> nonce;
    std::copy(iv.begin(), iv.end(), nonce.begin());
    for (int i = 0; i < 8; ++i)
      nonce[static_cast<size_t>(4 + i)] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
    ++seq;
    aead.Seal(nonce, hdr, inner, out);
  } while (!input.empty());
  return out;
}

// Keeps what the client writes; answers the first read with the flight.
class ServerConn final : public tls::testing::ScriptedConn {
 public:
  ServerConn(asio::any_io_executor ex, std::span<const uint8_t> in)
      : ScriptedConn(std::move(ex)), in_(in) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!answered_) {
      answered_ = true;
      out_ = Answer(written_, in_);
    }
    if (at_ >= out_.size()) co_return Unexpected(ErrEOF);
    size_t n = std::min(buf.size(), out_.size() - at_);
    std::copy_n(out_.begin() + static_cast<long>(at_), n, buf.begin());
    at_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (!answered_) written_.insert(written_.end(), buf.begin(), buf.end());
    co_return buf.size();
  }

 private:
  std::span<const uint8_t> in_;
  crypto::Bytes written_, out_;
  bool answered_ = false;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto conn = std::make_shared<ServerConn>(io.get_executor(), std::span<const uint8_t>(data, size));
  // Firefox's hello offers delegated credentials and three compressions.
  tls::testing::HandshakeMustEnd(io, conn, tls::GetFingerprint("firefox").first);
  return 0;
}
