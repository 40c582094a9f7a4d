#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/adapter/provider/healthcheck/healthcheck.h"

namespace quarl::outboundgroup {

Fallback::Fallback(const GroupCommonOption& opt, GroupBasePtr base)
    : PickOneGroup(opt, std::move(base)) {}

ProxyPtr Fallback::Pick(bool touch) const {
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
  auto member = Pick(true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  std::weak_ptr<GroupBase> weak = base_;
  auto health_check = [weak] {
    if (auto b = weak.lock()) b->HealthCheck();
  };
  co_return co_await ReportedDial(member, std::move(ctx), std::move(m), health_check);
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
  ForceSet(name);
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

}  // namespace quarl::outboundgroup
