// Proxy listeners behind TLS, driven by curl as an HTTPS-proxy client.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxycore/common/path/path.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/testing.h"
#include "proxycore/listener/tls13/testing.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::listener {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TLSListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tls-listener-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A CA with a client certificate it signed, a stray self-signed client
    // certificate, and a server certificate.
    std::string cmd = fmt::format(
        "cd {} && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=ca -keyout ca.key -out ca.crt && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj /CN=client -keyout client.key -out client.csr && "
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-out client.crt && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=stray -keyout stray.key -out stray.crt && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=server -keyout server.key -out server.crt && echo ok",
        dir_);
    ok_ = testing::Sh(cmd + " 2>/dev/null").find("ok") != std::string::npos;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    if (!ok_) QUARL_SKIP_OR_FAIL() << "openssl could not make the test certificates";
    old_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir_);
    ::quarl::inbound::SetDefaultExecutor(io_.Executor());
    tunnel_ = std::make_shared<testing::DirectTunnel>();
    origin_ = std::make_unique<testing::Origin>(io_.Executor());
  }
  void TearDown() override {
    for (auto& l : open_) (void)l->Close();
    if (!old_home_.empty()) constant::Path().SetHomeDir(old_home_);
  }

  // Opens a `listeners` entry on a free loopback port; gives its address.
  Result<std::string> Open(const std::string& type, const std::string& extra) {
    auto l = ParseListener(structure::FromJson(nlohmann::ordered_json::parse(fmt::format(
        R"({{"type": "{}", "name": "t", "listen": "127.0.0.1", "users": []{}}})", type, extra))));
    if (!l) return Unexpected(l.error());
    if (auto r = (*l)->Listen(tunnel_); !r) return Unexpected(r.error());
    open_.push_back(*l);
    return (*l)->Address();
  }

  std::string Curl(const std::string& args) {
    return testing::Sh(fmt::format("cd {} && curl -sS -m 5 {} http://127.0.0.1:{}/p 2>&1", dir_,
                                   args, origin_->Port()));
  }

  static inline std::string dir_;
  static inline bool ok_ = false;
  std::string old_home_;
  testing::IoThread io_;
  std::shared_ptr<testing::DirectTunnel> tunnel_;
  std::unique_ptr<testing::Origin> origin_;
  std::vector<constant::InboundListenerPtr> open_;
};

constexpr const char* kServerCert = R"(, "certificate": "server.crt", "private-key": "server.key")";

// An ECH-enabled TLS listener: bssl-tool (BoringSSL) as the ECH client gets
// its inner hello accepted (also through a retry request) and proxies
// through it.
TEST_F(TLSListenerTest, EchKeyServesBoringSSLsEncryptedHello) {
  if (interop::FindBinary("bssl-tool").empty()) {
    QUARL_SKIP_OR_FAIL() << "bssl-tool (android-boringssl) is not installed";
  }
  auto keys = tls13::testing::MakeECHKeys(3, "public.example");
  {
    std::ofstream f(dir_ + "/ech.list", std::ios::binary);
    f.write(reinterpret_cast<const char*>(keys.config_list.data()),
            static_cast<std::streamsize>(keys.config_list.size()));
  }
  std::ofstream(dir_ + "/ech.pem") << keys.pem;
  // The last: a P-384 share, which the listener does not take, so that it
  // asks for P-256 in a retry request that keeps ECH.
  struct Case {
    std::string key, curves;
  } cases[] = {{nlohmann::json(keys.pem).dump(), ""},
               {R"("ech.pem")", ""},
               {R"("ech.pem")", "-curves P-384:P-256"}};
  for (const auto& [key, curves] : cases) {
    SCOPED_TRACE(key + curves);
    auto addr = Open("http", std::string(kServerCert) + R"(, "ech-key": )" + key);
    ASSERT_TRUE(addr) << addr.error().Message();
    std::string out = testing::Sh(fmt::format(
        "cd {0} && (printf 'GET http://127.0.0.1:{1}/p HTTP/1.1\\r\\nHost: 127.0.0.1:{1}\\r\\n\\r\\n'; sleep 1) | "
        "timeout 5 bssl-tool client -connect {2} -server-name localhost -ech-config-list ech.list {3} 2>&1",
        dir_, origin_->Port(), *addr, curves));
    EXPECT_THAT(out, HasSubstr("Encrypted ClientHello: yes"));
    if (!curves.empty()) {
      EXPECT_THAT(out, HasSubstr("ECDHE curve: P-256")) << out;
    }
    EXPECT_THAT(out, HasSubstr("GET /p body=0"));
  }
}

// A REALITY entry in front of a TLS proxy listener or a protocol server: a
// client that does not prove itself (curl) is relayed to the dest and served
// by it.
TEST_F(TLSListenerTest, RealityEntryRelaysStrangersToDest) {
  auto dest = Open("http", kServerCert);
  ASSERT_TRUE(dest) << dest.error().Message();
  for (const char* type : {"mixed", "vless", "vmess", "trojan"}) {
    SCOPED_TRACE(type);
    auto addr = Open(type, fmt::format(R"(, "reality-config": {{"dest": "{}",
        "private-key": "SMPzxPVnbk9ZOEYVuqHmN0EZXwQ5yB3Ynsi5o5E2FWI", "short-id": ["ab"],
        "server-names": ["server"]}})",
                                       *dest));
    ASSERT_TRUE(addr) << addr.error().Message();
    EXPECT_THAT(Curl(fmt::format("--proxy-insecure -x https://{}", *addr)),
                HasSubstr("GET /p body=0"));
    // A plain proxy request is relayed too, and the TLS dest refuses it.
    EXPECT_THAT(Curl(fmt::format("-x http://{}", *addr)), Not(HasSubstr("body=0")));
  }
}

TEST_F(TLSListenerTest, HttpAndMixedEntriesSpeakTLS) {
  for (const char* type : {"http", "mixed"}) {
    SCOPED_TRACE(type);
    auto addr = Open(type, kServerCert);
    ASSERT_TRUE(addr) << addr.error().Message();
    // Forwarding and CONNECT inside TLS.
    EXPECT_THAT(Curl(fmt::format("--proxy-insecure -x https://{}", *addr)),
                HasSubstr("GET /p body=0"));
    EXPECT_THAT(Curl(fmt::format("-p --proxy-insecure -x https://{}", *addr)),
                HasSubstr("GET /p body=0"));
    EXPECT_EQ(tunnel_->Last()->InName, "t");
    // A plain client gets nothing through, and the port keeps serving.
    EXPECT_THAT(Curl(fmt::format("-x http://{}", *addr)), Not(HasSubstr("body=0")));
    // The certificate is checked like any other: unknown issuer refused,
    // trusted when named.
    EXPECT_THAT(Curl(fmt::format("-x https://{}", *addr)), Not(HasSubstr("body=0")));
    EXPECT_THAT(Curl(fmt::format("--proxy-cacert server.crt -x https://{}", *addr)),
                Not(HasSubstr("body=0")))
        << "the certificate's name is server, not 127.0.0.1";
    EXPECT_THAT(Curl(fmt::format("--proxy-insecure -x https://{}", *addr)),
                HasSubstr("GET /p body=0"));
  }
}

TEST_F(TLSListenerTest, SocksEntrySpeaksTLS) {
  auto addr = Open("socks", kServerCert);
  ASSERT_TRUE(addr) << addr.error().Message();
  // A SOCKS5 greeting and CONNECT inside TLS, then an HTTP request through.
  const int port = origin_->Port();
  std::string out = testing::Sh(fmt::format(
      "(printf '\\005\\001\\000\\005\\001\\000\\001\\177\\000\\000\\001\\{:03o}\\{:03o}'; "
      "sleep 0.3; printf 'GET /s HTTP/1.0\\r\\n\\r\\n'; sleep 1) | "
      "timeout 3 openssl s_client -quiet -connect {} 2>/dev/null",
      port >> 8, port & 0xff, *addr));
  EXPECT_THAT(out, HasSubstr("GET /s body=0"));
  EXPECT_EQ(tunnel_->Last()->Type, constant::Type::kSocks5);
}

TEST_F(TLSListenerTest, ClientCertificatePolicies) {
  const std::string none = "", signed_cert = "--proxy-cert client.crt --proxy-key client.key",
                    stray = "--proxy-cert stray.crt --proxy-key stray.key";
  struct Case {
    const char* options;
    bool none_ok, signed_ok, stray_ok;
  } cases[] = {
      {"", true, true, true},
      {R"(, "client-auth-type": "request")", true, true, true},
      {R"(, "client-auth-type": "require-any")", false, true, true},
      {R"(, "client-auth-type": "verify-if-given", "client-auth-cert": "ca.crt")", true, true,
       false},
      {R"(, "client-auth-type": "require-and-verify", "client-auth-cert": "ca.crt")", false, true,
       false},
      // Roots without a policy mean require-and-verify.
      {R"(, "client-auth-cert": "ca.crt")", false, true, false},
      // A policy name it does not know, without roots: no certificate asked.
      {R"(, "client-auth-type": "Require-And-Verify")", true, true, true},
  };
  // With an ECH key the port runs the core's own TLS 1.3 server: the same
  // policies hold there for a client that sends no encrypted hello.
  const std::string ech =
      std::string(R"(, "ech-key": )") +
      nlohmann::json(tls13::testing::MakeECHKeys(3, "public.example").pem).dump();
  for (const std::string& port : {std::string(), ech}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.options) + (port.empty() ? "" : " (ech port)"));
      auto addr = Open("mixed", std::string(kServerCert) + port + c.options);
      ASSERT_TRUE(addr) << addr.error().Message();
      auto through = [&](const std::string& cert) {
        return Curl(fmt::format("--proxy-insecure {} -x https://{}", cert, *addr))
                   .find("GET /p body=0") != std::string::npos;
      };
      EXPECT_EQ(through(none), c.none_ok);
      EXPECT_EQ(through(signed_cert), c.signed_ok);
      EXPECT_EQ(through(stray), c.stray_ok);
    }
  }
}

TEST_F(TLSListenerTest, OptionConflictsAndFailuresLeaveNothingOpen) {
  // Free port that the failing entries name; it must stay free.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(probe);
  const std::string port = fmt::format(R"(, "port": {})", ntohs(sa.sin_port));

  const std::string reality =
      R"(, "reality-config": {"dest": "a:443", "private-key": "k", "short-id": [""], "server-names": ["a"]})";
  struct Case {
    std::string options;
    const char* err;
  } cases[] = {
      {std::string(kServerCert) + R"(, "ech-key": "x")", "parse ECH keys failed"},
      {kServerCert + reality, "certificate is unavailable in reality"},
      {R"(, "client-auth-cert": "ca.crt")" + reality, "client-auth is unavailable in reality"},
      {reality, "decode private key"},
      {R"(, "reality-config": {"dest": "a:443", "private-key": "k", "server-names": ["a"]})",
       "key 'short-id' missing"},
      {R"(, "certificate": "/etc/ssl/x.crt", "private-key": "/etc/ssl/x.key")",
       "path is not subpath of home directory"},
      {R"(, "certificate": "server.crt", "private-key": "client.key")", "parse certificate failed"},
      // Roots are loaded even without a certificate: a bad one is an error.
      {R"(, "client-auth-type": "verify-if-given", "client-auth-cert": "missing.crt")",
       "parse certificate failed"},
  };
  for (const auto& c : cases) {
    // The protocol servers apply the same front rules to REALITY.
    const bool front = c.options.find("reality") != std::string::npos;
    for (const char* type : {"socks", "vless", "vmess", "trojan"}) {
      if (!front && std::string_view(type) != "socks") continue;
      SCOPED_TRACE(std::string(type) + c.options);
      auto addr = Open(type, c.options + port);
      ASSERT_FALSE(addr);
      EXPECT_THAT(addr.error().Message(), HasSubstr(c.err));
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "port left open";
      ::close(fd);
    }
  }

  // Half a pair, or an ECH key without a certificate, serves in the clear.
  for (const char* opt :
       {R"(, "certificate": "server.crt")", R"(, "private-key": "server.key", "ech-key": "x")"}) {
    SCOPED_TRACE(opt);
    auto addr = Open("http", opt);
    ASSERT_TRUE(addr) << addr.error().Message();
    EXPECT_THAT(Curl(fmt::format("-x http://{}", *addr)), HasSubstr("GET /p body=0"));
  }
}

}  // namespace
}  // namespace quarl::listener
