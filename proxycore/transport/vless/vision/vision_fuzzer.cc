// Arbitrary bytes as the padded blocks a Vision peer sends (user id: the
// nil UUID). The first byte picks how many bytes each stream read returns,
// the second the reader's buffer size. Blocks are read until an error or a
// direct switch; nothing may crash, hang or read out of bounds, and no read
// may report more than the buffer holds.
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/vless/vision/vision.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

class Outer final : public net::WrapperConn, public net::OuterLayer {
 public:
  Outer(net::ConnPtr tls, net::ConnPtr raw) : WrapperConn(std::move(tls)), raw_(std::move(raw)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return inner_->Write(b);
  }
  net::ConnPtr RawConn() const override { return raw_; }
  size_t DrainDecrypted(std::span<uint8_t> b) override { return Take(b); }
  size_t DrainUndecrypted(std::span<uint8_t> b) override { return Take(b); }
  uint16_t OuterVersion() const override { return 0x0304; }
  bool OuterHandshakeComplete() const override { return true; }

 private:
  size_t Take(std::span<uint8_t> b) {
    if (taken_ > 2) return 0;
    ++taken_;
    return std::min<size_t>(b.size(), 3);
  }
  net::ConnPtr raw_;
  int taken_ = 0;
};

asio::awaitable<void> Drain(std::shared_ptr<net::Conn> c, size_t buf_size) {
  std::vector<uint8_t> buf(buf_size);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return;
    if (*r > buf.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  asio::io_context io;
  auto tls = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  auto raw = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  tls->read_limit = (data[0] & 0x7f) + 1;
  size_t buf_size = size_t(data[1]) * 32 + 1;
  tls->input.assign(data + 2, data + size);
  raw->input = {1, 2, 3};
  auto outer = std::make_shared<Outer>(tls, raw);
  auto c = vision::NewConn(outer, outer, utils::UUID{});
  if (!c) __builtin_trap();
  asio::co_spawn(io, Drain(*c, buf_size), asio::detached);
  io.run();
  return 0;
}
