// Arbitrary bytes as what an HTTP/2 peer sends on a carrier of the session
// layer the carriers and the gRPC tunnel ride on. The first byte picks the
// role (even: server, accepting requests and answering each with its body
// echoed; odd: client, with two requests whose bodies it writes while it
// reads the answers), the second how many bytes each carrier read returns.
// Nothing may crash, hang or read out of bounds; no stream delivers more
// body bytes than the input held, and everything ends once the input does.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/transport/http2/session.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

struct Totals {
  size_t body = 0;
};

asio::awaitable<void> ReadBody(http2::StreamPtr st, std::shared_ptr<Totals> t, bool echo) {
  std::array<uint8_t, 1000> buf;
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n || *n > buf.size()) break;
    t->body += *n;
    if (echo && *n > 0 && !co_await st->Write(std::span(buf).first(*n))) break;
  }
  (void)st->Close();
}

asio::awaitable<void> Server(http2::SessionPtr s, std::shared_ptr<Totals> t) {
  if (!co_await s->Handshake(Context::Background())) co_return;
  for (;;) {
    auto st = co_await s->Accept();
    if (!st) break;
    (void)(*st)->Respond(200, {{"content-type", "application/grpc"}}, {{"grpc-status", "0"}});
    asio::co_spawn((*st)->GetExecutor(), ReadBody(*st, t, true), asio::detached);
  }
  s->Close();
}

asio::awaitable<void> ClientStream(http2::StreamPtr st, std::shared_ptr<Totals> t) {
  const std::array<uint8_t, 5> body{'h', 'e', 'l', 'l', 'o'};
  (void)co_await st->Write(body);
  auto head = co_await st->ResponseHead(Context::Background());
  if (head) co_await ReadBody(st, t, false);
  (void)st->Close();
}

asio::awaitable<void> Client(http2::SessionPtr s, std::shared_ptr<Totals> t) {
  if (!co_await s->Handshake(Context::Background())) co_return;
  for (const char* path : {"/GunService/Tun", "/"}) {
    http2::Request req;
    req.method = "POST";
    req.authority = "example.org";
    req.path = path;
    auto st = s->Open(req);
    if (!st) break;
    asio::co_spawn((*st)->GetExecutor(), ClientStream(*st, t), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  asio::io_context io;
  auto src = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  src->input.assign(data + 2, data + size);
  src->read_limit = size_t{data[1]} + 1;
  auto t = std::make_shared<Totals>();
  if (data[0] % 2 == 0) {
    asio::co_spawn(io, Server(http2::Session::NewServer(src), t), asio::detached);
  } else {
    auto s = http2::Session::NewClient(src);
    asio::co_spawn(io, Client(s, t), asio::detached);
  }
  io.run();
  if (t->body > size) __builtin_trap();
  return 0;
}
