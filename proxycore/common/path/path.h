// The core's home directory and the rules for the files it may touch.
//
// Every file of the core lives under one home directory; relative names in a
// profile resolve against it, and a path a profile or the controller names is
// used only when it lies inside the home directory or an extra root from
// SAFE_PATHS (unless SKIP_SAFE_PATH_CHECK switches the check off):
//
//   auto& p = constant::Path();
//   std::string file = p.Resolve("providers/a.yaml");   // <home>/providers/a.yaml
//   if (!p.IsSafePath(file)) return Unexpected(p.ErrNotSafePath(file));
//   p.Config();                                          // <home>/config.yaml
//   p.MMDB();                                            // country database, any name case
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::constant {

// What every refusal of a path counts as (test with err.Is(ErrPathNotSafe)).
inline const Error ErrPathNotSafe = Error::Sentinel("path is not safe");

// The bare name of the configuration file, for messages and comparisons.
inline constexpr std::string_view kConfigFileName = "config.yaml";

// Looks up one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

class PathRecord {
 public:
  // The start-up rules: home from $HOME (else the working directory) plus
  // ".config/pandro", or $XDG_CONFIG_HOME/pandro when that does not exist and
  // XDG_CONFIG_HOME is set; extra roots from SAFE_PATHS (":"-separated, blanks
  // trimmed, empty items dropped); SKIP_SAFE_PATH_CHECK read as a boolean.
  static std::unique_ptr<PathRecord> FromEnvironment(const EnvLookup& env);
  PathRecord(std::string home, bool allow_unsafe, std::vector<std::string> safe_paths);

  std::string HomeDir() const;
  void SetHomeDir(std::string dir);
  // The configuration file inside the home directory.
  std::string Config() const;
  // `p` unchanged when it begins with "/", else the cleaned join with the home.
  std::string Resolve(std::string_view p) const;
  // Lexically (no links followed): is the resolved path the home directory, an
  // extra root, or inside one of them?
  bool IsSafePath(std::string_view p) const;
  // The home directory, then the extra roots.
  std::vector<std::string> SafePaths() const;
  // The refusal of `p`: "path is not subpath of home directory or SAFE_PATHS:
  // <p> \n allowed paths: [<home> <root>...]", counting as ErrPathNotSafe.
  Error ErrNotSafePath(std::string_view p) const;
  bool AllowUnsafePath() const { return allow_unsafe_; }

  // <home>/<folder>/<lower-case hex MD5 of text>.
  std::string GetPathByHash(std::string_view folder, std::string_view text) const;
  std::string Cache() const;  // <home>/cache.db
  std::string GetAssetLocation(std::string_view name) const;

  // Geodata files, found in the home directory whatever the case of their
  // names (first match in byte order; directories skipped); "" when the home
  // directory cannot be listed. GeoIP, GeoSite and ASN (and MMDB, for the
  // GeoIP name) remember the name found in the process-wide file names.
  std::string MMDB() const;
  std::string ASN() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

 private:
  mutable std::shared_mutex mu_;
  std::string home_;
  const bool allow_unsafe_;
  const std::vector<std::string> safe_paths_;
};

// The process-wide record, made from the environment on first use.
PathRecord& Path();
// Replaces the home directory of the process-wide record.
void SetHomeDir(std::string dir);

// The geodata file names as last found in the home directory
// (initially "GeoIP.dat", "GeoSite.dat", "ASN.mmdb").
std::string GeoIPFileName();
std::string GeoSiteFileName();
std::string ASNFileName();

namespace internal {
// Lexical path helpers with "/" as separator.
std::string Clean(std::string_view p);
std::string Join(std::string_view a, std::string_view b);
// The relative path from `base` to `target`, or nullopt when there is none
// (one absolute and the other not, or base climbs above target's start).
std::optional<std::string> Rel(std::string_view base, std::string_view target);
// "1", "t", "T", "TRUE", "true", "True" -> true; anything else false.
bool ParseBoolEnv(std::string_view v);
}  // namespace internal

}  // namespace quarl::constant
