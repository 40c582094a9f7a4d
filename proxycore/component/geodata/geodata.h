// The core's geographic databases: GeoIP/GeoSite data files and the country
// and ASN MaxMind databases. Makes sure the files are there and valid, and
// turns a country code or a GeoSite list name into a cached, shared matcher.
//
//   if (auto e = geodata::InitGeoSite(); !e) refuse_rule(e.error());
//   auto m = geodata::LoadGeoSiteMatcher("!geolocation-cn@ads");
//   (*m)->ApplyDomain(host);
//   auto ip = geodata::LoadGeoIPMatcher("cn");
//
// Matchers are built once per key and shared until ClearGeoSiteCache /
// ClearGeoIPCache; building happens outside any lock shared by other keys.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/geodata/router/matcher.h"

namespace quarl::geodata {

struct Settings {
  bool geodata_mode = false;
  std::string loader_name = "memconservative";
  std::string geosite_matcher = "succinct";  // or "mph"
  std::string geoip_url, mmdb_url, asn_url, geosite_url;
};
// Written by configuration applying before rules are parsed.
void SetSettings(Settings s);
Settings GetSettings();

// The databases this package prepares.
enum class Database { kMMDB, kASN, kGeoIP, kGeoSite };

// Whether downloaded bytes are a usable database of that kind: a MaxMind DB
// opens; a GeoIP or GeoSite list yields its "cn" entry.
Result<void> CheckBytes(Database db, std::string_view bytes);

// Fetches a URL and gives the body; must fail on anything but a 2xx answer.
// A missing database is fetched with a GET through the core's HTTP client
// (90 s) unless a test replaces it; an empty function restores that.
using Downloader = std::function<Result<std::string>(const std::string& url)>;
void SetDownloader(Downloader d);

// Downloads a database into `path`: the body must pass CheckBytes before it
// replaces anything, and it is written through a temporary file renamed into
// place. Errors name the path and the URL (without user information or
// query, which may carry a token).
Result<void> DownloadToPath(const std::string& url, const std::string& path, Database db);

Result<void> InitGeoSite();
Result<void> InitGeoIP();
Result<void> InitASN();
// Set once the matching Init ran (whether it succeeded or not).
bool GeoIPInUse();
bool GeoSiteInUse();
bool ASNInUse();

// Builds the "CN" matcher from the named data file; "not support name" for
// a name that is neither current data-file name.
Result<void> Verify(std::string_view file);

Result<std::shared_ptr<const router::DomainMatcher>> LoadGeoSiteMatcher(std::string_view code);
Result<std::shared_ptr<const router::IPMatcher>> LoadGeoIPMatcher(std::string_view code);
void ClearGeoSiteCache();
void ClearGeoIPCache();

// Attribute filter of a GeoSite code ("list@attr1@attr2"): a record passes
// when it carries every named attribute (any case, value ignored).
class AttributeList {
 public:
  explicit AttributeList(std::vector<std::string> names) : names_(std::move(names)) {}
  bool Match(const router::pb::Domain& d) const;
  bool IsEmpty() const { return names_.empty(); }
  std::string String() const;

 private:
  std::vector<std::string> names_;
};
// Trims and lower-cases each text, dropping empty ones; the order stays.
AttributeList ParseAttrs(const std::vector<std::string>& parts);

}  // namespace quarl::geodata
