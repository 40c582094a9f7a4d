#include "proxycore/transport/gost-plugin/gost.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"

namespace quarl::gost {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;

TEST(Gost, HeaderNamesAreCanonical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"x-forwarded-for", "X-Forwarded-For"},
               {"HOST", "Host"},
               {"user-AGENT", "User-Agent"},
               {"a--b", "A--B"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Two connected TCP streams on loopback.
std::pair<net::ConnPtr, net::ConnPtr> Pair(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {net::NewTCPConn(std::move(a)), net::NewTCPConn(std::move(b))};
}

// The client's stream reaches an smux server with the session settings of
// the plugin, carries data both ways, and closing it ends the session: the
// server sees the stream end and then the carrier close.
TEST(Gost, MuxConnCarriesDataAndClosingEndsTheSession) {
  asio::io_context io;
  auto [client_side, server_side] = Pair(io);
  auto client = smux::NewClient(client_side, kMuxConfig);
  auto server = smux::NewServer(server_side, kMuxConfig);
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
    auto s = co_await client->Open();
    if (!s) co_return Unexpected(s.error());
    auto c = NewMuxConn(*s, client);
    Bytes big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + (i >> 10));
    if (auto w = co_await c->Write(big); !w) co_return Unexpected(w.error());
    auto in = co_await server->Accept();
    if (!in) co_return Unexpected(in.error());
    Bytes got(big.size());
    if (auto rr = co_await shadowaead::ReadFull(**in, got); !rr) co_return Unexpected(rr.error());
    EXPECT_EQ(got, big);
    Bytes back = {1, 2, 3};
    if (auto w = co_await (*in)->Write(back); !w) co_return Unexpected(w.error());
    Bytes three(3);
    if (auto rr = co_await shadowaead::ReadFull(*c, three); !rr) co_return Unexpected(rr.error());
    EXPECT_EQ(three, back);
    EXPECT_TRUE(c->Close());
    EXPECT_TRUE(client->IsClosed());
    Bytes one(1);
    auto end = co_await (*in)->Read(one);
    EXPECT_FALSE(end);
    // The server session goes down with its carrier.
    auto next = co_await server->Accept();
    EXPECT_FALSE(next);
    co_return Result<void>{};
  }());
  ASSERT_TRUE(r) << r.error().Message();
  server->Close();
}

}  // namespace
}  // namespace quarl::gost
