#include "proxycore/common/path/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>

#include <fmt/format.h>

#include "proxycore/common/utils/utils.h"

namespace quarl::constant {

namespace internal {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  if (out.empty()) return rooted ? "/" : ".";
  std::string r;
  for (size_t k = 0; k < out.size(); ++k) {
    if (rooted || k > 0) r.push_back('/');
    r.append(out[k]);
  }
  return r;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::optional<std::string> Rel(std::string_view base_in, std::string_view targ_in) {
  std::string base = Clean(base_in), targ = Clean(targ_in);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::nullopt;
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return std::nullopt;
  if (b0 != bl) {
    size_t seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    std::string r = "..";
    for (size_t k = 0; k < seps; ++k) r.append("/..");
    if (t0 != tl) {
      r.push_back('/');
      r.append(targ, t0);
    }
    return r;
  }
  return targ.substr(t0);
}

bool ParseBoolEnv(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  return false;
}

}  // namespace internal

namespace {

std::shared_mutex names_mu;
std::string geoip_name = "GeoIP.dat";
std::string geosite_name = "GeoSite.dat";
std::string asn_name = "ASN.mmdb";

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first non-directory entry of `dir`, in byte order, whose name matches
// one of `names` ignoring case. nullopt (outer) when `dir` cannot be listed.
std::optional<std::optional<std::string>> FindEntry(const std::string& dir,
                                                    std::initializer_list<std::string_view> names) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? "." : dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    files.push_back(it->path().filename().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    for (std::string_view n : names) {
      if (EqualFold(f, n)) return std::optional<std::string>(f);
    }
  }
  return std::optional<std::string>();
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::unique_ptr<PathRecord> PathRecord::FromEnvironment(const EnvLookup& env) {
  std::string user_home;
  if (auto h = env("HOME"); h && !h->empty()) {
    user_home = *h;
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) user_home = cwd.string();
  }
  bool allow = false;
  if (auto v = env("SKIP_SAFE_PATH_CHECK")) allow = internal::ParseBoolEnv(*v);

  std::string home = internal::Clean(user_home + "/.config/pandro");
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    if (auto xdg = env("XDG_CONFIG_HOME")) home = internal::Join(*xdg, "pandro");
  }

  std::vector<std::string> roots;
  if (auto sp = env("SAFE_PATHS"); sp && !sp->empty()) {
    std::string_view s = *sp;
    for (size_t i = 0;;) {
      size_t j = s.find(':', i);
      std::string_view part = s.substr(i, j == std::string_view::npos ? j : j - i);
      constexpr std::string_view kSpace = " \t\n\v\f\r";
      size_t b = part.find_first_not_of(kSpace);
      if (b != std::string_view::npos) {
        roots.emplace_back(part.substr(b, part.find_last_not_of(kSpace) - b + 1));
      }
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  return std::make_unique<PathRecord>(std::move(home), allow, std::move(roots));
}

PathRecord::PathRecord(std::string home, bool allow_unsafe, std::vector<std::string> safe_paths)
    : home_(std::move(home)), allow_unsafe_(allow_unsafe), safe_paths_(std::move(safe_paths)) {}

std::string PathRecord::HomeDir() const {
  std::shared_lock lk(mu_);
  return home_;
}

void PathRecord::SetHomeDir(std::string dir) {
  std::unique_lock lk(mu_);
  home_ = std::move(dir);
}

std::string PathRecord::Config() const { return internal::Join(HomeDir(), kConfigFileName); }

std::string PathRecord::Resolve(std::string_view p) const {
  if (!p.empty() && p.front() == '/') return std::string(p);
  return internal::Join(HomeDir(), p);
}

bool PathRecord::IsSafePath(std::string_view p) const {
  if (allow_unsafe_) return true;
  const std::string target = Resolve(p);
  for (const auto& root : SafePaths()) {
    auto rel = internal::Rel(root, target);
    if (!rel || rel->empty() || rel->front() == '/') continue;
    std::string c = internal::Clean(*rel);
    if (c == ".." || c.starts_with("../")) continue;
    return true;
  }
  return false;
}

std::vector<std::string> PathRecord::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safe_paths_.size() + 1);
  out.push_back(HomeDir());
  out.insert(out.end(), safe_paths_.begin(), safe_paths_.end());
  return out;
}

Error PathRecord::ErrNotSafePath(std::string_view p) const {
  return Error(fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed "
                           "paths: [{}]",
                           p, fmt::join(SafePaths(), " ")),
               ErrPathNotSafe);
}

std::string PathRecord::GetPathByHash(std::string_view folder, std::string_view text) const {
  return internal::Join(internal::Join(HomeDir(), folder), utils::Md5Hex(text));
}

std::string PathRecord::Cache() const { return internal::Join(HomeDir(), "cache.db"); }

std::string PathRecord::GetAssetLocation(std::string_view name) const {
  return internal::Join(HomeDir(), name);
}

std::string PathRecord::MMDB() const {
  const std::string home = HomeDir();
  auto found = FindEntry(home, {"Country.mmdb", "geoip.db", "geoip.velldb", "GEOIP.velldb"});
  if (!found) return "";
  if (!*found) return internal::Join(home, "geoip.velldb");
  {
    std::unique_lock lk(names_mu);
    geoip_name = **found;
  }
  return internal::Join(home, **found);
}

std::string PathRecord::ASN() const {
  const std::string home = HomeDir();
  auto found = FindEntry(home, {"ASN.mmdb"});
  if (!found) return "";
  std::unique_lock lk(names_mu);
  if (*found) asn_name = **found;
  return internal::Join(home, asn_name);
}

std::string PathRecord::GeoIP() const {
  const std::string home = HomeDir();
  auto found = FindEntry(home, {"GeoIP.dat", "GEOIP.dat"});
  if (!found) return "";
  if (!*found) return internal::Join(home, "GeoIP.dat");
  std::unique_lock lk(names_mu);
  geoip_name = **found;
  return internal::Join(home, **found);
}

std::string PathRecord::GeoSite() const {
  const std::string home = HomeDir();
  auto found = FindEntry(home, {"GeoSite.dat", "GEOSITE.dat"});
  if (!found) return "";
  if (!*found) return internal::Join(home, "GeoSite.dat");
  std::unique_lock lk(names_mu);
  geosite_name = **found;
  return internal::Join(home, **found);
}

PathRecord& Path() {
  static PathRecord* p = PathRecord::FromEnvironment(Env).release();
  return *p;
}

void SetHomeDir(std::string dir) { Path().SetHomeDir(std::move(dir)); }

std::string GeoIPFileName() {
  std::shared_lock lk(names_mu);
  return geoip_name;
}
std::string GeoSiteFileName() {
  std::shared_lock lk(names_mu);
  return geosite_name;
}
std::string ASNFileName() {
  std::shared_lock lk(names_mu);
  return asn_name;
}

}  // namespace quarl::constant
