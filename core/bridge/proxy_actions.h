// The proxy, connection, traffic and diagnostics actions ("getProxies",
// "changeProxy", "asyncTestDelay", connections, traffic, memory figures,
// profiles, logs, "getCountryCode", "forceGc", "crash") and the traffic
// figures behind the exports getTraffic and getTotalTraffic.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/bridge/dispatch.h"

namespace quarl::bridge {

// Adds this file's handlers; called once, before any export runs.
void RegisterProxyActions(HandlerTable& table);

// {"up":N,"down":N}: bytes of the last second / running totals; all traffic
// or proxied traffic only.
std::string TrafficText(bool proxy_only);
std::string TotalTrafficText(bool proxy_only);

// "resetConnectionsMethod": closes the resolvers' upstream connections.
void ResetConnections();

// Ends the "startLog" subscription (its pump task ends with it); nothing
// when none runs.
void StopLog();

// Before the engine stops: ends the log subscription and every delay test
// (each answers, with -1) and waits for their answers.
void StopProxyActions();

// The memory answer of "memStats" (as an object, members in their order).
nlohmann::ordered_json MemStats();

// Writes the heap profile (gzipped profile.proto) / the task profile (text)
// to `path`: "" on success, else the message.
std::string WriteHeapProfile(const std::string& path);
std::string WriteTaskProfile(const std::string& path);

}  // namespace quarl::bridge
