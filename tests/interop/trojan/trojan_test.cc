// The Trojan outbound against the trojan server (trojan-gfw 1.16, a black
// box) on loopback ports, with a certificate chain made for the test: TCP
// streams through both TLS engines, UDP datagrams, certificate pins and
// trust, and the server's fallback origin for a wrong password. Skipped
// only when the server is not installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/trojan/trojan.h"
#include "tests/interop/peer.h"
#include "tests/testing/require.h"

namespace quarl::outbound {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using interop::Echo;
using interop::EchoThrough;
using interop::Meta;
using interop::Pattern;
using interop::UDPEcho;
using structure::Value;
using structure::ValueMap;

const char* kServer = "/usr/bin/trojan";
const std::string kPassword = "interop-trojan-pw";

class TrojanServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kServer, X_OK) != 0) QUARL_SKIP_OR_FAIL() << "trojan is not installed";
    dir_ = std::filesystem::temp_directory_path() /
           ("trojan-interop-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    chain_ = ca::testing::MakeChain();
    std::ofstream(dir_ / "cert.pem") << chain_.leaf.CertPEM() << chain_.inter.CertPEM();
    std::ofstream(dir_ / "key.pem") << chain_.leaf.KeyPEM();
    peer_ = interop::StartPeer(
        [&](uint16_t) {
          std::ofstream(dir_ / "config.json") << Config();
          return std::vector<std::string>{kServer, "-c", (dir_ / "config.json").string()};
        },
        &port_, {.mute_stdout = true, .mute_stderr = true});
    ASSERT_TRUE(peer_) << "trojan did not start";
  }
  void TearDown() override {
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Config() const {
    std::ostringstream o;
    o << R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" << port_
      << R"(,"remote_addr":"127.0.0.1","remote_port":)" << fallback_.port() << R"(,"password":[")"
      << kPassword << R"("],"log_level":3,)"
      << R"("ssl":{"cert":")" << (dir_ / "cert.pem").string() << R"(","key":")"
      << (dir_ / "key.pem").string()
      << R"(","key_password":"","prefer_server_cipher":true,"alpn":["http/1.1"],)"
      << R"("reuse_session":true,"session_ticket":false,"session_timeout":600,)"
      << R"("plain_http_response":"","curves":"","dhparam":""},)"
      << R"("tcp":{"prefer_ipv4":false,"no_delay":true,"keep_alive":true,"reuse_port":false,)"
      << R"("fast_open":false,"fast_open_qlen":20},"mysql":{"enabled":false}})";
    return o.str();
  }

  std::shared_ptr<Trojan> Adapter(std::vector<std::pair<std::string, Value>> extra) {
    ValueMap m;
    m.Set("name", Value("tj"));
    m.Set("server", Value("127.0.0.1"));
    m.Set("port", Value(int(port_)));
    m.Set("password", Value(kPassword));
    m.Set("udp", Value(true));
    for (auto& [k, v] : extra) m.Set(k, std::move(v));
    structure::Decoder d({.TagFamily = "proxy",
                          .WeakTyping = true,
                          .KeyNormalizer = structure::UnderscoreToHyphen()});
    TrojanOption o;
    EXPECT_TRUE(d.Decode(Value(std::move(m)), &o));
    auto a = NewTrojan(o);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : nullptr;
  }

  asio::io_context io_;
  Echo fallback_{io_, "fallback origin\n"};
  std::filesystem::path dir_;
  ca::testing::Chain chain_;
  uint16_t port_ = 0;
  std::unique_ptr<interop::Peer> peer_;
};

// 4 MiB echoed intact through each TLS engine, to an IP and to a name the
// server resolves.
TEST_F(TrojanServer, TCPEcho) {
  Echo echo(io_);
  for (std::string fp : {"", "chrome", "firefox"}) {
    auto a = Adapter({{"skip-cert-verify", Value(true)}, {"client-fingerprint", Value(fp)}});
    for (std::string host : {"127.0.0.1", "localhost"}) {
      auto c =
          RunCo(io_, a->DialContext(Background(), Meta(host + ":" + std::to_string(echo.port()))));
      ASSERT_TRUE(c) << fp << " " << c.error().Message();
      auto r = RunCo(io_, EchoThrough(*c, Pattern(4 << 20, fp.size())), std::chrono::seconds(60));
      EXPECT_TRUE(r) << fp << " " << host << ": " << (r ? "" : r.error().Message());
      (void)(*c)->Close();
    }
  }
}

// Datagrams up to the frame limit come back whole and from the echo's
// address; a larger one reaches the server as frames of 8192 bytes and the
// rest, which it relays (and the echo answers) as that many datagrams.
TEST_F(TrojanServer, UDP) {
  UDPEcho echo(io_);
  auto dest = *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(echo.port()));
  for (std::string fp : {"", "chrome"}) {
    auto a = Adapter({{"skip-cert-verify", Value(true)}, {"client-fingerprint", Value(fp)}});
    auto pc = RunCo(
        io_, a->ListenPacketContext(Background(), Meta(dest.String(), constant::NetWork::kUDP)));
    ASSERT_TRUE(pc) << pc.error().Message();
    RunCo(io_, [&]() -> asio::awaitable<void> {
      Bytes buf(65536);
      for (size_t n : {size_t(1), size_t(1200), trojan::kMaxPacketSize}) {
        auto d = Pattern(n, uint8_t(n));
        auto w = co_await (*pc)->WriteTo(d, dest);
        EXPECT_EQ(w.value_or(0), n);
        auto r = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(r) << n;
        if (!r) co_return;
        EXPECT_EQ(r->from, dest);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->n), d) << n;
      }
      for (size_t n : {trojan::kMaxPacketSize + 1, size_t(20000)}) {
        auto big = Pattern(n, 9);
        auto w = co_await (*pc)->WriteTo(big, dest);
        EXPECT_EQ(w.value_or(0), n);
        Bytes joined;
        while (joined.size() < n) {
          auto r = co_await (*pc)->ReadFrom(buf);
          EXPECT_TRUE(r) << n;
          if (!r) co_return;
          EXPECT_EQ(r->from, dest);
          EXPECT_EQ(r->n, std::min(trojan::kMaxPacketSize, n - joined.size())) << n;
          joined.insert(joined.end(), buf.begin(), buf.begin() + r->n);
        }
        EXPECT_EQ(joined, big) << n;
      }
      auto d = Pattern(100, 3);
      EXPECT_TRUE(co_await (*pc)->WriteTo(d, dest));
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(r && Bytes(buf.begin(), buf.begin() + r->n) == d);
    }());
    (void)(*pc)->Close();
  }
}

// Trust: a pin of the leaf or of the chain's root, the root in the trust
// pool; a wrong pin and an unknown issuer fail the dial.
TEST_F(TrojanServer, Certificates) {
  Echo echo(io_);
  auto meta = Meta("127.0.0.1:" + std::to_string(echo.port()));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> extra;
    bool ok;
  } cases[] = {
      {"leaf pin", {{"fingerprint", Value(chain_.leaf.Fingerprint())}}, true},
      {"leaf pin, chrome",
       {{"fingerprint", Value(chain_.leaf.Fingerprint())}, {"client-fingerprint", Value("chrome")}},
       true},
      {"wrong pin",
       {{"fingerprint", Value(ca::testing::Issue("Other", nullptr, true).Fingerprint())}},
       false},
      {"unknown issuer", {}, false},
      {"unknown issuer, chrome", {{"client-fingerprint", Value("chrome")}}, false},
  };
  for (auto& c : cases) {
    auto a = Adapter(c.extra);
    auto r = RunCo(io_, a->DialContext(Background(), meta));
    EXPECT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_EQ(
          r.error().Message().rfind("127.0.0.1:" + std::to_string(port_) + " connect error", 0), 0u)
          << r.error().Message();
      continue;
    }
    EXPECT_TRUE(RunCo(io_, EchoThrough(*r, Pattern(1000, 1)))) << c.name;
    (void)(*r)->Close();
  }
}

// A wrong password reaches the server's fallback origin instead of the
// destination; the right one never does.
TEST_F(TrojanServer, WrongPasswordMeetsFallback) {
  Echo echo(io_, "destination\n");
  auto meta = Meta("127.0.0.1:" + std::to_string(echo.port()));
  for (auto [pw, want] : std::vector<std::pair<std::string, std::string>>{
           {"not-" + kPassword, "fallback origin\n"}, {kPassword, "destination\n"}}) {
    auto a = Adapter({{"skip-cert-verify", Value(true)}, {"password", Value(pw)}});
    auto c = RunCo(io_, a->DialContext(Background(), meta));
    ASSERT_TRUE(c) << c.error().Message();
    Bytes got(want.size());
    EXPECT_TRUE(RunCo(io_, shadowaead::ReadFull(**c, got)));
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    (void)(*c)->Close();
  }
}

}  // namespace
}  // namespace quarl::outbound
