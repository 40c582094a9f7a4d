// Ready matchers behind GEOSITE and GEOIP rules, built from the records of
// the GeoSite and GeoIP data files (geodata.proto).
//
//   auto m = router::NewSuccinctMatcherGroup(domains);   // or NewMphMatcherGroup
//   if (m) (*m)->ApplyDomain("www.example.cn");
//   auto ip = router::NewGeoIPMatcher(cidrs);
//   auto not_cn = std::make_shared<router::NotIPMatcher>(*ip);
//
// Matchers are immutable once built and shared by every rule and connection.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/component/geodata/router/geodata.pb.h"

namespace quarl::geodata::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // Number of records the matcher was built from.
  virtual int Count() const = 0;
};

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual int Count() const = 0;
  virtual bool Match(const netip::Addr& a) const = 0;
};

class NotDomainMatcher : public DomainMatcher {
 public:
  explicit NotDomainMatcher(std::shared_ptr<const DomainMatcher> m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view d) const override { return !m_->ApplyDomain(d); }
  int Count() const override { return m_->Count(); }

 private:
  std::shared_ptr<const DomainMatcher> m_;
};

class NotIPMatcher : public IPMatcher {
 public:
  explicit NotIPMatcher(std::shared_ptr<const IPMatcher> m) : m_(std::move(m)) {}
  int Count() const override { return m_->Count(); }
  bool Match(const netip::Addr& a) const override { return !m_->Match(a); }

 private:
  std::shared_ptr<const IPMatcher> m_;
};

using Domains = std::vector<pb::Domain>;
using CIDRs = std::vector<pb::CIDR>;

// Domain and Full records go to a succinct domain set, Plain and Regex
// records to single matchers tried in order; the name is used as given.
Result<std::shared_ptr<const DomainMatcher>> NewSuccinctMatcherGroup(const Domains& domains);
// Everything in one perfect-hash group; the name is lower-cased per lookup.
Result<std::shared_ptr<const DomainMatcher>> NewMphMatcherGroup(const Domains& domains);
// A 4-byte ip is IPv4, a 16-byte one IPv6 (even when IPv4-mapped).
Result<std::shared_ptr<const IPMatcher>> NewGeoIPMatcher(const CIDRs& cidrs);

}  // namespace quarl::geodata::router
