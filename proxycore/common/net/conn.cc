#include "proxycore/common/net/conn.h"

namespace quarl::net {

std::optional<Socksaddr> Socksaddr::Parse(std::string_view text) {
  auto hp = netip::SplitHostPort(text);
  if (!hp) return std::nullopt;
  uint32_t port = 0;
  if (hp->port.empty() || hp->port.size() > 5) return std::nullopt;
  for (char ch : hp->port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (port > 65535) return std::nullopt;
  if (auto ip = netip::Addr::Parse(hp->host)) {
    return Socksaddr{*ip, {}, static_cast<uint16_t>(port)};
  }
  if (hp->host.empty()) return std::nullopt;
  return Socksaddr{{}, hp->host, static_cast<uint16_t>(port)};
}

std::string Socksaddr::String() const {
  std::string port_text = std::to_string(port);
  if (!fqdn.empty()) return netip::JoinHostPort(fqdn, port_text);
  if (addr.IsValid()) return netip::JoinHostPort(addr.String(), port_text);
  return ":" + port_text;
}

Result<void> Conn::CloseWrite() {
  if (Conn* up = Upstream()) return up->CloseWrite();
  return Unexpected(ErrNoSupport);
}

Result<void> Conn::SetDeadline(Deadline d) {
  if (auto r = SetReadDeadline(d); !r) return r;
  return SetWriteDeadline(d);
}

Result<void> PacketConn::SetDeadline(Deadline d) {
  if (auto r = SetReadDeadline(d); !r) return r;
  return SetWriteDeadline(d);
}

}  // namespace quarl::net
