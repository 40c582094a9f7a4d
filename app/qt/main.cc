// kelo: the desktop application. One QApplication (the tray needs widgets),
// the one model on the Qt event loop, and the QML main window.
//
//   kelo [--api-base URL] [--ca FILE] [--test-url URL]
#include <syslog.h>

#include <QApplication>
#include <QDesktopServices>
#include <QObject>
#include <QQuickWindow>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/model/app_run.h"
#include "app/model/app_state.h"
#include "app/qt/model_adapter.h"
#include "app/qt/qt_executor.h"
#include "app/qt/shell.h"
#include "app/services/shell_text.h"
#include "app/services/updater.h"

using namespace quarl::app;

namespace {

// For bench/app_gui.sh: one line on standard error with the steady clock's
// reading (CLOCK_MONOTONIC, ms) when the first frame showing the signed-in
// screens has been presented.
void ReportFirstDashboardFrame(ModelAdapter& adapter) {
  auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().value(0));
  if (!window) return;
  auto shown = std::make_shared<std::atomic<bool>>(adapter.dataConsent() && adapter.signedIn());
  auto reported = std::make_shared<std::atomic<bool>>(false);
  QObject::connect(&adapter, &ModelAdapter::accountChanged, window, [&adapter, window, shown] {
    if (adapter.dataConsent() && adapter.signedIn()) {
      *shown = true;
      window->update();
    }
  });
  // The render thread presents the frame: the time is taken there.
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [shown, reported] {
    if (!*shown || reported->exchange(true)) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::fprintf(stderr, "kelo: dashboard first frame at %lld\n", static_cast<long long>(ms.count()));
    std::fflush(stderr);
  }, Qt::DirectConnection);
}

// An application not run from the package cannot be replaced by the package
// tool: the verified download's folder is opened instead.
class OpenFolderInstaller final : public UpdateInstaller {
 public:
  asio::awaitable<std::expected<void, std::string>> Install(std::filesystem::path file) override {
    QString dir = QString::fromStdString(file.parent_path().string());
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(dir))) {
      co_return std::unexpected("cannot open " + file.parent_path().string());
    }
    co_return std::expected<void, std::string>{};
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The screens are flat 2D: Qt Quick's own software renderer draws them with
  // a fraction of the memory and start-up of an OpenGL driver, which on a
  // machine without a GPU is Mesa's LLVM rasterizer (about 100 MiB more).
  // QT_QUICK_BACKEND or QSG_RHI_BACKEND still choose another.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("kelo");
  QApplication::setApplicationDisplayName("Kelo");
  QApplication::setDesktopFileName("kelo");
  ::openlog("kelo", LOG_PERROR, LOG_USER);

  std::string api_base = KELO_DEFAULT_API_BASE, ca, test_url;
  QStringList args = QApplication::arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--api-base") api_base = args[++i].toStdString();
    else if (args[i] == "--ca") ca = args[++i].toStdString();
    else if (args[i] == "--test-url") test_url = args[++i].toStdString();
  }

  if (ActivateRunningInstance()) return 0;

  QObject anchor;
  QtExecutor main_executor(&anchor);
  Runtime rt(main_executor);
  AppRun run(rt, {.api_base = api_base, .ca = ca, .test_url = test_url, .system_language = SystemLanguage()});
  // Software updates: the build's feed and key; the package tool installs
  // only when this executable came from the package.
  std::error_code exe_ec;
  bool packaged = InstalledFromPackage(std::filesystem::read_symlink("/proc/self/exe", exe_ec));
  PackageInstaller package_installer(rt);
  OpenFolderInstaller folder_installer;
  AppUpdater updater(rt, run.http,
                     UpdaterOptions{.feed_url = BuiltInUpdateFeed(),
                                    .public_key = BuiltInUpdateKey(),
                                    .app_version = run.build.app_version,
                                    .user_agent = UserAgentFor(run.build.app_version),
                                    .download_dir = CachesDirectory() / "updates",
                                    .system_version = SystemVersion()},
                     packaged ? static_cast<UpdateInstaller*>(&package_installer) : &folder_installer);
  ModelServices services = run.services();
  services.updater = &updater;
  AppState app(services, run.build);
  // The switch, the tray and the window follow the tunnel helper's status from
  // the first frame on, whoever started the tunnel.
  app.InstallTunnelObservers();
  AdapterServices adapter_services{&app, &run.route, &run.controller, &run.settings, run.build.app_version};
  adapter_services.updater = &updater;
  ModelAdapter adapter(adapter_services, main_executor);

  Shell shell(adapter, app);
  if (!shell.Start()) return 1;
  if (std::getenv("KELO_REPORT_FIRST_FRAME")) ReportFirstDashboardFrame(adapter);
  int rc = qapp.exec();
  // The core's threads and the services' I/O end with the process.
  std::_Exit(rc);
}
