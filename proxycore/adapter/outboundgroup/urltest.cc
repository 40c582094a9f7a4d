#include <algorithm>

#include "proxycore/adapter/outboundgroup/groups.h"

namespace quarl::outboundgroup {

URLTestGroup::URLTestGroup(const GroupCommonOption& opt, GroupBasePtr base, uint16_t tolerance,
                           Clock now)
    : PickOneGroup(opt, std::move(base)),
      tolerance_(tolerance),
      fast_single_(std::chrono::seconds(10), std::move(now)) {}

ProxyPtr URLTestGroup::Decide(bool touch) const {
  auto members = base_->GetProxies(touch);
  if (members.empty()) return nullptr;
  std::lock_guard lock(mu_);
  if (!selected_.empty()) {
    for (const auto& p : members) {
      if (p->Name() == selected_ && p->AliveForTestUrl(test_url_)) {
        fast_node_ = p;
        return p;
      }
    }
  }
  ProxyPtr candidate = members.front();
  uint16_t min_delay = candidate->LastDelayForTestUrl(test_url_);
  bool fast_present = false;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& p = members[i];
    if (fast_node_ && p->Name() == fast_node_->Name()) fast_present = true;
    if (i == 0 || !p->AliveForTestUrl(test_url_)) continue;
    uint16_t d = p->LastDelayForTestUrl(test_url_);
    if (d < min_delay) {
      candidate = p;
      min_delay = d;
    }
  }
  // Saturate: a wrapped sum would make a slow candidate look like a bound
  // below every delay and replace a node that is well within tolerance.
  uint32_t bound = std::min<uint32_t>(uint32_t{min_delay} + tolerance_, 0xFFFF);
  if (!fast_node_ || !fast_present || !fast_node_->AliveForTestUrl(test_url_) ||
      fast_node_->LastDelayForTestUrl(test_url_) > bound) {
    fast_node_ = candidate;
  }
  return fast_node_;
}

ProxyPtr URLTestGroup::Pick(bool touch) const {
  auto r = fast_single_.Do([this, touch]() -> Result<ProxyPtr> { return Decide(touch); });
  if (r.shared && touch) base_->Touch();
  return r ? *r : nullptr;
}

std::function<void()> URLTestGroup::HealthCheckAction() {
  std::weak_ptr<URLTestGroup> weak = weak_from_this();
  return [weak] {
    if (auto g = weak.lock()) g->HealthCheck();
  };
}

void URLTestGroup::HealthCheck() {
  fast_single_.Reset();
  base_->HealthCheck();
  fast_single_.Reset();
}

asio::awaitable<Result<constant::ConnPtr>> URLTestGroup::DialContext(ContextPtr ctx,
                                                                     constant::MetadataPtr m) {
  auto member = Pick(true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  auto action = HealthCheckAction();
  co_return co_await ReportedDial(member, std::move(ctx), std::move(m), action);
}

void URLTestGroup::ForceSet(std::string name) {
  PickOneGroup::ForceSet(std::move(name));
  fast_single_.Reset();
}

asio::awaitable<Result<DelayMap>> URLTestGroup::URLTest(ContextPtr ctx, std::string,
                                                        utils::IntRanges<uint16_t> expected) {
  return base_->URLTest(std::move(ctx), test_url_, std::move(expected));
}

}  // namespace quarl::outboundgroup
