// IpCidrSet is a compact set of IP addresses kept as sorted, merged address
// ranges: IP-CIDR rule sets, GeoIP lists and DNS address lists. Prefixes are
// added, the set is merged once, and then answers containment queries from
// any number of threads.
//
//   cidr::IpCidrSet set;
//   set.AddIpCidrForString("10.0.0.0/8");
//   set.Merge();
//   set.IsContain(*netip::Addr::Parse("10.1.2.3"));   // true
//   std::string bin;  set.WriteBin(bin);               // the rule-set file form
//
// IPv4-mapped IPv6 addresses are IPv4 addresses here: lookups unmap them and
// mapped prefixes (/96 and longer) are stored as IPv4 ranges, the way the
// binary form has always read them back. Zones are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::cidr {

inline const Error ErrVersionInvalid = Error::Sentinel("version is invalid");
inline const Error ErrLengthInvalid = Error::Sentinel("length is invalid");

struct IpRange {
  netip::Addr from, to;
};

class IpCidrSet {
 public:
  // Parses "address/length" and adds it; "invalid prefix: <text>" otherwise.
  Result<void> AddIpCidrForString(std::string_view text);
  // Adds the range the prefix covers (host bits ignored).
  Result<void> AddIpCidr(const netip::Prefix& prefix);
  // Sorts the ranges and joins overlapping and adjacent ones. Lookups need it.
  Result<void> Merge();

  bool IsContain(const netip::Addr& addr) const;
  bool IsContainForString(std::string_view text) const;
  // The address-matcher operation: false for an empty set.
  bool MatchIp(const netip::Addr& addr) const { return !IsEmpty() && IsContain(addr); }
  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  size_t RangeCount() const { return v4_.size() + v6_.size(); }

  // Each range, IPv4 first, as the shortest list of prefixes covering it, in
  // ascending order, until f answers false.
  void Foreach(const std::function<bool(const netip::Prefix&)>& f) const;
  // The ranges themselves, IPv4 first.
  std::vector<IpRange> ToIPSet() const;

  // Appends the binary form: version 1, the big-endian signed 64-bit range
  // count, then each range's first and last address in 16 bytes (IPv4
  // mapped). Write merged sets only; the reader takes the ranges as they are.
  void WriteBin(std::string& out) const;

 private:
  friend Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>& in);
  using U128 = unsigned __int128;

  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

// Reads the binary form from the front of `in` and advances `in` past it.
// Fails with ErrVersionInvalid, ErrLengthInvalid (a count not above 0 or
// more ranges than the rest of the input holds), or ErrEOF/ErrUnexpectedEOF
// when the input ends inside the header.
Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>& in);

}  // namespace quarl::cidr
