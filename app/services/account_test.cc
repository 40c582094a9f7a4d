// The account-API route and client against a scripted HTTPS stand-in
// (testing/fake_account_api.py): zone resolution, regional failover (closed
// port, silent listener on virtual time), certificate failures, sign-in steps,
// error bodies, redirects and the profile download.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app/services/api_route.h"
#include "app/services/applog.h"
#include "app/services/panel_client.h"
#include "app/services/testing/account_api.h"
#include "app/services/testing/helpers.h"
#include "app/services/testing/http_server.h"
#include "app/services/version.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;
using namespace std::chrono_literals;

// What every request of this build carries: the project's version.
constexpr const char* kUserAgent = "KeloClientForLinux/v" QUARL_PROJECT_VERSION;

// A profile served over plain http; keeps the last request's head.
class PlainProfile final : public testing::LoopbackHttpServer {
 public:
  ~PlainProfile() override { Stop(); }
  std::string Head() {
    std::lock_guard l(mu_);
    return head_;
  }

 private:
  asio::awaitable<void> Handle(std::shared_ptr<tcp::socket> s) override {
    auto r = co_await ReadRequest(*s);
    if (!r) co_return;
    {
      std::lock_guard l(mu_);
      head_ = r->head;
    }
    co_await Send(s, 200, "proxies:\n  - name: plain\n");
  }
  std::mutex mu_;
  std::string head_;
};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_unique<testing::FakeAccountApi>(FAKE_ACCOUNT_API, dir_.path(), 5);
    ASSERT_TRUE(api_->running()) << "the fake account API did not start";
    control_ = api_->control();
    def_ = api_->port(0), regional_ = api_->port(1), silent_ = api_->port(2);
    wronghost_ = api_->port(3), unknownca_ = api_->port(4);
    do closed_ = FreeLoopbackPort();
    while (api_->uses(closed_));
    data_env_.emplace("XDG_DATA_HOME", (dir_.path() / "data").string());
    cache_env_.emplace("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    // The device identifier stays in memory: no session bus for these tests.
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", "");
    run_env_.emplace("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
    SetRecordsMarker(true);
  }

  std::string Base(uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); }
  std::string Ca() { return (dir_.path() / "ca.pem").string(); }

  // The stand-in's control channel, on real time of its own.
  Json Control(const std::string& path, const Json& body) { return api_->Control(path, body); }
  void Script(const std::string& listener, const std::string& path, Json responses) {
    api_->Script(listener, path, std::move(responses));
  }
  Json Requests(const std::string& listener) { return api_->Requests(listener); }
  static Json Answer(int status, std::string body, Json headers = Json::object()) {
    return testing::FakeAccountApi::Answer(status, std::move(body), std::move(headers));
  }

  std::string TunnelLog() {
    std::ifstream in(ContainerDirectory() / "tunnel.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeAccountApi> api_;
  std::optional<testing::ScopedEnv> data_env_, cache_env_, bus_env_, run_env_;
  uint16_t control_, def_, regional_, silent_, wronghost_, unknownca_, closed_;
};

// The services of one test: route, client and their settings.
struct Services {
  Services(asio::io_context& io, const std::filesystem::path& dir, const std::string& ca,
           const std::string& default_base, std::shared_ptr<Clock> clock = nullptr)
      : rt(io.get_executor(), std::move(clock)),
        settings(dir / "settings.json"),
        keychain("org.kelo.test"),
        device(keychain, "linux", AppVersion()),
        probe_http(rt, ca),
        http(rt, ca),
        route(rt, probe_http, settings, default_base, UserAgentFor(AppVersion())),
        panel(rt, http, route, settings, device, PanelOptions{}) {}
  Runtime rt;
  Settings settings;
  Keychain keychain;
  DeviceIdentity device;
  HttpClient probe_http, http;
  ApiRoute route;
  PanelClient panel;
};

TEST_F(AccountTest, ZoneResolvesOncePerRunFromProbeOrFreshCache) {
  struct Case {
    const char* name;
    Json zone;                       // the probe's answer (null: no script)
    std::optional<double> cached_age;  // seconds since a cached regional answer
    bool cached_regional = true;
    std::string want_base;           // "default", "regional", "closed"
    std::string want_log;            // expected line, "" for none
    bool want_probe;
  };
  const std::string reg = Base(regional_), def = Base(def_), closed = Base(closed_);
  std::vector<Case> cases = {
      {"probe names region", Answer(200, R"({"zone":"hk","api":" HTTPS://127.0.0.1:)" + std::to_string(regional_) + R"(/ "})"),
       std::nullopt, true, "regional", "[api] zone=hk api=" + reg, true},
      {"no zone key", Answer(200, R"({"api":")" + reg + R"("})"), std::nullopt, true, "regional",
       "[api] zone=? api=" + reg, true},
      {"204 without cache", Answer(204, ""), std::nullopt, true, "default",
       "[api] zone probe failed (HTTP 204), using default " + def, true},
      {"plain http api", Answer(200, R"({"zone":"x","api":"http://127.0.0.1:1"})"), std::nullopt, true,
       "default", "[api] zone probe failed (URLError -1017), using default " + def, true},
      {"api with path", Answer(200, R"({"api":"https://a.example/v1"})"), std::nullopt, true, "default",
       "URLError -1017", true},
      {"fresh cache", Answer(500, ""), 86399, false, "closed", "", false},
      {"stale cache probes", Answer(200, R"({"zone":"jp","api":")" + reg + R"("})"), 86400, false,
       "regional", "[api] zone=jp api=" + reg, true},
      {"failed probe keeps stale cache", Answer(502, ""), 90000, false, "closed",
       "[api] zone probe failed (HTTP 502), using cached " + closed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("/reset", Json::object());
    std::filesystem::remove(ContainerDirectory() / "tunnel.log");
    testing::TempDir sdir;
    auto clock = std::make_shared<VirtualClock>();
    asio::io_context io;
    Services s(io, sdir.path(), Ca(), def, clock);
    if (c.cached_age) {
      s.settings.Set("apiZoneBase", closed);
      s.settings.Set("apiZoneCheckedAt",
                     std::chrono::duration<double>(clock->Now().time_since_epoch()).count() - *c.cached_age);
    }
    Script("default", "/zone", Json::array({c.zone}));
    RunCo(io, s.route.EnsurePrepared());
    RunCo(io, s.route.EnsurePrepared());  // once per run
    std::string base = RunCo(io, s.route.Base());
    EXPECT_EQ(base, c.want_base == "regional" ? reg : c.want_base == "default" ? def : closed);
    auto probes = Requests("default");
    EXPECT_EQ(probes.size(), c.want_probe ? 1u : 0u);
    if (c.want_probe) {
      EXPECT_EQ(probes[0]["headers"]["User-Agent"], kUserAgent);
    }
    if (c.want_log.empty()) {
      EXPECT_EQ(TunnelLog().find("[api]"), std::string::npos);
    } else {
      EXPECT_NE(TunnelLog().find(c.want_log), std::string::npos) << TunnelLog();
    }
    if (c.want_base == "regional") {
      EXPECT_EQ(s.settings.GetString("apiZoneBase"), reg);
    }
  }
}

const char* kSubscribe = "/api/v1/access/getSubscribe";

TEST_F(AccountTest, UnreachableRegionFailsOverToDefaultAndForgetsZone) {
  asio::io_context io;
  Services s(io, dir_.path(), Ca(), Base(def_));
  Script("default", "/zone", Json::array({Answer(200, R"({"zone":"eu","api":")" + Base(closed_) + R"("})")}));
  Script("default", kSubscribe, Json::array({Answer(200, R"({"data":{"subscribe_url":"https://sub.example/x"}})")}));
  auto r = RunCo(io, s.panel.GetSubscribe("tok-secret"));
  ASSERT_TRUE(r.has_value()) << r.error().Describe();
  EXPECT_EQ(r->first, "https://sub.example/x");
  EXPECT_EQ(s.http.sends(), 3u);  // twice to the region, once to the default base
  EXPECT_NE(TunnelLog().find("[api] " + Base(closed_) + " failed twice (URLError -1004), switched to default " +
                             Base(def_) + " and cleared cache"),
            std::string::npos)
      << TunnelLog();
  EXPECT_FALSE(s.settings.Get("apiZoneBase"));
  EXPECT_FALSE(s.settings.Get("apiZoneCheckedAt"));
  EXPECT_EQ(RunCo(io, s.route.Base()), Base(def_));
  // The region is not tried again in this run; a second request goes straight to the default.
  auto again = RunCo(io, s.panel.GetSubscribe("tok-secret"));
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(s.http.sends(), 4u);
  EXPECT_EQ(TunnelLog().find("tok-secret"), std::string::npos);
}

TEST_F(AccountTest, SilentRegionTimesOutOnVirtualTime) {
  auto clock = std::make_shared<VirtualClock>();
  asio::io_context io;
  Services s(io, dir_.path(), Ca(), Base(def_), clock);
  // A fresh cached zone: no probe, the silent listener is the regional base.
  s.settings.Set("apiZoneBase", "https://127.0.0.1:" + std::to_string(silent_));
  s.settings.Set("apiZoneCheckedAt", std::chrono::duration<double>(clock->Now().time_since_epoch()).count());
  Script("default", kSubscribe, Json::array({Answer(200, R"({"data":{"subscribe_url":"https://s.example/p"}})")}));

  // A sign-in is not idempotent: one send, the time-out passed on, nothing counted.
  std::vector<Clock::Duration> waits;
  std::thread driver([&] {
    ASSERT_TRUE(clock->WaitPending(1));
    waits.push_back(clock->Pending().front());
    clock->Advance(waits.back());
  });
  auto login = RunCo(io, s.panel.Login("a@b.example", "hunter2-password"), 60s);
  driver.join();
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message, "network error: the request timed out");
  EXPECT_EQ(s.http.sends(), 1u);
  EXPECT_EQ(RunCo(io, s.route.Snapshot()).failures, 0);

  // An idempotent lookup: two sends of at most 8 s to the region, then the default.
  std::thread driver2([&] {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(clock->WaitPending(1));
      waits.push_back(clock->Pending().front());
      clock->Advance(waits.back());
    }
  });
  auto sub = RunCo(io, s.panel.GetSubscribe("tok"), 60s);
  driver2.join();
  ASSERT_TRUE(sub.has_value()) << sub.error().Describe();
  EXPECT_EQ(s.http.sends(), 4u);
  EXPECT_EQ(waits, (std::vector<Clock::Duration>{8s, 8s, 8s}));
  EXPECT_NE(TunnelLog().find("failed twice (URLError -1001), switched to default"), std::string::npos);
  EXPECT_FALSE(s.settings.Get("apiZoneBase"));
  EXPECT_EQ(TunnelLog().find("hunter2-password"), std::string::npos);
}

TEST_F(AccountTest, TransportFailuresMapToUrlCodes) {
  asio::io_context io;
  Runtime rt(io.get_executor());
  HttpClient http(rt, Ca());
  struct Case {
    uint16_t port;
    UrlCode want;
  };
  for (auto [port, want] : {Case{wronghost_, UrlCode::kServerCertificateUntrusted},
                            Case{unknownca_, UrlCode::kServerCertificateHasUnknownRoot},
                            Case{closed_, UrlCode::kCannotConnectToHost}}) {
    HttpRequest req;
    req.url = Base(port) + "/x";
    auto r = RunCo(io, http.Send(req));
    ASSERT_FALSE(r.has_value()) << port;
    EXPECT_EQ(r.error().code, want) << port;
  }
  // Without the extra CA the stand-in's own certificate has an unknown issuer.
  HttpClient system_roots(rt);
  HttpRequest req;
  req.url = Base(def_) + "/x";
  auto r = RunCo(io, system_roots.Send(req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, UrlCode::kServerCertificateHasUnknownRoot);
  // A name is looked up and checked against the certificate's names.
  HttpRequest named;
  named.url = "https://localhost:" + std::to_string(def_) + "/unscripted";
  auto n = RunCo(io, http.Send(named));
  ASSERT_TRUE(n.has_value()) << n.error().description;
  EXPECT_EQ(n->status, 404);
  // Bodies past the bound are refused.
  Script("default", "/big", Json::array({Json{{"status", 200}, {"body_size", 2 << 20}}}));
  HttpRequest big;
  big.url = Base(def_) + "/big";
  auto b = RunCo(io, http.Send(big));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code, UrlCode::kDataLengthExceedsMaximum);
}

TEST_F(AccountTest, SignInStepsAndErrorBodies) {
  asio::io_context io;
  Services s(io, dir_.path(), Ca(), Base(def_));
  Script("default", "/zone", Json::array({Answer(204, "")}));
  const char* kLogin = "/api/v1/portal/auth/login";

  // Error answers of the lookup.
  std::string html = "<html>\n  <body>   " + std::string(300, 'x') + "</body></html>";
  struct ErrCase {
    Json answer;
    ApiError want;
  };
  std::vector<ErrCase> errs = {
      {Answer(401, R"({"message":"Token expired"})"), {"Token expired", 401, true, kSubscribe}},
      {Answer(422, R"({"errors":{"email":["is invalid","is taken"],"code":12}})"),
       {"email: is invalid; code: 12", 422, true, kSubscribe}},
      {Answer(429, R"({})"), {"no error detail", 429, true, kSubscribe}},
      {Answer(502, html), {CompactBody(html), 502, false, kSubscribe}},
      {Answer(502, ""), {"empty response", 502, false, kSubscribe}},
      {Answer(200, "OK"), {"server returned non-JSON response: OK", 200, false, ""}},
      {Answer(200, R"({"subscribe_url":"https://top.example"})"), {"unexpected getSubscribe response", {}, false, ""}},
      {Answer(200, R"({"data":{"subscribe_url":""}})"), {"no subscribe_url in response", {}, false, ""}},
  };
  for (const auto& e : errs) {
    Script("default", kSubscribe, Json::array({e.answer}));
    auto r = RunCo(io, s.panel.GetSubscribe("tok-123"));
    ASSERT_FALSE(r.has_value()) << e.answer.dump();
    EXPECT_EQ(r.error(), e.want) << r.error().Describe();
  }
  EXPECT_EQ(CompactBody(html).size(), 120u);
  EXPECT_EQ((ApiError{"Token expired", 401, true, kSubscribe}.Describe()), "[401] Token expired");

  // Sign-in outcomes.
  Script("default", kSubscribe,
         Json::array({Answer(200, R"({"data":{"subscribe_url":"https://sub.example/t","u":"5","d":6,)"
                                  R"("transfer_enable":100,"expired_at":null,"plan":{"name":"Pro"}}})")}));
  Script("default", "/api/v1/access/openSubscribe", Json::array({Answer(500, "down")}));
  struct StepCase {
    std::string answer;
    std::optional<LoginStep::Kind> kind;  // nullopt: "unexpected login response"
  };
  std::vector<StepCase> steps = {
      {R"({"auth_data":"Bearer tok-9"})", LoginStep::kDone},
      {R"({"data":{"two_factor":"verify","ticket":"t1"}})", LoginStep::kTwoFactor},
      {R"({"data":{"two_factor":"setup"}})", LoginStep::kTwoFactorSetup},
      {R"({"data":{"device_verify":"email","ticket":"t2","email":"a***@b.example","resend_after":"45"}})",
       LoginStep::kEmailCode},
      {R"({"data":{"two_factor":"verify"}})", std::nullopt},
  };
  for (const auto& c : steps) {
    Script("default", kLogin, Json::array({Answer(200, c.answer)}));
    auto r = RunCo(io, s.panel.Login("User@B.example", "pw-секрет"));
    if (!c.kind) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "unexpected login response");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.answer << " " << r.error().Describe();
    EXPECT_EQ(r->kind, *c.kind);
    if (r->kind == LoginStep::kDone) {
      EXPECT_EQ(r->session, (Session{"User@B.example", "Bearer tok-9", "https://sub.example/t"}));
      ASSERT_TRUE(r->plan);
      EXPECT_EQ(*r->plan, (PlanInfo{5, 6, 100, std::nullopt, "Pro"}));
    }
    if (r->kind == LoginStep::kEmailCode) {
      EXPECT_EQ(r->ticket, "t2");
      EXPECT_EQ(r->maskedEmail, "a***@b.example");
      EXPECT_EQ(r->resendAfter, 45);
    }
  }
  // What the service received: the sign-in body with the device fields, the
  // token exactly as stored, and no token where none belongs.
  auto got = Requests("default");
  Json login_req, sub_req;
  for (const auto& r : got) {
    if (r["path"] == kLogin) login_req = r;
    if (r["path"] == kSubscribe) sub_req = r;
  }
  auto body = Json::parse(login_req["body"].get<std::string>());
  EXPECT_EQ(body["email"], "User@B.example");
  EXPECT_EQ(body["two_factor"], 1);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["app_version"], QUARL_PROJECT_VERSION);
  EXPECT_TRUE(DeviceIdentity::IsValidDeviceId(body["device_id"].get<std::string>()));
  EXPECT_FALSE(login_req["headers"].contains("Authorization"));
  EXPECT_EQ(login_req["headers"]["Content-Language"], "en-US");
  EXPECT_EQ(login_req["headers"]["User-Agent"], kUserAgent);
  EXPECT_EQ(sub_req["headers"]["Authorization"], "Bearer tok-9");
  s.settings.Set("lang", "zh");
  Script("default", "/api/v1/portal/auth/deviceVerify/resend",
         Json::array({Answer(200, R"({"data":{"resend_after":45.9}})")}));
  EXPECT_EQ(RunCo(io, s.panel.ResendDeviceCode("t2")).value(), 45);
  EXPECT_EQ(Requests("default").back()["headers"]["Content-Language"], "zh-CN");
  EXPECT_EQ(TunnelLog().find("секрет"), std::string::npos);
}

TEST_F(AccountTest, RedirectsStayOnTheirOriginAndNeverDowngrade) {
  asio::io_context io;
  Services s(io, dir_.path(), Ca(), Base(def_));
  Script("default", "/zone", Json::array({Answer(204, "")}));
  // A token-carrying request redirected to another origin: the redirect is the answer.
  Script("default", kSubscribe,
         Json::array({Answer(302, "moved", Json{{"Location", Base(regional_) + kSubscribe}})}));
  auto r = RunCo(io, s.panel.GetSubscribe("tok-x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().statusCode, 302);
  EXPECT_TRUE(Requests("regional").empty());
  // Same origin is followed.
  Script("default", kSubscribe, Json::array({Answer(307, "", Json{{"Location", "/moved"}})}));
  Script("default", "/moved", Json::array({Answer(200, R"({"data":{"subscribe_url":"https://s.example/1"}})")}));
  EXPECT_TRUE(RunCo(io, s.panel.GetSubscribe("tok-x")).has_value());

  // Profile downloads: other origins and plain http are fine, a redirect
  // from https to http is not.
  Script("default", "/profile", Json::array({Answer(302, "", Json{{"Location", Base(regional_) + "/p"}})}));
  Script("regional", "/p", Json::array({Answer(200, "proxies:\n  - name: a\n")}));
  auto p = RunCo(io, s.panel.DownloadSubscription(Base(def_) + "/profile"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "proxies:\n  - name: a\n");
  Script("default", "/down", Json::array({Answer(301, "", Json{{"Location", "http://127.0.0.1:1/p"}})}));
  auto d = RunCo(io, s.panel.DownloadSubscription(Base(def_) + "/down"));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(std::get<ApiError>(d.error()), (ApiError{"subscription download failed", 301, false, ""}));
  PlainProfile plain;
  auto h = RunCo(io, s.panel.DownloadSubscription("http://127.0.0.1:" + std::to_string(plain.port()) + "/sub?t=1"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, "proxies:\n  - name: plain\n");
  EXPECT_NE(plain.Head().find(std::string("User-Agent: ") + kUserAgent + "\r\n"), std::string::npos) << plain.Head();

  struct Case {
    std::string url;
    Json answer;
    std::string want;
  };
  std::vector<Case> downloads = {
      {"not a url", Json(), "bad subscribe url"},
      {"ftp://127.0.0.1/p", Json(), "bad subscribe url"},
      {Base(def_) + "/blank", Answer(200, "  \n\t "), "subscription download failed"},
      {Base(def_) + "/cap", Answer(200, "Proxies: []"), "subscription content is not a quarl config"},
  };
  for (const auto& c : downloads) {
    if (!c.answer.is_null()) Script("default", c.url.substr(Base(def_).size()), Json::array({c.answer}));
    auto r2 = RunCo(io, s.panel.DownloadSubscription(c.url));
    ASSERT_FALSE(r2.has_value()) << c.url;
    EXPECT_EQ(std::get<ApiError>(r2.error()).message, c.want);
    EXPECT_EQ(std::get<ApiError>(r2.error()).message.find("127.0.0.1"), std::string::npos);
  }
}

TEST(ApiBaseTest, NormalizeApiBase) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {" HTTPS://API.Example.COM:8443/ \n", "https://api.example.com:8443"},
           {"https://api.example.com", "https://api.example.com"},
           {"http://api.example.com", std::nullopt},
           {"https://localhost", std::nullopt},
           {"https://u:p@api.example.com", std::nullopt},
           {"https://api.example.com/v1", std::nullopt},
           {"https://api.example.com/?a=1", std::nullopt},
           {"https://api.example.com/#f", std::nullopt},
           {"", std::nullopt},
           {std::nullopt, std::nullopt},
           // Bytes no URI holds (the URL parser once asserted on these).
           {"t:\x94", std::nullopt},
           {"fter8:\"", std::nullopt},
           {"https://api.example.com/\xe4", std::nullopt},
       }) {
    EXPECT_EQ(NormalizeApiBase(c.in), c.want) << c.in.value_or("<none>");
  }
}

}  // namespace
}  // namespace quarl::app
