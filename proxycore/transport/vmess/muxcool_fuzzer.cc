// Arbitrary bytes as what a client sends on a Mux.Cool stream. The first
// byte picks how many bytes each stream read returns. Every TCP
// sub-connection is read to its end and answered, every UDP one has each
// datagram sent back to its address; nothing may crash, hang or read out of
// bounds.
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/vmess/muxcool.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

asio::awaitable<void> Echo(net::ConnPtr c, net::Socksaddr) {
  std::vector<uint8_t> buf(512);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (*n > buf.size()) __builtin_trap();
    if (!co_await c->Write(std::span(buf.data(), *n))) break;
  }
  (void)c->Close();
}

asio::awaitable<void> EchoPackets(net::PacketConnPtr pc, net::Socksaddr,
                                  std::optional<vmess::XUDPGlobalID>) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    if (r->n > buf.size() || !r->from.IsValid()) __builtin_trap();
    (void)co_await pc->WriteTo(std::span(buf.data(), r->n), r->from);
  }
  (void)pc->Close();
}

asio::awaitable<void> Serve(net::ConnPtr s) {
  vmess::MuxCoolStreamHandler on_stream = Echo;
  vmess::MuxCoolPacketHandler on_packet = EchoPackets;
  (void)co_await vmess::ServeMuxCool(s, on_stream, on_packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  auto s = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  s->read_limit = (data[0] & 0x7f) + 1;
  s->input.assign(data + 1, data + size);
  asio::co_spawn(io, Serve(s), asio::detached);
  io.run();
  return 0;
}
