// The rule kinds that test a connection's IP address or consult the geodata:
// GEOIP, IP-ASN, IP-CIDR, IP-SUFFIX (each also on the source address) and
// GEOSITE. Address kinds resolve the destination lazily through the
// RuleMatchHelper unless built with the source or no-resolve flag.
//
//   auto r = common::NewIPCIDR("10.0.0.0/8", "DIRECT", /*src=*/false, /*no_resolve=*/true);
#pragma once

#include "proxycore/rules/common/base.h"
#include "proxycore/rules/provider/geodata.h"

namespace quarl::rules::common {

// GEOIP also serves the DNS configuration as an address matcher.
class GEOIP : public constant::RuleGroup,
              public constant::IpMatcher,
              public std::enable_shared_from_this<GEOIP> {
 public:
  GEOIP(std::string code, std::string_view target, bool src, bool no_resolve);
  std::string Adapter() const override { return adapter_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override {
    return src_ ? constant::RuleType::kSrcGeoIP : constant::RuleType::kGeoIP;
  }

  // Whether the address is in the country (or local, for "lan"); stores nothing.
  bool MatchIp(const netip::Addr& a) const override;
  // True for addresses that are neither local nor in this country: the DNS
  // fallback filter.
  bool FallbackFilterMatch(const netip::Addr& a) const;
  // The same test as an address matcher, for the DNS configuration. The
  // GEOIP record must be owned by a shared_ptr.
  std::shared_ptr<const constant::IpMatcher> DnsFallbackFilter() const;
  const std::string& GetCountry() const { return country_; }
  // The geodata matcher; "not geodata mode" with the country database.
  Result<std::shared_ptr<const provider::IpMatcher>> GetIPMatcher() const;
  int64_t GetRecodeSize() const override;

 private:
  std::string country_, adapter_;
  bool no_resolve_, src_;
};

class GEOSITE : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string name, std::string_view target,
          std::shared_ptr<const provider::DomainMatcher> matcher)
      : name_(std::move(name)), adapter_(target), matcher_(std::move(matcher)) {}
  std::string Adapter() const override { return adapter_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  std::string Payload() const override { return name_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kGeoSite; }
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override;
  // The host is not empty and in the list.
  bool MatchDomain(std::string_view host) const override;
  const std::shared_ptr<const provider::DomainMatcher>& GetDomainMatcher() const {
    return matcher_;
  }
  int64_t GetRecodeSize() const override;

 private:
  std::string name_, adapter_;
  std::shared_ptr<const provider::DomainMatcher> matcher_;
};

class ASN : public Rule {
 public:
  ASN(std::string asn, std::string_view target, bool src, bool no_resolve)
      : asn_(std::move(asn)), adapter_(target), no_resolve_(no_resolve), src_(src) {}
  std::string Adapter() const override { return adapter_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return src_ ? constant::RuleType::kSrcIPASN : constant::RuleType::kIPASN;
  }
  // Stores "<number> <organisation>" in the address's ASN text, match or not.
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& GetASN() const { return asn_; }

 private:
  std::string asn_, adapter_;
  bool no_resolve_, src_;
};

// Private, unspecified, loopback, multicast or link-local, or the fake-IP
// pool's broadcast address when a test for it is installed.
bool IsLan(const netip::Addr& a);
// Installed by the resolver front with its enhancer (nullptr removes it).
void SetFakeIPBroadcastTest(std::function<bool(const netip::Addr&)> test);

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view target, bool src,
                                        bool no_resolve);
Result<RulePtr> NewIPASN(std::string_view asn, std::string_view target, bool src, bool no_resolve);
Result<RulePtr> NewIPCIDR(std::string_view payload, std::string_view target, bool src,
                          bool no_resolve);
Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view target, bool src,
                            bool no_resolve);
Result<RulePtr> NewGEOSITE(std::string_view name, std::string_view target);
Result<RulePtr> NewRuleSet(std::string_view provider, std::string_view target, bool src,
                           bool no_resolve);

}  // namespace quarl::rules::common
