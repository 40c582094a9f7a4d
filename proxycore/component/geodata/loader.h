// Loaders that pull one entry out of the GeoIP and GeoSite data files.
//
//   auto loader = geodata::GetGeoDataLoader("memconservative");
//   auto cidrs = (*loader)->LoadGeoIP("cn");        // from the current GeoIP.dat
//   auto sites = (*loader)->LoadSiteByPath("GeoSite.dat", "google");
//
// "standard" decodes the whole file; "memconservative" scans the file for the
// wanted entry and decodes only that one (falling back to a whole-file decode
// when the file does not follow the usual field order). Loaders are not
// shared between threads; each caller takes its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "proxycore/common/error/error.h"
#include "proxycore/component/geodata/router/matcher.h"

namespace quarl::geodata {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<router::CIDRs> LoadIPByBytes(std::string_view bytes, std::string_view code) = 0;
  virtual Result<router::CIDRs> LoadIPByPath(std::string_view file, std::string_view code) = 0;
  virtual Result<router::Domains> LoadSiteByBytes(std::string_view bytes,
                                                  std::string_view list) = 0;
  virtual Result<router::Domains> LoadSiteByPath(std::string_view file, std::string_view list) = 0;
};

class Loader {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  // From the current GeoIP / GeoSite data file of the home directory.
  Result<router::CIDRs> LoadGeoIP(std::string_view code);
  Result<router::Domains> LoadGeoSite(std::string_view list);
  Result<router::CIDRs> LoadIPByBytes(std::string_view b, std::string_view c) {
    return impl_->LoadIPByBytes(b, c);
  }
  Result<router::CIDRs> LoadIPByPath(std::string_view f, std::string_view c) {
    return impl_->LoadIPByPath(f, c);
  }
  Result<router::Domains> LoadSiteByBytes(std::string_view b, std::string_view l) {
    return impl_->LoadSiteByBytes(b, l);
  }
  Result<router::Domains> LoadSiteByPath(std::string_view f, std::string_view l) {
    return impl_->LoadSiteByPath(f, l);
  }

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

// A fresh loader of the named kind, or "unable to locate GeoData loader <name>".
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);

std::unique_ptr<LoaderImplementation> NewStandardLoader();
std::unique_ptr<LoaderImplementation> NewMemConservativeLoader();

// Failures of the entry scan of the memory-conservative loader.
inline const Error ErrCodeNotFound = Error::Sentinel("code not found");
inline const Error ErrFailedToReadBytes = Error::Sentinel("failed to read bytes");
inline const Error ErrFailedToReadExpectedLenBytes =
    Error::Sentinel("failed to read expected length of bytes");
inline const Error ErrInvalidGeodataFile = Error::Sentinel("invalid geodata file");
inline const Error ErrInvalidGeodataVarIntLength = Error::Sentinel("invalid geodata varint length");

// Finds the entry for `code` (any case) in a list file and gives its bytes
// (the entry message, without its list-field header). Every length read from
// the file is checked against what is left of it before anything is read.
Result<std::string> Decode(const std::string& path, std::string_view code);

}  // namespace quarl::geodata
