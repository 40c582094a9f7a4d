// The screens offscreen over the application's real services: the model
// with the offline core running inside the process (libquarl.so), against
// the demo service (the fake account API, whose subscription's servers are
// microsocks proxies on loopback). No tunnel helper answers. `Harness` tells
// a test file the demo account, the code it "e-mailed" and what the running
// core has chosen, asked through the core's own controller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QtQuickTest>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/model/app_run.h"
#include "app/qt/model_adapter.h"
#include "app/qt/shell.h"
#include "app/services/stats_reader.h"
#include "app/services/testing/helpers.h"
#include "core/quarl.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

namespace fs = std::filesystem;

// One GET on loopback with a bearer; the body, or "" on any failure.
std::string LoopbackGet(uint16_t port, const std::string& target, const std::string& bearer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    }
  }
  ::close(fd);
  auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// The tunnel without its TUN device: the configuration the model hands over
// runs in the process's own core, as the helper's core would run it, so its
// local proxy and controller are real.
class LoopbackTunnel final : public Tunnel {
 public:
  LoopbackTunnel(CoreEngine& engine, fs::path dir) : engine_(engine), dir_(std::move(dir)) {}
  asio::awaitable<std::expected<void, TunnelStartFailure>> StartTunnel(std::string config, std::string selection,
                                                                       std::vector<std::string> routes) override {
    routes_ = std::move(routes);
    Publish(VpnStatus::kConnecting);
    std::error_code ec;
    fs::create_directories(dir_, ec);
    std::ofstream(dir_ / "config.yaml") << config;
    std::string init = SetupTexts(selection, true), setup = SetupTexts(selection, false);
    std::string answer = co_await engine_.QuickSetup(std::move(init), std::move(setup));
    if (!answer.empty()) {
      Publish(VpnStatus::kDisconnected);
      co_return std::unexpected(TunnelStartFailure{answer, false});
    }
    Publish(VpnStatus::kConnected);
    co_return std::expected<void, TunnelStartFailure>{};
  }
  void StopTunnel() override {
    Publish(VpnStatus::kDisconnecting);
    asio::co_spawn(
        executor_,
        [](LoopbackTunnel* self) -> asio::awaitable<void> {
          co_await self->engine_.Shutdown();
          self->Publish(VpnStatus::kDisconnected);
        }(this),
        asio::detached);
  }
  void ObserveStatus(std::function<void(VpnStatus)> f) override { observer_ = std::move(f); }
  VpnStatus CurrentStatus() const override { return status_; }
  asio::awaitable<std::optional<VpnStatus>> LoadManager() override { co_return status_; }
  asio::awaitable<void> RemoveConfiguration() override { co_return; }
  asio::awaitable<std::string> SendMessage(std::string) override { co_return std::string(); }
  void SetExecutor(asio::any_io_executor e) { executor_ = std::move(e); }
  // The routes the last start kept off the tunnel.
  const std::vector<std::string>& routes() const { return routes_; }

 private:
  // The core's home, or the start's selections.
  std::string SetupTexts(const std::string& selection, bool init) const {
    if (init) return JsonString(Json{{"home-dir", dir_.string()}, {"version", 0}});
    auto selected = ParseJson(selection);
    Json setup = Json::object();
    setup["selected-map"] = selected && selected->is_object() ? *selected : Json::object();
    return JsonString(setup);
  }
  void Publish(VpnStatus s) {
    status_ = s;
    if (observer_) observer_(s);
  }
  CoreEngine& engine_;
  fs::path dir_;
  asio::any_io_executor executor_;
  std::vector<std::string> routes_;
  VpnStatus status_ = VpnStatus::kDisconnected;
  std::function<void(VpnStatus)> observer_;
};

class Harness : public QObject {
  Q_OBJECT
 public:
  Harness() : main_(&anchor_) {}

  // The demo service and one run of the application's model over it; what is
  // missing for it, or "".
  QString Start() {
    if (QStandardPaths::findExecutable("microsocks").isEmpty()) return "microsocks is not installed";
    for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                             {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(dir_.path() / sub);
      env_.push_back(std::make_unique<testing::ScopedEnv>(name, (dir_.path() / sub).string()));
    }
    controller_port_ = net::testing::FreeLoopbackPort();
    env_.push_back(std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", ""));
    env_.push_back(std::make_unique<testing::ScopedEnv>("KELO_OFFLINE_CONTROLLER_PORT", std::to_string(controller_port_)));
    env_.push_back(std::make_unique<testing::ScopedEnv>("KELO_TUNNEL_CONTROLLER_PORT", std::to_string(net::testing::FreeLoopbackPort())));
    env_.push_back(std::make_unique<testing::ScopedEnv>("KELO_TUNNEL_SOCKET", (dir_.path() / "no-helper.sock").string()));

    state_ = QString::fromStdString((dir_.path() / "demo").string());
    demo_.start("/usr/bin/python3", {DEMO_SERVICE, state_, "--quiet"});
    QFile info(state_ + "/demo.json");
    for (int i = 0; i < 200 && !info.exists() && demo_.state() != QProcess::NotRunning; ++i) QThread::msleep(50);
    if (!info.open(QIODevice::ReadOnly)) return "the demo service did not start: " + demo_.readAllStandardError();
    demo_info_ = QJsonDocument::fromJson(info.readAll()).object();

    run_ = std::make_unique<AppRun>(rt_, AppRunOptions{.api_base = demo("api_base").toStdString(),
                                                       .ca = demo("ca").toStdString(),
                                                       .test_url = demo("test_url").toStdString(),
                                                       .system_language = "en"});
    ModelServices services = run_->services();
    tunnel_ = std::make_unique<LoopbackTunnel>(*services.engine, dir_.path() / "tunnel-core");
    tunnel_->SetExecutor(rt_.main_executor());
    services.tunnel = tunnel_.get();
    app_ = std::make_unique<AppState>(services, run_->build);
    app_->InstallTunnelObservers();
    adapter_ = std::make_unique<ModelAdapter>(
        AdapterServices{app_.get(), &run_->route, &run_->controller, &run_->settings, run_->build.app_version}, main_);
    return "";
  }
  // The demo service and the run's folders go; the process ends next.
  void Stop() {
    demo_.terminate();
    demo_.waitForFinished(5000);
    std::error_code ec;
    fs::remove_all(dir_.path(), ec);
  }

  ModelAdapter& adapter() { return *adapter_; }
  void SetMissing(const QString& why) { missing_ = why; }

  Q_INVOKABLE QString screenshotDir() const { return qEnvironmentVariable("KELO_SCREENSHOT_DIR"); }
  Q_INVOKABLE QString missing() const { return missing_; }
  Q_INVOKABLE bool inCI() const {
    QByteArray ci = qgetenv("CI");
    return !ci.isEmpty() && ci != "0" && ci != "false";
  }
  Q_INVOKABLE QString demo(const QString& key) const { return demo_info_.value(key).toString(); }
  // The code of the demo's last "e-mail", or "" before one was sent.
  Q_INVOKABLE QString mailedCode() const {
    QFile f(state_ + "/mail.txt");
    if (!f.open(QIODevice::ReadOnly)) return "";
    auto all = QRegularExpression("code is (\\d{6})").globalMatch(QString::fromUtf8(f.readAll()));
    QString code;
    while (all.hasNext()) code = all.next().captured(1);
    return code;
  }
  // The date `days_ago` calendar days before today in the local zone.
  Q_INVOKABLE QString statsDate(int days_ago) const {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    tm.tm_mday -= days_ago;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return QString::fromStdString(TrafficStatsStore::StatsDayKey(std::chrono::system_clock::from_time_t(std::mktime(&tm))));
  }
  // `files` (date to day-file text) are put into the statistics folder, then
  // the core's statistics store runs once over it beside the running core:
  // it takes up today's file, prunes what is older than 30 days and writes
  // today's file again. Answers the folder's day files by name.
  Q_INVOKABLE QVariantMap runCoreStatsStore(const QVariantMap& files) {
    TrafficStatsStore::EnsureStatsDirectory();
    fs::path dir = TrafficStatsStore::Directory();
    for (auto it = files.begin(); it != files.end(); ++it) {
      std::ofstream(dir / (it.key().toStdString() + ".json")) << it.value().toString().toStdString();
    }
    startTrafficStats(CoreDirectory().c_str());
    flushTrafficStats();
    stopTrafficStats();
    QVariantMap out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::ifstream in(e.path());
      out.insert(QString::fromStdString(e.path().stem().string()),
                 QString::fromStdString({std::istreambuf_iterator<char>(in), {}}));
    }
    return out;
  }
  // The configuration the next connection would run, as the core builds it.
  Q_INVOKABLE QString nextConfig() const {
    std::ifstream in(ContainerDirectory() / "profile.yaml");
    std::string profile{std::istreambuf_iterator<char>(in), {}};
    auto built = app_->BuildCoreConfig(profile, false);
    return QString::fromStdString(built ? *built : "error: " + built.error());
  }
  // A loopback port another program accepts on, held until the process ends.
  Q_INVOKABLE int heldPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return 0;
    }
    return ntohs(a.sin_port);
  }
  Q_INVOKABLE int freePort() const { return net::testing::FreeLoopbackPort(); }
  Q_INVOKABLE QStringList tunnelRoutes() const {
    QStringList out;
    for (const auto& r : tunnel_->routes()) out << QString::fromStdString(r);
    return out;
  }
  // Something accepts on 127.0.0.1 at `port`.
  Q_INVOKABLE bool accepts(int port) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  // The member the running core has chosen in `group`, asked through its controller.
  Q_INVOKABLE QString coreChoice(const QString& group) const {
    std::string body = LoopbackGet(controller_port_, "/proxies/" + QUrl::toPercentEncoding(group).toStdString(),
                                   app_->offlineSecret());
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value("now").toString();
  }

 private:
  QObject anchor_;
  QtExecutor main_;
  Runtime rt_{main_};
  testing::TempDir dir_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  QProcess demo_;
  QString state_, missing_;
  QJsonObject demo_info_;
  uint16_t controller_port_ = 0;
  std::unique_ptr<AppRun> run_;
  std::unique_ptr<LoopbackTunnel> tunnel_;
  std::unique_ptr<AppState> app_;
  std::unique_ptr<ModelAdapter> adapter_;
};

class Setup : public QObject {
  Q_OBJECT
 public:
  explicit Setup(Harness& h) : harness_(h) {}
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    harness_.SetMissing(harness_.Start());
    if (harness_.missing().isEmpty()) PrepareEngine(*engine, harness_.adapter());
    engine->rootContext()->setContextProperty("Harness", &harness_);
  }

 private:
  Harness& harness_;
};

}  // namespace
}  // namespace quarl::app

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  quarl::app::Harness harness;
  quarl::app::Setup setup(harness);
  int rc = quick_test_main_with_setup(argc, argv, "kelo_gui_core", QUICK_TEST_SOURCE_DIR, &setup);
  harness.Stop();
  // The core's threads and the services' I/O end with the process, as in the application.
  std::fflush(nullptr);
  std::_Exit(rc);
}

#include "gui_core_test_main.moc"
