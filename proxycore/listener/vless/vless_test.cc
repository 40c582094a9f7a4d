// VLESS requests as the server reads them, from bytes in memory: users by
// UUID (or by the name-based UUID of any other text), the flow check, the
// three commands, and the refusals with their messages. v2ray and our own
// client meet the listener in tests/e2e/servers_e2e.py.
#include "proxycore/listener/vless/vless.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/vless/vless.h"

namespace quarl::listener::vless {
namespace {

namespace asio = boost::asio;

// Keeps what reached the engine; closes the streams.
class RecordingTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    seen.push_back(m);
    last = conn;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    seen.push_back(m);
    p->Drop();
  }
  constant::NatTablePtr NatTable() override { return nullptr; }
  std::vector<constant::MetadataPtr> seen;
  net::ConnPtr last;
};

constexpr const char* kAlice = "6f1b4c2e-8d3a-4e5f-9a7b-0c1d2e3f4a5b";

std::vector<uint8_t> Request(const utils::UUID& id, std::string_view flow, uint8_t cmd,
                             std::string_view tail = "\x01\xbb\x02\x0b" "example.com") {
  std::vector<uint8_t> addons;
  if (!flow.empty()) addons = ::quarl::vless::EncodeAddons({std::string(flow), {}});
  std::vector<uint8_t> b(1 + id.bytes.size());
  std::copy(id.bytes.begin(), id.bytes.end(), b.begin() + 1);
  b.push_back(uint8_t(addons.size()));
  b.insert(b.end(), addons.begin(), addons.end());
  b.push_back(cmd);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

struct Run {
  Result<void> result;
  std::shared_ptr<RecordingTunnel> tunnel;
};

Run Serve(const std::vector<VlessUser>& list, std::vector<uint8_t> bytes) {
  asio::io_context io;
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto h = *handler::NewListenerHandler({.Tunnel = tunnel, .Type = constant::Type::kVless,
                                         .Additions = {inbound::WithInName("vl")}});
  Users users;
  users.Update(list);
  auto conn = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  conn->input = std::move(bytes);
  auto f = asio::co_spawn(io, ServeRequest(users, h, conn), asio::use_future);
  io.run();
  return {f.get(), tunnel};
}

TEST(VlessRequest, ServedRequests) {
  const auto alice = *utils::UUID::Parse(kAlice);
  const auto word = utils::UUIDMap("just-a-word");
  const std::vector<VlessUser> users = {{"alice", kAlice, "xtls-rprx-vision"},
                                        {"bob", "just-a-word", ""}};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* user;
    const char* dest;
    constant::NetWork net;
  } cases[] = {
      {"tcp to a name", Request(alice, "", 1), "alice", "example.com:443",
       constant::NetWork::kTCP},
      {"tcp to ipv4", Request(alice, "", 1, std::string_view("\x00\x35\x01\x7f\x00\x00\x01", 7)),
       "alice", "127.0.0.1:53", constant::NetWork::kTCP},
      {"name-based uuid", Request(word, "", 1), "bob", "example.com:443",
       constant::NetWork::kTCP},
      {"udp, one datagram", [&] {
         return Request(word, "", 2, std::string_view("\x00\x35\x01\x7f\x00\x00\x01\x00\x02hi", 11));
       }(),
       "bob", "127.0.0.1:53", constant::NetWork::kUDP},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Serve(users, c.bytes);
    ASSERT_EQ(r.tunnel->seen.size(), 1u) << (r.result ? "" : r.result.error().Message());
    const auto& m = *r.tunnel->seen[0];
    EXPECT_EQ(m.InUser, c.user);
    EXPECT_EQ(m.InName, "vl");
    EXPECT_EQ(m.Type, constant::Type::kVless);
    EXPECT_EQ(m.NetWork, c.net);
    EXPECT_EQ(m.RemoteAddress(), c.dest);
  }
}

// The first bytes written back on a relayed stream are the response header.
TEST(VlessRequest, ResponseHeaderLeadsTheFirstWrite) {
  asio::io_context io;
  auto r = Serve({{"alice", kAlice, ""}}, Request(*utils::UUID::Parse(kAlice), "", 1));
  ASSERT_TRUE(r.tunnel->last);
  const std::vector<uint8_t> ok = {'o', 'k'};
  auto w = asio::co_spawn(io, r.tunnel->last->Write(ok), asio::use_future);
  io.run();
  ASSERT_TRUE(w.get());
  auto* mem = net::Cast<shadowaead::testing::MemConn>(r.tunnel->last.get());
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Written(), (std::vector<uint8_t>{0, 0, 'o', 'k'}));
}

TEST(VlessRequest, Refusals) {
  const auto alice = *utils::UUID::Parse(kAlice);
  const auto other = *utils::UUID::Parse("00000000-0000-4000-8000-000000000001");
  // Users without a name share one flow entry: the later user's.
  const std::vector<VlessUser> users = {{"", kAlice, "xtls-rprx-vision"}, {"", "second", ""}};
  auto bad_version = Request(alice, "", 1);
  bad_version[0] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"version", bad_version, "unknown version: 1"},
      {"uuid", Request(other, "", 1), "unknown UUID: 00000000-0000-4000-8000-000000000001"},
      {"flow of the later nameless user", Request(alice, "xtls-rprx-vision", 1),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"command", Request(alice, "", 9), "unknown command: 9"},
      {"short", Request(alice, "", 1, "\x01"), "EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Serve(users, c.bytes);
    ASSERT_FALSE(r.result);
    EXPECT_NE(r.result.error().Message().find(c.error), std::string::npos)
        << r.result.error().Message();
    EXPECT_TRUE(r.tunnel->seen.empty());
  }
  // Vision refuses UDP.
  auto r = Serve({{"a", kAlice, "xtls-rprx-vision"}},
                 Request(alice, "xtls-rprx-vision", 2, std::string_view("\x00\x35\x01\x7f\x00\x00\x01", 7)));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().Message(), "xtls-rprx-vision flow does not support UDP");
}

TEST(VlessListener, FrontRules) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  asio::io_context io;
  auto l = New({.Enable = true, .Listen = "127.0.0.1:0", .Users = {{"a", kAlice, ""}}}, tunnel,
               {}, io.get_executor());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(),
            "disallow using Vless without any certificates/reality/decryption config");
  l = New({.Enable = true, .Listen = "127.0.0.1:0", .Users = {{"a", kAlice, ""}},
           .Decryption = "none"},
          tunnel, {}, io.get_executor());
  ASSERT_FALSE(l);
}

}  // namespace
}  // namespace quarl::listener::vless
