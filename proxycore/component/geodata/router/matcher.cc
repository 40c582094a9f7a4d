#include "proxycore/component/geodata/router/matcher.h"

#include <array>
#include <cstring>
#include <optional>

#include "proxycore/component/cidr/ipcidr_set.h"
#include "proxycore/component/geodata/strmatcher/strmatcher.h"
#include "proxycore/component/trie/domain_trie.h"

namespace quarl::geodata::router {
namespace {

std::optional<strmatcher::Type> MatcherType(int t) {
  switch (t) {
    case pb::Domain::Plain:
      return strmatcher::Type::kSubstr;
    case pb::Domain::Regex:
      return strmatcher::Type::kRegex;
    case pb::Domain::RootDomain:
      return strmatcher::Type::kDomain;
    case pb::Domain::Full:
      return strmatcher::Type::kFull;
  }
  return std::nullopt;
}

class SuccinctDomainMatcher : public DomainMatcher {
 public:
  std::unique_ptr<trie::DomainSet> set;
  std::vector<std::unique_ptr<strmatcher::Matcher>> others;
  int count = 0;

  bool ApplyDomain(std::string_view d) const override {
    if (set && set->Has(d)) return true;
    for (const auto& m : others) {
      if (m->Match(d)) return true;
    }
    return false;
  }
  int Count() const override { return count; }
};

class MphDomainMatcher : public DomainMatcher {
 public:
  strmatcher::MphMatcherGroup group;
  int count = 0;

  bool ApplyDomain(std::string_view d) const override {
    std::string lower(d);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return !group.Match(lower).empty();
  }
  int Count() const override { return count; }
};

class GeoIPMatcher : public IPMatcher {
 public:
  cidr::IpCidrSet set;
  int count = 0;

  int Count() const override { return count; }
  bool Match(const netip::Addr& a) const override { return set.IsContain(a); }
};

std::string Hex(const std::string& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  return out + "]";
}

}  // namespace

Result<std::shared_ptr<const DomainMatcher>> NewSuccinctMatcherGroup(const Domains& domains) {
  auto m = std::make_shared<SuccinctDomainMatcher>();
  m->count = static_cast<int>(domains.size());
  trie::DomainTrie<bool> t;
  for (const auto& d : domains) {
    switch (d.type()) {
      case pb::Domain::Plain:
      case pb::Domain::Regex: {
        auto sm = strmatcher::New(*MatcherType(d.type()), d.value());
        if (!sm) return Unexpected(sm.error());
        m->others.push_back(std::move(*sm));
        break;
      }
      case pb::Domain::RootDomain:
        if (auto r = t.Insert("+." + d.value(), true); !r) return Unexpected(r.error());
        break;
      case pb::Domain::Full:
        if (auto r = t.Insert(d.value(), true); !r) return Unexpected(r.error());
        break;
      default:
        break;
    }
  }
  m->set = t.NewDomainSet();
  return m;
}

Result<std::shared_ptr<const DomainMatcher>> NewMphMatcherGroup(const Domains& domains) {
  auto m = std::make_shared<MphDomainMatcher>();
  m->group.set_count(1);
  for (const auto& d : domains) {
    auto type = MatcherType(d.type());
    if (!type) return Unexpected(Errorf("unsupported domain type {}", static_cast<int>(d.type())));
    if (auto r = m->group.AddPattern(d.value(), *type); !r) return Unexpected(r.error());
  }
  m->group.Build();
  m->count = static_cast<int>(domains.size());
  return m;
}

Result<std::shared_ptr<const IPMatcher>> NewGeoIPMatcher(const CIDRs& cidrs) {
  auto m = std::make_shared<GeoIPMatcher>();
  m->count = static_cast<int>(cidrs.size());
  for (const auto& c : cidrs) {
    netip::Addr addr;
    const std::string& ip = c.ip();
    if (ip.size() == 4) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), ip.data(), 4);
      addr = netip::Addr::From4(b);
    } else if (ip.size() == 16) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), ip.data(), 16);
      addr = netip::Addr::From16(b);
    } else {
      return Unexpected(Errorf("error when loading GeoIP: invalid IP: {}", Hex(ip)));
    }
    // A prefix longer than the address is refused by the set.
    int bits = c.prefix() > 128 ? -1 : static_cast<int>(c.prefix());
    netip::Prefix p(addr, bits);
    if (auto r = m->set.AddIpCidr(p); !r) {
      return Unexpected(Wrapf(r.error(), "error when loading GeoIP: {}", r.error().Message()));
    }
  }
  if (auto r = m->set.Merge(); !r) return Unexpected(r.error());
  return m;
}

}  // namespace quarl::geodata::router
