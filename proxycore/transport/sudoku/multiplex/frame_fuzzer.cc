// Multiplex frames from a peer, read by a server session (or, with the first
// byte odd, a client session). Every accepted stream is read and answered
// until it ends; the session ends when the input does, with no stream left
// registered, and every frame it wrote is well formed.
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/multiplex/session.h"

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;
namespace mx = sudoku::multiplex;

namespace {

asio::awaitable<void> Echo(mx::StreamPtr s) {
  Bytes buf(1000);
  for (int i = 0; i < 1000; ++i) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) break;
  }
  (void)s->Close();
}

asio::awaitable<void> Run(mx::SessionPtr s, bool server) {
  if (server) {
    for (;;) {
      auto ev = co_await s->AcceptStream();
      if (!ev) break;
      if (ev->payload.size() > mx::kMaxFramePayload) __builtin_trap();
      asio::co_spawn(co_await asio::this_coro::executor, Echo(ev->stream), asio::detached);
    }
  }
  co_await net::WaitAny(s->Done().get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool server = !(data[0] & 1);
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  mem->input.assign(data + 1, data + size);
  mem->read_limit = data[0] >> 1 ? data[0] >> 1 : 1;
  auto s = server ? *mx::NewServerSession(mem) : *mx::NewClientSession(mem);
  net::testing::RunCo(io, Run(s, server));
  io.restart();
  io.poll();
  if (s->StreamCount() != 0 || !mem->closed) __builtin_trap();
  Bytes out = mem->Written();
  for (size_t i = 0; i < out.size();) {
    if (out.size() - i < mx::kHeadSize) __builtin_trap();
    uint32_t n = uint32_t{out[i + 5]} << 24 | uint32_t{out[i + 6]} << 16 | uint32_t{out[i + 7]} << 8 | out[i + 8];
    if (out[i] < mx::frameOpen || out[i] > mx::frameReset || n > mx::kMaxDataPayload) __builtin_trap();
    i += mx::kHeadSize + n;
    if (i > out.size()) __builtin_trap();
  }
  return 0;
}
