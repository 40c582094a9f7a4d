// Arbitrary bytes as what a VMess server answers. The first byte picks the
// body security (AES-128-GCM, ChaCha20-Poly1305, plain chunks, raw), length
// masking, global padding, how many bytes each stream read returns, and
// whether the rest is the plaintext of the response header (sealed here, so
// that its fields are reached) or the body after a valid header. The stream
// and the datagram view are read until an error; nothing may crash, hang,
// read out of bounds or allocate past a chunk's limit.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/vmess/aead/vmess.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

asio::awaitable<void> Drain(std::shared_ptr<vmess::Conn> c, bool datagrams) {
  std::vector<uint8_t> buf(1500);
  vmess::PacketConn pc(c, *net::Socksaddr::Parse("1.2.3.4:53"));
  for (;;) {
    if (datagrams) {
      auto r = co_await pc.ReadFrom(buf);
      if (!r) co_return;
      if (r->n > buf.size()) __builtin_trap();
    } else {
      auto n = co_await c->Read(buf);
      if (!n) co_return;
      if (*n > buf.size()) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const vmess::Security kSec[] = {vmess::Security::kAES128GCM,
                                         vmess::Security::kChaCha20Poly1305,
                                         vmess::Security::kNone, vmess::Security::kZero};
  static auto client = *vmess::Client::New("fuzz", "none", 0, {});
  uint8_t mode = data[0];
  vmess::RequestHeader h;
  h.security = kSec[mode & 3];
  h.option = vmess::kOptChunkStream;
  if (mode & 4) h.option |= vmess::kOptChunkMasking;
  if (mode & 8) h.option |= vmess::kOptGlobalPadding | vmess::kOptChunkMasking;
  if (h.security == vmess::Security::kZero) h.option = 0;
  h.command = (mode & 0x40) ? vmess::kCommandUDP : vmess::kCommandTCP;
  h.destination = *net::Socksaddr::Parse("1.2.3.4:53");
  std::span<const uint8_t> rest(data + 1, size - 1);

  asio::io_context io;
  auto s = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  s->read_limit = ((mode >> 4) & 3) * 7 + 1;
  if (mode & 0x80) {
    // The response header's plaintext: its length from the next byte.
    size_t n = std::min<size_t>(rest[0], rest.size() - 1);
    s->input = vmess::SealResponseHeader(h.body_key, h.body_iv, rest.subspan(1, n));
    s->input.insert(s->input.end(), rest.begin() + 1 + n, rest.end());
  } else {
    uint8_t head[4] = {h.response_auth, 0, 0, 0};
    s->input = vmess::SealResponseHeader(h.body_key, h.body_iv, head);
    s->input.insert(s->input.end(), rest.begin(), rest.end());
  }
  auto c = std::make_shared<vmess::Conn>(s, client, h, std::vector<uint8_t>{});
  asio::co_spawn(io, Drain(c, mode & 0x40), asio::detached);
  io.run();
  return 0;
}
