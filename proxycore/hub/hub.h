// The core as one program runs it: parse a profile, start the controller,
// install the configuration through the executor and reconcile the local
// listeners with it, so that an unchanged setting keeps its port open.
//
//   executor::InstallConstructors();
//   hub::InstallBackend(/*standalone=*/true);
//   auto cfg = hub::Parse(bytes);                // Result<std::unique_ptr<config::Config>>
//   if (cfg) hub::ApplyConfig(**cfg);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "proxycore/common/error/error.h"
#include "proxycore/config/config.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/servers.h"

#include <nlohmann/json_fwd.hpp>

namespace quarl::hub {

Result<std::unique_ptr<config::Config>> Parse(std::string_view document);

// Re-creates the controller servers, runs the executor's ordered apply and
// then reconciles the global and named listeners and the access lists.
void ApplyConfig(const config::Config& cfg);
// The same; the listeners are reconciled only when `listeners` is set (a
// caller that keeps its own listener switch reconciles them itself).
void ApplyConfig(const config::Config& cfg, bool listeners);

// The listener half of an apply: access switches, the five global ports and
// the named listeners (those no longer wanted close).
void UpdateListeners(const config::General& general,
                     const std::map<std::string, constant::InboundListenerPtr>& listeners);
// Its two steps on their own: the inbound access settings (LAN access, bind
// address, skip-authentication prefixes, LAN allowed and disallowed lists),
// and the HTTP, SOCKS, redirect, TProxy and mixed ports re-created in that
// order.
void ApplyInboundSettings(const config::General& general);
// The TUN settings record the listener manager takes, from the profile's.
listener::Tun ListenerTun(const config::Tun& tun);
// PATCH /configs: the `tun` object merged into `last` (`enable` always
// taken; other keys replace their fields when present).
Result<listener::Tun> MergeTunPatch(listener::Tun last, const nlohmann::json& patch);
void ReCreatePortListeners(const config::General& general, const constant::TunnelPtr& tunnel);

// Gives the controller the executor's operations. `standalone`: this is the
// core executable (it may restart its own image).
void InstallBackend(bool standalone);

}  // namespace quarl::hub
