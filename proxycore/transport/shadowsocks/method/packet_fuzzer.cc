// Shadowsocks AEAD datagrams from a server, each given as a 16-bit length
// and that many bytes: raw (first input byte even) or plaintexts this
// harness seals with the method's key (odd), so the address parser behind
// the tag is reached. Each datagram goes to a fresh packet connection: a
// read gives at most the buffer and what follows the address, never more.
// The address codec is also checked on its own: what it decodes encodes
// to bytes that decode whole and encode to the same bytes again.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/shadowsocks/method/method.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

namespace {

void CheckAddr(std::span<const uint8_t> plain) {
  auto a = shadowsocks::DecodeAddr(plain);
  if (!a) return;
  if (a->second > plain.size()) __builtin_trap();
  auto enc = shadowsocks::EncodeAddr(a->first);
  if (!enc) return;
  // An IPv4-mapped IPv6 address may come back as IPv4: the encoding, not
  // the address, is what must be stable.
  auto back = shadowsocks::DecodeAddr(*enc);
  if (!back || back->second != enc->size()) __builtin_trap();
  auto again = shadowsocks::EncodeAddr(back->first);
  if (!again || *again != *enc) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto key = core::Kdf("fuzz", 16);
  static const auto cipher = *shadowaead::AESGCM(key);
  static const auto method = *shadowsocks::CreateMethod(
      "aes-128-gcm", "fuzz", [] { return std::chrono::system_clock::time_point(); });
  bool sealed = data[0] & 1;
  size_t bufsize = data[0] >> 1;  // 0..127: small buffers cut payloads
  if (bufsize == 0) bufsize = 65536;
  asio::io_context io;
  for (size_t i = 1; i + 2 <= size;) {
    size_t n = std::min(size_t(data[i]) << 8 | data[i + 1], size - i - 2);
    std::span<const uint8_t> body(data + i + 2, n);
    i += 2 + n;
    auto mem = std::make_shared<shadowaead::testing::MemPacketConn>(io.get_executor());
    mem->from = *net::Socksaddr::Parse("127.0.0.1:8388");
    size_t limit = n;  // the most a read may give
    if (sealed) {
      CheckAddr(body);
      Bytes pkt(n + 16 + 16);
      auto packed = shadowaead::Pack(pkt, body, *cipher);
      if (!packed) __builtin_trap();
      mem->queue.emplace_back(packed->begin(), packed->end());
      auto a = shadowsocks::DecodeAddr(body);
      limit = a ? n - a->second : 0;
    } else {
      mem->queue.emplace_back(body.begin(), body.end());
    }
    auto pc = method->DialPacketConn(mem, mem->from);
    Bytes buf(bufsize);
    auto p = net::testing::RunCo(io, pc->ReadFrom(buf));
    if (p && (p->n > buf.size() || p->n > limit)) __builtin_trap();
    if (p && sealed) {
      // A good datagram gives exactly its payload, cut to the buffer.
      size_t want = std::min(limit, buf.size());
      if (p->n != want || !std::equal(buf.begin(), buf.begin() + want, body.end() - limit)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
