// Arbitrary bytes as what a DoH server answers. The first byte picks the
// reader: the HTTP/1.1 response reader, or the HTTP/2 client with three
// requests in flight (the second byte says how many bytes each carrier read
// returns). Nothing may crash, hang or read out of bounds; a body is never
// longer than the limit, and everything ends once the input does.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/dns/doh.h"
#include "proxycore/transport/http2/client.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

// Gives the input in pieces, then end of stream; swallows writes.
class InputConn final : public net::Conn {
 public:
  InputConn(asio::any_io_executor ex, std::vector<uint8_t> in, size_t piece)
      : ex_(std::move(ex)), in_(std::move(in)), piece_(piece) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return Unexpected(ErrClosed);
    if (pos_ >= in_.size()) co_return Unexpected(ErrEOF);
    size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
    std::copy_n(in_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_) co_return Unexpected(ErrClosed);
    co_return buf.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::vector<uint8_t> in_;
  size_t piece_;
  size_t pos_ = 0;
  bool closed_ = false;
};

constexpr size_t kLimit = 1024;

void HTTP2(std::span<const uint8_t> in, size_t piece) {
  asio::io_context io;
  auto conn = std::make_shared<InputConn>(io.get_executor(),
                                          std::vector<uint8_t>(in.begin(), in.end()), piece);
  auto c = http2::ClientConn::New(conn);
  asio::co_spawn(
      io,
      [](http2::ClientConnPtr c) -> asio::awaitable<void> {
        if (!co_await c->Handshake(Background())) co_return;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) {
          asio::co_spawn(
              ex,
              [](http2::ClientConnPtr c) -> asio::awaitable<void> {
                http2::Request req;
                req.authority = "dns.test";
                req.path = "/dns-query?dns=AAABAAABAAAAAAAAAWEEdGVzdAAAAQAB";
                auto r = co_await c->RoundTrip(Background(), req, kLimit);
                if (r && r->body.size() > kLimit) __builtin_trap();
              }(c),
              asio::detached);
        }
      }(c),
      asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data + 2, size - 2);
  if (data[0] & 1) {
    HTTP2(in, std::max<size_t>(1, data[1]));
    return 0;
  }
  for (bool eof : {false, true}) {
    auto r = quarl::dns::ParseHTTP1Response(in, eof, kLimit);
    if (r.body.size() > kLimit || r.body.size() > in.size()) __builtin_trap();
  }
  return 0;
}
