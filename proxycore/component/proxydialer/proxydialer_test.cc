#include "proxycore/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxycore/common/net/bind.h"
#include "proxycore/common/net/testing.h"

namespace quarl::proxydialer {
namespace {

using constant::MetadataPtr;

class FakePacketConn final : public constant::PacketConn {
 public:
  explicit FakePacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::optional<Error> resolve_error;
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t>) override { co_return Packet{}; }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Socksaddr&) override {
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr, MetadataPtr m) override {
    if (resolve_error) co_return Unexpected(*resolve_error);
    m->DstIP = *netip::Addr::Parse("9.9.9.9");
    co_return Result<void>{};
  }

 private:
  asio::any_io_executor ex_;
};

// Records what the engine-facing calls received.
class FakeProxy final : public constant::Proxy {
 public:
  explicit FakeProxy(asio::any_io_executor ex) : ex_(std::move(ex)) {}

 private:
  asio::any_io_executor ex_;  // before pc, which is built from it

 public:
  std::vector<MetadataPtr> dials, listens;
  std::shared_ptr<FakePacketConn> pc = std::make_shared<FakePacketConn>(ex_);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr, MetadataPtr m) override {
    dials.push_back(m);
    co_return constant::ConnPtr{};
  }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr,
                                                                       MetadataPtr m) override {
    listens.push_back(m);
    co_return pc;
  }
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Result<nlohmann::ordered_json> MarshalJSON() const override { return nlohmann::ordered_json{}; }
  std::string Name() const override { return "fake"; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::kDirect; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) const override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  asio::awaitable<Result<uint16_t>> URLTest(ContextPtr, std::string,
                                            utils::IntRanges<uint16_t>) override {
    co_return 0;
  }
};

class CountingTrackers final : public TrackerFactory {
 public:
  int tcp = 0, udp = 0;
  constant::ConnPtr NewTCPTracker(constant::ConnPtr c, MetadataPtr) override {
    ++tcp;
    return c;
  }
  constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr c, MetadataPtr) override {
    ++udp;
    return c;
  }
};

class ProxyDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = std::make_shared<FakeProxy>(io_.get_executor());
    trackers_ = std::make_shared<CountingTrackers>();
    SetTrackerFactory(trackers_);
    UpdateProxies(std::make_shared<ProxyTable>(ProxyTable{{"hk", proxy_}}));
  }
  void TearDown() override {
    SetTrackerFactory(nullptr);
    UpdateProxies(nullptr);
  }
  Result<net::ConnPtr> Dial(const DialerPtr& d, std::string network, std::string addr) {
    return net::testing::RunCo(io_, d->DialContext(Background(), network, addr));
  }
  asio::io_context io_;
  std::shared_ptr<FakeProxy> proxy_;
  std::shared_ptr<CountingTrackers> trackers_;
};

TEST_F(ProxyDialerTest, ByNameLooksUpEachDialAndTracks) {
  auto d = NewByName("hk");
  ASSERT_TRUE(Dial(d, "tcp4", "example.org:443"));
  ASSERT_EQ(proxy_->dials.size(), 1u);
  EXPECT_EQ(proxy_->dials[0]->Type, constant::Type::kInner);
  EXPECT_EQ(proxy_->dials[0]->RemoteAddress(), "example.org:443");
  EXPECT_EQ(trackers_->tcp, 1);

  UpdateProxies(std::make_shared<ProxyTable>());  // a reload drops the proxy
  auto gone = Dial(d, "tcp", "example.org:443");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "proxyName[hk] not found");

  auto bad = Dial(New(proxy_, false), "tcp", "no-port");
  EXPECT_FALSE(bad);
}

TEST_F(ProxyDialerTest, UdpNetworksTakeThePacketPath) {
  auto d = New(proxy_, false);
  auto c = Dial(d, "udp6", "dns.example:53");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(proxy_->dials.empty());
  ASSERT_EQ(proxy_->listens.size(), 1u);
  EXPECT_EQ(proxy_->listens[0]->NetWork, constant::NetWork::kUDP);
  // The name was resolved through the packet connection.
  EXPECT_EQ((*c)->RemoteAddr().String(), "9.9.9.9:53");
  EXPECT_NE(dynamic_cast<net::BindPacketConn*>(c->get()), nullptr);
  EXPECT_EQ(trackers_->udp, 0);  // statistic off

  proxy_->pc->resolve_error = Error("no such host");
  auto failed = Dial(d, "udp", "dns.example:53");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no such host");

  auto tk = NewToolkitDialer(NewByName("hk"));
  auto pc = net::testing::RunCo(
      io_, tk->ListenPacket(Background(), *net::Socksaddr::Parse("1.2.3.4:123")));
  ASSERT_TRUE(pc);
  EXPECT_EQ(proxy_->listens.back()->DstPort, 123);
  EXPECT_EQ(trackers_->udp, 1);
}

}  // namespace
}  // namespace quarl::proxydialer
