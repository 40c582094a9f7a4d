#include <nlohmann/json.hpp>

#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/constant/version.h"

namespace quarl::outboundgroup {

Selector::Selector(const GroupCommonOption& opt, GroupBasePtr base)
    : PickOneGroup(opt, std::move(base), "COMPATIBLE") {}

ProxyPtr Selector::Pick(bool touch) const {
  auto members = base_->GetProxies(touch);
  if (members.empty()) return nullptr;
  std::string selected;
  {
    std::lock_guard lock(mu_);
    selected = selected_;
  }
  for (const auto& p : members) {
    if (p->Name() == selected) return p;
  }
  return members.front();
}

asio::awaitable<Result<constant::ConnPtr>> Selector::DialContext(ContextPtr ctx,
                                                                 constant::MetadataPtr m) {
  auto member = Pick(true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  auto conn = co_await member->DialContext(std::move(ctx), std::move(m));
  if (conn) (*conn)->AppendToChains(*this);
  co_return conn;
}

Result<nlohmann::ordered_json> Selector::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  j["now"] = Now();
  j["all"] = MemberNames();
  j["testUrl"] = test_url_ == constant::DefaultTestURL() ? "" : test_url_;
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  return j;
}

}  // namespace quarl::outboundgroup
