#include "proxycore/rules/common/address.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "proxycore/log/log.h"

namespace quarl::rules::common {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The address an address rule tests, resolving the destination first when allowed.
const netip::Addr& ChooseAddr(constant::Metadata& m, const RuleMatchHelper& h, bool src,
                              bool no_resolve) {
  if (!src && !no_resolve && h.ResolveIP) h.ResolveIP();
  return src ? m.SrcIP : m.DstIP;
}

bool Contains(const constant::GeoIPList& l, std::string_view code) {
  return l && std::find(l->begin(), l->end(), code) != l->end();
}

unsigned __int128 ToU128(const netip::Addr& a) {
  unsigned __int128 v = 0;
  for (uint8_t b : a.As16()) v = v << 8 | b;
  return v;
}

class IPCIDR : public Rule {
 public:
  IPCIDR(netip::Prefix p, std::string_view target, bool src, bool no_resolve)
      : prefix_(std::move(p)),
        adapter_(target),
        src_(src),
        no_resolve_(no_resolve),
        v4_(prefix_.addr().Is4()),
        first_(ToU128(prefix_.First())),
        last_(ToU128(prefix_.Last())) {}
  std::string Adapter() const override { return adapter_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  std::string Payload() const override { return prefix_.String(); }
  constant::RuleType RuleType() const override {
    return src_ ? constant::RuleType::kSrcIPCIDR : constant::RuleType::kIPCIDR;
  }
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override {
    const netip::Addr& a = ChooseAddr(m, h, src_, no_resolve_);
    if (!a.IsValid()) return {};
    // Mapped addresses are IPv4 in every address test of the core (the CIDR
    // sets unmap too); zones never matter. The bounds are precomputed so the
    // walk compares two integers per rule.
    const bool v4 = a.Is4() || a.Is4In6();
    if (v4 != v4_) return {};
    const unsigned __int128 v = ToU128(a);  // As16 gives IPv4 in mapped form, as are the bounds
    return v >= first_ && v <= last_ ? RuleMatch{true, adapter_} : RuleMatch{};
  }

 private:
  netip::Prefix prefix_;
  std::string adapter_;
  bool src_, no_resolve_;
  bool v4_;
  unsigned __int128 first_, last_;
};

class IPSuffix : public Rule {
 public:
  IPSuffix(netip::Prefix p, std::string payload, std::string_view target, bool src, bool no_resolve)
      : addr_(p.addr()),
        bits_(p.bits()),
        payload_(std::move(payload)),
        adapter_(target),
        src_(src),
        no_resolve_(no_resolve) {}
  std::string Adapter() const override { return adapter_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return src_ ? constant::RuleType::kSrcIPSuffix : constant::RuleType::kIPSuffix;
  }
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override {
    const netip::Addr& a = ChooseAddr(m, h, src_, no_resolve_);
    if (!a.IsValid() || a.size() != addr_.size()) return {};
    const uint8_t* x = a.data();
    const uint8_t* y = addr_.data();
    const size_t n = a.size(), whole = bits_ / 8, rest = bits_ % 8;
    if (std::memcmp(x + n - whole, y + n - whole, whole) != 0) return {};
    if (rest) {
      const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
      if ((x[n - whole - 1] & mask) != (y[n - whole - 1] & mask)) return {};
    }
    return {true, adapter_};
  }

 private:
  netip::Addr addr_;
  int bits_;
  std::string payload_, adapter_;
  bool src_, no_resolve_;
};

class RuleSet : public Rule {
 public:
  RuleSet(std::string provider, std::string_view target, bool src, bool no_resolve)
      : provider_(std::move(provider)), adapter_(target), src_(src), no_resolve_(no_resolve) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return provider_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kRuleSet; }
  std::vector<std::string> ProviderNames() const override { return {provider_}; }
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override {
    auto sets = provider::GetRuleSetMatcher();
    if (!sets || !sets->Match(provider_, src_, no_resolve_, m, h)) return {};
    return {true, adapter_};
  }

 private:
  std::string provider_, adapter_;
  bool src_, no_resolve_;
};

}  // namespace

namespace {
std::atomic<std::shared_ptr<const std::function<bool(const netip::Addr&)>>> g_fake_broadcast;
}  // namespace

void SetFakeIPBroadcastTest(std::function<bool(const netip::Addr&)> test) {
  g_fake_broadcast.store(
      test ? std::make_shared<const std::function<bool(const netip::Addr&)>>(std::move(test))
           : nullptr);
}

bool IsLan(const netip::Addr& a) {
  netip::Addr x = a.Unmap();
  if (x.IsPrivate() || x.IsUnspecified() || x.IsLoopback() || x.IsMulticast() ||
      x.IsLinkLocalUnicast()) {
    return true;
  }
  auto fake = g_fake_broadcast.load();
  return fake && (*fake)(x);
}

RuleMatch ASN::Match(constant::Metadata& m, const RuleMatchHelper& h) const {
  const netip::Addr& a = ChooseAddr(m, h, src_, no_resolve_);
  auto g = provider::GetGeodata();
  if (!a.IsValid() || !g) return {};
  auto [number, org] = g->LookupASN(a);
  (src_ ? m.SrcIPASN : m.DstIPASN) = number + " " + org;
  return number == asn_ ? RuleMatch{true, adapter_} : RuleMatch{};
}

RuleMatch GEOSITE::Match(constant::Metadata& m, const RuleMatchHelper&) const {
  return MatchDomain(m.RuleHost()) ? RuleMatch{true, adapter_} : RuleMatch{};
}

bool GEOSITE::MatchDomain(std::string_view host) const {
  return !host.empty() && matcher_ && matcher_->ApplyDomain(host);
}

int64_t GEOSITE::GetRecodeSize() const { return matcher_ ? matcher_->Count() : 0; }

Result<std::shared_ptr<const provider::IpMatcher>> GEOIP::GetIPMatcher() const {
  auto g = provider::GetGeodata();
  if (!g || !g->GeodataMode()) return Unexpected(Error("not geodata mode"));
  return g->LoadGeoIPMatcher(country_);
}

namespace {
class FallbackFilter : public constant::IpMatcher {
 public:
  explicit FallbackFilter(std::shared_ptr<const GEOIP> g) : geoip_(std::move(g)) {}
  bool MatchIp(const netip::Addr& a) const override { return geoip_->FallbackFilterMatch(a); }

 private:
  std::shared_ptr<const GEOIP> geoip_;
};
}  // namespace

std::shared_ptr<const constant::IpMatcher> GEOIP::DnsFallbackFilter() const {
  return std::make_shared<FallbackFilter>(shared_from_this());
}

GEOIP::GEOIP(std::string code, std::string_view target, bool src, bool no_resolve)
    : country_(std::move(code)), adapter_(target), no_resolve_(no_resolve), src_(src) {}

RuleMatch GEOIP::Match(constant::Metadata& m, const RuleMatchHelper& h) const {
  const netip::Addr& a = ChooseAddr(m, h, src_, no_resolve_);
  if (!a.IsValid()) return {};
  if (country_ == "lan") return IsLan(a) ? RuleMatch{true, adapter_} : RuleMatch{};
  auto g = provider::GetGeodata();
  if (!g) return {};
  constant::GeoIPList& list = src_ ? m.SrcGeoIP : m.DstGeoIP;
  if (g->GeodataMode()) {
    if (Contains(list, country_)) return {true, adapter_};
    auto matcher = g->LoadGeoIPMatcher(country_);
    if (!matcher || !(*matcher)->Match(a)) return {};
    std::vector<std::string> codes = list ? *list : std::vector<std::string>{};
    codes.push_back(country_);
    list = constant::MakeGeoIPList(std::move(codes));
    return {true, adapter_};
  }
  // One country lookup per address serves every GEOIP rule of the walk.
  if (!list) list = constant::MakeGeoIPList(g->LookupCode(a));
  return Contains(list, country_) ? RuleMatch{true, adapter_} : RuleMatch{};
}

bool GEOIP::MatchIp(const netip::Addr& a) const {
  if (!a.IsValid()) return false;
  if (country_ == "lan") return IsLan(a);
  auto g = provider::GetGeodata();
  if (!g) return false;
  if (g->GeodataMode()) {
    auto matcher = g->LoadGeoIPMatcher(country_);
    return matcher && (*matcher)->Match(a);
  }
  auto codes = g->LookupCode(a);
  return std::find(codes.begin(), codes.end(), country_) != codes.end();
}

bool GEOIP::FallbackFilterMatch(const netip::Addr& a) const {
  if (!a.IsValid() || IsLan(a)) return false;
  if (country_ == "lan") return true;
  auto g = provider::GetGeodata();
  if (!g) return false;
  if (g->GeodataMode()) {
    auto matcher = g->LoadGeoIPMatcher(country_);
    return matcher && !(*matcher)->Match(a);
  }
  auto codes = g->LookupCode(a);
  return std::find(codes.begin(), codes.end(), country_) == codes.end();
}

int64_t GEOIP::GetRecodeSize() const {
  if (country_ == "lan") return 0;
  auto matcher = GetIPMatcher();
  return matcher ? (*matcher)->Count() : 0;
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view target, bool src,
                                        bool no_resolve) {
  std::string code = Lower(country);
  if (code != "lan") {
    auto g = provider::GetGeodata();
    Result<void> init = g ? g->InitGeoIP() : Unexpected(Error("geodata is not available"));
    if (!init) {
      log::Errorln("can't initial GeoIP: {}", init.error().Message());
      return Unexpected(init.error());
    }
    if (g->GeodataMode()) {
      auto matcher = g->LoadGeoIPMatcher(code);
      if (!matcher) {
        return Unexpected(Wrapf(matcher.error(), "[GeoIP] {}", matcher.error().Message()));
      }
      log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", code, target,
                  (*matcher)->Count());
    }
  }
  return std::make_shared<GEOIP>(std::move(code), target, src, no_resolve);
}

Result<RulePtr> NewIPASN(std::string_view asn, std::string_view target, bool src, bool no_resolve) {
  auto g = provider::GetGeodata();
  Result<void> init = g ? g->InitASN() : Unexpected(Error("geodata is not available"));
  if (!init) {
    log::Errorln("can't initial ASN: {}", init.error().Message());
    return Unexpected(init.error());
  }
  return std::make_shared<ASN>(std::string(asn), target, src, no_resolve);
}

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string_view target, bool src,
                          bool no_resolve) {
  auto p = netip::Prefix::Parse(payload);
  if (!p) return Unexpected(Error("payloadRule error"));
  return std::make_shared<IPCIDR>(*p, target, src, no_resolve);
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view target, bool src,
                            bool no_resolve) {
  auto p = netip::Prefix::Parse(payload);
  if (!p) return Unexpected(Error("payloadRule error"));
  return std::make_shared<IPSuffix>(*p, std::string(payload), target, src, no_resolve);
}

Result<RulePtr> NewGEOSITE(std::string_view name, std::string_view target) {
  auto g = provider::GetGeodata();
  Result<void> init = g ? g->InitGeoSite() : Unexpected(Error("geodata is not available"));
  if (!init) {
    log::Errorln("can't initial GeoSite: {}", init.error().Message());
    return Unexpected(init.error());
  }
  auto matcher = g->LoadGeoSiteMatcher(name);
  if (!matcher) {
    return Unexpected(
        Wrapf(matcher.error(), "load GeoSite data error, {}", matcher.error().Message()));
  }
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", name, target,
              (*matcher)->Count());
  return std::make_shared<GEOSITE>(std::string(name), target, *matcher);
}

Result<RulePtr> NewRuleSet(std::string_view provider, std::string_view target, bool src,
                           bool no_resolve) {
  return std::make_shared<RuleSet>(std::string(provider), target, src, no_resolve);
}

}  // namespace quarl::rules::common
