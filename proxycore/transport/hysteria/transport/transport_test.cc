#include "proxycore/transport/hysteria/transport/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/hysteria/conns/udp/obfs_conn.h"
#include "proxycore/transport/hysteria/conns/wechat/wechat.h"
#include "proxycore/transport/hysteria/utils/utils.h"
#include "proxycore/transport/hysteria2/common.h"

namespace quarl::hysteria {
namespace {

namespace ip = asio::ip;
using net::testing::RunCo;

net::PacketConnPtr Loopback(asio::io_context& io) {
  return net::NewEnhanceUDPConn(ip::udp::socket(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)));
}

std::vector<uint8_t> V(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HysteriaPackets, PortLists) {
  struct Case {
    std::string text;
    std::vector<uint16_t> want;
    std::string err;
  };
  const Case cases[] = {
      {"443", {443}, ""},
      {"443,8443", {443, 8443}, ""},
      {"1000-1002", {1000, 1001, 1002}, ""},
      {"1002-1000", {1000, 1001, 1002}, ""},
      {"443,443", {443, 443}, ""},
      {"0,65535", {0, 65535}, ""},
      {"65535-65535", {65535}, ""},
      {"1-2-3", {}, "invalid port range"},
      {"1-", {}, "invalid port range"},
      {"abc", {}, "invalid port"},
      {"70000", {}, "invalid port"},
      {"", {}, "invalid port"},
      {"443,", {}, "invalid port"},
      {" 443", {}, "invalid port"},
  };
  for (const auto& c : cases) {
    auto got = ParsePorts(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
  auto hp = SplitHostPort("[::1]:53");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, 53);
  EXPECT_FALSE(SplitHostPort("a.b:65536"));
  EXPECT_FALSE(SplitHostPort("a.b"));
  EXPECT_FALSE(SplitHostPort("::1:53"));
}

TEST(HysteriaPackets, XPlus) {
  obfs::XPlusObfuscator x("key");
  std::vector<uint8_t> out(100), back(100);
  // 16 bytes are only a salt: nothing to deliver; 17 carry one byte.
  EXPECT_EQ(x.Deobfuscate(std::span(out).first(16), back), 0u);
  const auto one = V("z");
  ASSERT_EQ(x.Obfuscate(one, out), 17u);
  ASSERT_EQ(x.Deobfuscate(std::span(out).first(17), back), 1u);
  EXPECT_EQ(back[0], 'z');

  // A fresh salt each time; 40 bytes reuse the 32-byte pad.
  const auto msg = V("0123456789abcdefghijklmnopqrstuvwxyz!@#$");
  std::vector<uint8_t> a(100), b(100);
  ASSERT_EQ(x.Obfuscate(msg, a), 56u);
  ASSERT_EQ(x.Obfuscate(msg, b), 56u);
  EXPECT_NE(std::vector(a.begin(), a.begin() + 56), std::vector(b.begin(), b.begin() + 56));
  for (auto* w : {&a, &b}) {
    ASSERT_EQ(x.Deobfuscate(std::span(*w).first(56), back), msg.size());
    EXPECT_EQ(std::vector(back.begin(), back.begin() + 40), msg);
  }
  // The pad is SHA-256(key || salt): a zero salt and key "key" give a fixed
  // first byte, so a change of the pad's derivation shows.
  const uint8_t salt[16] = {};
  std::vector<uint8_t> fixed(17);
  ASSERT_EQ(x.ObfuscateWithSalt(std::vector<uint8_t>{0}, salt, fixed), 17u);
  EXPECT_EQ(fixed[16], 0xb0) << "first byte of SHA-256(\"key\" + 16 zero bytes)";
  // Too small an output is refused, not overrun.
  std::vector<uint8_t> small(39);
  EXPECT_EQ(x.Deobfuscate(std::span(a).first(56), small), 0u);
  obfs::XPlusObfuscator other("other");
  ASSERT_EQ(other.Deobfuscate(std::span(a).first(56), back), 40u);
  EXPECT_NE(std::vector(back.begin(), back.begin() + 40), msg) << "another key gives other bytes";

  obfs::DummyObfuscator d;
  EXPECT_EQ(d.Deobfuscate(msg, small), 0u);
  EXPECT_EQ(d.Obfuscate(msg, small), 39u);
}

TEST(HysteriaPackets, ObfuscatedAndWeChatSockets) {
  asio::io_context io;
  auto key = std::make_shared<obfs::XPlusObfuscator>("pw");
  auto raw = Loopback(io), peer = Loopback(io);
  auto conn = NewObfsUDPConn(raw, key);
  auto we = NewObfsWeChatUDPConn(Loopback(io), nullptr, 0xfffffffe);
  auto wex = NewObfsWeChatUDPConn(Loopback(io), key, 7);
  RunCo(io, [&]() -> asio::awaitable<void> {
    const auto to = peer->LocalAddr();
    std::vector<uint8_t> buf(2000), got(2000);
    // What goes out is salt + XOR; a junk datagram before the real one is skipped.
    EXPECT_TRUE(co_await conn->WriteTo(V("hello"), to));
    auto p = co_await peer->ReadFrom(buf);
    EXPECT_EQ(p->n, 21u);
    EXPECT_EQ(key->Deobfuscate(std::span(buf).first(p->n), got), 5u);
    co_await peer->WriteTo(std::vector<uint8_t>(16, 1), raw->LocalAddr());
    std::vector<uint8_t> wire(100);
    const size_t n = key->Obfuscate(V("back"), wire);
    co_await peer->WriteTo(std::span(wire).first(n), raw->LocalAddr());
    auto r = co_await conn->ReadFrom(got);
    EXPECT_EQ(r->n, 4u);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "back");

    // The fake header counts on from its start, wrapping at 32 bits.
    for (uint32_t want : {0xfffffffeu, 0xffffffffu, 0u}) {
      EXPECT_TRUE(co_await we->WriteTo(V("abc"), to));
      auto h = co_await peer->ReadFrom(buf);
      EXPECT_EQ(h->n, 16u);
      const std::vector<uint8_t> head(buf.begin(), buf.begin() + 13);
      const std::vector<uint8_t> expect = {0xa1, 0x08, uint8_t(want >> 24), uint8_t(want >> 16), uint8_t(want >> 8),
                                           uint8_t(want), 0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
      EXPECT_EQ(head, expect);
      EXPECT_EQ(std::string(buf.begin() + 13, buf.begin() + 16), "abc") << "no obfuscator: the payload as it is";
    }
    // With an obfuscator the payload behind the header is XPlus.
    EXPECT_TRUE(co_await wex->WriteTo(V("abc"), to));
    auto h = co_await peer->ReadFrom(buf);
    EXPECT_EQ(h->n, 13u + 16 + 3);
    EXPECT_EQ(key->Deobfuscate(std::span(buf).subspan(13, h->n - 13), got), 3u);
    // A datagram of the header alone reads as 0 bytes, no error.
    co_await peer->WriteTo(std::vector<uint8_t>(13, 0), we->LocalAddr());
    auto e = co_await we->ReadFrom(got);
    EXPECT_TRUE(e);
    if (!e) co_return;
    EXPECT_EQ(e->n, 0u);
    std::vector<uint8_t> full = {0xa1, 0x08, 0, 0, 0, 1, 0, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30, 'o', 'k'};
    co_await peer->WriteTo(full, we->LocalAddr());
    auto f = co_await we->ReadFrom(got);
    EXPECT_TRUE(f);
    if (!f) co_return;
    EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<ptrdiff_t>(f->n)), "ok");
  }());
}

TEST(HysteriaPackets, ProtocolsAndHopping) {
  asio::io_context io;
  auto server = Loopback(io);
  const auto at = server->LocalAddr().AddrPort();
  std::vector<net::PacketConnPtr> opened;
  PacketDialer d;
  d.RemoteAddr = [at](std::string) -> asio::awaitable<Result<netip::AddrPort>> { co_return at; };
  d.ListenPacket = [&](netip::AddrPort) -> asio::awaitable<Result<net::PacketConnPtr>> {
    auto pc = Loopback(io);
    opened.push_back(pc);
    co_return pc;
  };
  RunCo(io, [&]() -> asio::awaitable<void> {
    net::Socksaddr to;
    struct Case {
      std::string protocol, err;
    };
    for (const Case& c : {Case{"faketcp", "faketcp is not supported on this platform"},
                          Case{"tcp", "unsupported protocol: tcp"}}) {
      DialParams p;
      p.protocol = c.protocol;
      auto pc = co_await NewPacketConn(p, at, d, &to);
      EXPECT_FALSE(pc);
      if (!pc) {
        EXPECT_EQ(pc.error().Message(), c.err);
      }
    }
    EXPECT_TRUE(opened.empty()) << "refused before any socket is opened";
    DialParams bad;
    bad.ports = "1-2-3";
    auto pc = co_await NewPacketConn(bad, at, d, &to);
    EXPECT_EQ(pc.error().Message(), "invalid port range");

    // Hopping over three ports that all are the server's own (duplicates
    // kept): writes go to it whatever address is named, replies come back
    // as from one fixed address, and a hop opens a new socket.
    DialParams hop;
    const uint16_t port = at.port();
    hop.ports = fmt::format("{},{},{}", port, port, port);
    hop.obfs = std::make_shared<obfs::XPlusObfuscator>("k");
    hop.hop_interval = std::chrono::hours(1);
    auto h = co_await NewPacketConn(hop, at, d, &to);
    EXPECT_TRUE(h);
    if (!h) co_return;
    EXPECT_EQ(to, net::Socksaddr::FromAddrPort(at));
    EXPECT_TRUE(co_await (*h)->WriteTo(V("x"), net::Socksaddr::FromFqdn("ignored", 9)));
    std::vector<uint8_t> buf(100), got(100);
    auto r = co_await server->ReadFrom(buf);
    EXPECT_EQ(r->n, 17u) << "obfuscated on every socket";
    auto* hc = dynamic_cast<hysteria2::HopConn*>(h->get());
    EXPECT_TRUE(co_await hc->Hop());
    EXPECT_EQ(opened.size(), 2u);
    const size_t n = hop.obfs->Obfuscate(V("late"), got);
    co_await server->WriteTo(std::span(got).first(n), r->from);  // to the socket before the hop
    auto back = co_await (*h)->ReadFrom(buf);
    EXPECT_TRUE(back);
    if (!back) co_return;
    EXPECT_EQ(back->from, to);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(back->n)), "late");
    EXPECT_TRUE((*h)->Close());
    EXPECT_FALSE(co_await (*h)->WriteTo(V("x"), to));
    EXPECT_TRUE((*h)->Close()) << "a second close succeeds";
  }());
  (void)server->Close();
}

}  // namespace
}  // namespace quarl::hysteria
