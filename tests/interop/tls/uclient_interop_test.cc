// The fingerprinting TLS client against `openssl s_server` and
// `gnutls-serv`, run as black boxes on a free loopback port.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/testing.h"
#include "proxycore/component/tls/uclient.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RunCo;

struct InteropTest : ::testing::Test {
  asio::io_context io;
  std::filesystem::path dir;
  ca::testing::Chain chain = ca::testing::MakeChain();
  ca::testing::Issued rsa = testing::SelfSignedRSA(9);

  void SetUp() override {
    char tmpl[] = "/tmp/uclient-interop-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Write("leaf.pem", chain.leaf.CertPEM());
    Write("leaf.key", chain.leaf.KeyPEM());
    Write("chain.pem", chain.inter.CertPEM());
    Write("leaf+chain.pem", chain.leaf.CertPEM() + chain.inter.CertPEM());
    Write("root.pem", chain.root.CertPEM());
    Write("rsa.pem", rsa.CertPEM());
    Write("rsa.key", rsa.KeyPEM());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  }
  std::string Path(const std::string& name) const { return (dir / name).string(); }

  ca::TLSConfigPtr Cfg(bool rsa_root) {
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = "localhost";
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    cfg->RootCAs->AddCert(rsa_root ? rsa.cert.get() : chain.root.cert.get());
    auto cert = std::make_shared<ca::Certificate>();
    cert->chain = {chain.leaf.cert, chain.inter.cert};
    cert->key = chain.leaf.key;
    cfg->GetClientCertificate = [cert]() -> Result<ca::CertificatePtr> { return cert; };
    return cfg;
  }

  struct Outcome {
    uint16_t version = 0, suite = 0;
    std::string reply;
  };

  static asio::awaitable<Result<Outcome>> Talk(net::ConnPtr conn, ca::TLSConfigPtr cfg,
                                               ClientHelloID id, std::string line, size_t want) {
    auto u = UClient(conn, UConfig(cfg), id);
    if (!u) co_return Unexpected(u.error());
    if (auto r = co_await (*u)->Handshake(Background()); !r) co_return Unexpected(r.error());
    auto w = co_await (*u)->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
    if (!w) co_return Unexpected(w.error());
    Outcome out{(*u)->Version(), (*u)->CipherSuite(), ""};
    std::array<uint8_t, 4096> buf;
    while (out.reply.size() < want) {
      auto n = co_await (*u)->Read(buf);
      if (!n) co_return Unexpected(n.error());
      out.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }

  // Starts `argv` (which listens on `port`), connects, and talks.
  Result<Outcome> Run(std::vector<std::string> argv, uint16_t port, const char* fingerprint,
                      bool rsa_root, std::string line, size_t want) {
    interop::Process p(argv, Path("server.log"));
    int fd = interop::ConnectLoopback(port, 10s);
    if (fd < 0) return Unexpected(Error("server did not listen"));
    asio::ip::tcp::socket s(io, asio::ip::tcp::v4(), fd);
    auto conn = net::NewTCPConn(std::move(s));
    auto r =
        RunCo(io, Talk(conn, Cfg(rsa_root), GetFingerprint(fingerprint).first, line, want), 10s);
    (void)conn->Close();
    return r;
  }
};

TEST_F(InteropTest, OpenSSLServer) {
  std::string openssl = interop::FindBinary("openssl");
  if (openssl.empty()) QUARL_SKIP_OR_FAIL() << "openssl not installed";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool rsa;
    const char* fingerprint;
    uint16_t version, suite;
  };
  const Case cases[] = {
      {"1.3 ecdsa", {"-tls1_3"}, false, "chrome", 0x0304, 0x1301},
      {"1.3 rsa-pss chacha",
       {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       true,
       "firefox",
       0x0304,
       0x1303},
      {"1.3 aes-256",
       {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       false,
       "safari",
       0x0304,
       0x1302},
      {"1.3 retry for P-256", {"-tls1_3", "-groups", "P-256"}, false, "chrome", 0x0304, 0x1301},
      {"1.3 client certificate", {"-tls1_3", "-Verify", "1"}, false, "chrome", 0x0304, 0x1301},
      {"1.2 ecdsa gcm",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       false,
       "chrome",
       0x0303,
       0xc02b},
      {"1.2 ecdsa chacha",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       false,
       "ios",
       0x0303,
       0xcca9},
      {"1.2 rsa gcm",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
       true,
       "chrome",
       0x0303,
       0xc030},
      {"1.2 rsa chacha",
       {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
       true,
       "edge",
       0x0303,
       0xcca8},
      {"1.2 client certificate", {"-tls1_2", "-Verify", "1"}, false, "chrome", 0x0303, 0xc02b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = net::testing::FreeLoopbackPort();
    std::vector<std::string> argv = {openssl, "s_server", "-accept", std::to_string(port),
                                     "-rev",  "-quiet",   "-CAfile", Path("root.pem")};
    if (c.rsa) {
      argv.insert(argv.end(), {"-cert", Path("rsa.pem"), "-key", Path("rsa.key")});
    } else {
      argv.insert(argv.end(), {"-cert", Path("leaf.pem"), "-key", Path("leaf.key"), "-cert_chain",
                               Path("chain.pem")});
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // s_server -rev answers each line reversed.
    auto r = Run(argv, port, c.fingerprint, c.rsa, "hello interop\n", 14);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->suite, c.suite);
    EXPECT_EQ(r->reply, "poretni olleh\n");
  }
}

TEST_F(InteropTest, GnuTLSServer) {
  std::string gnutls = interop::FindBinary("gnutls-serv");
  if (gnutls.empty()) QUARL_SKIP_OR_FAIL() << "gnutls-serv not installed";
  struct Case {
    const char* priority;
    const char* fingerprint;
    uint16_t version;
  };
  const Case cases[] = {
      {"NORMAL", "chrome", 0x0304},
      {"NORMAL:-VERS-TLS1.3", "chrome", 0x0303},
      {"NORMAL", "safari", 0x0304},
      {"NORMAL:-VERS-TLS1.3", "firefox", 0x0303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.priority) + " " + c.fingerprint);
    uint16_t port = net::testing::FreeLoopbackPort();
    std::vector<std::string> argv = {gnutls,
                                     "--echo",
                                     "-p",
                                     std::to_string(port),
                                     "--x509certfile",
                                     Path("leaf+chain.pem"),
                                     "--x509keyfile",
                                     Path("leaf.key"),
                                     "--priority",
                                     c.priority};
    auto r = Run(argv, port, c.fingerprint, false, "ping\n", 5);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->reply, "ping\n");
  }
}

}  // namespace
}  // namespace quarl::tls
