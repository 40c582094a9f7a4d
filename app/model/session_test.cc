// The account side of the model against the scripted account API
// (app/services/testing/fake_account_api.py) on virtual time: the sign-in
// steps and the refusals that close the code screen, which failures expire a
// session, what a sign-out deletes and keeps, and an account switched while a
// profile fetch for the old one is still on its way. A local HTTP server
// serves the subscription and stands in for the offline core's controller.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "app/model/app_state.h"
#include "app/services/applog.h"
#include "app/services/testing/account_api.h"
#include "app/services/testing/helpers.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {

static void PrintTo(const Session& s, std::ostream* os) {
  *os << "{" << s.email << ", " << s.authData << ", " << s.subscribeUrl << "}";
}

namespace {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLogin = "/api/v1/portal/auth/login";
constexpr const char* kDeviceVerify = "/api/v1/portal/auth/deviceVerify";
constexpr const char* kTwoFactor = "/api/v1/portal/auth/twoFactor/verify";
constexpr const char* kSubscribe = "/api/v1/access/getSubscribe";

// Plain HTTP on its own thread: the subscription downloads and the offline
// core's controller. Answers by request target; targets put on hold are
// answered only once released.
class LocalServer {
 public:
  LocalServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + target;
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Answer(const std::string& target, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[target] = {status, std::move(body)};
  }
  void Hold(const std::string& target) {
    std::lock_guard l(mu_);
    held_targets_.insert(target);
  }
  void Release(const std::string& target) {
    asio::post(io_, [this, target] {
      std::vector<std::shared_ptr<tcp::socket>> go;
      {
        std::lock_guard l(mu_);
        held_targets_.erase(target);
        for (auto it = held_.begin(); it != held_.end();) {
          if (it->first == target) {
            go.push_back(it->second);
            it = held_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& s : go) asio::co_spawn(io_, Reply(s, target), asio::detached);
    });
  }
  size_t Seen(const std::string& target) {
    std::lock_guard l(mu_);
    return std::count(targets_.begin(), targets_.end(), target);
  }

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      asio::co_spawn(io_, Handle(s), asio::detached);
    }
  }
  asio::awaitable<void> Handle(std::shared_ptr<tcp::socket> s) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(*s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    size_t length = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::stoul(head.substr(p + 16));
    if (length > buf.size()) {
      co_await asio::async_read(*s, buf, asio::transfer_exactly(length - buf.size()),
                                asio::as_tuple(asio::use_awaitable));
    }
    std::string target = head.substr(head.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    {
      std::lock_guard l(mu_);
      targets_.push_back(target);
      if (held_targets_.count(target)) {
        held_.emplace_back(target, s);
        co_return;
      }
    }
    co_await Reply(s, target);
  }
  asio::awaitable<void> Reply(std::shared_ptr<tcp::socket> s, std::string target) {
    std::pair<int, std::string> answer{404, R"({"message":"no"})"};
    {
      std::lock_guard l(mu_);
      if (auto it = answers_.find(target); it != answers_.end()) {
        answer = it->second;
      } else if (target == "/version") {
        answer = {200, R"({"version":"fake"})"};
      } else if (target.find("/delay?") != std::string::npos) {
        answer = {200, R"({"delay":42})"};
      } else if (target.rfind("/proxies/", 0) == 0 || target.rfind("/configs", 0) == 0) {
        answer = {204, ""};
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.first) + " X\r\nContent-Type: application/json\r\n" +
                      "Connection: close\r\nContent-Length: " + std::to_string(answer.second.size()) +
                      "\r\n\r\n" + answer.second;
    co_await asio::async_write(*s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::set<std::string> held_targets_;
  std::deque<std::pair<std::string, std::shared_ptr<tcp::socket>>> held_;
  std::vector<std::string> targets_;
};

// patchConfig lists the profile's lines (after "proxies:") as its servers,
// in one select group "Main".
class FakeEngine final : public CoreEngine {
 public:
  asio::awaitable<std::string> QuickSetup(std::string, std::string) override {
    ++setups;
    co_return std::string();
  }
  asio::awaitable<std::string> Shutdown() override {
    ++shutdowns;
    co_return std::string(R"({"method":"shutdown","data":true,"code":0})");
  }
  void StopProxyProviders() override {}
  std::expected<std::string, std::string> PatchConfig(const std::string& profile, const std::string&) override {
    Json proxies = Json::array();
    std::istringstream in(profile);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line != "proxies:") proxies.push_back({{"name", line}, {"type", "socks5"}, {"server", "s.example"}});
    }
    return JsonString(Json{{"proxies", proxies}, {"proxy-groups", Json::array({{{"name", "Main"}, {"type", "select"}}})}});
  }
  std::optional<std::string> ValidateRule(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  int setups = 0, shutdowns = 0;
};

class FakeTunnel final : public Tunnel {
 public:
  asio::awaitable<std::optional<VpnStatus>> LoadManager() override { co_return status; }
  asio::awaitable<void> RemoveConfiguration() override {
    ++removals;
    co_return;
  }
  void StopTunnel() override { ++stops; }
  asio::awaitable<std::string> SendMessage(std::string) override { co_return std::string(); }
  std::optional<VpnStatus> status = VpnStatus::kDisconnected;
  int stops = 0, removals = 0;
};

Json Answer(int status, std::string body, std::string hold = "") {
  Json a = {{"status", status}, {"body", std::move(body)}, {"headers", Json::object()}};
  if (!hold.empty()) a["hold"] = hold;
  return a;
}

Json SubscribeAnswer(const std::string& url, const std::string& plan, std::string hold = "") {
  Json data = {{"subscribe_url", url}, {"u", 1}, {"d", 2}, {"transfer_enable", 100}, {"plan", {{"name", plan}}}};
  return Answer(200, JsonString(Json{{"data", data}}), std::move(hold));
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class SessionTest : public ::testing::Test {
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
    Script("/zone", {Answer(204, "")});
    Script("/api/v1/access/openSubscribe", {Answer(200, "{}")});
    Script("/api/v1/access/device/trust", {Answer(200, "{}")});
  }

  Json Control(const std::string& path, const Json& body) { return server_->Control(path, body); }
  void Script(const std::string& path, std::vector<Json> answers) {
    Control("/script", Json{{"listener", "default"}, {"path", path}, {"responses", Json(answers)}});
  }
  void Release(const std::string& name) { Control("/release", Json{{"name", name}}); }
  // The requests the account API received for `path`, oldest first.
  std::vector<Json> Received(const std::string& path) {
    std::vector<Json> out;
    for (auto& r : Control("/requests?listener=default", nullptr)) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // One run of the model with its own services.
  struct Model {
    Model(const fs::path& dir, const std::string& base, uint16_t controller_port)
        : clock(std::make_shared<VirtualClock>()),
          rt(io.get_executor(), clock),
          settings(dir / "settings.json"),
          keychain("org.kelo.session-test"),
          device(keychain, "linux", "1.0.1"),
          probe_http(rt, (dir / "ca.pem").string()),
          http(rt, (dir / "ca.pem").string()),
          local_http(rt),
          route(rt, probe_http, settings, base, "KeloClientForLinux/v1.0.1"),
          panel(rt, http, route, settings, device,
                PanelOptions{.app_version = "1.0.1"}),
          controller(rt, local_http) {
      BuildSettings b;
      b.offline_controller_port = controller_port;
      b.tunnel_controller_port = FreeLoopbackPort();
      b.delay_test_url = "http://127.0.0.1:1/generate_204";
      ModelServices s{&rt, &settings, &keychain, &device, &route, &panel, &controller, &engine, &tunnel, {}};
      s.default_fake_ip_in_use = [] { return false; };
      app = std::make_unique<AppState>(s, b);
    }
    // Lets the background tasks (profile fetch, device trust) end.
    void Drain() {
      RunCo(io, app->WaitProfileFetch());
      RunCo(io, app->WaitDeviceTrust());
    }
    // Runs the model's executor until `done` holds (false after 20 s).
    template <typename Pred>
    bool RunUntil(Pred done) {
      for (int i = 0; i < 10000; ++i) {
        io.restart();
        io.poll();
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
      }
      return false;
    }
    asio::io_context io;
    std::shared_ptr<VirtualClock> clock;
    Runtime rt;
    Settings settings;
    Keychain keychain;
    DeviceIdentity device;
    HttpClient probe_http, http, local_http;
    ApiRoute route;
    PanelClient panel;
    ControllerClient controller;
    FakeEngine engine;
    FakeTunnel tunnel;
    std::unique_ptr<AppState> app;
  };

  std::unique_ptr<Model> Make(std::string base = "") {
    if (base.empty()) base = "https://127.0.0.1:" + std::to_string(api_);
    return std::make_unique<Model>(dir_.path(), base, local_.port());
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeAccountApi> server_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  uint16_t control_ = 0, api_ = 0;
  LocalServer local_;
};

TEST_F(SessionTest, SignInGoesThroughTheCodeStepsBeforeTheSessionExists) {
  local_.Answer("/a", 200, "proxies:\nn1\n");
  local_.Answer("/a?flag=tags", 200, "proxies:\nn1 [x]\n");
  local_.Answer("/proxies", 200, R"({"proxies":{"Main":{"type":"Selector","now":"n1 [x]","all":["n1 [x]"]}}})");
  Script(kLogin, {Answer(401, R"({"message":"Wrong password"})"),
                  Answer(200, R"({"data":{"device_verify":"email","ticket":"t1","email":"u***@b.example",)"
                              R"("resend_after":60}})")});
  Script(kDeviceVerify, {Answer(422, R"({"message":"Invalid code"})"),
                         Answer(200, R"({"data":{"two_factor":"verify","ticket":"t2"}})")});
  Script(kTwoFactor, {Answer(200, R"({"data":{"auth_data":"Bearer A"}})")});
  Script(kSubscribe, {SubscribeAnswer(local_.Url("/a"), "Pro")});
  auto m = Make();
  AppState& app = *m->app;
  std::vector<bool> busy;
  app.Observe([&](std::string_view f) {
    if (f == "busy") busy.push_back(app.busy());
  });

  // Without the data consent nothing is sent.
  RunCo(m->io, app.SignIn("User@B.example", "pw"));
  EXPECT_TRUE(Received(kLogin).empty());
  EXPECT_TRUE(busy.empty());
  app.AcceptDataConsent();

  // A refused password is the service's message; a 401 here expires nothing.
  RunCo(m->io, app.SignIn("User@B.example", "bad"));
  EXPECT_EQ(app.error(), "Wrong password");
  EXPECT_FALSE(app.loginNotice());
  EXPECT_FALSE(app.loginChallenge());

  RunCo(m->io, app.SignIn("User@B.example", "pw"));
  ASSERT_TRUE(app.loginChallenge());
  LoginChallenge c = *app.loginChallenge();
  EXPECT_FALSE(c.kind.twoFactor);
  EXPECT_EQ(c.kind.maskedEmail, "u***@b.example");
  EXPECT_EQ(c.email, "User@B.example");
  EXPECT_EQ(c.ticket, "t1");
  EXPECT_EQ(c.resendAvailableAt, m->clock->Now() + 60s);
  EXPECT_EQ(c.resent, 0);
  EXPECT_FALSE(app.session());
  EXPECT_FALSE(app.error());

  // A wrong code keeps the code screen, with the service's message.
  EXPECT_FALSE(RunCo(m->io, app.SubmitChallengeCode("000000")));
  EXPECT_EQ(app.error(), "Invalid code");
  EXPECT_EQ(app.loginChallenge(), c);

  // The right code is followed by a two-step challenge, never resendable.
  EXPECT_FALSE(RunCo(m->io, app.SubmitChallengeCode("123456")));
  ASSERT_TRUE(app.loginChallenge());
  EXPECT_TRUE(app.loginChallenge()->kind.twoFactor);
  EXPECT_EQ(app.loginChallenge()->ticket, "t2");
  EXPECT_EQ(app.loginChallenge()->email, "User@B.example");
  EXPECT_LT(app.loginChallenge()->resendAvailableAt, m->clock->Now() - 24h * 365 * 100);
  EXPECT_FALSE(app.session());
  EXPECT_FALSE(app.error());

  EXPECT_TRUE(RunCo(m->io, app.SubmitChallengeCode("654321")));
  Session want{"User@B.example", "Bearer A", local_.Url("/a")};
  EXPECT_EQ(app.session(), want);
  EXPECT_EQ(m->keychain.Load("session"), EncodeSession(want));
  ASSERT_TRUE(app.plan());
  EXPECT_EQ(app.plan()->planName, "Pro");
  EXPECT_FALSE(app.loginChallenge());
  EXPECT_FALSE(app.busy());
  EXPECT_EQ(busy, (std::vector<bool>{true, false, true, false, true, false, true, false, true, false}));

  // What each step sent.
  auto verify = Received(kDeviceVerify);
  ASSERT_EQ(verify.size(), 2u);
  EXPECT_EQ(*ParseJson(verify[0]["body"].get<std::string>()), (Json{{"ticket", "t1"}, {"code", "000000"}}));
  EXPECT_EQ(*ParseJson(verify[1]["body"].get<std::string>()), (Json{{"ticket", "t1"}, {"code", "123456"}}));
  auto two = Received(kTwoFactor);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(*ParseJson(two[0]["body"].get<std::string>()),
            (Json{{"ticket", "t2"}, {"code", "654321"}, {"device_id", *m->device.DeviceId()}}));
  EXPECT_FALSE(two[0]["headers"].contains("Authorization"));

  // Then, in the background: the profile, the offline core and the trust.
  m->Drain();
  EXPECT_EQ(ReadAll(ContainerDirectory() / "profile.yaml"), "proxies:\nn1 [x]\n");
  EXPECT_EQ(app.plainNames(), (std::map<std::string, std::string>{{"n1 [x]", "n1"}}));
  EXPECT_TRUE(app.coreReady());
  auto trust = Received("/api/v1/access/device/trust");
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(trust[0]["headers"]["Authorization"], "Bearer A");
  EXPECT_EQ(m->settings.Get("deviceTrustedAccounts"), Json::array({m->device.DeviceAccountKey("User@B.example")}));
}

TEST_F(SessionTest, BlockingRefusalsCloseTheCodeScreenOthersKeepIt) {
  const std::string html = "<html><body>bad gateway</body></html>";
  struct Case {
    const char* name;
    bool two_factor;  // else an e-mailed code
    Json answer;
    bool blocked;
    std::string error;
  };
  std::vector<Case> cases = {
      {"429", false, Answer(429, R"({"message":"slow down"})"), true, "slow down"},
      {"429 not from the backend", true, Answer(429, "busy"), true, "[429] busy"},
      {"too many", false, Answer(400, R"({"message":"Too Many attempts"})"), true, "Too Many attempts"},
      {"too many zh", true, Answer(400, R"({"message":"验证次数过多"})"), true, "验证次数过多"},
      {"ticket", false, Answer(400, R"({"message":"Invalid TICKET"})"), true, "Invalid TICKET"},
      {"ticket zh", false, Answer(400, R"({"message":"票据无效"})"), true, "票据无效"},
      {"suspended", true, Answer(403, R"({"message":"Account suspended"})"), true, "Account suspended"},
      {"suspended zh", false, Answer(403, R"({"message":"账号已停止使用"})"), true, "账号已停止使用"},
      {"wrong code", true, Answer(422, R"({"message":"Invalid code"})"), false, "Invalid code"},
      {"gateway", false, Answer(502, html), false, "[502] " + CompactBody(html)},
  };
  Script(kSubscribe, {SubscribeAnswer(local_.Url("/a"), "Pro")});
  auto m = Make();
  AppState& app = *m->app;
  app.AcceptDataConsent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(kLogin, {Answer(200, c.two_factor ? R"({"data":{"two_factor":"verify","ticket":"t9"}})"
                                             : R"({"data":{"device_verify":"email","ticket":"t9"}})")});
    Script(c.two_factor ? kTwoFactor : kDeviceVerify, {c.answer});
    RunCo(m->io, app.SignIn("u@b.example", "pw"));
    ASSERT_TRUE(app.loginChallenge());
    EXPECT_FALSE(RunCo(m->io, app.SubmitChallengeCode("111111")));
    EXPECT_EQ(app.loginChallenge().has_value(), !c.blocked);
    EXPECT_EQ(app.error(), c.error);
    EXPECT_FALSE(app.busy());
    EXPECT_FALSE(app.session());
  }

  // A code sent while another is on its way is refused without a request.
  Script(kLogin, {Answer(200, R"({"data":{"device_verify":"email","ticket":"t9"}})")});
  Script(kDeviceVerify, {Answer(422, R"({"message":"Invalid code"})")});
  RunCo(m->io, app.SignIn("u@b.example", "pw"));
  size_t sent = Received(kDeviceVerify).size();
  std::optional<bool> first, second;
  asio::co_spawn(m->io, app.SubmitChallengeCode("1"), [&](std::exception_ptr, bool r) { first = r; });
  asio::co_spawn(m->io, app.SubmitChallengeCode("2"), [&](std::exception_ptr, bool r) { second = r; });
  ASSERT_TRUE(m->RunUntil([&] { return first && second; }));
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  auto verify = Received(kDeviceVerify);
  ASSERT_EQ(verify.size(), sent + 1);
  EXPECT_EQ(*ParseJson(verify.back()["body"].get<std::string>()), (Json{{"ticket", "t9"}, {"code", "1"}}));

  // Without a pending challenge there is nothing to send.
  Script(kLogin, {Answer(200, R"({"data":{"two_factor":"setup"}})")});
  RunCo(m->io, app.SignIn("u@b.example", "pw"));
  EXPECT_FALSE(app.loginChallenge());
  EXPECT_FALSE(RunCo(m->io, app.SubmitChallengeCode("1")));
  EXPECT_EQ(Received(kDeviceVerify).size(), sent + 1);
}

TEST_F(SessionTest, ResendMovesTheWaitAndAnInvalidTicketEndsTheChallenge) {
  const char* kResend = "/api/v1/portal/auth/deviceVerify/resend";
  Script(kLogin, {Answer(200, R"({"data":{"device_verify":"email","ticket":"t1","resend_after":60}})")});
  Script(kResend, {Answer(200, R"({"data":{"resend_after":45}})"), Answer(200, R"({"data":{"resend_after":90}})"),
                   Answer(429, R"({"message":"slow down"})"), Answer(400, R"({"message":"Ticket expired"})")});
  auto m = Make();
  AppState& app = *m->app;
  app.AcceptDataConsent();
  RunCo(m->io, app.SignIn("u@b.example", "pw"));
  ASSERT_TRUE(app.loginChallenge());
  for (auto [wait, resent] : std::vector<std::pair<std::chrono::seconds, int>>{{45s, 1}, {90s, 2}}) {
    m->clock->Advance(61s);
    RunCo(m->io, app.ResendChallengeCode());
    ASSERT_TRUE(app.loginChallenge());
    EXPECT_EQ(app.loginChallenge()->resendAvailableAt, m->clock->Now() + wait);
    EXPECT_EQ(app.loginChallenge()->resent, resent);
    EXPECT_EQ(app.loginChallenge()->ticket, "t1");
  }
  // A refusal that is not about the ticket keeps the code screen.
  LoginChallenge before = *app.loginChallenge();
  RunCo(m->io, app.ResendChallengeCode());
  EXPECT_EQ(app.error(), "slow down");
  EXPECT_EQ(app.loginChallenge(), before);
  EXPECT_EQ(app.loginChallenge()->resent, 2);
  RunCo(m->io, app.ResendChallengeCode());
  EXPECT_EQ(app.error(), "Ticket expired");
  EXPECT_FALSE(app.loginChallenge());
  EXPECT_FALSE(app.busy());
  for (auto& r : Received(kResend)) EXPECT_EQ(*ParseJson(r["body"].get<std::string>()), (Json{{"ticket", "t1"}}));

  // A two-step challenge has no code to resend.
  Script(kLogin, {Answer(200, R"({"data":{"two_factor":"verify","ticket":"t2"}})")});
  RunCo(m->io, app.SignIn("u@b.example", "pw"));
  ASSERT_TRUE(app.loginChallenge());
  RunCo(m->io, app.ResendChallengeCode());
  EXPECT_EQ(Received(kResend).size(), 4u);
  EXPECT_FALSE(app.error());
}

TEST_F(SessionTest, OnlyA401Or403FromTheBackendExpiresTheSession) {
  local_.Answer("/a", 200, "proxies:\nn1\n");
  local_.Answer("/a?flag=tags", 200, "proxies:\nn1\n");
  local_.Answer("/proxies", 200, R"({"proxies":{"Main":{"type":"Selector","now":"n1","all":["n1"]}}})");
  const std::string closed = "https://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  struct Case {
    const char* name;
    std::vector<Json> lookups;  // the launch's subscription lookup, then the profile fetch's
    bool connected;
    bool expires;
    std::string base;           // empty: the account API
  };
  std::vector<Case> cases = {
      {"401", {Answer(401, R"({"message":"Token expired"})")}, false, true, ""},
      {"403 while connected", {Answer(403, R"({"message":"Forbidden"})")}, true, true, ""},
      {"401 without a JSON body", {Answer(401, "denied")}, false, false, ""},
      {"500", {Answer(500, R"({"message":"down"})")}, false, false, ""},
      {"429", {Answer(429, R"({"message":"slow down"})")}, false, false, ""},
      {"network error", {}, false, false, closed},
      {"401 to the profile fetch", {Answer(500, R"({"message":"down"})"), Answer(401, R"({"message":"gone"})")},
       false, true, ""},
      {"500 to the profile fetch while connected",
       {Answer(500, R"({"message":"down"})"), Answer(502, R"({"message":"down"})")}, true, false, ""},
  };
  Session a{"a@b.example", "Bearer A", local_.Url("/a")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "data");
    if (!c.lookups.empty()) Script(kSubscribe, c.lookups);
    auto m = Make(c.base);
    AppState& app = *m->app;
    m->keychain.Save("session", EncodeSession(a));
    m->tunnel.status = c.connected ? VpnStatus::kConnected : VpnStatus::kDisconnected;
    if (c.connected) app.SetStatus(VpnStatus::kConnected);
    RunCo(m->io, app.RestoreSession());
    m->Drain();
    EXPECT_EQ(app.session().has_value(), !c.expires);
    EXPECT_EQ(m->keychain.Load("session").has_value(), !c.expires);
    // The tunnel is left as it was either way.
    EXPECT_EQ(m->tunnel.stops, 0);
    EXPECT_EQ(m->tunnel.removals, 0);
    EXPECT_EQ(app.status(), c.connected ? VpnStatus::kConnected : VpnStatus::kDisconnected);
    // The launch and the background fetch show nothing.
    EXPECT_FALSE(app.error());
    if (c.expires) {
      EXPECT_EQ(app.loginNotice(), c.connected ? "Your session has expired. Please sign in again. Your current VPN "
                                                 "connection is not affected."
                                               : "Your session has expired. Please sign in again.");
      EXPECT_EQ(m->engine.setups, 0);
      EXPECT_FALSE(fs::exists(ContainerDirectory() / "profile.yaml"));
    } else {
      EXPECT_FALSE(app.loginNotice());
      // The stored address still serves the profile.
      EXPECT_EQ(ReadAll(ContainerDirectory() / "profile.yaml"), "proxies:\nn1\n");
      EXPECT_EQ(app.coreReady(), !c.connected);
      EXPECT_EQ(m->engine.setups, c.connected ? 0 : 1);
    }
  }
}

TEST_F(SessionTest, SignOutDeletesTheAccountsFilesAndAFullOneAlsoTheTunnel) {
  local_.Answer("/a", 200, "proxies:\nn1\nn2\n");
  local_.Answer("/a?flag=tags", 200, "proxies:\nn1 [x]\nn2 [y]\n");
  local_.Answer("/proxies", 200,
                R"({"proxies":{"Main":{"type":"Selector","now":"n1 [x]","all":["n1 [x]","n2 [y]"]}}})");
  Script(kSubscribe, {SubscribeAnswer(local_.Url("/a"), "Pro")});
  Session a{"a@b.example", "Bearer A", local_.Url("/a")};
  fs::path core = CoreDirectory(), stats = core / "stats" / "2026-12-17.json";
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "expiry's");
    {
      Settings stored(dir_.path() / "settings.json");
      stored.Set("customRules", EncodeCustomRules({{"00000000-0000-4000-8000-000000000001", "DOMAIN", "a.example",
                                                    "DIRECT", false}}));
      stored.Set("landingNodes", EncodeLandingNodes({LandingNode{"0F8C2B1E-4D3A-4E5B-9C7D-1A2B3C4D5E6F", "home",
                                                                 "type: ss", "n1 [x]", {}, {}}}));
      stored.Set("groupSelections", Json{{"Main", "n2 [y]"}});
      stored.Set("selectedNode", "n2 [y]");
      stored.Set("dataConsent", "1");
    }
    auto m = Make();
    AppState& app = *m->app;
    m->keychain.Save("session", EncodeSession(a));
    RunCo(m->io, app.RestoreSession());
    m->Drain();
    ASSERT_TRUE(app.coreReady());
    RunCo(m->io, app.TestAllDelays());
    ASSERT_FALSE(app.delays().empty());
    ASSERT_TRUE(app.currentDelay());
    ASSERT_FALSE(app.plainNames().empty());
    ASSERT_TRUE(app.cachedMainGroupName());
    ASSERT_FALSE(app.subscriptionNodeNames().empty());
    fs::create_directories(stats.parent_path());
    for (auto name : {"config.yaml", "selected.json", "excluded-routes.json", "geoip.velldb"}) {
      std::ofstream(core / name) << "x";
    }
    std::ofstream(stats) << "{}";
    auto device_id = m->device.DeviceId();
    Json trusted = *m->settings.Get("deviceTrustedAccounts");
    app.SetStatus(VpnStatus::kConnected);

    RunCo(m->io, app.SignOut(full));
    // The account and everything made from its profile go.
    EXPECT_FALSE(app.session());
    EXPECT_FALSE(m->keychain.Load("session"));
    EXPECT_FALSE(app.plan());
    EXPECT_TRUE(app.groups().empty());
    EXPECT_TRUE(app.delays().empty());
    EXPECT_FALSE(app.currentDelay());
    EXPECT_TRUE(app.subscriptionNodeNames().empty());
    EXPECT_FALSE(app.cachedMainGroupName());
    EXPECT_TRUE(app.plainNames().empty());
    EXPECT_FALSE(m->settings.Get("plainNodeNames"));
    EXPECT_FALSE(app.coreReady());
    EXPECT_EQ(m->engine.shutdowns, 1);
    EXPECT_FALSE(fs::exists(ContainerDirectory() / "profile.yaml"));
    for (auto name : {"config.yaml", "selected.json", "excluded-routes.json"}) {
      EXPECT_FALSE(fs::exists(core / name)) << name;
    }
    EXPECT_FALSE(fs::exists(OfflineCoreDirectory() / "config.yaml"));
    // The user's own choices and this device's identity stay.
    EXPECT_TRUE(fs::exists(core / "geoip.velldb"));
    EXPECT_EQ(app.customRules().size(), 1u);
    EXPECT_EQ(app.landingNodes().size(), 1u);
    EXPECT_EQ(app.groupSelections(), (std::map<std::string, std::string>{{"Main", "n2 [y]"}}));
    EXPECT_EQ(app.selectedNode(), "n2 [y]");
    EXPECT_EQ(m->settings.Get("groupSelections"), (Json{{"Main", "n2 [y]"}}));
    EXPECT_EQ(m->settings.Get("deviceTrustedAccounts"), trusted);
    EXPECT_EQ(m->device.DeviceId(), device_id);
    EXPECT_TRUE(app.dataConsent());
    // Only the user's own sign-out stops and removes the tunnel and the day files.
    EXPECT_EQ(m->tunnel.stops, full ? 1 : 0);
    EXPECT_EQ(m->tunnel.removals, full ? 1 : 0);
    EXPECT_EQ(fs::exists(stats), !full);
  }
}

TEST_F(SessionTest, AFetchForTheOldAccountNeverLandsOnTheNewOne) {
  local_.Answer("/a", 200, "proxies:\na1\n");
  local_.Answer("/a?flag=tags", 200, "proxies:\na1 [x]\n");
  local_.Answer("/b", 200, "proxies:\nb1\n");
  local_.Answer("/b?flag=tags", 200, "proxies:\nb1 [y]\n");
  local_.Answer("/proxies", 200, R"({"proxies":{"Main":{"type":"Selector","now":"b1 [y]","all":["b1 [y]"]}}})");
  Session a{"a@b.example", "Bearer A", local_.Url("/a")};
  Session b{"b@b.example", "Bearer B", local_.Url("/b")};
  // Where A's requests wait: the launch's own lookup, the lookup of the
  // profile fetch (asked again after the launch's failed) or its downloads.
  enum Where { kLaunchLookup, kFetchLookup, kDownloads };
  struct Case {
    const char* name;
    Where where;
    Json held;  // the held lookup's answer
  };
  const Json expired = Answer(401, R"({"message":"Token expired"})");
  std::vector<Case> cases = {
      {"launch lookup", kLaunchLookup, SubscribeAnswer(a.subscribeUrl, "A-plan")},
      {"launch lookup expired", kLaunchLookup, expired},
      {"fetch lookup", kFetchLookup, SubscribeAnswer(a.subscribeUrl, "A-plan")},
      {"fetch lookup expired", kFetchLookup, expired},
      {"downloads", kDownloads, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "data");
    Json held = c.held;
    held["hold"] = c.name;  // a released name stays released
    std::vector<Json> lookups;
    if (c.where == kLaunchLookup) lookups = {held};
    if (c.where == kFetchLookup) lookups = {Answer(500, R"({"message":"down"})"), held};
    if (c.where == kDownloads) {
      lookups = {SubscribeAnswer(a.subscribeUrl, "A-plan")};
      local_.Hold("/a");
      local_.Hold("/a?flag=tags");
    }
    lookups.push_back(SubscribeAnswer(b.subscribeUrl, "B-plan"));  // B's sign-in and later
    Script(kSubscribe, lookups);
    Script(kLogin, {Answer(200, R"({"auth_data":"Bearer B"})")});
    size_t lookups_before = Received(kSubscribe).size();
    auto m = Make();
    AppState& app = *m->app;
    app.AcceptDataConsent();
    m->keychain.Save("session", EncodeSession(a));
    bool restored = false;
    asio::co_spawn(m->io, app.RestoreSession(), [&](std::exception_ptr) { restored = true; });
    ASSERT_TRUE(m->RunUntil([&] {
      switch (c.where) {
        case kLaunchLookup: return Received(kSubscribe).size() == lookups_before + 1;
        case kFetchLookup: return restored && Received(kSubscribe).size() == lookups_before + 2;
        case kDownloads: return restored && local_.Seen("/a?flag=tags") > 0;
      }
      return false;
    }));

    // A signs out and B signs in while A's request waits.
    RunCo(m->io, app.SignOut(true));
    RunCo(m->io, app.SignIn("b@b.example", "pw"));
    ASSERT_EQ(app.session(), b);
    ASSERT_TRUE(m->RunUntil([&] { return app.coreReady(); })) << "B's profile was never fetched";
    if (c.where == kDownloads) {
      local_.Release("/a");
      local_.Release("/a?flag=tags");
    } else {
      Release(c.name);
    }
    ASSERT_TRUE(m->RunUntil([&] { return restored; }));
    m->Drain();  // A's fetch has ended too

    // Only B's session, plan, profile and names remain.
    EXPECT_EQ(app.session(), b);
    EXPECT_EQ(m->keychain.Load("session"), EncodeSession(b));
    ASSERT_TRUE(app.plan());
    EXPECT_EQ(app.plan()->planName, "B-plan");
    EXPECT_EQ(ReadAll(ContainerDirectory() / "profile.yaml"), "proxies:\nb1 [y]\n");
    EXPECT_EQ(app.plainNames(), (std::map<std::string, std::string>{{"b1 [y]", "b1"}}));
    EXPECT_EQ(m->settings.Get("plainNodeNames"), (Json{{"b1 [y]", "b1"}}));
    EXPECT_EQ(app.subscriptionNodeNames(), (std::vector<std::string>{"b1 [y]"}));
    EXPECT_FALSE(app.loginNotice());
  }
}

}  // namespace
}  // namespace quarl::app
