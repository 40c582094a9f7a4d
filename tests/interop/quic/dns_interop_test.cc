// Our DNS over QUIC and DNS over HTTP/3 clients against a quic-go and
// miekg/dns server run as a black box (dns_peer.go), with kdig +quic
// checking that server first.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/dns/client.h"
#include "proxycore/dns/doh.h"
#include "proxycore/dns/util.h"
#include "proxycore/transport/quic/connection/testing.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"
#include "proxycore/transport/quic/http3/http3.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::dns {
namespace {

using net::testing::RunCo;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The peer with the test chain, on ports of its own.
struct Peer {
  std::filesystem::path dir;
  std::unique_ptr<interop::Process> proc;
  std::string doq, h3;  // 127.0.0.1:port

  Peer() {
    char tmpl[] = "/tmp/quarl-dns-quic-XXXXXX";
    dir = mkdtemp(tmpl);
    const auto& c = quic::testing::TestChain();
    std::ofstream(dir / "cert.pem") << c.leaf.CertPEM() << c.inter.CertPEM();
    std::ofstream(dir / "key.pem") << c.leaf.KeyPEM();
    proc = std::make_unique<interop::Process>(
        std::vector<std::string>{QUARL_DNS_PEER, Path("cert.pem"), Path("key.pem"), Path("ports")},
        Path("peer.log"));
    std::string ports;
    for (int i = 0; i < 200 && ports.empty(); ++i) {
      ports = ReadFile(Path("ports"));
      if (ports.empty()) std::this_thread::sleep_for(25ms);
    }
    auto sp = ports.find(' ');
    if (sp == std::string::npos) return;
    doq = "127.0.0.1:" + ports.substr(0, sp);
    h3 = "127.0.0.1:" + ports.substr(sp + 1);
  }
  ~Peer() {
    proc.reset();
    std::filesystem::remove_all(dir);
  }
  std::string Path(const char* name) const { return (dir / name).string(); }
};

ClientPtr FromProfile(const std::string& text) {
  auto ns = ParseNameServers({text}, false);
  EXPECT_TRUE(ns) << text;
  if (!ns) return nullptr;
  (*ns)[0].Params["skip-cert-verify"] = "true";
  auto cs = transform(*ns, nullptr);
  return cs.empty() ? nullptr : cs[0];
}

Msg Query(const std::string& name, uint16_t type, uint16_t id) {
  Msg q = NewQuery(name, type);
  q.header.id = id;
  return q;
}

void ExpectA(const Result<Msg>& r, uint16_t id, const std::string& what) {
  ASSERT_TRUE(r) << what << ": " << r.error().Message();
  EXPECT_EQ(r->header.id, id) << what;
  EXPECT_EQ(r->header.rcode, kRcodeSuccess) << what;  // FORMERR: the ID on the wire was not 0
  auto ips = msgToIP(*r);
  ASSERT_EQ(ips.size(), 1u) << what;
  EXPECT_EQ(ips[0].String(), "192.0.2.1") << what;
}

TEST(DnsOverQuicInterop, KdigAgreesWithThePeer) {
  if (interop::FindBinary("kdig").empty()) QUARL_SKIP_OR_FAIL() << "kdig (knot-dnsutils) is not installed";
  Peer p;
  ASSERT_FALSE(p.doq.empty()) << ReadFile(p.Path("peer.log"));
  auto port = p.doq.substr(p.doq.rfind(':') + 1);
  EXPECT_EQ(Output("kdig @127.0.0.1 -p " + port + " +quic +short a.test A 2>&1"), "192.0.2.1\n");
}

TEST(DnsOverQuicInterop, QueriesShareAConnectionAndSurviveItsEnd) {
  Peer p;
  ASSERT_FALSE(p.doq.empty()) << ReadFile(p.Path("peer.log"));
  auto c = FromProfile("quic://" + p.doq);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), p.doq);
  asio::io_context io;
  // The caller's ID comes back although ID 0 went out.
  ExpectA(RunCo(io, c->ExchangeContext(Background(), Query("a.test.", kTypeA, 4660))), 4660, "first");
  // A reply of several packets.
  auto big = RunCo(io, c->ExchangeContext(Background(), Query("big.test.", kTypeTXT, 7)));
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->answer.size(), 24u);
  // The server ends the connection cleanly after this answer; the next
  // query finds it gone and goes out again on a new one.
  ExpectA(RunCo(io, c->ExchangeContext(Background(), Query("bye.test.", kTypeA, 8))), 8, "bye");
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await asio::steady_timer(io, 200ms).async_wait(asio::use_awaitable);
  }());
  ExpectA(RunCo(io, c->ExchangeContext(Background(), Query("after.test.", kTypeA, 9))), 9, "after");
  // Queries at once over the one connection.
  int ok = 0, done = 0;
  RunCo(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer all(io, asio::steady_timer::time_point::max());
    for (uint16_t i = 0; i < 16; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto r = co_await c->ExchangeContext(Background(), Query("n" + std::to_string(i) + ".test.", kTypeA, i));
            if (r && r->header.id == i && msgToIP(*r).size() == 1) ++ok;
            if (++done == 16) all.cancel();
          },
          asio::detached);
    }
    co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
  }());
  EXPECT_EQ(ok, 16);
  c->ResetConnection();
}

// HTTP/3 alone ("h3") and HTTP/3 preferred (racing TLS over TCP, which
// nothing answers here): both reach the HTTP/3-only server, the second
// and later queries on the one connection, resumed after a reset.
TEST(DnsOverQuicInterop, DoHOverHTTP3AloneAndPreferred) {
  Peer p;
  ASSERT_FALSE(p.h3.empty()) << ReadFile(p.Path("peer.log"));
  const std::string url = "https://" + p.h3 + "/dns-query";
  struct Case {
    const char* what;
    bool prefer_h3;
    std::map<std::string, std::string> params;
  };
  for (const Case& k : std::vector<Case>{{"h3", false, {{"h3", "true"}, {"skip-cert-verify", "true"}}},
                                         {"prefer-h3", true, {{"skip-cert-verify", "true"}}}}) {
    auto c = newDoHClient(url, nullptr, k.prefer_h3, k.params, nullptr, "");
    asio::io_context io;
    ExpectA(RunCo(io, c->ExchangeContext(Background(), Query("a.test.", kTypeA, 4660))), 4660, k.what);
    auto big = RunCo(io, c->ExchangeContext(Background(), Query("big.test.", kTypeTXT, 5)));
    ASSERT_TRUE(big) << k.what << ": " << big.error().Message();
    EXPECT_EQ(big->answer.size(), 24u);
    c->ResetConnection();
    ExpectA(RunCo(io, c->ExchangeContext(Background(), Query("again.test.", kTypeA, 6))), 6, k.what);
  }
}

// Without "h3" or prefer-h3 nothing goes over QUIC: the HTTP/3-only server
// is not reached.
TEST(DnsOverQuicInterop, DoHWithoutHTTP3StaysOnTCP) {
  Peer p;
  ASSERT_FALSE(p.h3.empty()) << ReadFile(p.Path("peer.log"));
  auto c = newDoHClient("https://" + p.h3 + "/dns-query", nullptr, false, {{"skip-cert-verify", "true"}},
                        nullptr, "");
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Background(), 2s);
  auto r = RunCo(io, c->ExchangeContext(ctx, Query("a.test.", kTypeA, 1)));
  cancel();
  EXPECT_FALSE(r);
}

// Our own HTTP/3 DoH server on loopback, on a thread of its own, taking
// 0-RTT under the tickets it issues; it answers every A query with
// 192.0.2.1 and notes, per connection, whether it took 0-RTT.
struct EarlyDoHServer {
  asio::io_context io;
  quic::QuicListenerPtr listener;
  net::Socksaddr addr;
  std::mutex mu;
  std::vector<bool> early;  // one per connection that sent a query
  std::thread thread;

  EarlyDoHServer() {
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto pc = net::NewEnhanceUDPConn(std::move(s));
    addr = pc->LocalAddr();
    quic::ListenOptions o;
    o.tls = quic::testing::ServerTls({"h3"});
    o.tls.Tickets = std::make_shared<quic::tls::TicketKeys>();
    o.tls.EarlyData = true;
    o.early = true;
    listener = *quic::Listen(pc, std::move(o));
    asio::co_spawn(io, AcceptLoop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~EarlyDoHServer() {
    asio::post(io, [this] { listener->Close(); });
    std::this_thread::sleep_for(100ms);
    io.stop();
    thread.join();
  }
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      quic::QuicConnPtr conn = *c;
      auto noted = std::make_shared<bool>(false);
      quic::http3::ServerOptions so;
      so.handler = [this, w = std::weak_ptr<quic::QuicConn>(conn),
                    noted](quic::http3::Request r) -> asio::awaitable<quic::http3::Response> {
        if (auto c = w.lock(); c && !std::exchange(*noted, true)) {
          std::lock_guard lk(mu);
          early.push_back(c->Raw().EarlyDataAccepted());
        }
        co_return Answer(r.path);
      };
      asio::co_spawn(io, quic::http3::Serve(conn, std::move(so)), asio::detached);
    }
  }
  // "?dns=" carries the query in unpadded base64url: the reply is the
  // query with QR set and one A record after its question.
  static quic::http3::Response Answer(const std::string& path) {
    quic::http3::Response resp;
    resp.status = 400;
    auto at = path.find("?dns=");
    if (at == std::string::npos) return resp;
    std::string b64 = path.substr(at + 5);
    for (char& ch : b64) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (b64.size() % 4) b64 += '=';
    std::vector<uint8_t> q(b64.size() / 4 * 3);
    int n = EVP_DecodeBlock(q.data(), reinterpret_cast<const uint8_t*>(b64.data()), int(b64.size()));
    if (n < 12) return resp;
    q.resize(size_t(n) - (b64.size() - b64.find_last_not_of('=') - 1));
    q[2] |= 0x80;  // QR
    q[7] = 1;      // ANCOUNT
    const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    q.insert(q.end(), std::begin(rr), std::end(rr));
    resp.status = 200;
    resp.headers = {{"content-type", "application/dns-message"}};
    resp.body = std::move(q);
    return resp;
  }
};

// A DoH client's next HTTP/3 connection resumes the first one's session
// and sends its query in 0-RTT; the answer comes back the same.
TEST(DoHOverHTTP3, NextConnectionSendsItsQueryIn0RTT) {
  EarlyDoHServer srv;
  auto c = newDoHClient("https://" + srv.addr.String() + "/dns-query", nullptr, false,
                        {{"h3", "true"}, {"skip-cert-verify", "true"}}, nullptr, "");
  asio::io_context io;
  ExpectA(RunCo(io, c->ExchangeContext(Background(), Query("a.test.", kTypeA, 1))), 1, "first");
  c->ResetConnection();
  ExpectA(RunCo(io, c->ExchangeContext(Background(), Query("b.test.", kTypeA, 2))), 2, "resumed");
  std::lock_guard lk(srv.mu);
  EXPECT_EQ(srv.early, (std::vector<bool>{false, true}));
}

TEST(DnsOverQuicInterop, UnreachableServerFailsClearly) {
  auto port = net::testing::FreeLoopbackPort();  // nothing listens there
  auto c = FromProfile("quic://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Background(), 1500ms);
  auto r = RunCo(io, c->ExchangeContext(ctx, Query("a.test.", kTypeA, 1)));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("opening quic connection to 127.0.0.1:"), std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace quarl::dns
