#include "proxycore/component/geodata/geodata.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "proxycore/common/path/path.h"
#include "proxycore/component/geodata/loader.h"
#include "proxycore/component/http/http.h"
#include "proxycore/component/mmdb/mmdb.h"
#include "proxycore/component/resource/fetcher.h"
#include "proxycore/log/log.h"

namespace quarl::geodata {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDownloadTimeout{90};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Duplicate-call suppression that keeps finished results: concurrent callers
// of one key share a single run, and later callers get the stored result
// until Forget or Reset.
template <class V>
class Group {
 public:
  struct Outcome {
    Result<V> value;
    bool shared;
  };

  Outcome Do(const std::string& key, const std::function<Result<V>()>& fn) {
    std::unique_lock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto c = it->second;
      ++c->dups;
      cv_.wait(lk, [&] { return c->done; });
      return {*c->result, true};
    }
    auto c = std::make_shared<Call>();
    calls_[key] = c;
    lk.unlock();
    Result<V> r = fn();
    lk.lock();
    c->result = r;
    c->done = true;
    bool shared = c->dups > 0;
    cv_.notify_all();
    return {std::move(r), shared};
  }
  void Forget(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end() && it->second->done) calls_.erase(it);
  }
  void Reset() {
    std::lock_guard lk(mu_);
    std::erase_if(calls_, [](const auto& kv) { return kv.second->done; });
  }

 private:
  struct Call {
    bool done = false;
    int dups = 0;
    std::optional<Result<V>> result;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

std::mutex settings_mu;
Settings settings;
std::mutex downloader_mu;
Downloader downloader;

Group<router::Domains> geosite_list_group;
Group<std::shared_ptr<const router::DomainMatcher>> geosite_matcher_group;
Group<std::shared_ptr<const router::IPMatcher>> geoip_matcher_group;

std::atomic<bool> geoip_in_use{false}, geosite_in_use{false}, asn_in_use{false};
std::mutex geosite_init_mu, geoip_init_mu, asn_init_mu;
bool geosite_verified = false, asn_verified = false;
int geoip_verified = 0;

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Result<void> Remove(const std::string& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return Unexpected(Error::FromErrorCode(ec));
  return {};
}

// The data-file preparation shared by GeoSite, GeoIP (geodata mode) and ASN.
struct Texts {
  const char* missing;         // "Can't find GeoSite.dat, start download"
  const char* download_fail;   // "can't download GeoSite.dat: {}"
  const char* finished;        // "Download GeoSite.dat finish" or nullptr
  const char* invalid;         // warning, with "{}" for the error or none
  const char* remove_fail;     // "can't remove invalid GeoSite.dat: {}"
  const char* redownload_fail; // "can't download ...: {}" after removal
};

// A download is checked before it is renamed into place, so a file this
// function wrote counts as verified and a broken download never reaches the
// reader.
Result<void> Prepare(Database db, const std::string& path, const std::string& url,
                     const Texts& t, const std::function<bool()>& needs_verify,
                     const std::function<Result<void>()>& verify,
                     const std::function<void()>& on_verified) {
  auto downloaded = [&](const char* fail_text) -> Result<void> {
    if (auto r = DownloadToPath(url, path, db); !r) {
      return Unexpected(Error(fmt::format(fmt::runtime(fail_text), r.error().Message())));
    }
    // A reader that failed on the missing or broken file remembers that
    // until it is told to open again.
    if (db == Database::kMMDB) mmdb::ReloadIP();
    if (db == Database::kASN) mmdb::ReloadASN();
    on_verified();
    return {};
  };
  if (!Exists(path)) {
    log::Infoln("{}", t.missing);
    if (auto r = downloaded(t.download_fail); !r) return r;
    if (t.finished) log::Infoln("{}", t.finished);
    return {};
  }
  if (!needs_verify()) return {};
  if (auto v = verify(); !v) {
    log::Warnln("{}", fmt::format(fmt::runtime(t.invalid), v.error().Message()));
    if (auto r = Remove(path); !r) {
      return Unexpected(Error(fmt::format(fmt::runtime(t.remove_fail), r.error().Message())));
    }
    return downloaded(t.redownload_fail);
  }
  on_verified();
  return {};
}

Result<void> MmdbVerify(const std::string& path) {
  if (mmdb::Verify(path)) return {};
  return Unexpected(Error("invalid mmdb"));
}

}  // namespace

void SetSettings(Settings s) {
  std::lock_guard lk(settings_mu);
  settings = std::move(s);
}
Settings GetSettings() {
  std::lock_guard lk(settings_mu);
  return settings;
}
void SetDownloader(Downloader d) {
  std::lock_guard lk(downloader_mu);
  downloader = std::move(d);
}

Result<void> CheckBytes(Database db, std::string_view bytes) {
  if (db == Database::kMMDB || db == Database::kASN) return mmdb::VerifyBytes(bytes);
  auto loader = GetGeoDataLoader("standard");
  if (!loader) return Unexpected(loader.error());
  if (db == Database::kGeoIP) {
    auto r = (*loader)->LoadIPByBytes(bytes, "cn");
    if (!r) return Unexpected(r.error());
  } else {
    auto r = (*loader)->LoadSiteByBytes(bytes, "cn");
    if (!r) return Unexpected(r.error());
  }
  return {};
}

Result<void> DownloadToPath(const std::string& url, const std::string& path, Database db) {
  auto fail = [&](const Error& e) {
    return Unexpected(Wrap(e, fmt::format("{} from {}", path, http::RedactURL(url))));
  };
  Downloader d;
  {
    std::lock_guard lk(downloader_mu);
    d = downloader;
  }
  auto body = d ? d(url) : resource::DownloadForBytes(url, kDownloadTimeout);
  if (!body) return fail(body.error());
  if (auto c = CheckBytes(db, *body); !c) return fail(Wrap(c.error(), "invalid database"));
  auto w = resource::SafeWrite(
      path, std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size()));
  if (!w) return fail(w.error());
  return {};
}

bool GeoIPInUse() { return geoip_in_use.load(); }
bool GeoSiteInUse() { return geosite_in_use.load(); }
bool ASNInUse() { return asn_in_use.load(); }

Result<void> InitGeoSite() {
  geosite_in_use = true;
  std::lock_guard lk(geosite_init_mu);
  Texts t{"Can't find GeoSite.dat, start download", "can't download GeoSite.dat: {}",
          "Download GeoSite.dat finish",           "GeoSite.dat invalid, remove and download: {}",
          "can't remove invalid GeoSite.dat: {}",  "can't download GeoSite.dat: {}"};
  return Prepare(
      Database::kGeoSite, constant::Path().GeoSite(), GetSettings().geosite_url, t,
      [] { return !geosite_verified; }, [] { return Verify(constant::GeoSiteFileName()); },
      [] { geosite_verified = true; });
}

Result<void> InitASN() {
  asn_in_use = true;
  std::lock_guard lk(asn_init_mu);
  Texts t{"Can't find ASN.mmdb, start download", "can't download ASN.mmdb: {}",
          "Download ASN.mmdb finish",            "ASN invalid, remove and download",
          "can't remove invalid ASN: {}",        "can't download ASN: {}"};
  std::string path = constant::Path().ASN();
  return Prepare(
      Database::kASN, path, GetSettings().asn_url, t, [] { return !asn_verified; },
      [path] { return MmdbVerify(path); }, [] { asn_verified = true; });
}

Result<void> InitGeoIP() {
  geoip_in_use = true;
  std::lock_guard lk(geoip_init_mu);
  Settings s = GetSettings();
  if (s.geodata_mode) {
    Texts t{"Can't find GeoIP.dat, start download", "can't download GeoIP.dat: {}",
            "Download GeoIP.dat finish",           "GeoIP.dat invalid, remove and download: {}",
            "can't remove invalid GeoIP.dat: {}",  "can't download GeoIP.dat: {}"};
    return Prepare(
        Database::kGeoIP, constant::Path().GeoIP(), s.geoip_url, t,
        [] { return geoip_verified != 1; }, [] { return Verify(constant::GeoIPFileName()); },
        [] { geoip_verified = 1; });
  }
  Texts t{"Can't find MMDB, start download", "can't download MMDB: {}",
          nullptr,                           "MMDB invalid, remove and download",
          "can't remove invalid MMDB: {}",   "can't download MMDB: {}"};
  std::string path = constant::Path().MMDB();
  return Prepare(
      Database::kMMDB, path, s.mmdb_url, t, [] { return geoip_verified != 2; },
      [path] { return MmdbVerify(path); }, [] { geoip_verified = 2; });
}

Result<void> Verify(std::string_view file) {
  if (file == constant::GeoSiteFileName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Unexpected(m.error());
    return {};
  }
  if (file == constant::GeoIPFileName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Unexpected(m.error());
    return {};
  }
  return Unexpected(Error("not support name"));
}

bool AttributeList::Match(const router::pb::Domain& d) const {
  for (const auto& name : names_) {
    bool found = false;
    for (const auto& a : d.attribute()) {
      if (Lower(a.key()) == name) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::string AttributeList::String() const {
  std::string out;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i) out += ",";
    out += names_[i];
  }
  return out;
}

AttributeList ParseAttrs(const std::vector<std::string>& parts) {
  std::vector<std::string> names;
  for (const auto& p : parts) {
    std::string n = Lower(Trim(p));
    if (!n.empty()) names.push_back(std::move(n));
  }
  return AttributeList(std::move(names));
}

Result<std::shared_ptr<const router::DomainMatcher>> LoadGeoSiteMatcher(std::string_view code) {
  if (code.empty() || code == "!") return Unexpected(Error("country code could not be empty"));
  bool negate = code[0] == '!';
  if (negate) code.remove_prefix(1);
  std::string lower = Lower(code);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t at = lower.find('@', start);
    parts.push_back(lower.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  std::string list = Trim(parts[0]);
  AttributeList attrs = ParseAttrs(std::vector<std::string>(parts.begin() + 1, parts.end()));
  if (list.empty()) return Unexpected(Errorf("empty listname in rule: {}", lower));
  std::string key = attrs.IsEmpty() ? list : list + "@" + attrs.String();

  auto build = [&]() -> Result<std::shared_ptr<const router::DomainMatcher>> {
    log::Infoln("Load GeoSite rule: {}", key);
    Settings s = GetSettings();
    auto got = geosite_list_group.Do(list, [&]() -> Result<router::Domains> {
      auto loader = GetGeoDataLoader(s.loader_name);
      if (!loader) return Unexpected(loader.error());
      return (*loader)->LoadGeoSite(list);
    });
    if (!got.value) {
      if (!got.shared) geosite_list_group.Forget(list);
      return Unexpected(got.value.error());
    }
    router::Domains domains;
    if (!attrs.IsEmpty()) {
      for (const auto& d : *got.value) {
        if (attrs.Match(d)) domains.push_back(d);
      }
      if (domains.empty()) log::Warnln("attribute match no rule: geosite: {}", lower);
    } else {
      domains = *got.value;
      if (lower.find('@') != std::string::npos) log::Warnln("empty attribute list: {}", lower);
    }
    if (s.geosite_matcher == "mph") return router::NewMphMatcherGroup(domains);
    return router::NewSuccinctMatcherGroup(domains);
  };
  auto got = geosite_matcher_group.Do(key, build);
  if (!got.value) {
    if (!got.shared) geosite_matcher_group.Forget(key);
    return Unexpected(got.value.error());
  }
  if (negate) return std::make_shared<router::NotDomainMatcher>(*got.value);
  return *got.value;
}

Result<std::shared_ptr<const router::IPMatcher>> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return Unexpected(Error("country code could not be empty"));
  bool negate = code[0] == '!';
  if (negate) code.remove_prefix(1);
  std::string key = Lower(code);
  auto got = geoip_matcher_group.Do(key, [&]() -> Result<std::shared_ptr<const router::IPMatcher>> {
    log::Infoln("Load GeoIP rule: {}", key);
    auto loader = GetGeoDataLoader(GetSettings().loader_name);
    if (!loader) return Unexpected(loader.error());
    auto cidrs = (*loader)->LoadGeoIP(key);
    if (!cidrs) return Unexpected(cidrs.error());
    return router::NewGeoIPMatcher(*cidrs);
  });
  if (!got.value) {
    if (!got.shared) {
      geoip_matcher_group.Forget(key);
      log::Warnln("Load GeoIP rule: {}", key);
    }
    return Unexpected(got.value.error());
  }
  if (negate) return std::make_shared<router::NotIPMatcher>(*got.value);
  return *got.value;
}

void ClearGeoSiteCache() {
  geosite_list_group.Reset();
  geosite_matcher_group.Reset();
}
void ClearGeoIPCache() { geoip_matcher_group.Reset(); }

}  // namespace quarl::geodata
