// Arbitrary server bytes as a Snell client reads them. The first byte picks
// the reader (a request's stream, the same borrowed from the pool, or a UDP
// association) and how many bytes each read of the wire returns; the second
// the caller's buffer size. The rest is cut into pieces (a length byte, then
// that many bytes; length 0 is the end marker) that this harness seals as the
// server's chunks. Everything is read until an error; nothing may crash,
// hang or hand out more than the caller's buffer.
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/snell/pool.h"
#include "proxycore/transport/snell/snell.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;
using shadowaead::testing::MemConn;

asio::awaitable<void> Drain(net::ConnPtr c, size_t buf_size) {
  std::vector<uint8_t> buf(buf_size);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    if (*n > buf.size()) __builtin_trap();
  }
}

asio::awaitable<void> DrainPackets(std::shared_ptr<snell::PacketConn> pc, size_t buf_size) {
  std::vector<uint8_t> buf(buf_size);
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return;
    if (r->n > buf.size()) __builtin_trap();
  }
}

asio::awaitable<void> Seal(net::ConnPtr server, std::vector<std::vector<uint8_t>> pieces) {
  for (auto& p : pieces) (void)co_await server->Write(p);
}

asio::awaitable<void> Run(int mode, net::ConnPtr wire, size_t buf_size) {
  static const uint8_t kPSK[] = {'f', 'u', 'z', 'z'};
  static const auto cipher = snell::NewCipher(kPSK, 2);
  auto s = snell::NewSnell(shadowaead::NewConn(wire, cipher));
  if (mode == 0) {
    co_await Drain(s, buf_size);
    co_return;
  }
  if (mode == 2) {
    co_await DrainPackets(snell::NewPacketConn(s), buf_size);
    co_return;
  }
  auto pool = snell::NewPool([s](ContextPtr) -> asio::awaitable<Result<snell::SnellPtr>> {
    co_return s;
  });
  auto c = co_await pool->Get();
  if (!c) co_return;
  co_await Drain(*c, buf_size);
  (void)(*c)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint8_t kPSK[] = {'f', 'u', 'z', 'z'};
  static const auto cipher = snell::NewCipher(kPSK, 2);
  asio::io_context io;
  // The server's side seals the pieces.
  auto out = std::make_shared<MemConn>(io.get_executor());
  auto server = shadowaead::NewConn(out, cipher);
  std::vector<std::vector<uint8_t>> pieces;
  for (size_t i = 2; i < size;) {
    size_t n = std::min<size_t>(data[i], size - i - 1);
    pieces.emplace_back(data + i + 1, data + i + 1 + n);
    i += 1 + n;
  }
  asio::co_spawn(io, Seal(server, std::move(pieces)), asio::detached);
  io.run();
  io.restart();
  auto wire = std::make_shared<MemConn>(io.get_executor());
  wire->input = out->Written();
  wire->read_limit = (data[0] >> 2) + 1;
  size_t buf_size = size_t(data[1]) * 97 + 1;
  asio::co_spawn(io, Run((data[0] & 3) % 3, wire, buf_size), asio::detached);
  io.run();
  return 0;
}
