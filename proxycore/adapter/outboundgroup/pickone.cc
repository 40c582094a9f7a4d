#include <nlohmann/json.hpp>

#include "proxycore/adapter/outboundgroup/groups.h"

namespace quarl::outboundgroup {

PickOneGroup::PickOneGroup(const GroupCommonOption& opt, GroupBasePtr base, std::string selected)
    : GroupAdapter(std::move(base)),
      disable_udp_(opt.DisableUDP),
      test_url_(opt.URL),
      expected_status_(opt.ExpectedStatus),
      hidden_(opt.Hidden),
      icon_(opt.Icon),
      selected_(std::move(selected)) {}

asio::awaitable<Result<constant::PacketConnPtr>> PickOneGroup::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  auto member = Pick(true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  auto pc = co_await member->ListenPacketContext(std::move(ctx), std::move(m));
  if (!pc) {
    if (auto health_check = ListenFailureHealthCheck()) {
      base_->OnDialFailed(member->Type(), pc.error(), std::move(health_check));
    }
    co_return pc;
  }
  (*pc)->AppendToChains(*this);
  co_return pc;
}

bool PickOneGroup::SupportUDP() const {
  if (disable_udp_) return false;
  auto p = Pick(false);
  return p && p->SupportUDP();
}

bool PickOneGroup::IsL3Protocol(const constant::Metadata& m) const {
  auto p = Pick(false);
  return p && p->IsL3Protocol(m);
}

ProxyPtr PickOneGroup::Unwrap(const constant::Metadata&, bool touch) const { return Pick(touch); }

std::string PickOneGroup::Now() const {
  auto p = Pick(false);
  return p ? p->Name() : "";
}

Result<void> PickOneGroup::Set(std::string name) {
  for (const auto& p : base_->GetProxies(false)) {
    if (p->Name() == name) {
      ForceSet(std::move(name));
      return {};
    }
  }
  return Unexpected(Error("proxy not exist"));
}

void PickOneGroup::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
}

Result<nlohmann::ordered_json> PickOneGroup::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  j["now"] = Now();
  j["all"] = MemberNames();
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  {
    std::lock_guard lock(mu_);
    j["fixed"] = selected_;
  }
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  return j;
}

}  // namespace quarl::outboundgroup
