// What a routing rule offers the routing engine, and the rule kinds.
//
//   constant::RuleMatchHelper helper{.ResolveIP = [&] { ResolveInPlace(*m); }};
//   for (const auto& rule : rules) {
//     if (auto [matched, adapter] = rule->Match(*m, helper); matched) return adapter;
//   }
//
// Rules are shared by every connection task and are called from many threads
// at once; implementations keep whatever they change (counters, caches)
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/constant/metadata.h"

namespace quarl::constant {

enum class RuleType : int64_t {
  kDomain = 0,
  kDomainSuffix = 1,
  kDomainKeyword = 2,
  kDomainRegex = 3,
  kDomainWildcard = 4,
  kGeoSite = 5,
  kGeoIP = 6,
  kSrcGeoIP = 7,
  kIPASN = 8,
  kSrcIPASN = 9,
  kIPCIDR = 10,
  kSrcIPCIDR = 11,
  kIPSuffix = 12,
  kSrcIPSuffix = 13,
  kSrcPort = 14,
  kDstPort = 15,
  kInPort = 16,
  kDSCP = 17,
  kInUser = 18,
  kInName = 19,
  kInType = 20,
  kProcessName = 21,
  kProcessPath = 22,
  kProcessNameRegex = 23,
  kProcessPathRegex = 24,
  kProcessNameWildcard = 25,
  kProcessPathWildcard = 26,
  kRuleSet = 27,
  kNetwork = 28,
  kUid = 29,
  kSubRules = 30,
  kMatch = 31,
  kAND = 32,
  kOR = 33,
  kNOT = 34,
};
// "Domain", "GeoIP", "SubRules", "AND", ...; "Unknown" for any other number.
std::string_view String(RuleType t);

// Actions a rule may call while matching; either may be empty, and a rule
// calls one only when it is set. Built by the routing engine per match.
struct RuleMatchHelper {
  // Fills `DstIP` by resolving `Host` when the address is not known yet.
  std::function<void()> ResolveIP;
  // Fills `Process`, `ProcessPath` and `Uid` from the owning process.
  std::function<void()> FindProcess;
};

struct RuleMatch {
  bool matched = false;
  // The target to use: the rule's own `Adapter`, or for sub-rules the target
  // of the sub-rule that matched.
  std::string adapter;
};

class Rule;
using RulePtr = std::shared_ptr<Rule>;

class Rule {
 public:
  virtual ~Rule() = default;

  // The target: a proxy or group name, or a built-in one such as DIRECT.
  virtual std::string Adapter() const = 0;
  // Whether `metadata` matches. Address rules call `helper.ResolveIP` before
  // they look at the address (unless marked not to resolve), process rules
  // `helper.FindProcess`; rules may fill the GeoIP lists and ASN texts.
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  // The payload as written in the profile.
  virtual std::string Payload() const = 0;
  // The rule providers the rule reads; empty for most kinds.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};

// A rule backed by a record set (GeoIP, GeoSite).
class RuleGroup : public Rule {
 public:
  // Records behind the rule; 0 when its matcher cannot be loaded.
  virtual int64_t GetRecodeSize() const = 0;
};

// A rule of the main list with hit statistics and an off switch. A disabled
// rule never matches and counts neither a hit nor a miss. All members are
// safe to call concurrently.
class RuleWrapper : public Rule {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual TimePoint HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual TimePoint MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  // The wrapped rule.
  virtual RulePtr Unwrap() const = 0;
};

// Anything that answers whether a domain belongs to its set.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

// Anything that answers whether an address belongs to its set.
class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const netip::Addr& ip) const = 0;
};

}  // namespace quarl::constant

QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::RuleType)
