// The core's two MaxMind DB files, kept open for the process: the country
// database (GEOIP rules when geodata mode is off, the DNS fallback filter)
// and the ASN database (IP-ASN rules).
//
//   auto codes = mmdb::LookupCode(addr);          // {"cn"}; empty when unknown
//   auto [asn, org] = mmdb::LookupASN(addr);      // {"15169", "Google LLC"}
//   mmdb::ReloadIP();                             // next use opens the file again
//
// A database that cannot be opened is logged once and then answers every
// lookup with no match until the next reload; it never ends the process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"

struct MMDB_s;

namespace quarl::mmdb {

// What a country database's records look like, from its metadata's type.
enum class Kind : uint8_t {
  kCountryRecord = 0,  // {"country": {"iso_code": "CN"}}
  kTextCode = 1,       // "CN" (database type "sing-geoip")
  kVellCodes = 2,      // "cn" or ["cn", "..."] (database type "Vell-geoip0")
};

// One open database file; read-only and shareable between threads.
class Reader {
 public:
  static Result<std::shared_ptr<Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::string& DatabaseType() const { return type_; }
  Kind kind() const { return kind_; }

  // Country codes of the address: a country record's code lower-cased, a
  // text code unchanged, a code list in its order. Empty when none.
  std::vector<std::string> LookupCode(const netip::Addr& a) const;
  // (AS number in decimal, organisation); ("0", "") for an address a
  // GeoLite2-layout database does not hold; ("", "") for unknown layouts.
  std::pair<std::string, std::string> LookupASN(const netip::Addr& a) const;

 private:
  Reader() = default;
  std::unique_ptr<MMDB_s> db_;
  std::string type_;
  Kind kind_ = Kind::kCountryRecord;
};

// True when the file opens as a MaxMind DB (it is closed again at once).
bool Verify(const std::string& path);
// Whether the bytes (a download not yet written anywhere) open as a MaxMind
// DB; the open error otherwise.
Result<void> VerifyBytes(std::string_view bytes);

// The process-wide readers, opened on first use from the home directory's
// country-database and ASN paths. An open failure is logged ("Can't load
// MMDB: ..." / "Can't load ASN: ...") and given back; it is remembered until
// the matching reload.
Result<std::shared_ptr<const Reader>> IPInstance();
Result<std::shared_ptr<const Reader>> ASNInstance();
// Make the next use open the file again. Lookups already holding the old
// reader keep it alive until they finish.
void ReloadIP();
void ReloadASN();

// Lookups through the process-wide readers; no match when a reader is missing.
std::vector<std::string> LookupCode(const netip::Addr& a);
std::pair<std::string, std::string> LookupASN(const netip::Addr& a);

}  // namespace quarl::mmdb
