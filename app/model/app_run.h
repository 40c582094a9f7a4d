// The services of one run of the application, made from the command line's
// and the environment's settings: what the desktop application and
// kelo-headless both hand to their AppState.
//
//   AppRun run(rt, {.api_base = base, .ca = ca});
//   AppState app(run.services(), run.build);
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "app/model/app_state.h"
#include "app/model/helper_tunnel.h"
#include "app/services/tunnel_controller.h"
#include "app/services/version.h"

namespace quarl::app {

struct AppRunOptions {
  std::string api_base;
  std::string ca;        // extra CA file for the account API, or ""
  std::string test_url;  // the delay test's URL, or "" for the build's
  std::string system_language = "en";
};

// A port from the environment, or `fallback` when unset or out of range.
inline uint16_t PortFromEnv(const char* name, uint16_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  long p = std::strtol(v, nullptr, 10);
  return p > 0 && p < 65536 ? static_cast<uint16_t>(p) : fallback;
}

struct AppRun {
  static BuildSettings MakeBuild(const AppRunOptions& o) {
    BuildSettings b;
    b.system_language = o.system_language;
    if (!o.test_url.empty()) b.delay_test_url = o.test_url;
    b.tunnel_controller_port = PortFromEnv("KELO_TUNNEL_CONTROLLER_PORT", b.tunnel_controller_port);
    b.offline_controller_port = PortFromEnv("KELO_OFFLINE_CONTROLLER_PORT", b.offline_controller_port);
    if (const char* res = std::getenv("KELO_RESOURCE_DIR")) b.resource_dir = res;
    return b;
  }

  static TunnelControllerOptions MakeTunnelOptions(const BuildSettings& b) {
    TunnelControllerOptions t;
    if (const char* sock = std::getenv("KELO_TUNNEL_SOCKET")) t.socket_path = sock;
    t.resource_dir = b.resource_dir;
    return t;
  }

  AppRun(Runtime& rt, const AppRunOptions& o)
      : runtime(rt),
        build(MakeBuild(o)),
        settings(Settings::DefaultPath()),
        keychain("org.kelo.client"),
        device(keychain, "linux", build.app_version),
        probe_http(rt, o.ca),
        http(rt, o.ca),
        local_http(rt),
        route(rt, probe_http, settings, o.api_base, UserAgentFor(build.app_version)),
        panel(rt, http, route, settings, device, PanelOptions{.app_version = build.app_version}),
        controller(rt, local_http),
        engine(MakeLibraryEngine()),
        tunnel_controller(rt, settings, MakeTunnelOptions(build)),
        tunnel(tunnel_controller) {}

  ModelServices services() {
    return ModelServices{&runtime, &settings, &keychain, &device, &route, &panel, &controller, engine.get(), &tunnel, {}};
  }

  Runtime& runtime;
  BuildSettings build;
  Settings settings;
  Keychain keychain;
  DeviceIdentity device;
  HttpClient probe_http, http, local_http;
  ApiRoute route;
  PanelClient panel;
  ControllerClient controller;
  std::unique_ptr<CoreEngine> engine;
  // The privileged helper's tunnel (kelo-tunneld over its socket).
  TunnelController tunnel_controller;
  HelperTunnel tunnel;
};

}  // namespace quarl::app
