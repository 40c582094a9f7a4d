#include "proxycore/component/sniffer/dispatcher.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/component/sniffer/quic.h"

namespace quarl::sniffer {
namespace {

using constant::sniffer::Type;

struct SuffixMatcher : constant::DomainMatcher {
  explicit SuffixMatcher(std::string s) : suffix(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(suffix); }
  std::string suffix;
};
struct AddrMatcher : constant::IpMatcher {
  explicit AddrMatcher(const char* a) : addr(*netip::Addr::Parse(a)) {}
  bool MatchIp(const netip::Addr& ip) const override { return ip == addr; }
  netip::Addr addr;
};

constant::MetadataPtr Meta(const char* dst, uint16_t port, std::string host = "") {
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = *netip::Addr::Parse("10.0.0.2");
  m->SrcPort = 50000;
  m->DstIP = *netip::Addr::Parse(dst);
  m->DstPort = port;
  m->Host = std::move(host);
  return m;
}

Config HTTPAndTLS(bool http_override = true, bool tls_override = true) {
  Config c;
  c.Enable = true;
  c.Sniffers[Type::kHTTP] = {http_override, {}};
  c.Sniffers[Type::kTLS] = {tls_override, {utils::Range<uint16_t>(443, 443)}};
  return c;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Sends `first` (then `later` after a pause) from the client side and sniffs
  // the server side. Returns TCPSniff's answer; `conn_` stays for checks.
  bool Sniff(Dispatcher& d, const constant::MetadataPtr& m, std::string first,
             std::string later = "") {
    auto [client, server] = net::testing::ConnPair(io_);
    client_ = client;
    conn_ = net::NewBufferedConn(server);
    return net::testing::RunCo(io_, [&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      if (!first.empty()) co_await client_->Write(std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
      if (!later.empty()) {
        asio::co_spawn(ex, [this, later]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
          co_await t.async_wait(asio::use_awaitable);
          co_await client_->Write(std::span(reinterpret_cast<const uint8_t*>(later.data()), later.size()));
        }, asio::detached);
      }
      co_return co_await d.TCPSniff(conn_, m);
    }());
  }

  std::string ReadAll(size_t n) {
    std::string out(n, '\0');
    net::testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      size_t got = 0;
      while (got < n) {
        auto r = co_await conn_->Read(std::span(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
        if (!r) break;
        got += *r;
      }
      out.resize(got);
    }());
    return out;
  }

  asio::io_context io_;
  net::ConnPtr client_;
  net::BufferedConnPtr conn_;
};

TEST_F(DispatcherTest, HTTPHostReplacesDestinationAndBytesStay) {
  auto d = NewDispatcher(HTTPAndTLS()).dispatcher;
  auto m = Meta("192.0.2.1", 80);
  m->DNSMode = constant::DNSMode::kFakeIP;
  const std::string req = "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n";
  ASSERT_TRUE(Sniff(*d, m, req));
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->SniffHost, "example.com");
  EXPECT_FALSE(m->DstIP.IsValid());
  EXPECT_EQ(m->DNSMode, constant::DNSMode::kNormal);
  EXPECT_TRUE(conn_->Peeked());
  EXPECT_EQ(ReadAll(req.size()), req);  // nothing was consumed
}

TEST_F(DispatcherTest, TLSRecordArrivingInPiecesIsWaitedFor) {
  Config c;
  c.Enable = true;
  c.Sniffers[Type::kTLS] = {true, {}};
  auto d = NewDispatcher(c).dispatcher;
  // A minimal ClientHello record for "piece.test".
  std::string name = "piece.test";
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string("\x00", 1) +
                     std::string("\x00\x02\x13\x01\x01\x00", 6);
  std::string sni;
  sni += '\0', sni += '\0', sni += char(0), sni += char(name.size() + 5), sni += char(0),
      sni += char(name.size() + 3), sni += '\0', sni += char(0), sni += char(name.size());
  sni += name;
  body += char(0), body += char(sni.size()), body += sni;
  std::string msg = std::string("\x01\x00", 2) + char(body.size() >> 8) + char(body.size()) + body;
  std::string rec = std::string("\x16\x03\x01", 3) + char(msg.size() >> 8) + char(msg.size()) + msg;
  auto m = Meta("192.0.2.1", 443);
  ASSERT_TRUE(Sniff(*d, m, rec.substr(0, 5), rec.substr(5)));
  EXPECT_EQ(m->Host, "piece.test");
}

TEST_F(DispatcherTest, OverrideFlagAndPortChoice) {
  // Without override only SniffHost changes (and the DNS mode).
  auto d = NewDispatcher(HTTPAndTLS(/*http_override=*/false)).dispatcher;
  auto m = Meta("192.0.2.1", 80);
  m->DNSMode = constant::DNSMode::kMapping;
  ASSERT_TRUE(Sniff(*d, m, "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"));
  EXPECT_EQ(m->SniffHost, "a.example");
  EXPECT_EQ(m->Host, "");
  EXPECT_EQ(m->DstIP.String(), "192.0.2.1");
  EXPECT_EQ(m->DNSMode, constant::DNSMode::kNormal);

  // HTTP on 443 next to TLS: both are tried, HTTP yields the name, but the
  // override flag is the one of the first sniffer serving the port (TLS).
  d = NewDispatcher(HTTPAndTLS(/*http_override=*/true, /*tls_override=*/false)).dispatcher;
  m = Meta("192.0.2.1", 443);
  ASSERT_TRUE(Sniff(*d, m, "GET / HTTP/1.1\r\nHost: b.example\r\n\r\n"));
  EXPECT_EQ(m->SniffHost, "b.example");
  EXPECT_EQ(m->Host, "");

  // No sniffer serves the port.
  Config only_tls;
  only_tls.Sniffers[Type::kTLS] = {true, {utils::Range<uint16_t>(443, 443)}};
  d = NewDispatcher(only_tls).dispatcher;
  m = Meta("192.0.2.1", 80);
  EXPECT_FALSE(Sniff(*d, m, "GET / HTTP/1.1\r\nHost: c.example\r\n\r\n"));
  EXPECT_FALSE(conn_->Peeked());
}

TEST_F(DispatcherTest, NamesThatAreNeverApplied) {
  for (const char* host : {"1234", "-a.b", "a..b", "."}) {
    auto d = NewDispatcher(HTTPAndTLS()).dispatcher;
    auto m = Meta("192.0.2.1", 80);
    EXPECT_FALSE(Sniff(*d, m, std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n"))
        << host;
    EXPECT_EQ(m->Host, "") << host;
    EXPECT_EQ(m->SniffHost, "") << host;
    EXPECT_EQ(m->DstIP.String(), "192.0.2.1") << host;
  }
  Config c = HTTPAndTLS();
  c.SkipDomain.push_back(std::make_shared<SuffixMatcher>(".skip.test"));
  auto d = NewDispatcher(c).dispatcher;
  auto m = Meta("192.0.2.1", 80);
  EXPECT_FALSE(Sniff(*d, m, "GET / HTTP/1.1\r\nHost: x.skip.test\r\n\r\n"));

  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a.b", true},        {"a-b_c.example.", true}, {"1a", true},
      {"1234", false},      {"12.34", false},         {"-a.b", false},
      {"a-.b", false},      {"a..b", false},          {".", false},
      {"", false},          {"a b", false},           {std::string(63, 'a') + ".b", true},
      {std::string(64, 'a') + ".b", false},           {std::string(253, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidDomainName(c.name), c.valid) << c.name;
}

TEST_F(DispatcherTest, SkipListAfterSixFailures) {
  Config c = HTTPAndTLS();
  c.ForceDomain.push_back(std::make_shared<SuffixMatcher>("forced.test"));
  auto d = NewDispatcher(c).dispatcher;
  for (int i = 0; i < 6; ++i) {
    auto m = Meta("192.0.2.1", 80);
    EXPECT_FALSE(Sniff(*d, m, "NOT HTTP AT ALL\r\n"));
    EXPECT_TRUE(conn_->Peeked());
  }
  // The IPv4-mapped form is the same destination.
  auto mapped = Meta("::ffff:192.0.2.1", 80);
  EXPECT_EQ(d->SkipCount(*mapped), 6);
  EXPECT_FALSE(Sniff(*d, mapped, "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"));
  EXPECT_FALSE(conn_->Peeked());  // skipped without waiting for data

  // A forced host is sniffed regardless, and its failures are not counted.
  auto other = Meta("192.0.2.2", 80, "x.forced.test");
  EXPECT_FALSE(Sniff(*d, other, "NOT HTTP AT ALL\r\n"));
  EXPECT_EQ(d->SkipCount(*other), 0);
  auto forced = Meta("192.0.2.1", 80, "x.forced.test");
  ASSERT_TRUE(Sniff(*d, forced, "GET / HTTP/1.1\r\nHost: real.example\r\n\r\n"));
  // A success clears the count.
  EXPECT_EQ(d->SkipCount(*Meta("192.0.2.1", 80)), 0);
}

TEST_F(DispatcherTest, SkipListEntriesExpire) {
  int64_t now = 1000;
  auto d = NewDispatcher(HTTPAndTLS(), {.clock = [&] { return now; }}).dispatcher;
  for (int i = 0; i < 7; ++i) Sniff(*d, Meta("192.0.2.1", 80), "XXXXXXXXXXXXX");
  EXPECT_EQ(d->SkipCount(*Meta("192.0.2.1", 80)), 6);  // saturates
  now += 599;
  EXPECT_EQ(d->SkipCount(*Meta("192.0.2.1", 80)), 6);  // reading does not renew
  now += 1;
  EXPECT_EQ(d->SkipCount(*Meta("192.0.2.1", 80)), 0);
}

TEST_F(DispatcherTest, SilentClientIsClosedAndCountedTwice) {
  auto d = NewDispatcher(HTTPAndTLS(), {.read_wait = std::chrono::milliseconds(100)}).dispatcher;
  auto m = Meta("192.0.2.1", 80);
  EXPECT_FALSE(Sniff(*d, m, ""));
  EXPECT_EQ(d->SkipCount(*m), 2);
  // The dispatcher closed the connection: reading it fails.
  auto r = net::testing::RunCo(io_, [&]() -> asio::awaitable<Result<size_t>> {
    uint8_t b[1];
    co_return co_await conn_->Read(b);
  }());
  EXPECT_FALSE(r);
}

TEST(Dispatcher, ShouldOverride) {
  Config c;
  c.ForceDomain.push_back(std::make_shared<SuffixMatcher>("force.test"));
  c.SkipDstAddress.push_back(std::make_shared<AddrMatcher>("192.0.2.9"));
  c.SkipSrcAddress.push_back(std::make_shared<AddrMatcher>("10.0.0.9"));
  struct Case {
    const char* what;
    bool parse_pure_ip, force_dns_mapping;
    const char* dst;
    const char* src;
    std::string host;
    constant::DNSMode mode;
    bool want;
  };
  using constant::DNSMode;
  const std::vector<Case> cases = {
      {"bare ip", true, true, "192.0.2.1", "10.0.0.2", "", DNSMode::kNormal, true},
      {"bare ip, parse-pure-ip off", false, true, "192.0.2.1", "10.0.0.2", "", DNSMode::kNormal,
       false},
      {"host", true, true, "192.0.2.1", "10.0.0.2", "a.test", DNSMode::kNormal, false},
      {"host by mapping", true, true, "192.0.2.1", "10.0.0.2", "a.test", DNSMode::kMapping, true},
      {"mapping, switch off", true, false, "192.0.2.1", "10.0.0.2", "a.test", DNSMode::kMapping,
       false},
      {"forced host", true, false, "192.0.2.1", "10.0.0.2", "a.force.test", DNSMode::kNormal,
       true},
      {"skipped destination", true, true, "192.0.2.9", "10.0.0.2", "a.force.test",
       DNSMode::kMapping, false},
      {"skipped source", true, true, "192.0.2.1", "10.0.0.9", "a.force.test", DNSMode::kMapping,
       false},
  };
  for (const auto& k : cases) {
    c.ParsePureIp = k.parse_pure_ip;
    c.ForceDnsMapping = k.force_dns_mapping;
    auto d = NewDispatcher(c).dispatcher;
    auto m = Meta(k.dst, 80, k.host);
    m->SrcIP = *netip::Addr::Parse(k.src);
    m->DNSMode = k.mode;
    EXPECT_EQ(d->ShouldOverride(*m), k.want) << k.what;
  }
}

TEST(Dispatcher, UnsupportedKindGivesDisabledDispatcher) {
  Config c = HTTPAndTLS();
  c.Sniffers[static_cast<Type>(9)] = {};
  auto [d, err] = NewDispatcher(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "unsupported sniffer");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Enable());
  EXPECT_FALSE(d->ShouldOverride(*Meta("192.0.2.1", 80)));
}

class NullSender : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  asio::awaitable<Result<void>> DoSniff(constant::MetadataPtr) override { co_return Result<void>{}; }
  asio::awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override {
    co_return;
  }
  netip::Addr RestoreReadFrom(const netip::Addr& from) const override { return from; }
  void Send(constant::PacketAdapterPtr) override {}
};

class MetaPacket : public constant::PacketAdapter {
 public:
  explicit MetaPacket(constant::MetadataPtr m) : m_(std::move(m)) {}
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {}
  net::Socksaddr LocalAddr() const override { return {}; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t>, net::Socksaddr) override {
    co_return 0;
  }
  const std::string& Key() const override { return key_; }
  constant::MetadataPtr Metadata() const override { return m_; }

 private:
  constant::MetadataPtr m_;
  std::string key_ = "k";
};

TEST(Dispatcher, UDPSniffWrapsQuicPorts) {
  Config c;
  c.Enable = true;
  c.Sniffers[Type::kQUIC] = {false, {utils::Range<uint16_t>(443, 443)}};
  c.SkipDomain.push_back(std::make_shared<SuffixMatcher>(".skip.test"));
  auto d = NewDispatcher(c).dispatcher;
  auto sender = std::make_shared<NullSender>();

  auto off_port = Meta("192.0.2.1", 53);
  EXPECT_EQ(d->UDPSniff(std::make_shared<MetaPacket>(off_port), sender), sender);

  auto m = Meta("192.0.2.1", 443);
  auto wrapped = d->UDPSniff(std::make_shared<MetaPacket>(m), sender);
  ASSERT_NE(wrapped, sender);
  auto quic = std::dynamic_pointer_cast<QuicPacketSender>(wrapped);
  ASSERT_TRUE(quic);
  // Non-QUIC traffic still gets the wrapper; it just never finds a name.
  EXPECT_FALSE(quic->ReadQuicData(std::vector<uint8_t>{0x01, 0x02}));
}

}  // namespace
}  // namespace quarl::sniffer
