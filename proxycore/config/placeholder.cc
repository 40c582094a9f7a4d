#include "proxycore/config/placeholder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarl::config {
namespace {

using namespace constant;

class PlaceholderProxy final : public Proxy {
 public:
  PlaceholderProxy(std::string name, AdapterType type) : name_(std::move(name)), type_(type) {}

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  asio::awaitable<Result<ConnPtr>> DialContext(ContextPtr, MetadataPtr) override {
    co_return Unexpected(Unsupported());
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr, MetadataPtr) override {
    co_return Unexpected(Unsupported());
  }
  Result<nlohmann::ordered_json> MarshalJSON() const override {
    nlohmann::ordered_json j;
    j["type"] = std::string(String(type_));
    j["name"] = name_;
    return j;
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  ProxyPtr Unwrap(const Metadata&, bool) const override { return nullptr; }

  ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return kMaxDelay; }
  asio::awaitable<Result<uint16_t>> URLTest(ContextPtr, std::string,
                                            utils::IntRanges<uint16_t>) override {
    co_return Unexpected(Unsupported());
  }

 private:
  Error Unsupported() const { return Error(fmt::format("{}: not supported yet", name_)); }
  std::string name_;
  AdapterType type_;
};

class PlaceholderProvider final : public provider::ProxyProvider {
 public:
  PlaceholderProvider(std::string name, std::vector<ProxyPtr> proxies)
      : name_(std::move(name)), proxies_(std::move(proxies)) {}
  Result<void> Initial() override { return {}; }
  std::string Name() const override { return name_; }
  provider::ProviderType Type() const override { return provider::ProviderType::kProxy; }
  Result<void> Update() override { return {}; }
  provider::VehicleType VehicleType() const override { return provider::VehicleType::kCompatible; }
  int64_t Count() const override { return static_cast<int64_t>(proxies_.size()); }
  void HealthCheck() override {}
  std::string HealthCheckURL() const override { return ""; }
  std::vector<ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string,
                               uint64_t) override {}
  void Touch() override {}
  uint32_t Version() const override { return 0; }

 private:
  std::string name_;
  std::vector<ProxyPtr> proxies_;
};

}  // namespace

ProxyPtr MakePlaceholderProxy(std::string name, AdapterType type) {
  return std::make_shared<PlaceholderProxy>(std::move(name), type);
}

provider::ProxyProviderPtr MakePlaceholderProvider(std::string name,
                                                   std::vector<ProxyPtr> proxies) {
  return std::make_shared<PlaceholderProvider>(std::move(name), std::move(proxies));
}

}  // namespace quarl::config
