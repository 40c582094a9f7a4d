// The library's exported C functions (core/quarl.h). Each runs the bridge's
// start-up once before anything else.
#include "core/quarl.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/bridge/bridge.h"
#include "core/bridge/dispatch.h"
#include "core/bridge/memory.h"
#include "core/bridge/provider_actions.h"
#include "core/bridge/proxy_actions.h"
#include "core/bridge/setup_actions.h"
#include "core/patcher/patcher.h"
#include "core/stats/stats.h"
#include "proxycore/adapter/provider/healthcheck/healthcheck.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/tunnel/tunnel.h"

#define QUARL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace bridge = quarl::bridge;

char* CText(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

std::string Borrowed(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

QUARL_EXPORT void setURLTestLimit(int32_t limit) {
  bridge::EnsureStarted();
  quarl::provider::SetURLTestLimit(limit);
}

QUARL_EXPORT void startTrafficStats(const char* folder) {
  bridge::EnsureStarted();
  quarl::stats::startStats(Borrowed(folder));
}

QUARL_EXPORT void stopTrafficStats(void) {
  bridge::EnsureStarted();
  quarl::stats::stopStats();
}

QUARL_EXPORT void flushTrafficStats(void) {
  bridge::EnsureStarted();
  quarl::stats::flushStats();
}

QUARL_EXPORT void resetTrafficStats(void) {
  bridge::EnsureStarted();
  quarl::stats::resetStats();
}

QUARL_EXPORT void setTrafficStatsTimeZone(const char* zone, int32_t offset) {
  bridge::EnsureStarted();
  quarl::stats::setStatsTimeZone(Borrowed(zone), offset);
}

QUARL_EXPORT void setTrafficStatsNetwork(const char* network) {
  bridge::EnsureStarted();
  quarl::stats::setStatsNetwork(Borrowed(network));
}

QUARL_EXPORT void setMemoryLimit(int64_t bytes) {
  bridge::EnsureStarted();
  bridge::SetMemoryLimit(bytes);
}

QUARL_EXPORT int32_t setGCPercent(int32_t percent) {
  bridge::EnsureStarted();
  return bridge::SetGCPercent(percent);
}

QUARL_EXPORT char* patchConfig(const char* profile, const char* options) {
  bridge::EnsureStarted();
  return CText(quarl::patcher::PatchConfig(Borrowed(profile), Borrowed(options)));
}

QUARL_EXPORT void freeCString(char* text) { std::free(text); }

QUARL_EXPORT char* validateRule(const char* type, const char* payload, const char* target) {
  bridge::EnsureStarted();
  return CText(quarl::patcher::ValidateRule(Borrowed(type), Borrowed(payload), Borrowed(target)));
}

QUARL_EXPORT void stopProxyProviders(void) {
  bridge::EnsureStarted();
  bridge::StopProxyProviders();
}

QUARL_EXPORT void invokeAction(void* object, char* action) {
  bridge::EnsureStarted();
  bridge::invokeAction(object, action);
}

QUARL_EXPORT bool startTUN(void* object, int32_t fd, char* stack, char* address, char* dns) {
  bridge::EnsureStarted();
  return bridge::StartTun(object, fd, stack, address, dns);
}

QUARL_EXPORT void quickSetup(void* object, char* init_params, char* setup_params) {
  bridge::EnsureStarted();
  bridge::QuickSetup(object, init_params, setup_params);
}

QUARL_EXPORT void setEventListener(void* object) {
  bridge::EnsureStarted();
  bridge::setEventListener(object);
}

QUARL_EXPORT char* getTotalTraffic(bool proxy_only) {
  bridge::EnsureStarted();
  return CText(bridge::TotalTrafficText(proxy_only));
}

QUARL_EXPORT char* getTraffic(bool proxy_only) {
  bridge::EnsureStarted();
  return CText(bridge::TrafficText(proxy_only));
}

QUARL_EXPORT void stopTun(void) {
  bridge::EnsureStarted();
  bridge::StopTun();
}

QUARL_EXPORT void suspend(bool suspended) {
  bridge::EnsureStarted();
  if (suspended) {
    quarl::tunnel::OnSuspend();
  } else {
    quarl::tunnel::OnRunning();
  }
}

QUARL_EXPORT void forceGC(void) {
  bridge::EnsureStarted();
  bridge::ForceGC();
}

QUARL_EXPORT void updateDns(char* servers) {
  bridge::EnsureStarted();
  bridge::UpdateDns(bridge::takeCString(servers));
}
