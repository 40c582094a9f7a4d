// Trojan requests as the server reads them, from bytes in memory behind a
// "dummy" Shadowsocks layer: the key check, the user reported, the commands
// and the refusals; and the construction rules. The trojan client and our
// own meet the listener in tests/e2e/servers_e2e.py.
#include "proxycore/listener/trojan/trojan.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/trojan/trojan.h"

namespace quarl::listener::trojan {
namespace {

namespace asio = boost::asio;

class RecordingTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr, constant::MetadataPtr m) override { seen.push_back(m); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    seen.push_back(m);
    p->Drop();
  }
  constant::NatTablePtr NatTable() override { return nullptr; }
  std::vector<constant::MetadataPtr> seen;
};

std::vector<uint8_t> Req(std::string_view password, std::string_view crlf1, uint8_t cmd,
                         std::string_view rest) {
  auto k = ::quarl::trojan::Key(password);
  std::vector<uint8_t> b(k.begin(), k.end());
  b.insert(b.end(), crlf1.begin(), crlf1.end());
  b.push_back(cmd);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

constexpr std::string_view kToExample = "\x03\x0b" "example.com\x01\xbb\r\n";

class TrojanRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TrojanServer s{.Enable = true,
                   .Listen = "127.0.0.1:0",
                   .Users = {{"alice", "same"}, {"bob", "same"}, {"carol", "other"}},
                   .TrojanSSOption = {.Enabled = true, .Method = "dummy", .Password = "x"}};
    auto l = New(s, tunnel_, {inbound::WithInName("tj")}, io_.get_executor());
    ASSERT_TRUE(l) << l.error().Message();
    l_ = *l;
  }
  void TearDown() override {
    if (l_) (void)l_->Close();
  }

  std::shared_ptr<shadowaead::testing::MemConn> Serve(std::vector<uint8_t> bytes) {
    auto c = std::make_shared<shadowaead::testing::MemConn>(io_.get_executor());
    c->input = std::move(bytes);
    auto f = asio::co_spawn(io_, l_->HandleConn(c), asio::use_future);
    io_.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    f.get();
    return c;
  }

  asio::io_context io_;
  std::shared_ptr<RecordingTunnel> tunnel_ = std::make_shared<RecordingTunnel>();
  ListenerPtr l_;
};

TEST_F(TrojanRequestTest, ServedAndRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* user;  // nullptr: refused, nothing reaches the engine
  } cases[] = {
      // The later of two users with one password is the one reported; the
      // CRLFs may be any two bytes.
      {"connect", Req("same", "\r\n", 1, kToExample), "bob"},
      {"any crlf", Req("other", "zz", 1, std::string_view("\x01\x7f\x00\x00\x01\x00\x50yy", 9)), "carol"},
      {"unknown key", Req("unlisted", "\r\n", 1, kToExample), nullptr},
      {"bad command", Req("same", "\r\n", 9, kToExample), nullptr},
      {"bad address type", Req("same", "\r\n", 1, std::string_view("\x07\x00\x00\r\n", 5)), nullptr},
      {"short key", std::vector<uint8_t>(20, 'a'), nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_->seen.clear();
    auto conn = Serve(c.bytes);
    if (!c.user) {
      EXPECT_TRUE(tunnel_->seen.empty());
      EXPECT_TRUE(conn->Written().empty());
      continue;
    }
    ASSERT_EQ(tunnel_->seen.size(), 1u);
    EXPECT_EQ(tunnel_->seen[0]->InUser, c.user);
    EXPECT_EQ(tunnel_->seen[0]->InName, "tj");
    EXPECT_EQ(tunnel_->seen[0]->Type, constant::Type::kTrojan);
  }
}

// Every datagram of an association goes to its own frame's address.
TEST_F(TrojanRequestTest, AssociationRoutesByFrameAddress) {
  std::string frames;
  frames += std::string_view("\x01\x7f\x00\x00\x01\x00\x35\x00\x02\r\nhi", 13);
  frames += std::string_view("\x01\x7f\x00\x00\x02\x00\x36\x00\x01\r\nx", 12);
  Serve(Req("other", "\r\n", 3, std::string(kToExample) + frames));
  ASSERT_EQ(tunnel_->seen.size(), 2u);
  EXPECT_EQ(tunnel_->seen[0]->RemoteAddress(), "127.0.0.1:53");
  EXPECT_EQ(tunnel_->seen[1]->RemoteAddress(), "127.0.0.2:54");
  EXPECT_EQ(tunnel_->seen[1]->NetWork, constant::NetWork::kUDP);
}

TEST(TrojanListener, ConstructionRules) {
  asio::io_context io;
  auto t = std::make_shared<RecordingTunnel>();
  struct Case {
    TrojanServer s;
    const char* error;
  } cases[] = {
      {{.Enable = true, .Listen = "127.0.0.1:0"},
       "disallow using Trojan without both certificates/reality/ss config"},
      {{.Enable = true, .Listen = "127.0.0.1:0", .TrojanSSOption = {.Enabled = true}},
       "empty password"},
      {{.Enable = true, .Listen = "127.0.0.1:0", .WsPath = "nopath",
        .TrojanSSOption = {.Enabled = true, .Password = "x"}},
       "websocket path nopath does not begin with /"},
  };
  for (auto& c : cases) {
    auto l = New(c.s, t, {}, io.get_executor());
    ASSERT_FALSE(l) << c.error;
    EXPECT_EQ(l.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace quarl::listener::trojan
