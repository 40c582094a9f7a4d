// The compatible provider: a group's own `proxies` list (and GLOBAL's list of
// every proxy) offered through the provider interface, with the group's
// health check. Its content never changes.
//
//   auto hc = provider::HealthCheck::New(proxies, url, timeout_ms, interval_s, lazy, expected);
//   auto p = provider::NewCompatibleProvider("Proxy", proxies, hc);  // fails on an empty list
//   (*p)->Initial();            // starts the periodic check when it has an interval
//   (*p)->MarshalJSON();        // {"name":"Proxy","type":"Proxy","vehicleType":"Compatible",...}
//
// Every member may be called from any thread. Dropping the last reference
// closes the health check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxycore/adapter/provider/healthcheck/healthcheck.h"
#include "proxycore/constant/provider/provider.h"

namespace quarl::provider {

class CompatibleProvider final : public constant::provider::ProxyProvider {
 public:
  CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc);
  ~CompatibleProvider() override;

  // Starts the health check's loop when it has an interval.
  Result<void> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kProxy;
  }
  Result<void> Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kCompatible;
  }
  int64_t Count() const override { return static_cast<int64_t>(proxies_.size()); }
  // Blocks until the run is done.
  void HealthCheck() override { hc_->Check(); }
  std::string HealthCheckURL() const override { return hc_->Url(); }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                               std::string filter, uint64_t interval) override {
    hc_->RegisterHealthCheckTask(std::move(url), std::move(expected), std::move(filter), interval);
  }
  void Touch() override { hc_->Touch(); }
  uint32_t Version() const override { return 0; }

  // Stops the health check.
  Result<void> Close();
  const HealthCheckPtr& Check() const { return hc_; }
  Result<nlohmann::ordered_json> MarshalJSON() const;

 private:
  const std::string name_;
  const std::vector<constant::ProxyPtr> proxies_;
  const HealthCheckPtr hc_;
};
using CompatibleProviderPtr = std::shared_ptr<CompatibleProvider>;

// "provider need one proxy at least" for an empty list. The caller has given
// the health check the same list.
Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name,
                                                    std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr hc);

}  // namespace quarl::provider
