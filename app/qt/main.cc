// kelo: the desktop application. One QApplication (the tray needs widgets),
// the one model on the Qt event loop, and the QML main window.
//
//   kelo [--api-base URL] [--ca FILE] [--test-url URL]
#include <syslog.h>

#include <QApplication>
#include <QObject>

#include <cstdlib>

#include "app/model/app_state.h"
#include "app/qt/model_adapter.h"
#include "app/qt/qt_executor.h"
#include "app/qt/shell.h"
#include "app/services/shell_text.h"

using namespace quarl::app;

namespace {

uint16_t PortFromEnv(const char* name, uint16_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  long p = std::strtol(v, nullptr, 10);
  return p > 0 && p < 65536 ? static_cast<uint16_t>(p) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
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
  Settings settings(Settings::DefaultPath());
  Keychain keychain("org.kelo.client");
  BuildSettings build;
  build.system_language = SystemLanguage();
  if (!test_url.empty()) build.delay_test_url = test_url;
  build.tunnel_controller_port = PortFromEnv("KELO_TUNNEL_CONTROLLER_PORT", build.tunnel_controller_port);
  build.offline_controller_port = PortFromEnv("KELO_OFFLINE_CONTROLLER_PORT", build.offline_controller_port);
  if (const char* res = std::getenv("KELO_RESOURCE_DIR")) build.resource_dir = res;
  DeviceIdentity device(keychain, "linux", build.app_version);
  HttpClient probe_http(rt, ca), http(rt, ca), local_http(rt);
  ApiRoute route(rt, probe_http, settings, api_base, "KeloClientForLinux/v" + build.app_version);
  PanelClient panel(rt, http, route, settings, device, PanelOptions{.app_version = build.app_version});
  ControllerClient controller(rt, local_http);
  auto engine = MakeLibraryEngine();
  StandInTunnel tunnel;
  ModelServices services{&rt, &settings, &keychain, &device, &route, &panel, &controller, engine.get(), &tunnel, {}};
  AppState app(services, build);
  ModelAdapter adapter(AdapterServices{&app, &route, &controller, &settings, build.app_version}, main_executor);

  Shell shell(adapter, app);
  if (!shell.Start()) return 1;
  int rc = qapp.exec();
  // The core's threads and the services' I/O end with the process.
  std::_Exit(rc);
}
