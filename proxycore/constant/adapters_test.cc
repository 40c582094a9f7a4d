#include "proxycore/constant/adapters.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "proxycore/constant/tunnel.h"
#include "proxycore/constant/version.h"

namespace quarl::constant {
namespace {

TEST(Chain, StringAndLast) {
  struct Case {
    Chain chain;
    std::string string;
    std::string last;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"p"}, "p", "p"},
      {{"p", "g"}, "g[p]", "p"},
      {{"p", "g1", "g2"}, "g2[p]", "p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chain.String(), c.string);
    EXPECT_EQ(c.chain.Last(), c.last);
  }
}

// An adapter that only answers what the chain part reads.
class NamedAdapter : public ProxyAdapter {
 public:
  NamedAdapter(std::string name, std::string provider)
      : name_(std::move(name)), provider_(std::move(provider)) {}
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  asio::awaitable<Result<ConnPtr>> DialContext(ContextPtr, MetadataPtr) override {
    co_return Unexpected(ErrNoSupport);
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr, MetadataPtr) override {
    co_return Unexpected(ErrNoSupport);
  }
  Result<nlohmann::ordered_json> MarshalJSON() const override {
    return nlohmann::ordered_json{{"type", String(Type())}};
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo info;
    info.ProviderName = provider_;
    return info;
  }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return AdapterType::kSelector; }
  ProxyPtr Unwrap(const Metadata&, bool) const override { return nullptr; }

 private:
  std::string name_;
  std::string provider_;
};

TEST(ChainRecorder, ProviderChainGrowsWithEveryAppend) {
  ChainRecorder rec;
  rec.Append(NamedAdapter("p", "sub"));
  rec.Append(NamedAdapter("g", ""));  // a group of the profile: no provider
  EXPECT_EQ(rec.Chains(), (Chain{"p", "g"}));
  EXPECT_EQ(rec.ProviderChains(), (Chain{"sub", ""}));
  EXPECT_EQ(rec.Chains().String(), "g[p]");
}

TEST(RemoteDestination, PrefersRemoteAddressOverServer) {
  EXPECT_EQ(RemoteDestinationOf(net::Socksaddr{*netip::Addr::Parse("::ffff:1.2.3.4"), {}, 80},
                                "proxy.example:443"),
            "1.2.3.4");
  EXPECT_EQ(RemoteDestinationOf(net::Socksaddr::FromFqdn("far.example", 80), "proxy:1"),
            "far.example");
  EXPECT_EQ(RemoteDestinationOf({}, "[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(RemoteDestinationOf({}, ""), "");
}

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DelayHistory, JSONTimeIsRFC3339WithTrimmedNanoseconds) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1700000000));  // 2023-11-14T22:13:20Z
  {
    ScopedTZ tz("UTC");
    ProxyState s{.Alive = true,
                 .History = {{base, 0},
                             {base + nanoseconds(120000000), 35},
                             {base + nanoseconds(123456789), 65535}}};
    nlohmann::ordered_json j = s;
    EXPECT_EQ(j.dump(), R"({"alive":true,"history":[{"time":"2023-11-14T22:13:20Z","delay":0},)"
                        R"({"time":"2023-11-14T22:13:20.12Z","delay":35},)"
                        R"({"time":"2023-11-14T22:13:20.123456789Z","delay":65535}]})");
  }
  {
    ScopedTZ tz("XST-05:30");  // five and a half hours east of UTC
    EXPECT_EQ(FormatRFC3339Nano(base), "2023-11-15T03:43:20+05:30");
  }
  {
    ScopedTZ tz("XST03");
    EXPECT_EQ(FormatRFC3339Nano(base), "2023-11-14T19:13:20-03:00");
  }
}

class FakePacket : public UDPPacket {
 public:
  explicit FakePacket(net::Socksaddr from) : from_(std::move(from)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { ++drops; }
  net::Socksaddr LocalAddr() const override { return from_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr) override {
    co_return data.size();
  }
  int drops = 0;

 private:
  net::Socksaddr from_;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(3, 0x5a);
};

TEST(PacketAdapter, OneSessionPerClientAddress) {
  auto client = net::Socksaddr{*netip::Addr::Parse("192.168.1.5"), {}, 40000};
  auto m1 = std::make_shared<Metadata>();
  auto m2 = std::make_shared<Metadata>();
  ASSERT_TRUE(m1->SetRemoteAddress("1.1.1.1:53"));
  ASSERT_TRUE(m2->SetRemoteAddress("example.org:443"));
  auto p1 = std::make_shared<FakePacket>(client);
  auto a1 = NewPacketAdapter(p1, m1);
  auto a2 = NewPacketAdapter(std::make_shared<FakePacket>(client), m2);
  EXPECT_EQ(a1->Key(), "192.168.1.5:40000");
  EXPECT_EQ(a1->Key(), a2->Key());
  EXPECT_EQ(a1->Metadata(), m1);
  EXPECT_EQ(a1->Data().size(), 3u);
  a1->Drop();
  EXPECT_EQ(p1->drops, 1);

  auto v6 = NewPacketAdapter(
      std::make_shared<FakePacket>(net::Socksaddr{*netip::Addr::Parse("2001:db8::9"), {}, 5}), m1);
  EXPECT_EQ(v6->Key(), "[2001:db8::9]:5");
}

// A packet connection that answers one datagram and nothing else.
class OneDatagram : public PacketConn {
 public:
  explicit OneDatagram(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    std::string_view payload = "hello";
    std::copy(payload.begin(), payload.end(), buf.begin());
    co_return Packet{payload.size(), net::Socksaddr::FromFqdn("peer.example", 9)};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr&) override {
    co_return buf.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  void AppendToChains(const ProxyAdapter& a) override { chains_.Append(a); }
  Chain Chains() const override { return chains_.Chains(); }
  Chain ProviderChains() const override { return chains_.ProviderChains(); }
  std::string RemoteDestination() const override { return ""; }
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr, MetadataPtr) override {
    co_return Result<void>{};
  }

 private:
  asio::any_io_executor ex_;
  ChainRecorder chains_;
};

TEST(PacketConn, DefaultWaitReadFromKeepsDataUntilReleased) {
  asio::io_context io;
  auto conn = std::make_shared<OneDatagram>(io.get_executor());
  std::optional<Result<PacketConn::WaitReadResult>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await conn->WaitReadFrom(); }, asio::detached);
  io.run();
  ASSERT_TRUE(got && got->has_value());
  auto& r = **got;
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "hello");
  EXPECT_EQ(r.from.fqdn, "peer.example");
  ASSERT_TRUE(r.release);
  r.release();
}

TEST(Version, Constants) {
  EXPECT_EQ(CoreVersionText, "1.10.0");
  EXPECT_EQ(BuildOS(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
  EXPECT_FALSE(Amd64Level().empty());
  EXPECT_EQ(BuildArchVariant(), Amd64Level());
  EXPECT_EQ(ArmVersion(), "");
  EXPECT_EQ(MipsFloat(), "");
#endif
  const std::string initial = DefaultTestURL();
  EXPECT_TRUE(initial.starts_with("https://"));
  EXPECT_TRUE(initial.ends_with("/generate_204"));
  SetDefaultTestURL("https://probe.example/ok");
  EXPECT_EQ(DefaultTestURL(), "https://probe.example/ok");
  SetDefaultTestURL(initial);
}

}  // namespace
}  // namespace quarl::constant
