// The resolver against a real upstream: unbound on loopback ports (UDP, TCP,
// TLS with a certificate made here), serving local data.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "proxycore/component/ca/ca.h"
#include "proxycore/dns/resolver.h"
#include "proxycore/dns/testing.h"
#include "proxycore/dns/util.h"
#include "tests/testing/require.h"

extern char** environ;

namespace quarl::dns {
namespace {

using testing::RunCo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;


class Unbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (system("command -v unbound >/dev/null && command -v openssl >/dev/null") != 0) return;
    dir_ = fs::temp_directory_path() / ("dns2-unbound-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::string d = dir_.string();
    std::string gen =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
    if (system(gen.c_str()) != 0) return;
    port_ = testing::FreeLoopbackPort();
    tls_port_ = testing::FreeLoopbackPort();
    std::ofstream(d + "/unbound.conf")
        << "server:\n"
        << "  interface: 127.0.0.1@" << port_ << "\n"
        << "  interface: 127.0.0.1@" << tls_port_ << "\n"
        << "  tls-port: " << tls_port_ << "\n"
        << "  tls-service-key: \"" << d << "/key.pem\"\n"
        << "  tls-service-pem: \"" << d << "/cert.pem\"\n"
        << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
        << "  directory: \"" << d << "\"\n  pidfile: \"" << d << "/unbound.pid\"\n"
        << "  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n  verbosity: 0\n"
        << "  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
        << "  local-zone: \"test.\" static\n"
        << "  local-data: \"a.test. 300 IN A 192.0.2.1\"\n"
        << "  local-data: \"b.test. 300 IN A 10.1.2.3\"\n"
        << "  local-data: \"t.test. 300 IN TXT hello\"\n"
        << "remote-control:\n  control-enable: no\n";
    std::string conf = d + "/unbound.conf";
    const char* argv[] = {"unbound", "-d", "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "unbound", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
      return;
    }
    // Ready once it answers over UDP.
    asio::io_context io;
    auto c = Client("");
    for (int i = 0; i < 50; ++i) {
      auto [ctx, cancel] = WithTimeout(Background(), 200ms);
      auto r = RunCo(io, c->ExchangeContext(ctx, NewQuery("a.test.", kTypeA)));
      cancel();
      if (r && !r->answer.empty()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  static void TearDownTestSuite() {
    StopUnbound();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static void StopUnbound() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  void SetUp() override {
    if (!ready_) QUARL_SKIP_OR_FAIL() << "unbound/openssl not available or did not start";
  }
  static ClientPtr Client(std::string kind, std::map<std::string, std::string> params = {}) {
    uint16_t p = kind == "tcp-tls" ? tls_port_ : port_;
    return newClient("127.0.0.1:" + std::to_string(p), kind, params, NewDNSDialer(nullptr, nullptr, ""));
  }
  static std::string Text(const char* kind) {
    std::string k = kind;
    uint16_t p = k == "tls" ? tls_port_ : port_;
    return k + "://127.0.0.1:" + std::to_string(p);
  }

  static inline fs::path dir_;
  static inline pid_t pid_ = 0;
  static inline uint16_t port_ = 0, tls_port_ = 0;
  static inline bool ready_ = false;
};

TEST_F(Unbound, ResolverOverUdpTcpAndTls) {
  std::ifstream f(dir_ / "cert.pem");
  std::string pem((std::istreambuf_iterator<char>(f)), {});
  for (const char* kind : {"udp", "tcp", "tls"}) {
    Config cfg;
    cfg.NameServer = *ParseNameServers({Text(kind)}, false);
    auto rs = NewResolver(cfg);
    asio::io_context io;
    if (std::string(kind) == "tls") {
      // An unknown certificate is refused, and accepted once trusted.
      auto refused = RunCo(io, rs.Main->LookupIPv4(Background(), "a.test"));
      EXPECT_FALSE(refused) << kind;
      ASSERT_TRUE(ca::AddCertificate(pem));
    }
    auto ips = RunCo(io, rs.Main->LookupIPv4(Background(), "a.test"));
    ASSERT_TRUE(ips) << kind << ": " << ips.error().Message();
    ASSERT_EQ(ips->size(), 1u);
    EXPECT_EQ((*ips)[0].String(), "192.0.2.1") << kind;
    auto txt = RunCo(io, rs.Main->ExchangeContext(Background(), NewQuery("t.test.", kTypeTXT)));
    ASSERT_TRUE(txt) << kind;
    EXPECT_EQ(txt->answer.size(), 1u);
  }
  ca::ResetCertificate();
}

TEST_F(Unbound, FallbackFilterAgainstRealAnswers) {
  Config cfg;
  cfg.NameServer = *ParseNameServers({Text("udp")}, false);
  cfg.Fallback = *ParseNameServers({"rcode://name_error"}, false);
  cfg.FallbackIPFilter = {
      [](const netip::Addr& a) { return netip::Prefix::Parse("10.0.0.0/8")->Contains(a); }};
  auto rs = NewResolver(cfg);
  asio::io_context io;
  auto kept = RunCo(io, rs.Main->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(msgToIP(*kept)[0].String(), "192.0.2.1");
  auto replaced = RunCo(io, rs.Main->ExchangeContext(Background(), NewQuery("b.test.", kTypeA)));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->header.rcode, kRcodeNameError);
  EXPECT_TRUE(replaced->answer.empty());
}

// It stops unbound, so it sorts last for runs of the whole suite in one process.
TEST_F(Unbound, ZzCacheAnswersAfterTheUpstreamIsGone) {
  Config cfg;
  cfg.NameServer = *ParseNameServers({Text("udp")}, false);
  auto rs = NewResolver(cfg);
  asio::io_context io;
  auto first = RunCo(io, rs.Main->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->answer[0].ttl, 300u);
  StopUnbound();
  ready_ = false;
  std::this_thread::sleep_for(1100ms);
  auto cached = RunCo(io, rs.Main->ExchangeContext(Background(), NewQuery("a.test.", kTypeA)));
  ASSERT_TRUE(cached);
  EXPECT_EQ(msgToIP(*cached)[0].String(), "192.0.2.1");
  EXPECT_LT(cached->answer[0].ttl, 300u);
  EXPECT_GE(cached->answer[0].ttl, 296u);  // expiry is kept to the whole second
  // Lookups with the name in another letter case are different questions.
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  auto upper = RunCo(io, rs.Main->ExchangeContext(ctx, NewQuery("A.test.", kTypeA)));
  cancel();
  EXPECT_FALSE(upper);
}

}  // namespace
}  // namespace quarl::dns
