// The screens offscreen under Qt Quick Test, over the real model with faked
// services: the scripted account API, a loopback controller and an engine
// that sets up at once. `Harness` lets a test file set the stage: a stored
// session, a restart of the model, the controller's answers and the
// requests it saw. Every test file starts from fresh folders and a fresh model.
#include <QApplication>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "app/model/live_test_fixture.h"
#include "app/qt/model_adapter.h"
#include "app/qt/shell.h"
#include "app/services/testing/account_api.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

namespace fs = std::filesystem;
using live_testing::FakeController;
using live_testing::FakeEngine;
using testing::FakeAccountApi;

// A tunnel helper that comes up as soon as it is asked and goes down when
// stopped, reporting each step as the real one does.
class EagerTunnel final : public Tunnel {
 public:
  asio::awaitable<std::expected<void, TunnelStartFailure>> StartTunnel(std::string, std::string,
                                                                       std::vector<std::string>) override {
    ++starts;
    Publish(VpnStatus::kConnecting);
    Publish(VpnStatus::kConnected);
    co_return std::expected<void, TunnelStartFailure>{};
  }
  void StopTunnel() override {
    ++stops;
    Publish(VpnStatus::kDisconnecting);
    Publish(VpnStatus::kDisconnected);
  }
  void ObserveStatus(std::function<void(VpnStatus)> f) override { observer_ = std::move(f); }
  void ObserveMessage(std::function<void(const std::optional<std::string>&)> f) override {
    message_observer_ = std::move(f);
  }
  // As while polkit asks for the password; giving up the wait clears it.
  void AwaitApproval() {
    if (message_observer_) message_observer_("needs-approval");
  }
  void CancelApprovalWait() override {
    ++approval_cancels;
    if (message_observer_) message_observer_(std::nullopt);
  }
  VpnStatus CurrentStatus() const override { return status_; }
  asio::awaitable<std::optional<VpnStatus>> LoadManager() override { co_return status_; }
  asio::awaitable<void> RemoveConfiguration() override { co_return; }
  asio::awaitable<std::string> SendMessage(std::string) override { co_return std::string(); }

  int starts = 0, stops = 0, approval_cancels = 0;

 private:
  void Publish(VpnStatus s) {
    status_ = s;
    if (observer_) observer_(s);
  }
  VpnStatus status_ = VpnStatus::kDisconnected;
  std::function<void(VpnStatus)> observer_;
  std::function<void(const std::optional<std::string>&)> message_observer_;
};

// The fake engine with a rule check that refuses contents holding a word.
struct RuleRefusal {
  std::string word, error;
};
class CheckingEngine final : public CoreEngine {
 public:
  explicit CheckingEngine(std::shared_ptr<RuleRefusal> refusal) : refusal_(std::move(refusal)) {}
  asio::awaitable<std::string> QuickSetup(std::string a, std::string b) override {
    co_return co_await inner_.QuickSetup(std::move(a), std::move(b));
  }
  asio::awaitable<std::string> Shutdown() override { co_return co_await inner_.Shutdown(); }
  void StopProxyProviders() override {}
  std::expected<std::string, std::string> PatchConfig(const std::string& profile, const std::string& o) override {
    return inner_.PatchConfig(profile, o);
  }
  std::optional<std::string> ValidateRule(const std::string&, const std::string& payload, const std::string&) override {
    if (!refusal_->word.empty() && payload.find(refusal_->word) != std::string::npos) return refusal_->error;
    return std::nullopt;
  }
  // The landing-node check refuses as the rule check does.
  asio::awaitable<std::optional<std::string>> CheckProxy(std::string yaml) override {
    if (!refusal_->word.empty() && yaml.find(refusal_->word) != std::string::npos) co_return refusal_->error;
    co_return std::nullopt;
  }

 private:
  FakeEngine inner_;
  std::shared_ptr<RuleRefusal> refusal_;
};

// One run of the application's model.
struct Model {
  Model(QtExecutor main, const fs::path& dir, uint16_t api_port, uint16_t controller_port,
        std::shared_ptr<RuleRefusal> refusal)
      : rt(main),
        settings(Settings::DefaultPath()),
        keychain("org.kelo.gui-test"),
        device(keychain, "linux", "1.0.1"),
        probe_http(rt, (dir / "ca.pem").string()),
        http(rt, (dir / "ca.pem").string()),
        local_http(rt),
        route(rt, probe_http, settings, "https://127.0.0.1:" + std::to_string(api_port), "KeloClientForLinux/v1.0.1"),
        panel(rt, http, route, settings, device, PanelOptions{.app_version = "1.0.1"}),
        controller(rt, local_http),
        engine(std::move(refusal)),
        // The feed on the account API's stand-in; no key is built in, so no
        // download verifies.
        updater(rt, http,
                UpdaterOptions{.feed_url = "https://127.0.0.1:" + std::to_string(api_port) + std::string(kAppcastPath),
                               .public_key = "",
                               .app_version = "1.0.1",
                               .user_agent = "KeloClientForLinux/v1.0.1",
                               .download_dir = dir / "cache" / "kelo" / "updates",
                               .system_version = "12"},
                &installer) {
    BuildSettings b;
    b.offline_controller_port = controller_port;
    b.tunnel_controller_port = controller_port;
    b.delay_test_url = "http://127.0.0.1:1/generate_204";
    b.system_language = "en";
    ModelServices s{&rt, &settings, &keychain, &device, &route, &panel, &controller, &engine, &tunnel, {}};
    s.default_fake_ip_in_use = [] { return false; };
    s.updater = &updater;
    app = std::make_unique<AppState>(s, b);
    app->InstallTunnelObservers();
    AdapterServices a{app.get(), &route, &controller, &settings, "1.0.1", false};
    a.updater = &updater;
    adapter = std::make_unique<ModelAdapter>(a, main);
    adapter->SetUrlOpener([this](const QString& url) { opened << url; });
  }
  QStringList opened;
  Runtime rt;
  Settings settings;
  Keychain keychain;
  DeviceIdentity device;
  HttpClient probe_http, http, local_http;
  ApiRoute route;
  PanelClient panel;
  ControllerClient controller;
  CheckingEngine engine;
  // Counts what reaches installation.
  struct CountingInstaller final : UpdateInstaller {
    asio::awaitable<std::expected<void, std::string>> Install(std::filesystem::path) override {
      ++installs;
      co_return std::expected<void, std::string>{};
    }
    int installs = 0;
  } installer;
  AppUpdater updater;
  EagerTunnel tunnel;
  std::unique_ptr<AppState> app;
  std::unique_ptr<ModelAdapter> adapter;
};

const char* const kGroups = R"({"proxies":{
  "Proxy":{"type":"Selector","now":"hk-01","all":["hk-01","jp-02","us-03"]},
  "Auto":{"type":"URLTest","now":"jp-02","all":["hk-01","jp-02"]},
  "Streaming":{"type":"Selector","now":"us-03","all":["us-03","DIRECT"]},
  "GLOBAL":{"type":"Selector","now":"Proxy","all":["Proxy","Auto","Streaming","DIRECT"]}}})";

class Harness : public QObject {
  Q_OBJECT
 public:
  Harness() : main_(&anchor_) {}

  // A fresh stage for one test file: new folders, a new account API, a new model.
  void Fresh(QQmlEngine* engine) {
    engine_ = engine;
    // Earlier stages may still have tasks queued on the main executor: they
    // stay until the process ends.
    Retire(std::move(model_));
    Retire(std::move(controller_));
    Retire(std::move(api_));
    env_.clear();
    *refusal_ = {};
    dir_ = std::make_unique<testing::TempDir>();
    for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                             {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(dir_->path() / sub);
      env_.push_back(std::make_unique<testing::ScopedEnv>(name, (dir_->path() / sub).string()));
    }
    env_.push_back(std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", ""));
    api_ = std::make_unique<FakeAccountApi>(FAKE_ACCOUNT_API, dir_->path(), 5);
    controller_ = std::make_unique<FakeController>();
    controller_->Answer("GET /proxies", 200, kGroups);
    controller_->Answer("GET /sub", 200, "hk-01\njp-02\nus-03\n");
    controller_->Answer("GET /sub?flag=tags", 200, "hk-01\njp-02\nus-03\n");
    controller_->Answer("GET /connections", 200, R"({"downloadTotal":2048,"uploadTotal":1024,"connections":[
      {"id":"c1","metadata":{"host":"example.com","network":"tcp","destinationIP":"93.184.216.34","destinationPort":"443",
       "sourceIP":"127.0.0.1","sourcePort":"50000","process":"curl"},"upload":10,"download":20,
       "chains":["hk-01","Proxy"],"rule":"Match","start":"2026-12-28T00:00:01Z"},
      {"id":"c2","metadata":{"host":"video.example.org","network":"tcp","destinationIP":"10.0.0.2","destinationPort":"443",
       "sourceIP":"127.0.0.1","sourcePort":"50001","process":""},"upload":30,"download":40,
       "chains":["us-03","Streaming"],"rule":"DomainSuffix","start":"2026-12-28T00:00:02Z"}]})");
    controller_->Answer("DELETE /connections", 204, "");
    ports_ = std::make_shared<Ports>();
    controller_->OnPatch([ports = ports_](const Json& body) {
      std::lock_guard l(ports->mu);
      if (!ports->open || !body.contains("mixed-port") || !body["mixed-port"].is_number_integer()) return;
      auto a = std::make_unique<asio::ip::tcp::acceptor>(ports->io);
      boost::system::error_code ec;
      a->open(asio::ip::tcp::v4(), ec);
      a->bind({asio::ip::make_address("127.0.0.1"), body["mixed-port"].get<uint16_t>()}, ec);
      if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
      ports->held.push_back(std::move(a));
    });
    Script("/zone", 204, "");
    Script("/api/v1/access/openSubscribe", 200, "{}");
    Script("/api/v1/access/device/trust", 200, "{}");
    Restart();
  }

  ModelAdapter& adapter() { return *model_->adapter; }
  // The last stage's folders go; the process ends next.
  void Leave() { dir_.reset(); }
  Q_INVOKABLE QString screenshotDir() const { return qEnvironmentVariable("KELO_SCREENSHOT_DIR"); }
  // What the network watcher would report: "wifi", "cellular", "wired", "other", "none".
  Q_INVOKABLE void setNetworkKind(const QString& name) {
    for (auto k : {NetworkKind::kWifi, NetworkKind::kCellular, NetworkKind::kWired, NetworkKind::kOther,
                   NetworkKind::kNone}) {
      if (name.toStdString() == NetworkKindName(k)) adapter().SetNetworkKind(k);
    }
  }
  // The model made again from what is stored: an application restart.
  Q_INVOKABLE void restart() { Restart(); }
  // A consented, signed-in account with a cached profile, as after a sign-in.
  Q_INVOKABLE void storeSession() {
    model_->settings.Set("dataConsent", "1");
    Restart();
    model_->keychain.Save("session", EncodeSession(Session{"user@kelo.example", "tok", SubscribeUrl()}));
    fs::create_directories(ContainerDirectory());
    std::ofstream(ContainerDirectory() / "profile.yaml") << "hk-01\njp-02\nus-03\n";
    ScriptPlan();
  }
  // The account API asks for an e-mailed device code, then accepts any code.
  Q_INVOKABLE void scriptDeviceCode() {
    Script("/api/v1/portal/auth/login", 200,
           R"({"data":{"device_verify":"email","ticket":"t1","email":"u***@kelo.example","resend_after":60}})");
    ScriptPlan();
    Script("/api/v1/portal/auth/deviceVerify", 200, R"({"data":{"auth_data":"Bearer A"}})");
  }
  // The bodies the account API received for `path`.
  Q_INVOKABLE QStringList received(const QString& path) {
    QStringList out;
    for (auto& r : api_->Requests("default")) {
      if (r["path"] == path.toStdString()) out << QString::fromStdString(r["body"].get<std::string>());
    }
    return out;
  }
  Q_INVOKABLE int controllerCount(const QString& method, const QString& target) {
    return static_cast<int>(controller_->Count(method.toStdString(), target.toStdString()));
  }
  Q_INVOKABLE QString lastBody(const QString& method, const QString& target) {
    QString out;
    for (auto& r : controller_->requests()) {
      if (r.method == method.toStdString() && r.target == target.toStdString()) out = QString::fromStdString(r.body);
    }
    return out;
  }
  // The tunnel helper's starts and stops so far.
  Q_INVOKABLE int tunnelStarts() const { return model_->tunnel.starts; }
  Q_INVOKABLE int tunnelStops() const { return model_->tunnel.stops; }
  Q_INVOKABLE void awaitApproval() { model_->tunnel.AwaitApproval(); }
  Q_INVOKABLE int approvalCancels() const { return model_->tunnel.approval_cancels; }
  Q_INVOKABLE void answer(const QString& key, int status, const QString& body) {
    controller_->Answer(key.toStdString(), status, body.toStdString());
  }
  // From now on the core's rule check refuses contents holding `word` with
  // `error`; an empty word accepts every rule again.
  Q_INVOKABLE void refuseRules(const QString& word, const QString& error) {
    *refusal_ = {word.toStdString(), error.toStdString()};
  }
  // Files of the stage's XDG_CONFIG_HOME, as the desktop or the user leaves them.
  Q_INVOKABLE QString configFile(const QString& rel) const {
    std::ifstream in(dir_->path() / "config" / rel.toStdString());
    return QString::fromStdString({std::istreambuf_iterator<char>(in), {}});
  }
  // The statistics folder's day files: the date `days_ago` days before
  // today (local), a file written there, and how many ".json" files it holds.
  Q_INVOKABLE QString statsDate(int days_ago) const {
    // Calendar days of the local zone, noon, so a changed clock hour cannot
    // move the date.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    tm.tm_mday -= days_ago;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return QString::fromStdString(TrafficStatsStore::StatsDayKey(std::chrono::system_clock::from_time_t(std::mktime(&tm))));
  }
  Q_INVOKABLE void writeStatsDay(const QString& date, const QString& json) {
    TrafficStatsStore::EnsureStatsDirectory();
    std::ofstream(TrafficStatsStore::Directory() / (date.toStdString() + ".json")) << json.toStdString();
  }
  // The appcast feed the stand-in serves, and what reached installation.
  Q_INVOKABLE void serveFeed(const QString& xml) { Script(std::string(kAppcastPath), 200, xml.toStdString()); }
  Q_INVOKABLE void serveFile(const QString& path, const QString& body) { Script(path.toStdString(), 200, body.toStdString()); }
  Q_INVOKABLE QString feedBase() const { return "https://127.0.0.1:" + QString::number(api_->port(0)); }
  Q_INVOKABLE int updateInstalls() const { return model_->installer.installs; }
  Q_INVOKABLE void clearStatsFolder() { TrafficStatsStore::ClearStats(); }
  Q_INVOKABLE int statsFileCount() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(TrafficStatsStore::Directory(), ec)) n += e.path().extension() == ".json";
    return n;
  }
  // The addresses the application sent to the browser.
  Q_INVOKABLE QStringList openedUrls() const { return model_->opened; }
  Q_INVOKABLE void setPurchaseLinkAllowed(bool on) { model_->app->SetPurchaseLinkAllowed(on); }
  // The plan's next fetch fails with `status` (0: answers the plan again).
  Q_INVOKABLE void scriptPlanStatus(int status) {
    if (status == 0) {
      ScriptPlan();
    } else {
      Script("/api/v1/access/getSubscribe", status, R"({"message":"plan service down"})");
    }
  }
  // From now on the (fake) core listens on each mixed port it is given, or not.
  Q_INVOKABLE void coreOpensPorts(bool on) {
    std::lock_guard l(ports_->mu);
    ports_->open = on;
  }
  // A loopback port another program accepts on, held until the stage ends.
  Q_INVOKABLE int heldPort() {
    std::lock_guard l(ports_->mu);
    auto a = std::make_unique<asio::ip::tcp::acceptor>(ports_->io);
    a->open(asio::ip::tcp::v4());
    a->bind({asio::ip::make_address("127.0.0.1"), 0});
    a->listen();
    int port = a->local_endpoint().port();
    ports_->held.push_back(std::move(a));
    return port;
  }
  // A loopback port nothing accepts on now.
  Q_INVOKABLE int freePort() const { return net::testing::FreeLoopbackPort(); }
  Q_INVOKABLE int patchCount() const {
    int n = 0;
    for (auto& r : controller_->requests()) n += r.method == "PATCH" && r.target == "/configs";
    return n;
  }
  Q_INVOKABLE void writeConfigFile(const QString& rel, const QString& text) {
    fs::path p = dir_->path() / "config" / rel.toStdString();
    fs::remove_all(p);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text.toStdString();
  }

 private:
  std::string SubscribeUrl() const { return "http://127.0.0.1:" + std::to_string(controller_->port()) + "/sub"; }
  void ScriptPlan() {
    Json sub = {{"data", {{"subscribe_url", SubscribeUrl()}, {"u", 1024}, {"d", 2048}, {"transfer_enable", 1 << 30},
                          {"plan", {{"name", "Pro"}}}}}};
    Script("/api/v1/access/getSubscribe", 200, JsonString(sub));
  }
  void Script(const std::string& path, int status, std::string body) {
    api_->Script("default", path, Json::array({FakeAccountApi::Answer(status, std::move(body))}));
  }
  void Restart() {
    std::unique_ptr<Model> old = std::move(model_);
    model_ = std::make_unique<Model>(main_, dir_->path(), api_->port(0), controller_->port(), refusal_);
    // Without a Secret Service the keychain lives in memory: carry the
    // session over as a persistent keychain would.
    if (old) {
      if (auto session = old->keychain.Load("session")) model_->keychain.Save("session", *session);
    }
    if (engine_) engine_->rootContext()->setContextProperty("Model", model_->adapter.get());
    Retire(std::move(old));
  }

  template <typename T>
  void Retire(std::unique_ptr<T> p) {
    if (p) retired_.push_back(std::shared_ptr<T>(std::move(p)));
  }

  std::vector<std::shared_ptr<void>> retired_;
  QObject anchor_;
  QtExecutor main_;
  QQmlEngine* engine_ = nullptr;
  std::unique_ptr<testing::TempDir> dir_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::unique_ptr<FakeAccountApi> api_;
  std::unique_ptr<FakeController> controller_;
  std::unique_ptr<Model> model_;
  std::shared_ptr<RuleRefusal> refusal_ = std::make_shared<RuleRefusal>();
  // The listeners of the fake core's mixed ports and of "other programs".
  struct Ports {
    std::mutex mu;
    bool open = false;
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
  };
  std::shared_ptr<Ports> ports_;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    harness_.Fresh(engine);
    PrepareEngine(*engine, harness_.adapter());
    engine->rootContext()->setContextProperty("Harness", &harness_);
  }

 public:
  void Leave() { harness_.Leave(); }

 private:
  Harness harness_;
};

}  // namespace
}  // namespace quarl::app

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  quarl::app::Setup setup;
  int rc = quick_test_main_with_setup(argc, argv, "kelo_gui", QUICK_TEST_SOURCE_DIR, &setup);
  setup.Leave();
  // The models' last tasks and the fake services' threads end with the
  // process, as in the application.
  std::fflush(nullptr);
  std::_Exit(rc);
}

#include "gui_test_main.moc"
