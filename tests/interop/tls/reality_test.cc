// The REALITY client against a test-only REALITY server that opens the
// session-id token on its own, and against a server with a genuine
// certificate, which gets the decoy request.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/reality.h"
#include "proxycore/ntp/ntp.h"
#include "tests/interop/netconn/process.h"
#include "tests/interop/tls/reality_server.h"
#include "tests/testing/require.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RunCo;
using testing::RealityServer;
using testing::RealityServerResult;

struct RealityTest : ::testing::Test {
  asio::io_context io;
  RealityServer server;
  ca::testing::Chain chain = ca::testing::MakeChain();
  int listener = -1;
  uint16_t port = 0;

  void SetUp() override {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  void TearDown() override {
    ::close(listener);
    internal::SetRealityRoots(nullptr);
    internal::DecoyTiming() = saved;
  }
  internal::RealityDecoyTiming saved = internal::DecoyTiming();

  RealityConfig Config(std::array<uint8_t, 8> short_id = {0x01, 0x23}) {
    RealityConfig c;
    c.PublicKey = server.PublicKey();
    c.ShortID = short_id;
    return c;
  }

  struct Outcome {
    Result<std::string> echo = std::string();
    RealityServerResult server;
  };

  // Serves one connection with `opt` and dials it with `id`; on success
  // writes "ping" and reads the echo.
  Outcome Run(RealityServer::Options opt, const ClientHelloID& id, const RealityConfig& cfg) {
    auto served = std::async(std::launch::async, [&] {
      int fd = ::accept(listener, nullptr, nullptr);
      return server.Serve(fd, opt);
    });
    Outcome out;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    auto conn = net::NewTCPConn(std::move(s));
    out.echo = RunCo(
        io,
        [](net::ConnPtr conn, ClientHelloID id, RealityConfig cfg) -> asio::awaitable<Result<std::string>> {
          auto u = co_await GetRealityConn(Background(), conn, id, "localhost", cfg);
          if (!u) co_return Unexpected(u.error());
          std::string ping = "ping";
          if (auto w = co_await (*u)->Write({reinterpret_cast<const uint8_t*>(ping.data()), 4}); !w) {
            co_return Unexpected(w.error());
          }
          std::array<uint8_t, 64> buf;
          auto n = co_await (*u)->Read(buf);
          if (!n) co_return Unexpected(n.error());
          co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
        }(conn, id, cfg),
        20s);
    // Let the decoy (if any) run to its end.
    io.restart();
    while (served.wait_for(0s) != std::future_status::ready) io.run_for(10ms);
    io.poll();
    out.server = served.get();
    return out;
  }
};

TEST_F(RealityTest, AuthenticatedServerYieldsTheConnection) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch());
  auto out = Run({}, GetFingerprint("chrome").first, Config());
  auto after = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch());
  ASSERT_TRUE(out.echo) << out.echo.error().Message();
  EXPECT_EQ(*out.echo, "ping");
  ASSERT_TRUE(out.server.token_opened);
  const auto& t = out.server.token;
  EXPECT_EQ(t[0], 1);
  EXPECT_EQ(t[1], 8);
  EXPECT_EQ(t[2], 2);
  EXPECT_EQ(t[3], 0);
  uint64_t secs = 0;
  for (int i = 4; i < 8; ++i) secs = secs << 8 | t[static_cast<size_t>(i)];
  EXPECT_GE(secs, static_cast<uint64_t>(before.count()));
  EXPECT_LE(secs, static_cast<uint64_t>(after.count()));
  EXPECT_EQ(std::vector<uint8_t>(t.begin() + 8, t.end()),
            (std::vector<uint8_t>{0x01, 0x23, 0, 0, 0, 0, 0, 0}));
  // Without the post-quantum switch "chrome" sends the Chrome 120 hello.
  EXPECT_FALSE(out.server.offered_hybrid);
}

TEST_F(RealityTest, HybridKeyShareWhenTheServerSupportsIt) {
  auto cfg = Config();
  cfg.SupportX25519MLKEM768 = true;
  auto out = Run({}, GetFingerprint("chrome").first, cfg);
  ASSERT_TRUE(out.echo) << out.echo.error().Message();
  EXPECT_TRUE(out.server.offered_hybrid);
  EXPECT_TRUE(out.server.token_opened);
}

// Chrome 115 with Kyber: the server answers the X25519Kyber768Draft00
// share (X25519 key, then the Kyber ciphertext), and the handshake keys
// come from both secrets in that order.
TEST_F(RealityTest, KyberDraftKeyShareChosenByTheServer) {
  auto out = Run({.group = crypto::kX25519Kyber768Draft00}, GetFingerprint("chrome_pq").first,
                 Config());
  ASSERT_TRUE(out.echo) << out.echo.error().Message();
  EXPECT_EQ(*out.echo, "ping");
  EXPECT_EQ(out.server.group, crypto::kX25519Kyber768Draft00);
  EXPECT_TRUE(out.server.token_opened);
}

TEST_F(RealityTest, FlippedSignatureFallsBackToTheGenuineCheck) {
  auto out = Run({.mode = RealityServer::Mode::kFlipped}, GetFingerprint("chrome").first, Config());
  ASSERT_FALSE(out.echo);
  EXPECT_NE(out.echo.error().Message().find("x509: certificate verify failed"), std::string::npos)
      << out.echo.error().Message();
}

TEST_F(RealityTest, WrongServerKeyCannotOpenTheToken) {
  auto cfg = Config();
  cfg.PublicKey[0] ^= 1;
  auto out = Run({}, GetFingerprint("firefox").first, cfg);
  EXPECT_FALSE(out.server.token_opened);
  EXPECT_FALSE(out.echo);
}

TEST_F(RealityTest, GenuineCertificateGetsTheDecoyThenTheClose) {
  auto pool = std::make_shared<ca::CertPool>();
  pool->AddCert(chain.root.cert.get());
  internal::SetRealityRoots(pool);
  // The genuine server sends only its leaf: use a leaf issued by the root.
  ca::testing::Issued leaf = ca::testing::Issue("localhost", &chain.root, false, -3600, 86400);
  internal::DecoyTiming().hold = [] { return 300ms; };
  auto out = Run({.mode = RealityServer::Mode::kGenuine, .genuine = &leaf},
                 GetFingerprint("chrome").first, Config());
  ASSERT_FALSE(out.echo);
  EXPECT_EQ(out.echo.error().Message(), "REALITY authentication failed");
  const auto& req = out.server.request;
  EXPECT_EQ(req.rfind("GET / HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("User-Agent: Chrome\r\n"), std::string::npos) << req;
  auto c = req.find("Cookie: padding=");
  ASSERT_NE(c, std::string::npos);
  size_t zeros = req.find("\r\n", c) - (c + 16);
  EXPECT_GE(zeros, 30u);
  EXPECT_LE(zeros, 61u);
  ASSERT_TRUE(out.server.saw_eof);
  EXPECT_GE(out.server.closed_after, 300ms);
  EXPECT_LT(out.server.closed_after, 5s);
}

TEST_F(RealityTest, DecoyStopsWaitingForAnAnswerThatNeverComes) {
  auto pool = std::make_shared<ca::CertPool>();
  pool->AddCert(chain.root.cert.get());
  internal::SetRealityRoots(pool);
  ca::testing::Issued leaf = ca::testing::Issue("localhost", &chain.root, false, -3600, 86400);
  internal::DecoyTiming().head_limit = 300ms;
  internal::DecoyTiming().hold = [] { return 60s; };  // never reached
  auto out = Run({.mode = RealityServer::Mode::kGenuine, .genuine = &leaf, .answer_head = false},
                 GetFingerprint("chrome").first, Config());
  EXPECT_EQ(out.echo.error().Message(), "REALITY authentication failed");
  // Closed at the read limit (which started when the request was written,
  // a moment before the server's clock), not after the 60 s hold.
  ASSERT_TRUE(out.server.saw_eof);
  EXPECT_LT(out.server.closed_after, 5s);
}

TEST_F(RealityTest, OpenSSLServerWithAGenuineCertificate) {
  std::string openssl = interop::FindBinary("openssl");
  if (openssl.empty()) QUARL_SKIP_OR_FAIL() << "openssl not installed";
  char tmpl[] = "/tmp/reality-interop-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "leaf.pem") << chain.leaf.CertPEM();
  std::ofstream(dir / "leaf.key") << chain.leaf.KeyPEM();
  std::ofstream(dir / "chain.pem") << chain.inter.CertPEM();
  auto pool = std::make_shared<ca::CertPool>();
  pool->AddCert(chain.root.cert.get());
  internal::SetRealityRoots(pool);
  // s_server serves one connection at a time: keep the decoy's hold short.
  internal::DecoyTiming().hold = [] { return 100ms; };
  uint16_t p = net::testing::FreeLoopbackPort();
  Result<std::string> r = std::string();
  {
    interop::Process srv({openssl, "s_server", "-accept", std::to_string(p), "-www", "-tls1_3",
                          "-cert", (dir / "leaf.pem").string(), "-key", (dir / "leaf.key").string(),
                          "-cert_chain", (dir / "chain.pem").string()},
                         (dir / "server.log").string());
    int fd = interop::ConnectLoopback(p, 10s);
    ASSERT_GE(fd, 0);
    asio::ip::tcp::socket s(io, asio::ip::tcp::v4(), fd);
    auto conn = net::NewTCPConn(std::move(s));
    auto u = RunCo(io, GetRealityConn(Background(), conn, GetFingerprint("chrome").first,
                                      "localhost", Config()),
                   10s);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), "REALITY authentication failed");
    // The same certificate under a root the client does not know fails the
    // handshake itself.
    internal::SetRealityRoots(std::make_shared<ca::CertPool>());
    int fd2 = interop::ConnectLoopback(p, 10s);
    ASSERT_GE(fd2, 0);
    asio::ip::tcp::socket s2(io, asio::ip::tcp::v4(), fd2);
    auto u2 = RunCo(io, GetRealityConn(Background(), net::NewTCPConn(std::move(s2)),
                                       GetFingerprint("chrome").first, "localhost", Config()),
                    10s);
    ASSERT_FALSE(u2);
    EXPECT_NE(u2.error().Message().find("x509: certificate verify failed"), std::string::npos)
        << u2.error().Message();
  }
  std::filesystem::remove_all(dir);
}

TEST(RealityDecoyTimingTest, HoldsFiveToFourteenWholeSeconds) {
  auto hold = internal::DecoyTiming().hold;
  EXPECT_EQ(internal::DecoyTiming().head_limit, 15s);
  std::set<long> seen;
  for (int i = 0; i < 500; ++i) {
    auto d = hold();
    EXPECT_EQ(d.count() % 1000, 0);
    EXPECT_GE(d, 5s);
    EXPECT_LE(d, 14s);
    seen.insert(d.count());
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(RealityTokenTest, Layout) {
  auto t = internal::RealityToken(0x0000000112345678ull, {0xab, 0xcd, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(std::vector<uint8_t>(t.begin(), t.end()),
            (std::vector<uint8_t>{1, 8, 2, 1, 0x12, 0x34, 0x56, 0x78, 0xab, 0xcd, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace quarl::tls
