#include "proxycore/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxycore/common/net/testing.h"

namespace quarl::socks5 {
namespace {

using net::testing::ConnPair;
using net::testing::RunCo;
using Bytes = std::vector<uint8_t>;

TEST(Socks5Addr, ParseAddr) {
  struct Case {
    std::string in;
    std::optional<Bytes> want;
  } cases[] = {
      {"1.2.3.4:80", Bytes{1, 1, 2, 3, 4, 0, 0x50}},
      {"[::ffff:1.2.3.4]:80", Bytes{1, 1, 2, 3, 4, 0, 0x50}},
      {"example.com:53",
       Bytes{3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 0x35}},
      {std::string(256, 'a') + ":80", std::nullopt},
      {"example.com", std::nullopt},
      {"example.com:70000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseAddr(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.want) << c.in;
    }
  }
  auto v6 = ParseAddr("[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 19u);
  EXPECT_EQ((*v6)[0], kAtypIPv6);
  EXPECT_EQ(AddrFromStdAddrPort(*netip::Addr::Parse("::1"), 8080).String(), "[::1]:8080");
  EXPECT_FALSE(ParseAddr("example.com:53")->UDPAddr());
}

TEST(Socks5UDP, DecodeErrorsAndRoundTrip) {
  struct Case {
    Bytes in;
    std::string err;
  } cases[] = {
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 1, 0, 1, 1, 2, 3, 4, 0, 1}, "reserved fields should be zero"},
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 1}, "discarding fragmented payload"},
      {{0, 0, 0, 3, 10, 'a', 'b', 'c'}, "failed to read UDP header"},
  };
  for (const auto& c : cases) {
    auto r = DecodeUDPPacket(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  Bytes payload = {9, 8, 7};
  auto enc = EncodeUDPPacket(*ParseAddr("10.0.0.1:53"), payload);
  ASSERT_TRUE(enc);
  auto dec = DecodeUDPPacket(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->addr.String(), "10.0.0.1:53");
  EXPECT_EQ(Bytes(dec->payload.begin(), dec->payload.end()), payload);
  EXPECT_EQ(EncodeUDPPacket(Addr{}, payload).error().Message(), "address is invalid");
}

// Runs a scripted server against ClientHandshake.
Result<Addr> ClientAgainst(std::function<asio::awaitable<void>(net::Conn&)> server,
                           std::optional<User> user) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  using namespace asio::experimental::awaitable_operators;
  auto client = [&]() -> asio::awaitable<Result<Addr>> {
    auto r = co_await ClientHandshake(*a, *ParseAddr("1.2.3.4:80"), kCmdConnect, user);
    a->Close();
    co_return r;
  };
  auto both = [&]() -> asio::awaitable<Result<Addr>> {
    co_return co_await (client() && server(*b));
  };
  return RunCo(io, both());
}

asio::awaitable<void> Discard(net::Conn& c, size_t n) {
  Bytes buf(n);
  (void)co_await ReadFull(c, buf);
}

TEST(Socks5Client, ServerRefusals) {
  // Method 0xFF.
  auto r = ClientAgainst(
      [](net::Conn& c) -> asio::awaitable<void> {
        co_await Discard(c, 3);
        { Bytes w1{5, 0xFF}; (void)co_await c.Write(w1); }
      },
      std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SOCKS need auth");

  // The request is refused with reply 5 (connection refused).
  r = ClientAgainst(
      [](net::Conn& c) -> asio::awaitable<void> {
        co_await Discard(c, 3);
        { Bytes w2{5, 0}; (void)co_await c.Write(w2); }
        co_await Discard(c, 10);
        { Bytes w3{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}; (void)co_await c.Write(w3); }
      },
      std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SOCKS error: 5");
  EXPECT_TRUE(r.error().Is(ReplyError(5)));

  // A reply with the wrong version.
  r = ClientAgainst(
      [](net::Conn& c) -> asio::awaitable<void> {
        co_await Discard(c, 3);
        { Bytes w4{5, 0}; (void)co_await c.Write(w4); }
        co_await Discard(c, 10);
        { Bytes w5{4, 0, 0, 1, 0, 0, 0, 0, 0, 0}; (void)co_await c.Write(w5); }
      },
      std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SOCKS version error");

  // Bad credentials.
  r = ClientAgainst(
      [](net::Conn& c) -> asio::awaitable<void> {
        co_await Discard(c, 3);
        { Bytes w6{5, 2}; (void)co_await c.Write(w6); }
        co_await Discard(c, 5);
        { Bytes w7{1, 1}; (void)co_await c.Write(w7); }
      },
      User{"u", "p"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rejected username/password");
}

TEST(Socks5Client, OverlongCredentialsAreRefusedBeforeSending) {
  for (auto u : {User{std::string(256, 'u'), "p"}, User{"u", std::string(256, 'p')}}) {
    bool server_saw_bytes = false;
    auto r = ClientAgainst(
        [&](net::Conn& c) -> asio::awaitable<void> {
          uint8_t b;
          server_saw_bytes = static_cast<bool>(co_await c.Read(std::span(&b, 1)));
        },
        u);
    ASSERT_FALSE(r);
    EXPECT_FALSE(server_saw_bytes);
  }
}

struct ServerOutcome {
  Result<ServerResult> server;
  Result<Addr> client;
};

ServerOutcome Handshake(const Authenticator& auth, std::optional<User> user, uint8_t cmd) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  using namespace asio::experimental::awaitable_operators;
  auto srv = [&]() -> asio::awaitable<Result<ServerResult>> {
    auto r = co_await ServerHandshake(*b, auth);
    b->Close();
    co_return r;
  };
  auto both = [&]() -> asio::awaitable<ServerOutcome> {
    auto [s, c] = co_await (srv() && ClientHandshake(*a, *ParseAddr("example.com:443"), cmd, user));
    co_return ServerOutcome{std::move(s), std::move(c)};
  };
  return RunCo(io, both());
}

TEST(Socks5Server, Authentication) {
  auto check = [](std::string_view u, std::string_view p) { return u == "alice" && p == "pw"; };
  auto ok = Handshake(check, User{"alice", "pw"}, kCmdConnect);
  ASSERT_TRUE(ok.server);
  EXPECT_EQ(ok.server->user, "alice");
  EXPECT_EQ(ok.server->target.String(), "example.com:443");
  EXPECT_EQ(ok.server->command, kCmdConnect);
  ASSERT_TRUE(ok.client);
  EXPECT_EQ(ok.client->String().substr(0, 10), "127.0.0.1:");

  auto bad = Handshake(check, User{"alice", "nope"}, kCmdConnect);
  ASSERT_FALSE(bad.server);
  EXPECT_TRUE(bad.server.error().Is(ErrAuth));
  EXPECT_EQ(bad.client.error().Message(), "rejected username/password");

  // An open server lets a user/password-only client through, but the name it
  // claims was never checked and so is not reported.
  auto open = Handshake(nullptr, User{"root", "anything"}, kCmdUDPAssociate);
  ASSERT_TRUE(open.server);
  EXPECT_EQ(open.server->user, "");
  EXPECT_EQ(open.server->command, kCmdUDPAssociate);
  EXPECT_TRUE(open.client);
}

TEST(Socks5Server, BindIsNotSupported) {
  auto r = Handshake(nullptr, std::nullopt, kCmdBind);
  ASSERT_FALSE(r.server);
  EXPECT_EQ(r.server.error().Message(), "SOCKS error: 7");
  EXPECT_FALSE(r.client);  // no reply: the client sees the stream end
}

}  // namespace
}  // namespace quarl::socks5
