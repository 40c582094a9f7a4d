#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/adapter/provider/healthcheck/healthcheck.h"

namespace quarl::outboundgroup {

Fallback::Fallback(const GroupCommonOption& opt, GroupBasePtr base)
    : GroupAdapter(std::move(base)),
      disable_udp_(opt.DisableUDP),
      test_url_(opt.URL),
      expected_status_(opt.ExpectedStatus),
      hidden_(opt.Hidden),
      icon_(opt.Icon) {}

ProxyPtr Fallback::FindAliveProxy(bool touch) const {
  auto members = base_->GetProxies(touch);
  if (members.empty()) return nullptr;
  std::lock_guard lock(mu_);
  bool fixed_seen = selected_.empty();
  for (const auto& p : members) {
    if (!fixed_seen) {
      if (p->Name() != selected_) continue;
      if (p->AliveForTestUrl(test_url_)) return p;
      // A dead fix is dropped; the walk goes on after it.
      selected_.clear();
      fixed_seen = true;
      continue;
    }
    if (p->AliveForTestUrl(test_url_)) return p;
  }
  return members.front();
}

asio::awaitable<Result<constant::ConnPtr>> Fallback::DialContext(ContextPtr ctx,
                                                                 constant::MetadataPtr m) {
  auto member = FindAliveProxy(true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  std::weak_ptr<GroupBase> weak = base_;
  auto health_check = [weak] {
    if (auto b = weak.lock()) b->HealthCheck();
  };
  co_return co_await ReportedDial(member, std::move(ctx), std::move(m), health_check);
}

asio::awaitable<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  auto member = FindAliveProxy(true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  auto pc = co_await member->ListenPacketContext(std::move(ctx), std::move(m));
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool Fallback::SupportUDP() const {
  if (disable_udp_) return false;
  auto p = FindAliveProxy(false);
  return p && p->SupportUDP();
}

bool Fallback::IsL3Protocol(const constant::Metadata& m) const {
  auto p = FindAliveProxy(false);
  return p && p->IsL3Protocol(m);
}

ProxyPtr Fallback::Unwrap(const constant::Metadata&, bool touch) const {
  return FindAliveProxy(touch);
}

std::string Fallback::Now() const {
  auto p = FindAliveProxy(false);
  return p ? p->Name() : "";
}

Result<void> Fallback::Set(std::string name) {
  ProxyPtr member;
  for (const auto& p : base_->GetProxies(false)) {
    if (p->Name() == name) {
      member = p;
      break;
    }
  }
  if (!member) return Unexpected(Error("proxy not exist"));
  {
    std::lock_guard lock(mu_);
    selected_ = name;
  }
  if (!member->AliveForTestUrl(test_url_)) {
    auto expected = utils::NewUnsignedRanges<uint16_t>(expected_status_);
    auto ranges = expected ? *expected : utils::IntRanges<uint16_t>{};
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    auto test = [member, ctx = ctx, url = test_url_, ranges]() -> asio::awaitable<void> {
      auto r = co_await member->URLTest(ctx, url, ranges);
      (void)r;  // the member recorded the outcome; the next choice reads it
    };
    auto done = asio::co_spawn(provider::Executor(), test, asio::use_future);
    done.wait();
    cancel();
  }
  return {};
}

void Fallback::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
}

Result<nlohmann::ordered_json> Fallback::MarshalJSON() const {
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
