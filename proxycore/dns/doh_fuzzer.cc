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
#include "tests/fuzz/input_conn.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

using fuzz::InputConn;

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
