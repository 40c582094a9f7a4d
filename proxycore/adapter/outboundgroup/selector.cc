#include <nlohmann/json.hpp>

#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/constant/version.h"

namespace quarl::outboundgroup {

Selector::Selector(const GroupCommonOption& opt, GroupBasePtr base)
    : GroupAdapter(std::move(base)),
      disable_udp_(opt.DisableUDP),
      test_url_(opt.URL),
      hidden_(opt.Hidden),
      icon_(opt.Icon) {}

ProxyPtr Selector::SelectedProxy(bool touch) const {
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
  auto member = SelectedProxy(true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  auto conn = co_await member->DialContext(std::move(ctx), std::move(m));
  if (conn) (*conn)->AppendToChains(*this);
  co_return conn;
}

asio::awaitable<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  auto member = SelectedProxy(true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  auto pc = co_await member->ListenPacketContext(std::move(ctx), std::move(m));
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool Selector::SupportUDP() const {
  if (disable_udp_) return false;
  auto p = SelectedProxy(false);
  return p && p->SupportUDP();
}

bool Selector::IsL3Protocol(const constant::Metadata& m) const {
  auto p = SelectedProxy(false);
  return p && p->IsL3Protocol(m);
}

ProxyPtr Selector::Unwrap(const constant::Metadata&, bool touch) const {
  return SelectedProxy(touch);
}

std::string Selector::Now() const {
  auto p = SelectedProxy(false);
  return p ? p->Name() : "";
}

Result<void> Selector::Set(std::string name) {
  for (const auto& p : base_->GetProxies(false)) {
    if (p->Name() == name) {
      std::lock_guard lock(mu_);
      selected_ = std::move(name);
      return {};
    }
  }
  return Unexpected(Error("proxy not exist"));
}

void Selector::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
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
