#include "proxycore/common/structure/netip_codec.h"

namespace quarl::structure {

Result<netip::Addr> TextCodec<netip::Addr>::Parse(std::string_view text) {
  if (text.empty()) return netip::Addr();
  auto a = netip::Addr::Parse(text);
  if (!a) return Unexpected(Errorf("ParseAddr(\"{}\"): invalid IP address", text));
  return *a;
}

std::string TextCodec<netip::Addr>::Format(const netip::Addr& a) {
  return a.IsValid() ? a.String() : std::string();
}

Result<netip::Prefix> TextCodec<netip::Prefix>::Parse(std::string_view text) {
  if (text.empty()) return netip::Prefix();
  auto p = netip::Prefix::Parse(text);
  if (!p) return Unexpected(Errorf("netip.ParsePrefix(\"{}\"): invalid prefix", text));
  return *p;
}

std::string TextCodec<netip::Prefix>::Format(const netip::Prefix& p) {
  return p.IsValid() ? p.String() : std::string();
}

}  // namespace quarl::structure
