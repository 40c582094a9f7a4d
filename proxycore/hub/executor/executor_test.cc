#include "proxycore/hub/executor/executor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/common/path/path.h"
#include "proxycore/component/profile/cachefile/cachefile.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/component/tls/hello.h"
#include "proxycore/dns/server.h"
#include "proxycore/listener/auth/auth.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::executor {
namespace {

namespace fs = std::filesystem;

class ExecutorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = fs::temp_directory_path() / fs::path("executor-test-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    constant::SetHomeDir(home_.string());
    InstallConstructors();
  }
  static void TearDownTestSuite() { fs::remove_all(home_); }

  static std::unique_ptr<config::Config> MustParse(const std::string& doc) {
    auto c = config::Parse(doc);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }

  static std::string Now(const std::string& group) {
    auto proxies = tunnel::Proxies();
    auto g = std::dynamic_pointer_cast<outboundgroup::ProxyGroup>(proxies->at(group)->Adapter());
    return g ? g->Now() : "";
  }

  static inline fs::path home_;
};

TEST_F(ExecutorTest, ReadConfigErrors) {
  auto empty = home_ / "empty.yaml";
  std::ofstream(empty).close();
  auto r = ReadConfig(empty.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "configuration file " + empty.string() + " is empty");
  EXPECT_FALSE(ReadConfig((home_ / "missing.yaml").string()));

  auto bad = home_ / "bad.yaml";
  std::ofstream(bad) << "rules:\n  - MATCH,NOWHERE\n";
  EXPECT_FALSE(ParseWithPath(bad.string()));
}

TEST_F(ExecutorTest, NTPAddressBracketsIPv6) {
  EXPECT_EQ(NTPAddress("pool.ntp.org", 123), "pool.ntp.org:123");
  EXPECT_EQ(NTPAddress("192.0.2.1", 123), "192.0.2.1:123");
  EXPECT_EQ(NTPAddress("2001:db8::1", 123), "[2001:db8::1]:123");
}

TEST_F(ExecutorTest, ApplyInstallsTablesAndSwitches) {
  auto cfg = MustParse(R"(
mode: global
tcp-concurrent: true
routing-mark: 255
proxies:
  - {name: a, type: http, server: 127.0.0.1, port: 1}
rules:
  - DOMAIN,x.test,a
  - MATCH,DIRECT
)");
  ASSERT_TRUE(cfg);
  ApplyConfig(*cfg, false);
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::kRunning);
  EXPECT_EQ(tunnel::Rules()->size(), 2u);
  EXPECT_TRUE(tunnel::Proxies()->contains("a"));
  EXPECT_TRUE(tunnel::Proxies()->contains("GLOBAL"));
  auto g = GetGeneral();
  EXPECT_EQ(g.Mode, "global");
  EXPECT_TRUE(g.TCPConcurrent);
  EXPECT_EQ(g.RoutingMark, 255);

  // The force flag changes nothing, and a second apply replaces everything.
  auto again = MustParse("rules:\n  - MATCH,DIRECT\n");
  ApplyConfig(*again, true);
  EXPECT_EQ(tunnel::Rules()->size(), 1u);
  EXPECT_FALSE(tunnel::Proxies()->contains("a"));
  EXPECT_EQ(GetGeneral().Mode, "rule");
  EXPECT_FALSE(GetGeneral().TCPConcurrent);
}

// COMPATIBLE is what an empty group dials through, so it must reach the
// destination like DIRECT; PASS and the REJECTs never do.
TEST_F(ExecutorTest, BuiltinOutboundsByKind) {
  auto cfg = MustParse("mode: rule\n");
  ASSERT_TRUE(cfg);
  struct Case {
    std::string name;
    constant::AdapterType type;
    bool direct;
  } cases[] = {
      {"DIRECT", constant::AdapterType::kDirect, true},
      {"COMPATIBLE", constant::AdapterType::kCompatible, true},
      {"REJECT", constant::AdapterType::kReject, false},
      {"REJECT-DROP", constant::AdapterType::kRejectDrop, false},
      {"PASS", constant::AdapterType::kPass, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cfg->Proxies.contains(c.name)) << c.name;
    const auto& p = cfg->Proxies.at(c.name);
    EXPECT_EQ(p->Type(), c.type) << c.name;
    EXPECT_TRUE(p->SupportUDP()) << c.name;
    auto* adapter = p->Adapter().get();
    EXPECT_EQ(dynamic_cast<outbound::Direct*>(adapter) != nullptr, c.direct) << c.name;
    EXPECT_EQ(dynamic_cast<outbound::Reject*>(adapter) != nullptr, !c.direct) << c.name;
  }
}

TEST_F(ExecutorTest, UsersFollowEachApply) {
  auto with = MustParse("authentication:\n  - 'u:p'\n  - 'u:q'\n");
  ApplyConfig(*with, false);
  auto a = auth::DefaultStore()->Authenticator();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Verify("u", "q"));  // a later entry replaces the password
  EXPECT_FALSE(a->Verify("u", "p"));

  auto without = MustParse("mode: rule\n");
  ApplyConfig(*without, false);
  EXPECT_EQ(auth::DefaultStore()->Authenticator(), nullptr);
  EXPECT_TRUE(GetGeneral().Authentication.empty());
}

TEST_F(ExecutorTest, DnsEnabledThenDisabled) {
  auto on = MustParse(R"(
dns:
  enable: true
  listen: 127.0.0.1:0
  nameserver: [127.0.0.1:9]
)");
  ApplyConfig(*on, false);
  EXPECT_TRUE(resolver::DefaultResolver());
  EXPECT_TRUE(tunnel::DefaultResolver());

  auto off = MustParse("dns:\n  enable: false\n");
  ApplyConfig(*off, false);
  EXPECT_FALSE(resolver::DefaultResolver());
  EXPECT_FALSE(tunnel::DefaultResolver());
  EXPECT_EQ(dns::ServerUDPAddress(), "");
}

TEST_F(ExecutorTest, StoredSelectionFollowsStoreSelected) {
  const std::string groups = R"(
proxies:
  - {name: a, type: http, server: 127.0.0.1, port: 1}
  - {name: b, type: http, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: sel, type: select, proxies: [a, b]}
)";
  cachefile::Cache()->SetSelected("sel", "b");

  auto stored = MustParse(groups);
  ApplyConfig(*stored, false);
  EXPECT_EQ(Now("sel"), "b");

  auto ignored = MustParse(groups + "profile:\n  store-selected: false\n");
  ApplyConfig(*ignored, false);
  EXPECT_EQ(Now("sel"), "a");
}

TEST_F(ExecutorTest, TemporaryUpdateDuringParseIsRestored) {
  auto base = MustParse("mode: rule\n");
  ApplyConfig(*base, false);
  // Parsing pushes the new settings for its duration only.
  auto parsed = MustParse("mode: direct\n");
  EXPECT_EQ(GetGeneral().Mode, "rule");
}

// A profile that leaves geodata-mode out takes the mode of the configuration
// applied before it; a profile that is only parsed changes nothing.
TEST_F(ExecutorTest, GeodataModeCarriesOverToProfilesThatLeaveItOut) {
  ApplyConfig(*MustParse("geodata-mode: true\n"), false);
  EXPECT_TRUE(MustParse("mode: rule\n")->General->GeodataMode);
  (void)MustParse("geodata-mode: false\n");
  EXPECT_TRUE(MustParse("mode: rule\n")->General->GeodataMode);
  ApplyConfig(*MustParse("geodata-mode: false\n"), false);
  EXPECT_FALSE(MustParse("mode: rule\n")->General->GeodataMode);
}

// The profile's default fingerprint is what a proxy without its own gets;
// a profile without one clears it.
TEST_F(ExecutorTest, GlobalClientFingerprintFollowsEachApply) {
  ApplyConfig(*MustParse("global-client-fingerprint: safari\n"), false);
  auto [id, found] = tls::GetFingerprint("");
  EXPECT_TRUE(found);
  EXPECT_EQ(id.Client, "Safari");
  ApplyConfig(*MustParse("mode: rule\n"), false);
  EXPECT_FALSE(tls::GetFingerprint("").second);
}

// Time synchronisation dials like every other direct connection: the
// profile's interface binds its socket, so a missing interface fails the
// sync before anything is sent (a bare socket would send the query anyway).
// The server is in the discard-only prefix and never loopback, which the
// dialer leaves unbound.
TEST_F(ExecutorTest, TimeSyncDialsThroughTheCoreDialer) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  ApplyConfig(*MustParse("interface-name: quarl-none0\n"
                         "ntp: {enable: true, server: '100::1', port: 9, interval: 60}\n"),
              false);
  std::string failure;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (failure.empty() && std::chrono::steady_clock::now() < end) {
    auto ev = (*sub)->RecvFor(std::chrono::milliseconds(200));
    if (ev && ev->payload.starts_with("Sync time failed")) failure = ev->payload;
  }
  log::UnSubscribe(*sub);
  ApplyConfig(*MustParse("mode: rule\n"), false);
  EXPECT_NE(failure.find("interface not found"), std::string::npos) << failure;
}

// The process then ends with the usual static destruction: an apply must
// leave no thread behind that reaches a destroyed static (the connection
// reset of the last step once ran on detached threads and crashed here).
class WaitForLoads : public ::testing::Environment {
 public:
  void TearDown() override { Shutdown(); }
};
const auto* const kWaitForLoads = ::testing::AddGlobalTestEnvironment(new WaitForLoads);

}  // namespace
}  // namespace quarl::executor
