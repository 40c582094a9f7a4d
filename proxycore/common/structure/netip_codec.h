// Lets option records and the profile hold IP addresses and prefixes: both
// parse from their usual text and are written back as that text (an absent
// value as "").
#pragma once

#include "proxycore/common/netip/netip.h"
#include "proxycore/common/structure/structure.h"

namespace quarl::structure {

template <>
struct TextCodec<netip::Addr> {
  static constexpr std::string_view kName = "netip.Addr";
  static Result<netip::Addr> Parse(std::string_view text);
  static std::string Format(const netip::Addr& a);
};

template <>
struct TextCodec<netip::Prefix> {
  static constexpr std::string_view kName = "netip.Prefix";
  static Result<netip::Prefix> Parse(std::string_view text);
  static std::string Format(const netip::Prefix& p);
};

}  // namespace quarl::structure
