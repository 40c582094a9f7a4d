// Reading a profile file and installing a parsed configuration into the
// running engine: one ordered sequence under one lock, after which the
// engine serves the new tables. Listeners are not touched here; the caller
// reconciles them afterwards (see hub.h).
//
//   executor::InstallConstructors();                 // once, before the first parse
//   auto cfg = executor::ParseWithPath(path);        // Result<std::unique_ptr<config::Config>>
//   if (cfg) executor::ApplyConfig(**cfg, false);
//   config::General g = executor::GetGeneral();
//   executor::Shutdown();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/config/config.h"
#include "proxycore/constant/tunnel.h"

namespace quarl::executor {

// Plugs the real outbounds, groups, providers, listeners and fake-IP store
// into the configuration pipeline, and wires the engine-wide hooks the
// pipeline and the engine rely on (temporary general update, the COMPATIBLE
// lookup, the time synchronisation's dialer). The core's own downloads are
// routed through the engine from the first apply on. Idempotent.
void InstallConstructors();

// The whole file; a missing one fails with "stat PATH: ..." and any open or
// read error is returned.
Result<std::string> ReadFile(const std::string& path);
// The file's bytes; "configuration file <path> is empty" for an empty file.
Result<std::string> ReadConfig(const std::string& path);
Result<std::unique_ptr<config::Config>> ParseWithPath(const std::string& path);

// Installs `cfg`; never fails (each step succeeds or logs). `force` has no
// effect: every apply replaces everything. Concurrent calls run one after
// the other.
void ApplyConfig(const config::Config& cfg, bool force);

// The settings in force.
config::General GetGeneral();
// Pushes the general settings into the engine; with `log` off two
// informational lines are left out.
void UpdateGeneral(const config::General& general, bool log);

// Closes the TUN listener when one runs, stores the fake-IP pool state and
// waits (up to 5 s) for initial provider loads still running.
void Shutdown();

// Stops the pull loops and health checks of every proxy and rule provider
// of the engine; their proxies and rules stay.
void StopProviders();

// Called with a provider's name after its initial load succeeded.
void SetProviderLoadedHook(std::function<void(const std::string&)> hook);

// The listener objects of the configuration's `listeners` entries, for the
// caller's listener reconciliation.
std::map<std::string, constant::InboundListenerPtr> ListenerObjects(const config::Config& cfg);

// The address an NTP service is started with: "server:port", the server
// bracketed when it is an IPv6 literal.
std::string NTPAddress(const std::string& server, int64_t port);

}  // namespace quarl::executor
