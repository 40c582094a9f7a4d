// The model's own texts in both languages, through the account API's
// scripted HTTPS stand-in (app/services/testing/fake_account_api.py): the
// English text exactly when the language is "en", the Chinese one otherwise.
#include <gtest/gtest.h>

#include <set>

#include "app/model/app_state.h"
#include "app/services/applog.h"
#include "app/services/testing/account_api.h"
#include "app/services/testing/helpers.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;

class NoEngine final : public CoreEngine {
 public:
  asio::awaitable<std::string> QuickSetup(std::string, std::string) override { co_return std::string("no core"); }
  asio::awaitable<std::string> Shutdown() override { co_return std::string(); }
  void StopProxyProviders() override {}
  std::expected<std::string, std::string> PatchConfig(const std::string&, const std::string&) override {
    return std::unexpected(std::string("patchConfig returned null"));
  }
  std::optional<std::string> ValidateRule(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::FakeAccountApi>(FAKE_ACCOUNT_API, dir_.path(), 5);
    ASSERT_TRUE(server_->running()) << "the fake account API did not start";
    control_ = server_->control(), api_ = server_->port(0);
    for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                             {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
      env_.push_back(std::make_unique<testing::ScopedEnv>(name, (dir_.path() / sub).string()));
    }
    env_.push_back(std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", ""));
  }

  void Script(const std::string& path, int status, const std::string& body) {
    server_->Script("default", path, Json::array({testing::FakeAccountApi::Answer(status, body)}));
  }

  // One model with its own services, in the given language.
  struct Model {
    Model(const std::filesystem::path& dir, const std::string& base, const std::string& lang)
        : rt(io.get_executor()),
          settings(dir / ("settings-" + lang + ".json")),
          keychain("org.kelo.messages-test"),
          device(keychain, "linux", "1.0.1"),
          probe_http(rt, (dir / "ca.pem").string()),
          http(rt, (dir / "ca.pem").string()),
          local_http(rt),
          route(rt, probe_http, settings, base, "KeloClientForLinux/v1.0.1"),
          panel(rt, http, route, settings, device, PanelOptions{}),
          controller(rt, local_http) {
      settings.Set("lang", lang);
      BuildSettings b;
      b.offline_controller_port = FreeLoopbackPort();
      b.tunnel_controller_port = FreeLoopbackPort();
      ModelServices s{&rt, &settings, &keychain, &device, &route, &panel, &controller, &engine, &tunnel, {}};
      s.default_fake_ip_in_use = [] { return false; };
      app = std::make_unique<AppState>(s, b);
    }
    asio::io_context io;
    Runtime rt;
    Settings settings;
    Keychain keychain;
    DeviceIdentity device;
    HttpClient probe_http, http, local_http;
    ApiRoute route;
    PanelClient panel;
    ControllerClient controller;
    NoEngine engine;
    StandInTunnel tunnel;
    std::unique_ptr<AppState> app;
  };

  std::string Base() { return "https://127.0.0.1:" + std::to_string(api_); }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeAccountApi> server_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  uint16_t control_ = 0, api_ = 0;
};

TEST_F(MessagesTest, SessionExpiryAndSignInTextsFollowTheLanguage) {
  Script("/zone", 204, "");
  Script("/api/v1/access/getSubscribe", 401, R"({"message":"Token expired"})");
  Script("/api/v1/portal/auth/login", 200, R"({"data":{"two_factor":"setup"}})");
  struct Case {
    std::string lang;
    bool english;
  };
  for (auto [lang, english] : std::vector<Case>{{"en", true}, {"zh", false}, {"fr", false}}) {
    SCOPED_TRACE(lang);
    for (bool connected : {false, true}) {
      Model m(dir_.path(), Base(), lang);
      m.keychain.Save("session", EncodeSession(Session{"a@b.example", "tok", "https://sub.example/t"}));
      if (connected) m.app->SetStatus(VpnStatus::kConnected);
      RunCo(m.io, m.app->RestoreSession());
      EXPECT_FALSE(m.app->session());
      std::string want =
          connected ? (english ? "Your session has expired. Please sign in again. Your current VPN connection is "
                                 "not affected."
                               : "登录已过期，请重新登录。当前的 VPN 连接不受影响。")
                    : (english ? "Your session has expired. Please sign in again." : "登录已过期，请重新登录。");
      EXPECT_EQ(m.app->loginNotice(), want) << "connected " << connected;
    }
    Model m(dir_.path(), Base(), lang);
    m.app->AcceptDataConsent();
    RunCo(m.io, m.app->SignIn("a@b.example", "pw"));
    EXPECT_FALSE(m.app->session());
    EXPECT_EQ(m.app->error(), english ? "This account needs to finish setting up two-step verification on the "
                                        "website first."
                                      : "该账号需要先在网页上完成两步验证设置");
  }
}

}  // namespace
}  // namespace quarl::app
