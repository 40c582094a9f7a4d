// Pinning, trust and client certificates of the certificate store against
// `openssl s_server` serving a root -> intermediate -> leaf chain.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/common/path/path.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/ca/testing.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::interop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
  bool ok = false;
  std::string verify_error;
  std::string body;
};

class SServer : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = FindBinary("openssl");
    if (openssl_.empty()) QUARL_SKIP_OR_FAIL() << "openssl binary not found; install the openssl package";
    dir_ = fs::temp_directory_path() / ("ca-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    constant::SetHomeDir(dir_.string());
    chain_ = ca::testing::MakeChain();
    client_root_ = ca::testing::Issue("Client Root", nullptr, true, -172800);
    Write("leaf.pem", chain_.leaf.CertPEM());
    Write("leaf.key", chain_.leaf.KeyPEM());
    Write("inter.pem", chain_.inter.CertPEM());
    Write("client-root.pem", client_root_.CertPEM());
    port_ = net::testing::FreeLoopbackPort();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{openssl_, "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(port_), "-cert",
                                 (dir_ / "leaf.pem").string(), "-key", (dir_ / "leaf.key").string(),
                                 "-cert_chain", (dir_ / "inter.pem").string(), "-verify", "1",
                                 "-CAfile", (dir_ / "client-root.pem").string(), "-www"},
        (dir_ / "s_server.log").string());
    int fd = ConnectLoopback(port_, 10s);
    ASSERT_GE(fd, 0) << "s_server did not come up";
    ::close(fd);
    // Only what the test adds is trusted.
    ca::internal::SetEnvironment(true, true);
    ca::ResetCertificate();
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    auto tmp = dir_ / (name + ".tmp");
    std::ofstream(tmp) << text;
    fs::rename(tmp, dir_ / name);
  }

  Outcome Handshake(ca::TLSConfigPtr cfg) {
    Outcome out;
    cfg->ServerName = "localhost";
    auto ctx = ca::NewSSLContext(cfg);
    EXPECT_TRUE(ctx);
    int fd = ConnectLoopback(port_, 5s);
    EXPECT_GE(fd, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(ctx->get());
    EXPECT_TRUE(ca::ConfigureSSL(ssl, *cfg));
    SSL_set_fd(ssl, fd);
    out.ok = SSL_connect(ssl) == 1;
    if (auto e = ca::TakeVerifyError()) out.verify_error = e->Message();
    if (out.ok) {
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) out.body.append(buf, n);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return out;
  }

  Outcome WithPin(const std::string& pin) {
    ca::Option opt;
    opt.Fingerprint = pin;
    auto cfg = ca::GetTLSConfig(opt);
    EXPECT_TRUE(cfg) << pin;
    return Handshake(*cfg);
  }

  std::string openssl_;
  fs::path dir_;
  ca::testing::Chain chain_;
  ca::testing::Issued client_root_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(SServer, PinsDecideAlone) {
  EXPECT_TRUE(WithPin(chain_.leaf.Fingerprint()).ok);
  EXPECT_TRUE(WithPin(chain_.inter.Fingerprint()).ok);
  // The root is not sent by the server; another chain's leaf never matches.
  for (const auto& pin : {chain_.root.Fingerprint(), ca::testing::MakeChain().leaf.Fingerprint()}) {
    auto r = WithPin(pin);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.verify_error, "certificate fingerprints do not match");
  }
  for (std::string bad : {std::string("chrome"), chain_.leaf.Fingerprint().substr(0, 40),
                          chain_.leaf.Fingerprint().substr(0, 62) + "zz"}) {
    ca::Option opt;
    opt.Fingerprint = bad;
    EXPECT_FALSE(ca::GetTLSConfig(opt)) << bad;
  }
}

TEST_F(SServer, StandardVerificationUsesTheGlobalPool) {
  auto plain = [&] {
    auto cfg = ca::GetTLSConfig({});
    EXPECT_TRUE(cfg);
    return Handshake(*cfg);
  };
  auto before = plain();
  EXPECT_FALSE(before.ok);
  EXPECT_NE(before.verify_error.find("unable to get local issuer"), std::string::npos)
      << before.verify_error;
  ASSERT_TRUE(ca::AddCertificate(chain_.root.CertPEM()));
  EXPECT_TRUE(plain().ok);
}

TEST_F(SServer, WatchedClientKeyPairReplacedMidRun) {
  auto a = ca::testing::Issue("client-a", &client_root_, false);
  auto b = ca::testing::Issue("client-b", &client_root_, false);
  Write("client.pem", a.CertPEM());
  Write("client.key", a.KeyPEM());
  ca::Option opt;
  opt.Fingerprint = chain_.leaf.Fingerprint();
  opt.Certificate = "client.pem";
  opt.PrivateKey = "client.key";
  auto cfg = ca::GetTLSConfig(opt);
  ASSERT_TRUE(cfg) << cfg.error().Message();

  auto first = Handshake(*cfg);
  ASSERT_TRUE(first.ok);
  EXPECT_NE(first.body.find("client-a"), std::string::npos) << first.body.substr(0, 2000);

  Write("client.key", b.KeyPEM());
  Write("client.pem", b.CertPEM());
  Outcome next;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    next = Handshake(*cfg);
    if (next.body.find("client-b") != std::string::npos) break;
  }
  EXPECT_NE(next.body.find("client-b"), std::string::npos) << next.body.substr(0, 2000);
}

}  // namespace
}  // namespace quarl::interop
