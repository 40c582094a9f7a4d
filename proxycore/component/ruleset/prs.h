// The binary rule-set ("prs") file: a domain or IP-CIDR rule set stored in the
// frozen form the matcher uses, inside one Zstandard stream, so that a large
// set loads without parsing text or building a trie.
//
//   auto set = ruleset::ReadPrs(content, ruleset::Behavior::kDomain);
//   if (!set) return Unexpected(set.error());       // e.g. "invalid behavior"
//   set->domain->Has("a.example.com");
//   set->count;                                       // as the header says
//
//   auto file = ruleset::WritePrsDomain(domain_set.get(), count);   // whole file
//
// Layout after decompression: "PRS" 0x01, behaviour byte, rule count and extra
// length (both signed 64-bit big-endian), the extra bytes (skipped), then the
// set's own binary form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "proxycore/common/error/error.h"
#include "proxycore/component/cidr/ipcidr_set.h"
#include "proxycore/component/trie/domain_set.h"

namespace quarl::ruleset {

// A rule provider's behaviour; the numbers are also the file's behaviour byte
// (anything else is written as 255).
enum class Behavior : uint8_t { kDomain = 0, kIpCidr = 1, kClassical = 2 };

inline const Error ErrInvalidFormat = Error::Sentinel("invalid format");
inline const Error ErrInvalidMagic = Error::Sentinel("invalid PrsMagic bytes");
inline const Error ErrInvalidBehavior = Error::Sentinel("invalid behavior");
inline const Error ErrLengthInvalid = Error::Sentinel("length is invalid");
inline const Error ErrNilDomainSet = Error::Sentinel("nil domainSet");
inline const Error ErrNilCidrSet = Error::Sentinel("nil cidrSet");

struct PrsSet {
  Behavior behavior = Behavior::kDomain;
  int64_t count = 0;                         // the header's rule count, unchecked
  std::unique_ptr<trie::DomainSet> domain;   // set for kDomain
  std::unique_ptr<cidr::IpCidrSet> cidr;     // set for kIpCidr
};

// Reads a whole prs file for a provider of behaviour `want`. Classical
// providers have no binary form ("invalid format"); a file of another
// behaviour fails with "invalid behavior". Lengths in the file are checked
// against the data actually present before anything is allocated for them.
Result<PrsSet> ReadPrs(std::span<const uint8_t> content, Behavior want);

// Whole prs files (compressed). `extra` is stored in the extra-data field.
Result<std::string> WritePrsDomain(const trie::DomainSet* set, int64_t count,
                                   std::string_view extra = {});
Result<std::string> WritePrsIpCidr(const cidr::IpCidrSet* set, int64_t count,
                                   std::string_view extra = {});

// The sets as rule lines, until the sink answers false. A domain pattern is
// left out when its "+." form is listed too; a null set lists nothing.
void DumpPrs(const trie::DomainSet* set, const std::function<bool(const std::string&)>& sink);
void DumpPrs(const cidr::IpCidrSet* set, const std::function<bool(const std::string&)>& sink);

}  // namespace quarl::ruleset
