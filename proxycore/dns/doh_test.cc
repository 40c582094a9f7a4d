// The DNS-over-HTTPS client against real servers started here on loopback
// ports: unbound (HTTP/2 only) and dnsdist (HTTP/2 over TLS, HTTP/1.1 over
// plain "http", and HTTP/1.1 over TLS behind a TLS front without ALPN),
// both serving local data; and its HTTP/1.1 reader alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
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

// A loopback HTTP/2 server over TLS speaking raw frames, which plays one
// failure on its first connection: once `burst` requests are in, it refuses
// some of them (RST_STREAM REFUSED_STREAM) or goes away (GOAWAY) letting the
// first `goaway_keep` finish, waits, then answers the requests it kept. Later
// connections answer every request at once, or refuse every one with
// `refuse_all`. It counts the requests each connection received.
class RefusingH2Server {
 public:
  struct Plan {
    int burst = 1;
    std::vector<int> refuse;  // positions in the burst, from 0
    int goaway_keep = -1;     // >= 0: GOAWAY letting this many finish
    bool refuse_all = false;
  };

  explicit RefusingH2Server(Plan plan) : plan_(std::move(plan)) {
    if (system("command -v openssl >/dev/null") != 0) return;
    signal(SIGPIPE, SIG_IGN);  // a client that hung up fails the write instead
    dir_ = fs::temp_directory_path() /
           ("doh-refusing-" + std::to_string(getpid()) + "-" + std::to_string(++seq_));
    fs::create_directories(dir_);
    if (!MakeCert(dir_)) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, (dir_ / "cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) {
          static const unsigned char h2[] = {2, 'h', '2'};
          unsigned char* sel = nullptr;
          if (SSL_select_next_proto(&sel, outlen, h2, sizeof(h2), in, inlen) !=
              OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
          }
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~RefusingH2Server() {
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool ready() const { return port_ != 0; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dns-query"; }
  // Requests received on each connection so far, in accept order.
  std::vector<int> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Waits up to 2 s for the client to hang up `n` connections.
  bool HungUp(int n) {
    for (int i = 0; i < 200 && hung_up_ < n; ++i) std::this_thread::sleep_for(10ms);
    return hung_up_ == n;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      conn_fds_.push_back(fd);
      size_t index = requests_.size();
      requests_.push_back(0);
      conn_threads_.emplace_back([this, fd, index] {
        Serve(fd, index);
        close(fd);
      });
    }
  }

  static std::string Frame(uint8_t type, uint8_t flags, uint32_t id, std::string_view payload) {
    std::string f;
    uint32_t n = static_cast<uint32_t>(payload.size());
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int k = 24; k >= 0; k -= 8) f += static_cast<char>((id >> k) & 0x7f);
    f += payload;
    return f;
  }
  static std::string U32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
  }
  static std::string Answer(uint32_t id) {
    auto q = NewQuery("a.test.", kTypeA);
    q.header.id = 0;
    auto wire = *Pack(testing::Reply(q, {{"192.0.2.1", 60}}));
    // 0x88: ":status: 200" from the static table.
    return Frame(1, 0x4, id, "\x88") +
           Frame(0, 0x1, id, std::string_view(reinterpret_cast<const char*>(wire.data()),
                                              wire.size()));
  }

  static bool ReadFull(SSL* ssl, uint8_t* p, size_t n) {
    while (n > 0) {
      int r = SSL_read(ssl, p, static_cast<int>(n));
      if (r <= 0) return false;
      p += r;
      n -= r;
    }
    return true;
  }
  static bool Send(SSL* ssl, const std::string& b) {
    return SSL_write(ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
  }

  // The next request's stream id, answering SETTINGS on the way; 0 at the end.
  static uint32_t NextRequest(SSL* ssl) {
    for (;;) {
      uint8_t h[9];
      if (!ReadFull(ssl, h, 9)) return 0;
      size_t len = (h[0] << 16) | (h[1] << 8) | h[2];
      std::vector<uint8_t> payload(len);
      if (len > 0 && !ReadFull(ssl, payload.data(), len)) return 0;
      uint32_t id = ((h[5] & 0x7f) << 24) | (h[6] << 16) | (h[7] << 8) | h[8];
      if (h[3] == 4 && !(h[4] & 0x1) && !Send(ssl, Frame(4, 0x1, 0, ""))) return 0;
      if (h[3] == 1) return id;
    }
  }

  void Serve(int fd, size_t index) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    uint8_t preface[24];
    if (SSL_accept(ssl) == 1 && ReadFull(ssl, preface, sizeof(preface)) &&
        Send(ssl, Frame(4, 0, 0, ""))) {
      auto got = [&](uint32_t id) {
        std::lock_guard lk(mu_);
        ++requests_[index];
        return id;
      };
      bool fails = index == 0 && !plan_.refuse_all;
      if (fails) {
        std::vector<uint32_t> ids;
        while (static_cast<int>(ids.size()) < plan_.burst) {
          uint32_t id = NextRequest(ssl);
          if (id == 0) break;
          ids.push_back(got(id));
        }
        std::string out;
        std::vector<uint32_t> kept;
        for (size_t i = 0; i < ids.size(); ++i) {
          bool refused = std::find(plan_.refuse.begin(), plan_.refuse.end(), static_cast<int>(i)) !=
                         plan_.refuse.end();
          if (refused) out += Frame(3, 0, ids[i], U32(7));  // REFUSED_STREAM
          if (!refused && (plan_.goaway_keep < 0 || static_cast<int>(i) < plan_.goaway_keep)) {
            kept.push_back(ids[i]);
          }
        }
        if (plan_.goaway_keep >= 0) {
          uint32_t last = plan_.goaway_keep == 0 ? 0 : ids[plan_.goaway_keep - 1];
          out += Frame(7, 0, 0, U32(last) + U32(0));
        }
        Send(ssl, out);
        // Long enough for the client to act on the refusal.
        std::this_thread::sleep_for(300ms);
        out.clear();
        for (uint32_t id : kept) out += Answer(id);
        Send(ssl, out);
      }
      while (uint32_t id = NextRequest(ssl)) {
        got(id);
        if (!Send(ssl, plan_.refuse_all ? Frame(3, 0, id, U32(7)) : Answer(id))) break;
      }
      ++hung_up_;
    }
    SSL_free(ssl);
  }

  const Plan plan_;
  static inline std::atomic<int> seq_{0};
  fs::path dir_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  std::vector<int> requests_;
  std::atomic<int> hung_up_{0};
};

// Requests the server did not process go out once more on a new connection,
// while the ones it accepted finish on the old one.
TEST(DoHClient, RefusedStreamsAreSentAgainAndTheRestFinish) {
  struct Case {
    std::string name;
    RefusingH2Server::Plan plan;
    std::vector<int> requests;  // per connection
  };
  std::vector<Case> cases = {
      {"one refused mid-burst",
       {.burst = 8, .refuse = {3}, .goaway_keep = -1, .refuse_all = false},
       {8, 1}},
      {"several refused",
       {.burst = 8, .refuse = {0, 5, 7}, .goaway_keep = -1, .refuse_all = false},
       {8, 3}},
      {"GOAWAY keeps the first three",
       {.burst = 8, .refuse = {}, .goaway_keep = 3, .refuse_all = false},
       {8, 5}},
      {"GOAWAY keeps none",
       {.burst = 4, .refuse = {}, .goaway_keep = 0, .refuse_all = false},
       {4, 4}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RefusingH2Server srv(tc.plan);
    if (!srv.ready()) QUARL_SKIP_OR_FAIL() << "openssl not available";
    asio::io_context io;  // outlives the client, whose connections live on it
    auto c = newDoHClient(srv.URL(), nullptr, false, {}, nullptr, "");
    std::string err;
    EXPECT_EQ(Parallel(io, c, tc.plan.burst, &err), tc.plan.burst) << err;
    EXPECT_EQ(srv.Requests(), tc.requests);
    // The old connection is closed once its streams are done.
    EXPECT_TRUE(srv.HungUp(1));
    // The client goes on over the new connection.
    auto r = Query(io, c, "a.test.", 9);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->header.id, 9);
    EXPECT_EQ(srv.Requests().size(), tc.requests.size());
  }
}

// A server refusing every request: sent twice, then a clear error, no hang.
TEST(DoHClient, StreamRefusedAgainFails) {
  RefusingH2Server srv({.burst = 1, .refuse = {}, .goaway_keep = -1, .refuse_all = true});
  if (!srv.ready()) QUARL_SKIP_OR_FAIL() << "openssl not available";
  asio::io_context io;
  auto c = newDoHClient(srv.URL(), nullptr, false, {}, nullptr, "");
  auto start = std::chrono::steady_clock::now();
  auto r = Query(io, c, "a.test.");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("REFUSED_STREAM"), std::string::npos) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(srv.Requests(), (std::vector<int>{1, 1}));
}

}  // namespace
}  // namespace quarl::dns
