// Proxy providers declared in `proxy-providers`: a proxy list read from a
// file or downloaded from a URL (a YAML `proxies` list or share links) and
// kept fresh by the resource fetcher, or written inline in the profile. Each
// entry can be filtered, renamed and overridden before it becomes a proxy.
//
//   auto p = provider::ParseProxyProvider("sub", entry);   // Result<ProxyProviderPtr>
//   (*p)->RegisterHealthCheckTask(url, {}, "HK", 300);    // groups, before Initial
//   (*p)->Initial();                                       // local copy, then the network
//   for (auto& proxy : (*p)->Proxies()) ...
//
// Log lines name the provider, never its URL (which usually carries a token).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxycore/adapter/provider/healthcheck/healthcheck.h"
#include "proxycore/adapter/provider/healthcheck/name_filter.h"
#include "proxycore/adapter/provider/subscription/subscription.h"
#include "proxycore/common/structure/value.h"
#include "proxycore/component/resource/fetcher.h"
#include "proxycore/constant/provider/provider.h"

namespace quarl::provider {

using constant::ProxyPtr;
using constant::provider::ProxyProviderPtr;

// The `override` map of a provider entry; only present keys act.
struct OverrideProxyName {
  std::string pattern;
  std::string target;
};
struct OverrideSchema {
  std::optional<bool> tfo, mptcp, udp, udp_over_tcp;
  std::optional<std::string> up, down, dialer_proxy;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> interface_name;
  std::optional<int64_t> routing_mark;
  std::optional<std::string> ip_version, additional_prefix, additional_suffix;
  std::vector<OverrideProxyName> proxy_name;
};

// Turns provider content into proxies.
class ProxiesParser {
 public:
  static Result<ProxiesParser> New(std::string provider, std::string_view filter,
                                   std::string_view exclude_filter, std::string_view exclude_type,
                                   std::string dialer_proxy, OverrideSchema override_schema);
  // A YAML document with a `proxies` list, else share links.
  Result<std::vector<ProxyPtr>> operator()(std::span<const uint8_t> content) const;
  // The entries of an already parsed `proxies` list.
  Result<std::vector<ProxyPtr>> FromEntries(const structure::Value::List& entries) const;

 private:
  struct NameRule;
  std::string provider_;
  std::vector<std::string> exclude_types_;
  std::vector<NameFilter> exclude_filters_;
  std::vector<NameFilter> filters_;
  bool has_filter_ = false;
  std::string dialer_proxy_;
  OverrideSchema override_;
  std::shared_ptr<const std::vector<NameRule>> renames_;
};

// Shared by the proxy-set and the inline provider.
class BaseProxyProvider : public constant::provider::ProxyProvider {
 public:
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kProxy;
  }
  int64_t Count() const override;
  void HealthCheck() override { hc_->Check(); }
  std::string HealthCheckURL() const override { return hc_->Url(); }
  std::vector<ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                               std::string filter, uint64_t interval) override {
    hc_->RegisterHealthCheckTask(std::move(url), std::move(expected), std::move(filter), interval);
  }
  void Touch() override { hc_->Touch(); }
  uint32_t Version() const override;
  const HealthCheckPtr& Check() const { return hc_; }

 protected:
  BaseProxyProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc)
      : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {}
  // Starts the health check's loop when it has an interval.
  void StartHealthCheck();
  // New content: a new version, and one check run when checks are periodic.
  void SetProxies(std::vector<ProxyPtr> proxies);
  Result<nlohmann::ordered_json> BaseJSON(std::string_view updated_at) const;

  const std::string name_;
  mutable std::shared_mutex mu_;
  std::vector<ProxyPtr> proxies_;
  uint32_t version_ = 0;
  const HealthCheckPtr hc_;
};

class ProxySetProvider final : public BaseProxyProvider,
                               public std::enable_shared_from_this<ProxySetProvider> {
 public:
  static Result<std::shared_ptr<ProxySetProvider>> New(std::string name,
                                                       std::chrono::nanoseconds interval,
                                                       const structure::Value::List& payload,
                                                       ProxiesParser parser,
                                                       resource::VehiclePtr vehicle,
                                                       HealthCheckPtr hc,
                                                       resource::FetcherOptions opts = {});
  ~ProxySetProvider() override;

  // The health-check loop, the first content, the kept subscription figures;
  // then connections that came through this provider are closed.
  Result<void> Initial() override;
  Result<void> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return fetcher_->VehicleType();
  }
  Result<void> SideUpdate(std::span<const uint8_t> content);
  resource::SystemTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  resource::VehiclePtr Vehicle() const { return fetcher_->Vehicle(); }
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  Result<void> Close();
  Result<nlohmann::ordered_json> MarshalJSON() const;

 private:
  using BaseProxyProvider::BaseProxyProvider;
  struct Hooks;
  std::shared_ptr<Hooks> hooks_;
  std::shared_ptr<resource::Fetcher<std::vector<ProxyPtr>>> fetcher_;
};

class InlineProvider final : public BaseProxyProvider {
 public:
  static Result<std::shared_ptr<InlineProvider>> New(std::string name,
                                                     const structure::Value::List& payload,
                                                     const ProxiesParser& parser,
                                                     HealthCheckPtr hc);
  ~InlineProvider() override { hc_->Close(); }
  Result<void> Initial() override;
  // Only the update time changes: the content is the profile's.
  Result<void> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kInline;
  }
  Result<void> Close();
  Result<nlohmann::ordered_json> MarshalJSON() const;

 private:
  using BaseProxyProvider::BaseProxyProvider;
  std::atomic<resource::SystemTime> updated_at_{std::chrono::system_clock::now()};
};

// Builds a provider from one `proxy-providers` entry.
Result<ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                            const structure::Value& entry);

}  // namespace quarl::provider
