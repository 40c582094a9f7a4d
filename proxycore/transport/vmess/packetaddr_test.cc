#include "proxycore/transport/vmess/packetaddr.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/vmess/aead/vmess.h"

namespace quarl::vmess {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using shadowaead::testing::MemConn;

net::Socksaddr Addr(std::string_view s) { return *net::Socksaddr::Parse(s); }

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The address goes in front: type 1 and 4 bytes, or type 2 and 16 bytes,
// then the port; a mapped IPv4 address travels as IPv4; names cannot.
TEST(PacketAddr, Codec) {
  struct Case {
    std::string to;
    Bytes head;  // empty: refused
  } cases[] = {
      {"1.2.3.4:53", {1, 1, 2, 3, 4, 0, 53}},
      {"[::ffff:10.0.0.1]:443", {1, 10, 0, 0, 1, 1, 0xbb}},
      {"[2001:db8::1]:8080", {2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}},
      {"example.com:53", {}},
  };
  for (const auto& c : cases) {
    auto e = EncodePacketAddr(Addr(c.to), Bytes{'h', 'i'});
    ASSERT_EQ(bool(e), !c.head.empty()) << c.to;
    if (!e) continue;
    EXPECT_EQ(*e, Cat(c.head, {'h', 'i'})) << c.to;
    auto d = DecodePacketAddr(*e);
    ASSERT_TRUE(d) << c.to;
    EXPECT_EQ(d->size, c.head.size());
    EXPECT_EQ(d->addr, Addr(c.to).addr.Is4In6() ? Addr("10.0.0.1:443") : Addr(c.to));
  }
  // Unknown types (the name form included) and cut addresses.
  for (Bytes bad : {Bytes{}, Bytes{3, 1, 'a', 0, 53}, Bytes{0, 1, 2, 3, 4, 0, 53},
                    Bytes{1, 1, 2, 3, 4, 0}, Bytes(18, 2)}) {
    EXPECT_FALSE(DecodePacketAddr(bad)) << bad.size();
  }
}

// Over a VMess datagram stream: the request names the reserved host, port
// 443, each chunk carries one datagram behind its remote's address, replies
// come from the sources they name, and one that names none is passed over.
TEST(PacketAddr, OverVMess) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  Key16 zero{};
  mem->input = SealResponseHeader(zero, zero, Bytes{0, 0, 0, 0});
  BodyCodec server(Security::kAES128GCM, ResponseKey(zero), ResponseKey(zero), 0x05);
  server.Seal(*EncodePacketAddr(Addr("9.9.9.9:53"), Bytes{'a'}), mem->input);
  server.Seal(Bytes{3, 1, 'x', 0, 53, 'z'}, mem->input);
  server.Seal(*EncodePacketAddr(Addr("[2001:db8::2]:123"), Bytes(300, 'b')), mem->input);

  const std::string user = "de305d54-75b4-431b-adb2-eb6b9e546014";
  auto client = Client::New(user, "aes-128-gcm", 0, {});
  ASSERT_TRUE(client);
  (*client)->SetTestHooks({.random = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0); }});
  auto stream = (*client)->DialEarlyPacketConn(mem, PacketAddrDestination());
  ASSERT_TRUE(stream);
  auto pc = NewPacketAddrConn(*stream);
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes q(1, 'q'), rr(2, 'r');
    EXPECT_EQ((co_await pc->WriteTo(q, Addr("9.9.9.9:53"))).value_or(0), 1u);
    EXPECT_FALSE(co_await pc->WriteTo(q, Addr("example.com:53")));
    EXPECT_EQ((co_await pc->WriteTo(rr, Addr("1.1.1.1:80"))).value_or(0), 2u);
    Bytes buf(100);
    auto r = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(r && r->n == 1 && buf[0] == 'a' && r->from == Addr("9.9.9.9:53"));
    r = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(r->n, 100u);  // cut to the buffer
    EXPECT_EQ(r->from, Addr("[2001:db8::2]:123"));
  }());

  // What went out: the header for the reserved host, then two chunks.
  ASSERT_EQ(mem->writes.size(), 2u);
  const Bytes& first = mem->writes[0];
  RequestHeader want;
  want.option = 0x05;
  want.command = kCommandUDP;
  want.destination = PacketAddrDestination();
  auto cmd = EncodeCommand(want);
  ASSERT_TRUE(cmd);
  ASSERT_GT(first.size(), 42 + cmd->size() + 16);
  auto id = utils::UUIDMap(user);
  auto cmd_key = CmdKey(id);
  auto auth_id = std::span(first.data(), 16);
  auto nonce = std::span(first.data() + 34, 8);
  auto label = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  auto key = KDF(cmd_key, {label("VMess Header AEAD Key"), auth_id, nonce});
  auto iv = KDF(cmd_key, {label("VMess Header AEAD Nonce"), auth_id, nonce});
  auto gcm = crypto::NewAESGCM(std::span(key.data(), 16));
  Bytes opened(cmd->size());
  ASSERT_TRUE((*gcm)->Open(opened.data(), std::span(iv.data(), 12),
                           std::span(first.data() + 42, cmd->size() + 16), auth_id));
  EXPECT_EQ(opened, *cmd);

  BodyCodec reader(Security::kAES128GCM, zero, zero, 0x05);
  Bytes body(first.begin() + 42 + cmd->size() + 16, first.end());
  body.insert(body.end(), mem->writes[1].begin(), mem->writes[1].end());
  std::vector<Bytes> chunks;
  for (size_t at = 0; at + 2 <= body.size();) {
    auto f = reader.Length(std::span<const uint8_t, 2>(body.data() + at, 2));
    ASSERT_TRUE(f);
    auto p = reader.Open(std::span(body.data() + at + 2, f->size), *f);
    ASSERT_TRUE(p);
    chunks.emplace_back(p->begin(), p->end());
    at += 2 + f->size;
  }
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (Bytes{1, 9, 9, 9, 9, 0, 53, 'q'}));
  EXPECT_EQ(chunks[1], (Bytes{1, 1, 1, 1, 1, 0, 80, 'r', 'r'}));
}

}  // namespace
}  // namespace quarl::vmess
