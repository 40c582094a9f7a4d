// ECH on the stream TLS server: our ECH client's inner hello is opened and
// served, keys come inline or from a safe-path file that is reloaded, and
// bad key texts fail as documented.
#include "proxycore/listener/tls13/ech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/common/path/path.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/hpke.h"
#include "proxycore/component/tls/uclient.h"
#include "proxycore/component/tls/wire.h"
#include "proxycore/listener/tls13/testing.h"
#include "proxycore/listener/tls13/tls13.h"

namespace quarl::listener::tls13 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct ECHServerTest : ::testing::Test {
  asio::io_context io;
  ca::testing::Chain chain = ca::testing::MakeChain();
  std::string dir;
  std::string old_home;

  void SetUp() override {
    char tmpl[] = "/tmp/ech-server-XXXXXX";
    dir = ::mkdtemp(tmpl);
    old_home = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir);
  }
  void TearDown() override {
    constant::Path().SetHomeDir(old_home);
    std::filesystem::remove_all(dir);
  }

  struct Outcome {
    Result<void> client = {};
    bool client_accepted = false;
    Bytes retry_configs;
    Result<void> server = {};
    bool server_accepted = false;
    bool server_retried = false;
    std::string server_name;
    std::string echoed;
  };

  // One handshake of our client (with `config_list`) against the server
  // (with `keys`), and "ping" echoed.
  // `groups`: the server's key-share groups (empty: its defaults).
  Outcome Run(const ECHKeySourcePtr& keys, const Bytes& config_list,
              std::vector<uint16_t> groups = {}) {
    auto [a, b] = net::testing::ConnPair(io);
    quic::tls::ServerConfig scfg;
    auto cert = std::make_shared<ca::Certificate>();
    cert->chain = {chain.leaf.cert, chain.inter.cert};
    cert->key = chain.leaf.key;
    scfg.Certificate = cert;
    if (keys) keys->Apply(scfg);
    if (!groups.empty()) scfg.Groups = std::move(groups);
    Outcome out;
    asio::co_spawn(
        io,
        [](net::ConnPtr c, quic::tls::ServerConfig cfg, Outcome* out) -> asio::awaitable<void> {
          auto s = co_await Server(c, std::move(cfg));
          if (!s) {
            out->server = Unexpected(s.error());
            (void)c->Close();
            co_return;
          }
          out->server_accepted = (*s)->ECHAccepted();
          out->server_retried = (*s)->SawHelloRetryRequest();
          out->server_name = (*s)->ServerName();
          std::array<uint8_t, 64> buf;
          auto n = co_await (*s)->Read(buf);
          if (n) (void)co_await (*s)->Write(std::span(buf).first(*n));
        }(b, std::move(scfg), &out),
        asio::detached);
    auto pool = std::make_shared<ca::CertPool>();
    pool->AddCert(chain.root.cert.get());
    auto tcfg = std::make_shared<ca::TLSConfig>();
    tcfg->ServerName = "localhost";
    tcfg->RootCAs = pool;
    auto ucfg = tls::UConfig(tcfg, {"http/1.1"});
    ucfg.EncryptedClientHelloConfigList = config_list;
    out.client = net::testing::RunCo(
        io,
        [](net::ConnPtr c, tls::UTLSConfig ucfg, Outcome* out) -> asio::awaitable<Result<void>> {
          auto u = tls::UClient(c, ucfg, tls::GetFingerprint("chrome").first);
          if (!u) co_return Unexpected(u.error());
          auto r = co_await (*u)->Handshake(Context::Background());
          out->client_accepted = (*u)->ECHAccepted();
          out->retry_configs = (*u)->ECHRetryConfigs();
          if (!r) co_return r;
          const char ping[] = "ping";
          (void)co_await (*u)->Write({reinterpret_cast<const uint8_t*>(ping), 4});
          std::array<uint8_t, 64> buf;
          auto n = co_await (*u)->Read(buf);
          if (n) out->echoed.assign(reinterpret_cast<char*>(buf.data()), *n);
          co_return Result<void>{};
        }(a, ucfg, &out),
        10s);
    io.restart();
    io.run_for(20ms);
    return out;
  }
};

TEST_F(ECHServerTest, OurClientsInnerHelloIsServed) {
  auto k = testing::MakeECHKeys(7, "public.example");
  auto src = LoadECHKey(k.pem);
  ASSERT_TRUE(src) << src.error().Message();
  auto out = Run(*src, k.config_list);
  ASSERT_TRUE(out.client) << out.client.error().Message();
  ASSERT_TRUE(out.server) << out.server.error().Message();
  EXPECT_TRUE(out.client_accepted);
  EXPECT_TRUE(out.server_accepted);
  EXPECT_EQ(out.server_name, "localhost");  // the inner name, not the public one
  EXPECT_EQ(out.echoed, "ping");
  // Without ECH from the client the server serves the plain hello.
  auto plain = Run(*src, {});
  ASSERT_TRUE(plain.client) << plain.client.error().Message();
  EXPECT_FALSE(plain.server_accepted);
}

// Chrome's hello shares no P-256 key: the server asks for one in a
// retry request that keeps ECH, and serves the second inner hello.
TEST_F(ECHServerTest, InnerHelloIsServedThroughAHelloRetryRequest) {
  auto k = testing::MakeECHKeys(7, "public.example");
  auto src = LoadECHKey(k.pem);
  ASSERT_TRUE(src) << src.error().Message();
  auto out = Run(*src, k.config_list, {0x0017});
  ASSERT_TRUE(out.client) << out.client.error().Message();
  ASSERT_TRUE(out.server) << out.server.error().Message();
  EXPECT_TRUE(out.server_retried);
  EXPECT_TRUE(out.client_accepted);
  EXPECT_TRUE(out.server_accepted);
  EXPECT_EQ(out.server_name, "localhost");
  EXPECT_EQ(out.echoed, "ping");
}

// A client sealing to keys the server does not hold is served on its
// outer hello for the public name, told no retry configurations (the keys
// loaded here offer none), and ends the handshake itself.
TEST_F(ECHServerTest, KeysForAnotherConfigurationAreRejectedWithoutRetryConfigs) {
  auto served = testing::MakeECHKeys(1, "localhost");
  auto other = testing::MakeECHKeys(1, "localhost");  // same id, other key
  auto src = LoadECHKey(served.pem);
  ASSERT_TRUE(src);
  auto out = Run(*src, other.config_list);
  ASSERT_FALSE(out.client);
  EXPECT_THAT(out.client.error().Message(), HasSubstr("server rejected ECH"));
  EXPECT_FALSE(out.server_accepted);
  EXPECT_TRUE(out.retry_configs.empty());
  // A client without ECH is told nothing.
  auto plain = Run(*src, {});
  ASSERT_TRUE(plain.client) << plain.client.error().Message();
  EXPECT_TRUE(plain.retry_configs.empty());
}

// A payload that opens under our key but holds no inner hello was meant for
// us and is broken: the handshake ends with illegal_parameter, and the
// outer hello is not served in its place.
TEST_F(ECHServerTest, OpenedPayloadWithoutAnInnerHelloIsRefused) {
  testing::FixedECHKey key;
  const std::vector<Bytes> inners = {
      {},                                     // nothing at all
      {1, 0, 0},                              // a cut message header
      {2, 0, 0, 4, 3, 3, 0, 0},               // not a client hello
      Bytes(200, 0xab),                       // noise
  };
  for (const auto& bad : inners) {
    SCOPED_TRACE(bad.size());
    auto outer = key.SealOuter(bad);
    ASSERT_TRUE(outer);
    auto opened = OpenECH(key.keys, *outer);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->alert, 47);
    EXPECT_TRUE(opened->inner.empty());

    // Over the wire: one record with the hello, one alert record back.
    auto [a, b] = net::testing::ConnPair(io);
    quic::tls::ServerConfig scfg;
    auto cert = std::make_shared<ca::Certificate>();
    cert->chain = {chain.leaf.cert};
    cert->key = chain.leaf.key;
    scfg.Certificate = cert;
    scfg.OpenECH = [&key](std::span<const uint8_t> h) { return OpenECH(key.keys, h); };
    Result<void> server = {};
    asio::co_spawn(
        io,
        [](net::ConnPtr c, quic::tls::ServerConfig cfg, Result<void>* out) -> asio::awaitable<void> {
          auto s = co_await Server(c, std::move(cfg));
          if (!s) *out = Unexpected(s.error());
          (void)c->Close();
        }(b, std::move(scfg), &server),
        asio::detached);
    Bytes record(5 + outer->size());
    record[0] = 0x16;
    record[1] = 0x03;
    record[2] = 0x01;
    record[3] = static_cast<uint8_t>(outer->size() >> 8);
    record[4] = static_cast<uint8_t>(outer->size());
    std::copy(outer->begin(), outer->end(), record.begin() + 5);
    auto answer = net::testing::RunCo(
        io,
        [](net::ConnPtr c, Bytes rec) -> asio::awaitable<Bytes> {
          if (!co_await c->Write(rec)) co_return Bytes{};
          Bytes got;
          std::array<uint8_t, 64> buf;
          while (got.size() < 7) {
            auto n = co_await c->Read(buf);
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
          }
          co_return got;
        }(a, record),
        10s);
    io.restart();
    io.run_for(20ms);
    const Bytes alert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 47};
    EXPECT_EQ(answer, alert);
    ASSERT_FALSE(server);
    EXPECT_THAT(server.error().Message(), HasSubstr("malformed inner client hello"));
  }
}

TEST_F(ECHServerTest, KeyFileIsReloadedWhenItChanges) {
  auto first = testing::MakeECHKeys(1, "public.example");
  auto second = testing::MakeECHKeys(2, "public.example");
  std::ofstream(dir + "/ech.pem") << first.pem;
  auto src = LoadECHKey("ech.pem");
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_TRUE(Run(*src, first.config_list).server_accepted);
  EXPECT_FALSE(Run(*src, second.config_list).server_accepted);
  std::this_thread::sleep_for(20ms);  // a modification time of its own
  std::ofstream(dir + "/ech.pem") << second.pem;
  EXPECT_TRUE(Run(*src, second.config_list).server_accepted);
  // A broken rewrite keeps the keys that were loaded.
  std::ofstream(dir + "/ech.pem") << "-----BEGIN ECH KEYS-----\nAAA=\n-----END ECH KEYS-----\n";
  EXPECT_TRUE(Run(*src, second.config_list).server_accepted);
}

TEST_F(ECHServerTest, KeyTextErrors) {
  auto good = testing::MakeECHKeys(1, "public.example");
  EXPECT_EQ(*LoadECHKey(""), nullptr);
  std::string other_pem = chain.leaf.CertPEM();
  std::string bad_keys = "-----BEGIN ECH KEYS-----\n" + crypto::Base64Encode(Bytes{0, 1, 2}) +
                         "\n-----END ECH KEYS-----\n";
  std::ofstream(dir + "/cert.pem") << other_pem;
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {other_pem, "invalid ECH keys pem"},
      {bad_keys, "parse ECH keys: "},
      {"missing.pem", "parse ECH keys failed, maybe format error:"},
      {"/etc/passwd", "path is not subpath of home directory"},
      {"cert.pem", "invalid ECH keys pem"},
  };
  for (auto& c : cases) {
    auto r = LoadECHKey(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace quarl::listener::tls13
