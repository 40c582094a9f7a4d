// kelo: the desktop application. One QApplication (the tray needs widgets),
// the one model on the Qt event loop, and the QML main window.
//
//   kelo [--api-base URL] [--ca FILE] [--test-url URL]
#include <syslog.h>

#include <QApplication>
#include <QObject>
#include <QQuickWindow>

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
  AppState app(run.services(), run.build);
  // The switch, the tray and the window follow the tunnel helper's status from
  // the first frame on, whoever started the tunnel.
  app.InstallTunnelObservers();
  ModelAdapter adapter(AdapterServices{&app, &run.route, &run.controller, &run.settings, run.build.app_version}, main_executor);

  Shell shell(adapter, app);
  if (!shell.Start()) return 1;
  if (std::getenv("KELO_REPORT_FIRST_FRAME")) ReportFirstDashboardFrame(adapter);
  int rc = qapp.exec();
  // The core's threads and the services' I/O end with the process.
  std::_Exit(rc);
}
