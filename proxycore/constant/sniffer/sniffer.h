// What the core expects of a host sniffer: something that reads a host name
// out of the first bytes of a connection (TLS, HTTP) or the first packets of
// a flow (QUIC).
//
//   if (s->SupportNetwork() == constant::NetWork::kTCP && s->SupportPort(m->DstPort)) {
//     if (auto host = s->SniffData(first_bytes)) m->SniffHost = *host;
//   }
//
// Sniffers are shared by every connection and must be safe to call from many
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "proxycore/common/error/error.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/constant/tunnel.h"

namespace quarl::constant::sniffer {

// The sniffer kind (not the inbound `Type` of a connection). The profile's
// sniffer settings name sniffers by the display names, compared in upper case.
enum class Type : int64_t {
  kTLS = 0,
  kHTTP = 1,
  kQUIC = 2,
};
// "TLS", "HTTP", "QUIC"; "Unknown" for any other number.
std::string_view String(Type t);

// Writes a host found late into the flow's metadata.
using ReplaceDomain = std::function<void(const MetadataPtr& metadata, const std::string& host)>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // "tls", "quic", or "http1"/"http2" by the version the HTTP sniffer was
  // made for.
  virtual std::string Protocol() const = 0;
  // The host name in the first bytes of a flow, or an error when none can be
  // found (yet).
  virtual Result<std::string> SniffData(std::span<const uint8_t> data) const = 0;
  // tcp for TLS and HTTP, udp for QUIC.
  virtual constant::NetWork SupportNetwork() const = 0;
  // Whether the sniffer is configured for that destination port.
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// A sniffer that needs several packets (QUIC).
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  // A sender that passes the session's packets on to `sender` while
  // collecting them until a host is found; its `DoSniff` waits at most 3 s for
  // the result and hands any host found to `replace`.
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace quarl::constant::sniffer

QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::sniffer::Type)
