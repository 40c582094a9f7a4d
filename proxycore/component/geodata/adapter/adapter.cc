#include "proxycore/component/geodata/adapter/adapter.h"

#include "proxycore/component/geodata/geodata.h"
#include "proxycore/component/mmdb/mmdb.h"
#include "proxycore/rules/provider/geodata.h"

namespace quarl::geodata::adapter {
namespace {

class Ip : public rules::provider::IpMatcher {
 public:
  explicit Ip(std::shared_ptr<const router::IPMatcher> m) : m_(std::move(m)) {}
  bool Match(const netip::Addr& a) const override { return m_->Match(a); }
  int Count() const override { return m_->Count(); }

 private:
  std::shared_ptr<const router::IPMatcher> m_;
};

class Site : public rules::provider::DomainMatcher {
 public:
  explicit Site(std::shared_ptr<const router::DomainMatcher> m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view host) const override { return m_->ApplyDomain(host); }
  int Count() const override { return m_->Count(); }

 private:
  std::shared_ptr<const router::DomainMatcher> m_;
};

class Databases : public rules::provider::Geodata {
 public:
  bool GeodataMode() const override { return GetSettings().geodata_mode; }
  Result<void> InitGeoIP() override { return geodata::InitGeoIP(); }
  Result<void> InitGeoSite() override { return geodata::InitGeoSite(); }
  Result<void> InitASN() override { return geodata::InitASN(); }
  std::vector<std::string> LookupCode(const netip::Addr& a) override {
    return mmdb::LookupCode(a);
  }
  std::pair<std::string, std::string> LookupASN(const netip::Addr& a) override {
    return mmdb::LookupASN(a);
  }
  Result<std::shared_ptr<const rules::provider::IpMatcher>> LoadGeoIPMatcher(
      std::string_view code) override {
    auto m = geodata::LoadGeoIPMatcher(code);
    if (!m) return Unexpected(m.error());
    return std::make_shared<Ip>(std::move(*m));
  }
  Result<std::shared_ptr<const rules::provider::DomainMatcher>> LoadGeoSiteMatcher(
      std::string_view name) override {
    auto m = geodata::LoadGeoSiteMatcher(name);
    if (!m) return Unexpected(m.error());
    return std::make_shared<Site>(std::move(*m));
  }
};

}  // namespace

void Install() { rules::provider::SetGeodata(std::make_shared<Databases>()); }

}  // namespace quarl::geodata::adapter
