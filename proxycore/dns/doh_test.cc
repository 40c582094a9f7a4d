// The DNS-over-HTTPS client against real servers started here on loopback
// ports: unbound (HTTP/2 only) and dnsdist (HTTP/2 over TLS, HTTP/1.1 over
// plain "http", and HTTP/1.1 over TLS behind a TLS front without ALPN),
// both serving local data; and its HTTP/1.1 reader alone.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/event.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/dns/doh.h"
#include "proxycore/transport/http2/client.h"
#include "proxycore/dns/testing.h"
#include "proxycore/dns/util.h"
#include "proxycore/log/testing.h"
#include "tests/testing/require.h"

extern char** environ;

namespace quarl::dns {
namespace {

using testing::RunCo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The log lines published while it lives, joined.
class LogLines {
 public:
  LogLines() : sub_(*log::Subscribe()) {}
  ~LogLines() { log::UnSubscribe(sub_); }
  std::string Take() {
    std::string out;
    for (const auto& line : log::testing::DrainPayloads(sub_)) out += line + "\n";
    return out;
  }

 private:
  log::Subscription sub_;
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<Msg> Query(asio::io_context& io, ClientPtr c, std::string name, uint16_t id = 1) {
  auto q = NewQuery(name, kTypeA);
  q.header.id = id;
  return RunCo(io, c->ExchangeContext(Background(), q));
}

TEST(DoHReader, HTTP1Responses) {
  struct Case {
    std::string in;
    bool eof;
    HTTP1Response::State state;
    int status;
    std::string body;
    bool keep_alive;
  };
  const std::string big(70000, 'a');
  std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, HTTP1Response::kDone, 200, "abc",
       true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", false, HTTP1Response::kNeedMore, 0, "",
       false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", true, HTTP1Response::kBad, 0, "", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1;x\r\nc\r\n0\r\n\r\n",
       false, HTTP1Response::kDone, 200, "abc", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n",
       false, HTTP1Response::kDone, 404, "", false},
      {"HTTP/1.0 200 OK\r\n\r\nxyz", true, HTTP1Response::kDone, 200, "xyz", false},
      // Longer than any DNS message: refused before it is read.
      {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", false, HTTP1Response::kBad, 0, "",
       false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n", false,
       HTTP1Response::kBad, 0, "", false},
      {"HTTP/1.1 200 OK\r\n\r\n" + big, false, HTTP1Response::kBad, 0, "", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       HTTP1Response::kBad, 0, "", false},
      {"SSH-2.0-x\r\n\r\n", false, HTTP1Response::kBad, 0, "", false},
  };
  for (auto& c : cases) {
    auto r = ParseHTTP1Response(Bytes(c.in), c.eof, kMaxDoHBody);
    EXPECT_EQ(r.state, c.state) << c.in.substr(0, 80);
    if (c.state != HTTP1Response::kDone) continue;
    EXPECT_EQ(r.status, c.status) << c.in;
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body) << c.in;
    EXPECT_EQ(r.keep_alive, c.keep_alive) << c.in;
  }
  EXPECT_EQ(ParseHTTP1Response(Bytes(cases[6].in), false, kMaxDoHBody).error, "body too large");
}

TEST(DoHClient, AddressAndErrorsCarryNoCredentials) {
  LogLines logs;
  auto ns = ParseNameServers({"https://alice:s3cret@127.0.0.1:1/dns-query"}, false);
  ASSERT_TRUE(ns);
  asio::io_context io;  // outlives the client, whose connections live on it
  auto c = transformOne((*ns)[0], nullptr);
  EXPECT_EQ(c->Address(), "https://127.0.0.1:1/dns-query");
  auto r = RunCo(io, c->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("https://127.0.0.1:1/dns-query"), std::string::npos);
  std::string lines = logs.Take();
  EXPECT_NE(lines.find("creating a new http client"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
  // HTTP/3 alone goes over QUIC only, where nothing answers.
  auto h3 = ParseNameServers({"https://127.0.0.1:1/dns-query#h3=true"}, false);
  auto [qctx, qcancel] = WithTimeout(Background(), 1s);
  auto e = RunCo(io, transformOne((*h3)[0], nullptr)->ExchangeContext(qctx, NewQuery("a.test.", kTypeA)));
  qcancel();
  ASSERT_FALSE(e);
  // Within the query's deadline.
  EXPECT_NE(e.error().Message().find("requesting https://127.0.0.1:1/dns-query: quic handshake"),
            std::string::npos)
      << e.error().Message();
}

// A loopback HTTP/1.1 server that answers the first request of its first
// connection and then stays silent on every connection, counting them.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    asio::post(io_, [this] {
      acceptor_.close();
      for (auto& s : socks_) s->close();
    });
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      socks_.push_back(sock);
      if (++accepted_ == 1) Answer(sock);
      Accept();
    });
  }
  void Answer(std::shared_ptr<asio::ip::tcp::socket> sock) {
    auto buf = std::make_shared<asio::streambuf>();
    asio::async_read_until(*sock, *buf, "\r\n\r\n", [sock, buf](auto ec, size_t) {
      if (ec) return;
      auto q = NewQuery("a.test.", kTypeA);
      q.header.id = 0;
      auto wire = *Pack(testing::Reply(q, {{"192.0.2.1", 60}}));
      auto out = std::make_shared<std::string>(
          "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
          std::to_string(wire.size()) + "\r\n\r\n" + std::string(wire.begin(), wire.end()));
      asio::async_write(*sock, asio::buffer(*out), [sock, out](auto, size_t) {});
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> socks_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(DoHClient, TimeOutsRetryTwiceOnFreshClientsAndHandshakesEndInTime) {
  SilentServer srv;
  asio::io_context io;
  auto url = [&](const char* scheme) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(srv.Port()) + "/dns-query";
  };
  auto c = newDoHClient(url("http"), nullptr, false, {}, nullptr, "");
  auto first = Query(io, c, "a.test.", 7);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->header.id, 7);
  // The kept connection and two rebuilt clients' connections each time out.
  auto start = std::chrono::steady_clock::now();
  auto r = Query(io, c, "a.test.");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Message();
  EXPECT_EQ(srv.accepted(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
  // A TLS handshake the server never answers ends with the request's time;
  // a client made for this query is not retried.
  auto tls = newDoHClient(url("https"), nullptr, false, {}, nullptr, "");
  start = std::chrono::steady_clock::now();
  auto h = Query(io, tls, "a.test.");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().IsTimeout()) << h.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(srv.accepted(), 4);
}

// Starts a server that dies with the test process, however that ends.
pid_t Spawn(std::vector<std::string> args) {
  args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

void Stop(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
}

// Polls until the server answers over `url`.
bool WaitReady(const std::string& url) {
  asio::io_context io;
  for (int i = 0; i < 100; ++i) {
    auto c = newDoHClient(url, nullptr, false, {}, nullptr, "");
    auto r = RunCo(io, c->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
    if (r && !r->answer.empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A certificate for 127.0.0.1 in `dir`, trusted by the core's pool.
bool MakeCert(const fs::path& dir) {
  std::string d = dir.string();
  std::string gen =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
      d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
  if (system(gen.c_str()) != 0) return false;
  std::ifstream f(dir / "cert.pem");
  std::string pem((std::istreambuf_iterator<char>(f)), {});
  return bool(ca::AddCertificate(pem));
}

// `n` queries at once over one client; the count of right answers (the
// first error goes to `err`).
int Parallel(asio::io_context& io, ClientPtr c, int n, std::string* err = nullptr) {
  struct State {
    int ok = 0, done = 0;
    std::string err;
    net::Event all;
  };
  auto st = std::make_shared<State>();
  RunCo(io, [](ClientPtr c, int n, std::shared_ptr<State> st) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          ex,
          [](ClientPtr c, int i, int n, std::shared_ptr<State> st) -> asio::awaitable<void> {
            auto q = NewQuery("a.test.", kTypeA);
            q.header.id = static_cast<uint16_t>(1000 + i);
            auto r = co_await c->ExchangeContext(Background(), q);
            if (r && r->header.id == 1000 + i && r->answer.size() == 1) {
              ++st->ok;
            } else if (st->err.empty()) {
              st->err = r ? "wrong answer" : r.error().Message();
            }
            if (++st->done == n) st->all.Fire();
          }(c, i, n, st),
          asio::detached);
    }
    co_await net::WaitAny(&st->all);
  }(c, n, st), std::chrono::seconds(60));
  if (err) *err = st->err;
  return st->ok;
}

class UnboundDoH : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (system("command -v unbound >/dev/null && command -v openssl >/dev/null") != 0) return;
    dir_ = fs::temp_directory_path() / ("doh-unbound-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    if (!MakeCert(dir_)) return;
    port_ = testing::FreeLoopbackPort();
    std::string d = dir_.string();
    std::ofstream(d + "/unbound.conf")
        << "server:\n"
        << "  interface: 127.0.0.1@" << port_ << "\n"
        << "  https-port: " << port_ << "\n"
        << "  tls-service-key: \"" << d << "/key.pem\"\n"
        << "  tls-service-pem: \"" << d << "/cert.pem\"\n"
        << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
        << "  directory: \"" << d << "\"\n  pidfile: \"" << d << "/unbound.pid\"\n"
        << "  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n  verbosity: 0\n"
        << "  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
        << "  http-max-streams: 100\n"
        << "  local-zone: \"test.\" static\n"
        << "  local-data: \"a.test. 300 IN A 192.0.2.1\"\n"
        << "remote-control:\n  control-enable: no\n";
    pid_ = Spawn({"unbound", "-d", "-c", d + "/unbound.conf"});
    ready_ = pid_ > 0 && WaitReady(URL("/dns-query"));
  }
  static void TearDownTestSuite() {
    Stop(pid_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!ready_) QUARL_SKIP_OR_FAIL() << "unbound/openssl not available or did not start";
  }
  static std::string URL(std::string path) {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  static inline fs::path dir_;
  static inline pid_t pid_ = 0;
  static inline uint16_t port_ = 0;
  static inline bool ready_ = false;
};

TEST_F(UnboundDoH, AnswersWithTheCallersIdOverHTTP2) {
  auto ns = ParseNameServers({URL("/dns-query")}, false);
  asio::io_context io;  // outlives the client, whose connections live on it
  auto c = transformOne((*ns)[0], nullptr);
  for (uint16_t id : {4660, 0, 65535}) {
    auto r = Query(io, c, "a.test.", id);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->header.id, id);
    ASSERT_EQ(r->answer.size(), 1u);
    EXPECT_EQ(r->answer[0].rdata, (std::vector<uint8_t>{192, 0, 2, 1}));
  }
}

TEST_F(UnboundDoH, ManyMoreQueriesThanItsStreamLimit) {
  asio::io_context io;  // outlives the client, whose connections live on it
  auto c = newDoHClient(URL("/dns-query"), nullptr, false, {}, nullptr, "");
  std::string err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Parallel(io, c, 200, &err), 200) << err;
  // None of them waited for a time-out and a retry.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(UnboundDoH, WrongPathFailsAndTheClientIsRebuilt) {
  asio::io_context io;  // outlives the client, whose connections live on it
  auto bad = newDoHClient(URL("/nope"), nullptr, false, {}, nullptr, "");
  auto r = Query(io, bad, "a.test.");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("expected status 200, got 404 from " + URL("/nope")),
            std::string::npos)
      << r.error().Message();
  // prefer-h3 races QUIC against TLS; this server has no QUIC, so TLS wins
  // and HTTP/2 serves.
  LogLines logs;
  auto h3 = newDoHClient(URL("/dns-query"), nullptr, true, {}, nullptr, "");
  EXPECT_TRUE(Query(io, h3, "a.test."));
  std::string lines = logs.Take();
  EXPECT_NE(lines.find("[" + URL("/dns-query") + "] using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it"),
            std::string::npos)
      << lines;
}

// The HTTP/2 layer alone: a connection quiet past its read-idle time is
// pinged and stays usable.
TEST_F(UnboundDoH, QuietHTTP2ConnectionIsPingedAndKept) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    auto dialer = NewDNSDialer(nullptr, nullptr, "");
    auto tcp = co_await dialer->DialContext(Background(), "tcp",
                                            "127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(tcp);
    if (!tcp) co_return;
    auto cfg = std::make_shared<ca::TLSConfig>(**ca::GetTLSConfig({}));
    cfg->ServerName = "127.0.0.1";
    std::vector<std::string> alpn(1, std::string("h2"));
    auto conn = co_await tls::Client(Background(), *tcp, cfg, std::move(alpn));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_EQ(tls::NegotiatedProtocol(conn->get()), "h2");
    auto h2 = http2::ClientConn::New(*conn, 50ms);
    EXPECT_TRUE(co_await h2->Handshake(Background()));
    asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(h2->Usable());
    auto q = NewQuery("a.test.", kTypeA);
    q.header.id = 0;
    auto wire = *Pack(q);
    http2::Request req;
    req.authority = "127.0.0.1:" + std::to_string(port_);
    req.path = "/dns-query?dns=" + Base64URL(wire);
    auto r = co_await h2->RoundTrip(Background(), req, kMaxDoHBody);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(r->status, 200);
    }
    h2->Close();
  }());
}

class DnsdistDoH : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (system("command -v dnsdist >/dev/null && command -v openssl >/dev/null") != 0) return;
    dir_ = fs::temp_directory_path() / ("doh-dnsdist-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    if (!MakeCert(dir_)) return;
    tls_port_ = testing::FreeLoopbackPort();
    plain_port_ = testing::FreeLoopbackPort();
    uint16_t dns_port = testing::FreeLoopbackPort();
    std::string d = dir_.string();
    std::ofstream(d + "/dnsdist.conf")
        << "setLocal('127.0.0.1:" << dns_port << "')\n"
        << "addDOHLocal('127.0.0.1:" << tls_port_ << "', '" << d << "/cert.pem', '" << d
        << "/key.pem', {'/dns-query', '/big'})\n"
        << "addDOHLocal('127.0.0.1:" << plain_port_ << "', nil, nil, {'/dns-query', '/big'})\n"
        << "addAction(HTTPPathRule('/big'), HTTPStatusAction(200, string.rep('a', 70000),"
           " 'application/dns-message'))\n"
        << "setSecurityPollSuffix('')\n"
        << "addAction(QNameRule('a.test.'), SpoofAction('192.0.2.1'))\n";
    pid_ = Spawn({"dnsdist", "--supervised", "--disable-syslog", "-C", d + "/dnsdist.conf"});
    // HTTPS that offers no HTTP/2: a TLS front without ALPN before the plain
    // port.
    if (system("command -v socat >/dev/null") == 0) {
      h1_port_ = testing::FreeLoopbackPort();
      front_pid_ = Spawn({"socat",
                          "OPENSSL-LISTEN:" + std::to_string(h1_port_) +
                              ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + d +
                              "/cert.pem,key=" + d + "/key.pem",
                          "TCP:127.0.0.1:" + std::to_string(plain_port_)});
    }
    ready_ = pid_ > 0 && WaitReady(URL("https", "/dns-query")) &&
             WaitReady(URL("http", "/dns-query"));
    h1_ready_ = ready_ && front_pid_ > 0 && WaitReady(URL("h1", "/dns-query"));
  }
  static void TearDownTestSuite() {
    Stop(front_pid_);
    Stop(pid_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!ready_) QUARL_SKIP_OR_FAIL() << "dnsdist/openssl not available or did not start";
  }
  // The kinds of upstream: "https" (HTTP/2), "http" (plain HTTP/1.1) and
  // "h1" (HTTP/1.1 over TLS); the last only when socat is there.
  static std::vector<std::string> Kinds() {
    std::vector<std::string> k{"https", "http"};
    if (h1_ready_) k.push_back("h1");
    return k;
  }
  static std::string URL(std::string kind, std::string path) {
    uint16_t port = kind == "http" ? plain_port_ : kind == "h1" ? h1_port_ : tls_port_;
    return (kind == "http" ? "http" : "https") + std::string("://127.0.0.1:") +
           std::to_string(port) + path;
  }
  static inline fs::path dir_;
  static inline pid_t pid_ = 0, front_pid_ = 0;
  static inline uint16_t tls_port_ = 0, plain_port_ = 0, h1_port_ = 0;
  static inline bool ready_ = false, h1_ready_ = false;
};

TEST_F(DnsdistDoH, HTTP2AndHTTP1) {
  EXPECT_TRUE(h1_ready_) << "no HTTP/1.1-over-TLS front (socat)";
  for (const std::string& scheme : Kinds()) {
    asio::io_context io;  // outlives the client, whose connections live on it
    auto c = newDoHClient(URL(scheme, "/dns-query"), nullptr, false, {}, nullptr, "");
    // The caller's ID comes back, the wire's being 0.
    for (uint16_t id : {4660, 0, 65535}) {
      auto r = Query(io, c, "a.test.", id);
      ASSERT_TRUE(r) << scheme << ": " << r.error().Message();
      EXPECT_EQ(r->header.id, id);
      EXPECT_EQ(r->answer.size(), 1u);
    }
    // HTTP/1.1 keeps at most two connections; the rest wait their turn.
    std::string err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Parallel(io, c, 200, &err), 200) << scheme << ": " << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << scheme;
    auto missing = newDoHClient(URL(scheme, "/nope"), nullptr, false, {}, nullptr, "");
    auto nf = Query(io, missing, "a.test.");
    ASSERT_FALSE(nf);
    EXPECT_NE(nf.error().Message().find("got 404"), std::string::npos) << nf.error().Message();
  }
}

TEST_F(DnsdistDoH, OversizedBodyIsRefused) {
  for (const std::string& scheme : Kinds()) {
    asio::io_context io;  // outlives the client, whose connections live on it
    auto c = newDoHClient(URL(scheme, "/big"), nullptr, false, {}, nullptr, "");
    auto r = Query(io, c, "a.test.");
    ASSERT_FALSE(r) << scheme;
    EXPECT_NE(r.error().Message().find("reading " + URL(scheme, "/big")), std::string::npos)
        << r.error().Message();
    EXPECT_NE(r.error().Message().find("too large"), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace quarl::dns
