// The proxy, connection, traffic and diagnostics actions ("getProxies",
// "changeProxy", "asyncTestDelay", connections, traffic, memory figures,
// profiles, logs, "getCountryCode", "forceGc", "crash") and the traffic
// figures behind the exports getTraffic and getTotalTraffic.
#pragma once

#include <string>

#include "core/bridge/dispatch.h"

namespace quarl::bridge {

// Adds this file's handlers; called once, before any export runs.
void RegisterProxyActions(HandlerTable& table);

// {"up":N,"down":N}: bytes of the last second / running totals; all traffic
// or proxied traffic only.
std::string TrafficText(bool proxy_only);
std::string TotalTrafficText(bool proxy_only);

}  // namespace quarl::bridge
