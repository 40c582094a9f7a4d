// Proxy groups: outbounds that pick one member among the proxies of their
// providers for every connection (by the user's choice, by availability, by
// delay, or by spreading), and the group base they share: the member list
// with its filters and cache, the parallel delay test, and the failure
// counter that turns repeated dial failures into an active health check.
//
//   auto g = outboundgroup::ParseProxyGroup(entry, proxies, providers, all_names, all_providers);
//   if (!g) return Unexpected(g.error());
//   auto group = std::dynamic_pointer_cast<outboundgroup::ProxyGroup>(*g);
//   group->Now();                                   // member in use
//   if (auto s = std::dynamic_pointer_cast<outboundgroup::SelectAble>(*g)) s->Set("node-a");
//
// Groups are shared by every dialling task, the controller and the health
// checks; every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/adapter/provider/healthcheck/name_filter.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/constant/provider/provider.h"

namespace quarl::outboundgroup {

namespace asio = boost::asio;
using constant::ProxyPtr;
using constant::provider::ProxyProviderPtr;
using DelayMap = std::map<std::string, uint16_t>;

// The interface of every group kind.
class ProxyGroup : public constant::ProxyAdapter {
 public:
  // Name of the member in use ("" for load balance).
  virtual std::string Now() const = 0;
  virtual std::vector<ProxyProviderPtr> Providers() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Marks the providers as in use (lazy health checks).
  virtual void Touch() = 0;
  // Tests every member at once; "get delay: all proxies timeout" when none
  // answered.
  virtual asio::awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url,
                                                    utils::IntRanges<uint16_t> expected) = 0;
};

// Groups whose member can be chosen by name.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  virtual void ForceSet(std::string name) = 0;
  // "proxy not exist" when no current member bears the name.
  virtual Result<void> Set(std::string name) = 0;
};

// The profile entry of a group.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  std::string InterfaceName;
  int64_t RoutingMark = 0;

  static const structure::Record<GroupCommonOption>& Fields();
};

// Where the member list falls back to when the filters leave nothing: the
// routing engine's current "COMPATIBLE". The engine installs it.
void SetCompatibleLookup(std::function<ProxyPtr()> lookup);

struct GroupBaseOption {
  std::string Name = {};
  constant::AdapterType Type = constant::AdapterType::kSelector;
  std::string Filter = {};
  std::string ExcludeFilter = {};
  std::string ExcludeType = {};
  int64_t TestTimeout = 0;     // ms; 0 means 5000
  int64_t MaxFailedTimes = 0;  // 0 means 5
  std::vector<ProxyProviderPtr> Providers = {};
  // The clock of the failure window; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> Now = &std::chrono::steady_clock::now;
};

class GroupBase : public std::enable_shared_from_this<GroupBase> {
 public:
  // Fails when a filter or exclude-filter pattern does not compile.
  static Result<std::shared_ptr<GroupBase>> New(GroupBaseOption opt);

  const std::string& Name() const { return name_; }
  constant::AdapterType Type() const { return type_; }
  const std::vector<ProxyProviderPtr>& Providers() const { return providers_; }
  // Never empty while "COMPATIBLE" can be looked up.
  std::vector<ProxyPtr> GetProxies(bool touch);
  void Touch();
  asio::awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url,
                                            utils::IntRanges<uint16_t> expected);

  // The failure counter: returns at once; the counting runs on a task of
  // its own, serialised with the other counted failures.
  void OnDialFailed(constant::AdapterType member_type, const Error& err,
                    std::function<void()> health_check);
  void OnDialSuccess();
  // One run of every provider's health check, in parallel; skipped while one
  // started here is running.
  void HealthCheck();

  int FailedTimes() const { return failed_times_.load(); }

 private:
  explicit GroupBase(GroupBaseOption opt);
  void CountFailure(const Error& err, const std::function<void()>& health_check);

  std::string name_;
  constant::AdapterType type_;
  std::vector<provider::NameFilter> filter_regs_;
  std::vector<provider::NameFilter> exclude_filter_regs_;
  std::optional<std::vector<std::string>> exclude_type_array_;
  std::vector<ProxyProviderPtr> providers_;

  std::mutex failed_test_mux_;
  // Atomic because a successful dial clears it without the mutex: a health
  // check may hold the mutex for seconds and dials must not wait on it.
  std::atomic<int> failed_times_{0};
  std::chrono::steady_clock::time_point failed_time_;
  std::atomic<bool> failed_testing_{false};
  int64_t test_timeout_;
  int64_t max_failed_times_;
  std::function<std::chrono::steady_clock::time_point()> now_;

  std::mutex get_proxies_mutex_;
  std::vector<uint32_t> provider_versions_;
  std::vector<ProxyPtr> provider_proxies_;
  bool cached_ = false;
};
using GroupBasePtr = std::shared_ptr<GroupBase>;

// What every group kind takes from the base: name, type, empty address, no
// dial features, nothing to close.
class GroupAdapter : public ProxyGroup {
 public:
  explicit GroupAdapter(GroupBasePtr base) : base_(std::move(base)) {}
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  std::string Name() const override { return base_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return base_->Type(); }
  std::vector<ProxyProviderPtr> Providers() const override { return base_->Providers(); }
  std::vector<ProxyPtr> Proxies() const override { return base_->GetProxies(false); }
  void Touch() override { base_->Touch(); }
  asio::awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url,
                                            utils::IntRanges<uint16_t> expected) override {
    return base_->URLTest(std::move(ctx), std::move(url), std::move(expected));
  }
  const GroupBasePtr& Base() const { return base_; }

 protected:
  // Dials `member`; a failure goes to the failure counter with
  // `health_check`, a connection whose handshake waits for its first write
  // reports that write's outcome.
  asio::awaitable<Result<constant::ConnPtr>> ReportedDial(ProxyPtr member, ContextPtr ctx,
                                                          constant::MetadataPtr metadata,
                                                          std::function<void()> health_check);
  std::vector<std::string> MemberNames() const;

  GroupBasePtr base_;
};

}  // namespace quarl::outboundgroup
