#include "proxycore/adapter/provider/compatible/compatible.h"

namespace quarl::provider {

CompatibleProvider::CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                       HealthCheckPtr hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {}

CompatibleProvider::~CompatibleProvider() { hc_->Close(); }

Result<void> CompatibleProvider::Initial() {
  if (hc_->Interval() != 0) hc_->Process();
  return {};
}

Result<void> CompatibleProvider::Close() {
  hc_->Close();
  return {};
}

Result<nlohmann::ordered_json> CompatibleProvider::MarshalJSON() const {
  auto proxies = nlohmann::ordered_json::array();
  for (const auto& p : proxies_) {
    auto j = p->MarshalJSON();
    if (!j) return Unexpected(j.error());
    proxies.push_back(std::move(*j));
  }
  nlohmann::ordered_json out;
  out["name"] = name_;
  out["type"] = std::string(constant::provider::String(Type()));
  out["vehicleType"] = std::string(constant::provider::String(VehicleType()));
  out["proxies"] = std::move(proxies);
  out["testUrl"] = hc_->Url();
  out["expectedStatus"] = hc_->ExpectedStatus().String();
  // The zero time: this content was never fetched.
  out["updatedAt"] = "0001-01-01T00:00:00Z";
  return out;
}

Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name,
                                                    std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr hc) {
  if (proxies.empty()) return Unexpected(Error("provider need one proxy at least"));
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

}  // namespace quarl::provider
