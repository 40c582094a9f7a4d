// What the address and geodata rule kinds need from the geodata databases and
// the rule providers. The real databases and providers install themselves
// with SetGeodata / SetRuleSetMatcher; until then the GEOIP (other than
// "lan"), GEOSITE and IP-ASN constructors fail and RULE-SET never matches.
//
//   rules::provider::SetGeodata(std::make_shared<MyGeodata>());
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/constant/rule.h"

namespace quarl::rules::provider {

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool Match(const netip::Addr& a) const = 0;
  virtual int Count() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view host) const = 0;
  virtual int Count() const = 0;
};

// The geodata services; every member is safe to call from many threads.
class Geodata {
 public:
  virtual ~Geodata() = default;
  // True when GeoIP comes from the geodata file rather than the country database.
  virtual bool GeodataMode() const = 0;
  // Make sure the data is present (downloading it when missing).
  virtual Result<void> InitGeoIP() = 0;
  virtual Result<void> InitGeoSite() = 0;
  virtual Result<void> InitASN() = 0;
  // Country codes of the address in the country database; empty when none.
  virtual std::vector<std::string> LookupCode(const netip::Addr& a) = 0;
  // (AS number as decimal text, organisation); both empty when unknown.
  virtual std::pair<std::string, std::string> LookupASN(const netip::Addr& a) = 0;
  // Cached, shared matchers; a leading "!" negates. Codes are lower-cased.
  virtual Result<std::shared_ptr<const IpMatcher>> LoadGeoIPMatcher(std::string_view code) = 0;
  virtual Result<std::shared_ptr<const DomainMatcher>> LoadGeoSiteMatcher(
      std::string_view name) = 0;
};

// Process-wide geodata; nullptr until installed.
void SetGeodata(std::shared_ptr<Geodata> g);
std::shared_ptr<Geodata> GetGeodata();

// The rule providers' side of a RULE-SET rule.
class RuleSetMatcher {
 public:
  virtual ~RuleSetMatcher() = default;
  virtual bool Match(std::string_view provider, bool is_src, bool no_resolve, constant::Metadata& m,
                     const constant::RuleMatchHelper& h) const = 0;
};
void SetRuleSetMatcher(std::shared_ptr<const RuleSetMatcher> r);
std::shared_ptr<const RuleSetMatcher> GetRuleSetMatcher();

}  // namespace quarl::rules::provider
