// The four group kinds and the parser that builds them from a profile entry.
// See groupbase.h for the shared interface and a usage sketch.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxycore/adapter/outboundgroup/groupbase.h"
#include "proxycore/common/lru/lru.h"
#include "proxycore/common/singledo/singledo.h"
#include "proxycore/common/structure/value.h"

namespace quarl::outboundgroup {

inline const Error ErrUnsupportedType = Error::Sentinel("unsupported type");
inline const Error ErrUnsupportedStrategy = Error::Sentinel("unsupported strategy");

// What the groups that route through one member they pick share: the
// answers about the member in use come from the picked member, and the
// choice a person or program made is kept by name.
class PickOneGroup : public GroupAdapter, public SelectAble {
 public:
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) const override;
  std::string Now() const override;
  // Keeps the name (through `ForceSet`) when a member bears it.
  Result<void> Set(std::string name) override;
  void ForceSet(std::string name) override;
  // Type, member in use, members, test settings, the kept name, display keys.
  Result<nlohmann::ordered_json> MarshalJSON() const override;

 protected:
  PickOneGroup(const GroupCommonOption& opt, GroupBasePtr base, std::string selected = "");
  // The member in use; null only when the group has no member.
  virtual ProxyPtr Pick(bool touch) const = 0;
  // Where a failed UDP association is counted: none (the default) leaves
  // the failure counter alone.
  virtual std::function<void()> ListenFailureHealthCheck() { return nullptr; }

  const bool disable_udp_;
  const std::string test_url_;
  const std::string expected_status_;
  const bool hidden_;
  const std::string icon_;
  mutable std::mutex mu_;  // selected_, and what a group kind keeps beside it
  mutable std::string selected_;
};

// Routes through the member a person or program chose; the first member
// until a chosen name is a member.
class Selector final : public PickOneGroup {
 public:
  Selector(const GroupCommonOption& opt, GroupBasePtr base);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  Result<nlohmann::ordered_json> MarshalJSON() const override;

 private:
  ProxyPtr Pick(bool touch) const override;
};

// Routes through the first member alive for its test URL; a fixed member is
// used while alive and unfixed the first time it is found dead.
class Fallback final : public PickOneGroup, public std::enable_shared_from_this<Fallback> {
 public:
  Fallback(const GroupCommonOption& opt, GroupBasePtr base);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  // Tests a dead member before returning (up to 5 s); never fails for a
  // member.
  Result<void> Set(std::string name) override;

 private:
  ProxyPtr Pick(bool touch) const override;
};

// Routes through the fastest live member for its test URL, kept while it is
// within `tolerance` of the fastest; the decision is reused for 10 s.
class URLTestGroup final : public PickOneGroup, public std::enable_shared_from_this<URLTestGroup> {
 public:
  using Clock = singledo::Single<ProxyPtr>::Clock;
  URLTestGroup(const GroupCommonOption& opt, GroupBasePtr base, uint16_t tolerance,
               Clock now = &std::chrono::steady_clock::now);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  void ForceSet(std::string name) override;
  // Always measures the group's own test URL.
  asio::awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url,
                                            utils::IntRanges<uint16_t> expected) override;
  // Drops the cached decision around a health check of every provider.
  void HealthCheck();
  uint16_t Tolerance() const { return tolerance_; }

 private:
  ProxyPtr Pick(bool touch) const override;
  ProxyPtr Decide(bool touch) const;
  std::function<void()> HealthCheckAction();
  std::function<void()> ListenFailureHealthCheck() override { return HealthCheckAction(); }
  const uint16_t tolerance_;
  mutable ProxyPtr fast_node_;  // under mu_
  mutable singledo::Single<ProxyPtr> fast_single_;
};

// Spreads connections over its live members by consistent hashing of the
// destination site, round robin, or sticky source-destination sessions.
class LoadBalance final : public GroupAdapter, public std::enable_shared_from_this<LoadBalance> {
 public:
  // Test seams: Unix seconds for the sticky-session cache, Unix nanoseconds
  // for the sticky reshuffle.
  struct Clocks {
    std::function<int64_t()> unix_seconds = lru::UnixNow;
    std::function<int64_t()> unix_nanos;
  };
  using Strategy = std::function<ProxyPtr(const std::vector<ProxyPtr>&,
                                          const constant::Metadata&, bool touch)>;
  LoadBalance(const GroupCommonOption& opt, GroupBasePtr base, Strategy strategy);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUDP() const override { return !disable_udp_; }
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) const override;
  std::string Now() const override { return ""; }
  Result<nlohmann::ordered_json> MarshalJSON() const override;

 private:
  const bool disable_udp_;
  const Strategy strategy_;
  const std::string test_url_;
  const std::string expected_status_;
  const bool hidden_;
  const std::string icon_;
};

// Builds the strategy by its exact name; "unsupported strategy: <name>".
Result<LoadBalance::Strategy> NewStrategy(const std::string& name, std::string test_url,
                                          LoadBalance::Clocks clocks = {});
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& opt,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy,
                                                    LoadBalance::Clocks clocks = {});

// Jump consistent hash: the bucket in [0, buckets) of `key`; 0 for no buckets.
int32_t JumpHash(uint64_t key, int32_t buckets);
// The destination key of consistent hashing: an IP literal host itself, the
// registrable domain of a host name, else the destination IP, else "".
std::string GetKey(const constant::Metadata& m);

// Builds the group of one `proxy-groups` entry. Adds the group's compatible
// provider to `providers` under the group's name.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(
    const structure::Value& entry, const std::map<std::string, ProxyPtr>& proxies,
    std::map<std::string, ProxyProviderPtr>& providers,
    const std::vector<std::string>& all_proxies, const std::vector<std::string>& all_providers);

}  // namespace quarl::outboundgroup
