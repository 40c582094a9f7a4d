#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/adapter/outbound/options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/dns/server.h"
#include "proxycore/dns/testing.h"

namespace quarl::outbound {
namespace {

using net::testing::RunCo;
using Bytes = std::vector<uint8_t>;
using constant::AdapterType;

constant::MetadataPtr Meta(std::string hostport) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(hostport));
  return m;
}

TEST(OutboundHelpers, SerializesSocksAddr) {
  auto host = SerializesSocksAddr(*Meta("example.com:443"));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->size(), 11u + 4);
  EXPECT_EQ((*host)[0], 3);
  EXPECT_EQ((*host)[1], 11);
  EXPECT_EQ(SerializesSocksAddr(*Meta("1.2.3.4:80"))->size(), 7u);
  EXPECT_EQ(SerializesSocksAddr(*Meta("[2001:db8::1]:80"))->size(), 19u);
  constant::Metadata empty;
  empty.DstPort = 80;
  auto none = SerializesSocksAddr(empty);
  EXPECT_EQ(Bytes(none->begin(), none->end()), (Bytes{3, 0, 0, 0x50}));
  // A name whose length does not fit the length byte is refused, not cut.
  auto lng = Meta(std::string(256, 'a') + ":80");
  EXPECT_FALSE(SerializesSocksAddr(*lng));
}

TEST(OutboundHelpers, StringToBps) {
  struct Case {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"100", 100ULL * 1000000 / 8},
      {"10 MBps", 10ULL * 1000000},
      {"1Gbps", 1000000000ULL / 8},
      {"5 kbps", 0},
      {"-5", 0},
      {"fast", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.in), c.want) << c.in;
}

TEST(SharedOptions, RealityParse) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
  struct Case {
    std::string public_key, short_id, err;  // err empty: builds
  } cases[] = {
      {"", "not hex at all, and long", ""},  // no key: REALITY off, nothing checked
      {key, "", ""},
      {key, "0123456789abcdef", ""},
      {key, "0123456789abcdef0", "invalid REALITY short ID"},   // 17 characters
      {key, "0123456789abcdef01", "invalid REALITY short id"},  // 18 characters
      {key, "zz", "invalid REALITY short ID"},
      {key + "=", "", "invalid REALITY public key"},  // padding is not allowed
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", "", "invalid REALITY public key"},  // 31
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+", "", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    auto r = ParseReality({.PublicKey = c.public_key, .ShortID = c.short_id});
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.public_key << " " << c.short_id;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->has_value(), !c.public_key.empty());
  }
  auto r = ParseReality({.PublicKey = key, .ShortID = "ab12", .SupportX25519MLKEM768 = true});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->PublicKey[31], 31);
  EXPECT_TRUE((*r)->Key);
  EXPECT_EQ((*r)->ShortID, (std::array<uint8_t, 8>{0xab, 0x12, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE((*r)->SupportX25519MLKEM768);
}

TEST(SharedOptions, ECHParse) {
  auto off = ParseECH({.Enable = false, .Config = "%%%"});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
  auto bad = ParseECH({.Enable = true, .Config = "AAr+DQ"});  // standard alphabet needs padding
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("base64 decode ech config string failed: ", 0), 0u);

  asio::io_context io;
  auto fixed = ParseECH({.Enable = true, .Config = "AAr+DQ=="});
  ASSERT_TRUE(fixed && *fixed && (*fixed)->fixed());
  auto list = RunCo(io, (*fixed)->ConfigList(Background(), "example.com"));
  EXPECT_EQ(list.value_or(Bytes{}), (Bytes{0x00, 0x0a, 0xfe, 0x0d}));
  // Looked up at dial time; with no DNS configuration there is none to find.
  auto dyn = ParseECH({.Enable = true, .Config = ""});
  ASSERT_TRUE(dyn && *dyn && !(*dyn)->fixed());
  auto none = RunCo(io, (*dyn)->ConfigList(Background(), "example.com"));
  EXPECT_FALSE(none);
}

TEST(SharedOptions, DecodeFromEntry) {
  structure::Decoder d({.TagFamily = "proxy",
                        .WeakTyping = true,
                        .KeyNormalizer = structure::UnderscoreToHyphen()});
  using structure::Value;
  auto map = [](std::initializer_list<std::pair<std::string, Value>> kv) {
    Value::Map m;
    for (const auto& [k, v] : kv) m.Set(k, v);
    return Value(std::move(m));
  };
  WSOptions ws;
  ASSERT_TRUE(d.Decode(map({{"path", "/ws"},
                            {"headers", map({{"Host", "cdn.example"}})},
                            {"max_early_data", "2048"},
                            {"v2ray-http-upgrade", true}}),
                       &ws));
  EXPECT_EQ(ws.Path, "/ws");
  EXPECT_EQ(ws.Headers.at("Host"), "cdn.example");
  EXPECT_EQ(ws.MaxEarlyData, 2048);
  EXPECT_TRUE(ws.V2rayHttpUpgrade);

  HTTPOptions h;
  ASSERT_TRUE(d.Decode(map({{"method", "GET"},
                            {"path", Value::List{"/a", "/b"}},
                            {"headers", map({{"Connection", Value::List{"keep-alive"}}})}}),
                       &h));
  EXPECT_EQ(h.Path, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(h.Headers.at("Connection"), std::vector<std::string>{"keep-alive"});

  SmuxOption sm;
  auto smr = d.Decode(map({{"enabled", 1},
                           {"protocol", "h2mux"},
                           {"max-streams", 8},
                           {"only_tcp", true},
                           {"brutal-opts", map({{"enabled", true}, {"up", "50 Mbps"}})}}),
                      &sm);
  ASSERT_TRUE(smr) << smr.error().Message();
  EXPECT_TRUE(sm.Enabled && sm.OnlyTcp && sm.BrutalOpts.Enabled);
  EXPECT_EQ(sm.MaxStreams, 8);
  EXPECT_EQ(StringToBps(sm.BrutalOpts.Up), 50ULL * 1000000 / 8);

  GrpcOptions g;
  EXPECT_FALSE(d.Decode(map({{"grpc-service-name", map({})}}), &g));
}

TEST(SharedOptions, WebsocketCarrierNamesTheTLSServerAndKeepsEveryHeader) {
  WSOptions ws{.Path = "/p?x=1", .Headers = {{"host", "cdn.example"}, {"x-a", "1"}}};
  struct Case {
    bool tls;
    std::string servername;
    WSOptions ws;
    std::string want_sni;  // empty: no TLS
  };
  const Case cases[] = {
      {false, "", ws, ""},
      {true, "", ws, "cdn.example"},
      {true, "sni.example", ws, "sni.example"},
      {true, "", WSOptions{.Path = "/"}, "server.example"},
      {true, "", WSOptions{.Headers = {{"Host", ""}}}, "server.example"},
  };
  for (const auto& c : cases) {
    auto cfg = WebsocketCarrier({.Host = "server.example",
                                 .Port = 443,
                                 .WS = c.ws,
                                 .TLS = c.tls,
                                 .ServerName = c.servername,
                                 .ClientFingerprint = "chrome"});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Host, "server.example");
    EXPECT_EQ(cfg->Port, "443");
    EXPECT_EQ(cfg->Path, c.ws.Path);
    EXPECT_EQ(cfg->ClientFingerprint, "chrome");
    EXPECT_EQ(cfg->TLS, c.tls);
    if (c.tls) {
      ASSERT_TRUE(cfg->TLSConfig);
      EXPECT_EQ(cfg->TLSConfig->ServerName, c.want_sni) << c.servername;
      EXPECT_EQ(cfg->NextProtos, std::vector<std::string>{"http/1.1"});
    }
  }
  auto both = WebsocketCarrier({.Host = "h", .WS = ws});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Headers.at("Host"), std::vector<std::string>{"cdn.example"});
  EXPECT_EQ(both->Headers.at("X-A"), std::vector<std::string>{"1"});
  // A pin that is not a fingerprint fails before any dial.
  EXPECT_FALSE(WebsocketCarrier({.Host = "h", .TLS = true, .Fingerprint = "not-hex"}));
}

TEST(OutboundBase, DialOptionsIdAndJSON) {
  Base plain(BuiltinBase("a", AdapterType::kDirect));
  EXPECT_TRUE(plain.DialOptions().empty());
  BasicOption b;
  b.Interface = "lo";
  b.RoutingMark = 255;
  b.IPVersion = "ipv6-prefer";
  b.TFO = true;
  b.MPTCP = true;
  Base full(BaseFromBasic("b", "[::1]:1080", AdapterType::kSocks5, false, b));
  EXPECT_EQ(full.DialOptions().size(), 5u);
  dialer::option o;
  for (const auto& f : full.DialOptions()) f(o);
  EXPECT_EQ(o.interfaceName, "lo");
  EXPECT_EQ(o.routingMark, 255);
  EXPECT_EQ(o.prefer, 6);
  EXPECT_TRUE(o.tfo && o.mpTcp);

  EXPECT_EQ(plain.Id(), plain.Id());
  EXPECT_EQ(plain.Id().size(), 36u);
  EXPECT_NE(plain.Id(), full.Id());
  auto j = full.MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["type"], "Socks5");
  EXPECT_EQ(j->size(), 2u);

  asio::io_context io;
  auto r = RunCo(io, full.DialContext(Background(), Meta("1.1.1.1:80")));
  EXPECT_EQ(r.error().Message(), "no support");
}

TEST(OutboundReject, RejectEndsAtOnceDropHolds) {
  asio::io_context io;
  Reject reject(BuiltinBase("REJECT", AdapterType::kReject), false);
  Reject drop(BuiltinBase("REJECT-DROP", AdapterType::kRejectDrop), true);
  SetRejectDropDelay(std::chrono::milliseconds(300));
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes buf(16);
    auto c = co_await reject.DialContext(Background(), Meta("example.com:80"));
    EXPECT_TRUE(c);
    auto start = std::chrono::steady_clock::now();
    auto r = co_await (*c)->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ((*c)->Chains(), constant::Chain{"REJECT"});

    auto d = co_await drop.DialContext(Background(), Meta("example.com:80"));
    start = std::chrono::steady_clock::now();
    r = co_await (*d)->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // UDP: reported sent, reads end at once.
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    m->Host = "example.com";
    auto pc = co_await drop.ListenPacketContext(Background(), m);
    EXPECT_EQ(m->DstIP, netip::Addr::IPv4Unspecified());
    auto w = co_await (*pc)->WriteTo(Bytes(5), net::Socksaddr::FromFqdn("example.com", 53));
    EXPECT_EQ(w.value_or(0), 5u);
    auto rr = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(!rr && rr.error().Is(ErrEOF));
  }());
  SetRejectDropDelay(std::chrono::seconds(60));
}

TEST(OutboundReject, CloseReleasesHeldDropRead) {
  asio::io_context io;
  Reject drop(BuiltinBase("REJECT-DROP", AdapterType::kRejectDrop), true);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await drop.DialContext(Background(), Meta("example.com:80"));
    EXPECT_TRUE(c);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    auto closer = [&]() -> asio::awaitable<void> {
      co_await t.async_wait(asio::use_awaitable);
      (void)(*c)->Close();
    };
    asio::co_spawn(ex, closer(), asio::detached);
    auto start = std::chrono::steady_clock::now();
    Bytes buf(16);
    auto r = co_await (*c)->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }());
}

// The main resolver answers with an address nothing listens on, the direct
// one with the listener's: only the direct resolver gets DIRECT there.
TEST(OutboundDirect, DirectResolverAndLoopback) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(acc.local_endpoint().port());
  auto answering = [](std::string ip) -> dns::DNSResolverPtr {
    dns::Resolver::Parts p;
    p.main = {std::make_shared<dns::testing::FakeClient>([ip](const dns::Msg& m) {
      return Result<dns::Msg>(dns::testing::Reply(m, {{ip, 60}}));
    })};
    return std::make_shared<dns::Resolver>(std::move(p));
  };
  resolver::InstallDNS({answering("127.0.0.2"), nullptr, answering("127.0.0.1")}, nullptr,
                       nullptr);
  auto direct = NewDirect(BuiltinBase("DIRECT", AdapterType::kDirect));
  Base other(BuiltinBase("other", AdapterType::kSocks5));
  auto udp = [](std::string ip) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    m->Host = "x.test";
    if (!ip.empty()) m->DstIP = *netip::Addr::Parse(ip);
    return m;
  };
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await direct->DialContext(Background(), Meta("x.test:" + port));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    auto accepted = co_await acc.async_accept(asio::use_awaitable);

    // A connection coming back from DIRECT's own connection, arriving at the
    // address that connection dialled, is refused.
    auto back = Meta("127.0.0.1:" + port);
    back->SrcIP = (*c)->LocalAddr().addr;
    back->SrcPort = (*c)->LocalAddr().port;
    back->InIP = (*c)->RemoteAddr().addr;
    back->InPort = (*c)->RemoteAddr().port;
    auto loop = co_await direct->DialContext(Background(), back);
    EXPECT_TRUE(!loop && loop.error().Is(loopback::ErrReject));

    // DIRECT asks its own resolver again even for a flow that has an address;
    // other adapters fill a missing address from the main resolver.
    auto m = udp("192.0.2.9");
    EXPECT_TRUE(co_await direct->ResolveUDP(Background(), m));
    EXPECT_EQ(m->DstIP.String(), "127.0.0.1");
    m = udp("");
    EXPECT_TRUE(co_await other.ResolveUDP(Background(), m));
    EXPECT_EQ(m->DstIP.String(), "127.0.0.2");
    (void)(*c)->Close();
  }());

  // Without DNS settings an address the flow has stands.
  resolver::ClearDNS();
  auto m = udp("192.0.2.9");
  EXPECT_TRUE(RunCo(io, direct->ResolveUDP(Background(), m)));
  EXPECT_EQ(m->DstIP.String(), "192.0.2.9");
}

// A query for example.com A padded to `size` bytes by an additional record
// of a private type with opaque data.
Bytes QueryOfSize(size_t size) {
  Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
  for (std::string_view label : {"example", "com"}) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  Bytes tail = {0, 0, 1, 0, 1, 0, 0xFF, 0x00, 0, 1, 0, 0, 0, 0};
  q.insert(q.end(), tail.begin(), tail.end());
  size_t n = size - q.size() - 2;
  q.push_back(static_cast<uint8_t>(n >> 8));
  q.push_back(static_cast<uint8_t>(n));
  q.insert(q.end(), n, 0xAB);
  return q;
}

// The core's DNS service over an upstream that answers big.test with 300
// addresses and every other name with NXDOMAIN (told apart from SERVFAIL).
void InstallDnsService() {
  auto up = std::make_shared<dns::testing::FakeClient>([](const dns::Msg& m) {
    if (m.question[0].name != "big.test.") {
      return Result<dns::Msg>(dns::testing::Reply(m, {}, dns::kRcodeNameError));
    }
    std::vector<std::pair<std::string, uint32_t>> many;
    for (int i = 0; i < 300; ++i) many.emplace_back(fmt::format("10.0.{}.{}", i / 250, i % 250), 60);
    return Result<dns::Msg>(dns::testing::Reply(m, many));
  });
  dns::Resolver::Parts p;
  p.main = {up};
  auto main = std::make_shared<dns::Resolver>(std::move(p));
  auto enh = std::make_shared<dns::ResolverEnhancer>(false, constant::DNSMode::kNormal, nullptr,
                                                     nullptr, nullptr, 1, false);
  resolver::InstallDNS({main, nullptr, nullptr}, enh,
                       std::make_shared<dns::Service>(dns::newHandler(main, enh)));
}

TEST(OutboundDns, PacketSizeLimitAndClose) {
  asio::io_context io;
  InstallDnsService();
  Dns d(BuiltinBase("dns", AdapterType::kDns));
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    auto pc = co_await d.ListenPacketContext(Background(), m);
    EXPECT_EQ(m->DstIP.String(), "127.0.0.2");
    EXPECT_EQ((*pc)->LocalAddr().String(), "127.0.0.1:53");
    auto to = net::Socksaddr::FromAddrPort(*netip::AddrPort::Parse("127.0.0.2:53"));

    Bytes big = QueryOfSize(2049), fits = QueryOfSize(2048);
    EXPECT_EQ(big.size(), 2049u);
    EXPECT_EQ(fits.size(), 2048u);
    EXPECT_TRUE(dns::Unpack(fits));
    EXPECT_EQ((co_await (*pc)->WriteTo(big, to)).value_or(0), 2049u);
    EXPECT_EQ((co_await (*pc)->WriteTo(fits, to)).value_or(0), 2048u);
    Bytes buf(4096);
    auto r = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(r);
    EXPECT_EQ(buf[0], 0x12);  // the answer to the 2048-byte query
    EXPECT_EQ(buf[3] & 0x0F, 3);
    EXPECT_EQ(r->from, to);

    // An answer over 2048 bytes arrives cut to fit, still a whole message.
    auto q = dns::Pack(dns::NewQuery("big.test.", dns::kTypeA));
    EXPECT_TRUE(co_await (*pc)->WriteTo(*q, to));
    r = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(r && r->n <= 2048u);
    auto big_answer = dns::Unpack(std::span(buf.data(), r ? r->n : 0));
    EXPECT_TRUE(big_answer && big_answer->header.truncated);
    if (big_answer) {
      EXPECT_FALSE(big_answer->answer.empty());
    }

    // Nothing more comes: the 2049-byte query was dropped.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     co_await t.async_wait(asio::use_awaitable);
                     (*pc)->Close();
                   },
                   asio::detached);
    r = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrClosed));
    auto w = co_await (*pc)->WriteTo(fits, to);
    EXPECT_TRUE(!w && w.error().Is(ErrClosed));
  }());
  resolver::ClearDNS();
}

TEST(OutboundDns, StreamQueriesGetServfailWithoutService) {
  asio::io_context io;
  resolver::ClearDNS();
  Dns d(BuiltinBase("dns", AdapterType::kDns));
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await d.DialContext(Background(), Meta("1.1.1.1:53"));
    auto q = dns::Pack(dns::NewQuery("example.com.", 1));
    Bytes framed = {0, static_cast<uint8_t>(q->size())};
    framed.insert(framed.end(), q->begin(), q->end());
    EXPECT_TRUE(co_await (*c)->Write(framed));
    Bytes len(2);
    EXPECT_TRUE(co_await socks5::ReadFull(**c, len));
    Bytes ans(size_t{len[0]} << 8 | len[1]);
    EXPECT_TRUE(co_await socks5::ReadFull(**c, ans));
    auto msg = dns::Unpack(ans);
    EXPECT_TRUE(msg);
    EXPECT_EQ(msg->header.rcode, 2);
    (*c)->Close();
  }());
}

// A scripted HTTP proxy: records the request head and answers `status`.
struct FakeHttpProxy {
  asio::ip::tcp::acceptor acc;
  std::string request;
  explicit FakeHttpProxy(asio::io_context& io)
      : acc(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  uint16_t port() const { return acc.local_endpoint().port(); }
  asio::awaitable<void> Serve(std::string status) {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    auto c = net::NewTCPConn(std::move(s));
    request.clear();
    uint8_t b;
    while (!request.ends_with("\r\n\r\n")) {
      if (!co_await c->Read(std::span(&b, 1))) co_return;
      request.push_back(static_cast<char>(b));
    }
    std::string resp = "HTTP/1.1 " + status + "\r\n\r\n";
    (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    if (status.starts_with("200")) {
      std::string hello = "tunnel";
      (void)co_await c->Write(
          std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    }
    c->Close();
  }
};

TEST(OutboundHttp, ConnectStatusesAndHeaders) {
  asio::io_context io;
  FakeHttpProxy srv(io);
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = srv.port();
  o.UserName = "user";
  o.Headers["User-Agent"] = "custom";
  auto h = NewHttp(o);
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->SupportUDP());

  struct Case {
    std::string status;
    std::string err;  // empty: success
  } cases[] = {
      {"200 Connection established", ""},
      {"407 Proxy Authentication Required", "HTTP need auth"},
      {"405 Method Not Allowed", "CONNECT method not allowed by proxy"},
      {"403 Forbidden", "can not connect remote err code: 403"},
      {"502 Bad Gateway", "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    auto r = RunCo(io, [&]() -> asio::awaitable<Result<std::string>> {
      asio::co_spawn(io, srv.Serve(c.status), asio::detached);
      auto conn = co_await (*h)->DialContext(Background(), Meta("example.com:443"));
      if (!conn) co_return Unexpected(conn.error());
      Bytes buf(6);
      auto rd = co_await socks5::ReadFull(**conn, buf);
      (*conn)->Close();
      if (!rd) co_return Unexpected(rd.error());
      co_return std::string(buf.begin(), buf.end());
    }());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, "tunnel");
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_TRUE(srv.request.starts_with("CONNECT example.com:443 HTTP/1.1\r\n"));
  EXPECT_NE(srv.request.find("User-Agent: custom\r\n"), std::string::npos);
  EXPECT_EQ(srv.request.find("User-Agent:"), srv.request.rfind("User-Agent:"));
  EXPECT_NE(srv.request.find("Host: example.com:443\r\n"), std::string::npos);
  // A user name without a password sends no credentials.
  EXPECT_EQ(srv.request.find("Proxy-Authorization"), std::string::npos);

  o.Password = "pw";
  auto h2 = NewHttp(o);
  RunCo(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, srv.Serve("200 OK"), asio::detached);
    auto conn = co_await (*h2)->DialContext(Background(), Meta("1.2.3.4:80"));
    if (conn) (*conn)->Close();
  }());
  EXPECT_NE(srv.request.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
}

TEST(OutboundHttp, UnreachableServer) {
  asio::io_context io;
  uint16_t port;
  {
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
  }
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  auto h = NewHttp(o);
  auto r = RunCo(io, (*h)->DialContext(Background(), Meta("example.com:80")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("127.0.0.1:" + std::to_string(port) +
                                              " connect error: "));
}

}  // namespace
}  // namespace quarl::outbound
