// The VMess server with our own outbound as its client (v2ray meets it in
// tests/e2e/servers_e2e.py): the legacy header of users with alter IDs,
// with every body security, and its refusals.
#include "proxycore/listener/vmess/vmess.h"

#include <chrono>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "proxycore/adapter/adapter.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/testing.h"
#include "proxycore/ntp/ntp.h"
#include "proxycore/transport/vmess/aead/vmess.h"

namespace quarl::listener {
namespace {

namespace asio = boost::asio;
namespace vm = ::quarl::vmess;

constexpr const char* kLegacyUser = "4f0c8e1e-3b1a-4d52-9d3c-2f8a6b7c9d01";
constexpr const char* kAeadUser = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";

template <typename T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> aw) {
  return asio::co_spawn(ex, std::move(aw), asio::use_future).get();
}

class VmessServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::quarl::inbound::SetDefaultExecutor(io_.Executor());
    tunnel_ = std::make_shared<testing::DirectTunnel>();
    origin_ = std::make_unique<testing::Origin>(io_.Executor());
    auto l = ParseListener(structure::FromJson(nlohmann::ordered_json::parse(fmt::format(
        R"({{"type": "vmess", "name": "vm-in", "listen": "127.0.0.1", "port": 0,
             "users": [{{"username": "old", "uuid": "{}", "alterId": 16}},
                       {{"username": "new", "uuid": "{}", "alterId": 0}}]}})",
        kLegacyUser, kAeadUser))));
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_TRUE((*l)->Listen(tunnel_));
    listener_ = *l;
    port_ = net::Socksaddr::Parse(listener_->Address())->port;
  }
  void TearDown() override {
    if (listener_) (void)listener_->Close();
  }

  // One HTTP request to the origin through a `vmess` outbound; its answer.
  std::string Fetch(const std::string& uuid, int alter_id, const std::string& cipher) {
    auto p = adapter::ParseProxy(structure::FromJson(nlohmann::ordered_json::parse(fmt::format(
        R"({{"name": "c", "type": "vmess", "server": "127.0.0.1", "port": {}, "uuid": "{}",
             "alterId": {}, "cipher": "{}"}})",
        port_, uuid, alter_id, cipher))));
    if (!p) return "parse: " + p.error().Message();
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::Addr::Parse("127.0.0.1");
    m->DstPort = origin_->Port();
    return RunOn(io_.Executor(), FetchOn(*p, m));
  }
  static asio::awaitable<std::string> FetchOn(constant::ProxyPtr p, constant::MetadataPtr m) {
    auto c = co_await p->DialContext(Background(), m);
    if (!c) co_return "dial: " + c.error().Message();
    std::string req = "GET /vm HTTP/1.1\r\nHost: o\r\n\r\n";
    if (!co_await (*c)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) {
      co_return "write failed";
    }
    std::string got;
    std::vector<uint8_t> buf(4096);
    while (got.find("body=") == std::string::npos) {
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return "read: " + n.error().Message();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)(*c)->Close();
    co_return got.substr(got.rfind("\r\n\r\n") + 4, 14);
  }

  testing::IoThread io_;
  std::shared_ptr<testing::DirectTunnel> tunnel_;
  std::unique_ptr<testing::Origin> origin_;
  constant::InboundListenerPtr listener_;
  uint16_t port_ = 0;
};

// A user with alter IDs takes the legacy header with every body security
// and the AEAD header too; a user without takes only the AEAD one.
TEST_F(VmessServerTest, LegacyHeader) {
  struct Case {
    const char* uuid;
    int alter_id;
    const char* cipher;
    bool served;
    const char* user;
  } cases[] = {
      {kLegacyUser, 16, "aes-128-gcm", true, "old"},
      {kLegacyUser, 16, "chacha20-poly1305", true, "old"},
      {kLegacyUser, 16, "aes-128-cfb", true, "old"},
      {kLegacyUser, 16, "none", true, "old"},
      {kLegacyUser, 16, "zero", true, "old"},
      {kLegacyUser, 0, "aes-128-gcm", true, "old"},
      {kAeadUser, 0, "chacha20-poly1305", true, "new"},
      // A legacy header under an id with no alter IDs on the server.
      {kAeadUser, 4, "aes-128-gcm", false, ""},
      // The AEAD header refuses the CFB body.
      {kLegacyUser, 0, "aes-128-cfb", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} alterId {} {}", c.user, c.alter_id, c.cipher));
    const size_t before = tunnel_->Seen().size();
    for (int i = 0; i < (c.served ? 3 : 1); ++i) {
      auto got = Fetch(c.uuid, c.alter_id, c.cipher);
      if (c.served) {
        EXPECT_EQ(got, "GET /vm body=0");
      } else {
        EXPECT_NE(got, "GET /vm body=0");
      }
    }
    if (!c.served) {
      EXPECT_EQ(tunnel_->Seen().size(), before);
      continue;
    }
    auto m = tunnel_->Last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->InUser, c.user);
    EXPECT_EQ(m->Type, constant::Type::kVmess);
  }
}

// The same legacy request twice: the second is a replay and reaches
// nothing; a time stamp past the two-minute window is refused too.
TEST_F(VmessServerTest, LegacyReplayAndStaleTime) {
  auto id = *utils::UUID::Parse(kLegacyUser);
  auto alter = vm::AlterIDs(id, 16);
  vm::RequestHeader h;
  for (int i = 0; i < 16; ++i) h.body_iv[i] = uint8_t(i), h.body_key[i] = uint8_t(0x40 + i);
  h.option = vm::kOptChunkStream;
  h.security = vm::Security::kNone;
  h.destination = net::Socksaddr{*netip::Addr::Parse("127.0.0.1"), {}, origin_->Port()};
  auto command = vm::EncodeCommand(h);
  ASSERT_TRUE(command);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          ntp::Now().time_since_epoch())
                          .count();
  auto send = [&](const std::vector<uint8_t>& wire) {
    asio::ip::tcp::socket s(io_.Io());
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(s, asio::buffer(wire));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  // Under the last alter id, 20 s early.
  const auto wire = vm::SealLegacyHeader(alter.back(), vm::CmdKey(id), now - 20, *command);
  send(wire);
  EXPECT_EQ(tunnel_->Seen().size(), 1u);
  send(wire);
  EXPECT_EQ(tunnel_->Seen().size(), 1u);
  for (int i = 0; i < 16; ++i) h.body_key[i] ^= 0xff;
  command = vm::EncodeCommand(h);
  send(vm::SealLegacyHeader(id, vm::CmdKey(id), now - 200, *command));
  EXPECT_EQ(tunnel_->Seen().size(), 1u);
  send(vm::SealLegacyHeader(id, vm::CmdKey(id), now + 100, *command));
  EXPECT_EQ(tunnel_->Seen().size(), 2u);
}

// Security 0 and 1 name the CFB body only under the legacy header.
TEST(VmessParseCommand, CFBOnlyWhenLegacy) {
  vm::RequestHeader h;
  h.option = vm::kOptChunkStream;
  h.destination = net::Socksaddr::FromFqdn("example.com", 443);
  for (uint8_t sec : {0, 1}) {
    h.security = vm::Security(sec);
    auto c = vm::EncodeCommand(h);
    ASSERT_TRUE(c);
    EXPECT_FALSE(vmess::ParseCommand(*c, /*legacy=*/false)) << int(sec);
    auto r = vmess::ParseCommand(*c, /*legacy=*/true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->security, vm::Security::kAES128CFB);
  }
}

// Alter ids are bounded one by one and in all (the legacy lookup table
// holds each of them for every second of the window).
TEST(VmessServerOptions, AlterIDRange) {
  for (int64_t bad : {int64_t(-1), int64_t(65536), int64_t(1025)}) {
    EXPECT_FALSE(vmess::Service::New({{"u", kLegacyUser, bad}})) << bad;
  }
  EXPECT_TRUE(vmess::Service::New({{"u", kLegacyUser, 1024}}));
  auto two = vmess::Service::New({{"a", kLegacyUser, 600}, {"b", kAeadUser, 600}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "vmess user b: more than 1024 alter ids in all");
}

}  // namespace
}  // namespace quarl::listener
