// Arbitrary bytes as what a VLESS server sends on a UDP stream: the
// response header, then datagram frames. The first byte picks how many bytes
// each stream read returns and whether frames are taken with ReadFrom (into
// a buffer whose size the second byte picks) or WaitReadFrom. Everything is
// read until an error; nothing may crash, hang or read out of bounds.
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/vless/vless.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

asio::awaitable<void> Drain(std::shared_ptr<vless::PacketConn> pc, bool wait, size_t buf_size) {
  std::vector<uint8_t> buf(buf_size);
  for (;;) {
    if (wait) {
      auto r = co_await pc->WaitReadFrom();
      if (!r) co_return;
      if (r->data.size() > vless::kMaxPacketSize) __builtin_trap();
      if (r->put) r->put();
    } else {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) co_return;
      if (r->n > buf.size()) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  asio::io_context io;
  auto s = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  s->read_limit = (data[0] & 0x7f) + 1;
  bool wait = data[0] & 0x80;
  size_t buf_size = size_t(data[1]) * 64 + 1;
  s->input.assign(data + 2, data + size);
  auto dst = vless::NewDstAddr("", *netip::Addr::Parse("1.2.3.4"), 53, true, false);
  auto c = std::make_shared<vless::Conn>(s, utils::UUID{}, std::vector<uint8_t>{}, *dst);
  auto pc = vless::NewPacketConn(c, *net::Socksaddr::Parse("1.2.3.4:53"));
  asio::co_spawn(io, Drain(pc, wait, buf_size), asio::detached);
  io.run();
  return 0;
}
