// Host sniffers: recover the host name a client is going to from the first
// bytes it sends (the Host header of an HTTP/1 request, the server name of a
// TLS ClientHello, or the server name inside QUIC Initial packets), so that
// domain rules can match connections that arrive with a bare IP address.
//
//   auto host = sniffer::SniffTLS(first_bytes);       // Result<std::string>
//   if (auto n = sniffer::NeedAtLeastLength(host.error()))  // wait for *n bytes
//
//   auto s = sniffer::NewSniffer(constant::sniffer::Type::kHTTP, {});
//   if (s && (*s)->SupportPort(80)) (*s)->SniffData(first_bytes);
//
// The parsers keep no state, read the bytes in place and are safe to call
// from many threads at once. The QUIC sniffer works through the sender it
// wraps around a UDP session (see quic.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/utils/ranges.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/constant/sniffer/sniffer.h"

namespace quarl::sniffer {

namespace asio = boost::asio;

inline const Error ErrNoClue = Error::Sentinel("not enough information for making a decision");
inline const Error ErrNotHTTPMethod = Error::Sentinel("not an HTTP method");
inline const Error ErrHostIsIP = Error::Sentinel("host is ip");
inline const Error ErrNotTLSHeader = Error::Sentinel("not TLS header");
inline const Error ErrNotClientHello = Error::Sentinel("not client hello");
inline const Error ErrNotQuic = Error::Sentinel("not QUIC");
inline const Error ErrNotQuicInitial = Error::Sentinel("not QUIC initial packet");
inline const Error ErrUnsupportedSniffer = Error::Sentinel("unsupported sniffer");
inline const Error ErrShortBuffer = Error::Sentinel("short buffer");
// Recognised (with `Is`) in every error made by NeedAtLeastData.
inline const Error ErrNeedAtLeastData = Error::Sentinel("need at least data");

// "<err>, need at least length: <length>": the sniffer can decide once
// `length` bytes in total are at hand. The error also counts as `err`.
Error NeedAtLeastData(size_t length, const Error& err);
// The byte count of a NeedAtLeastData error (found through any wrapping).
std::optional<size_t> NeedAtLeastLength(const Error& err);

using PortRanges = utils::IntRanges<uint16_t>;

// What the three sniffers share: the ports they serve and their transport.
class BaseSniffer : public constant::sniffer::Sniffer {
 public:
  BaseSniffer(PortRanges ports, constant::NetWork network)
      : ports_(std::move(ports)), network_(network) {}
  constant::NetWork SupportNetwork() const override { return network_; }
  // Every port when the list is empty; range ends are inside.
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }

 private:
  PortRanges ports_;
  constant::NetWork network_;
};

// The host of a plain HTTP/1 request's Host header, lower-cased, without its
// port. Fails with ErrNoClue while the request may still turn out to be one,
// ErrNotHTTPMethod, ErrHostIsIP, or the error of a malformed host:port.
Result<std::string> SniffHTTP(std::span<const uint8_t> data);

// The server name of the ClientHello in the TLS record at the start of
// `data`. A record not yet complete gives a NeedAtLeastData error.
Result<std::string> SniffTLS(std::span<const uint8_t> data);

// The server name of one complete ClientHello handshake message (with its
// 4-byte header). A hello without a server name gives ErrNotTLSHeader.
Result<std::string> ReadClientHello(std::span<const uint8_t> msg);

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::kTCP) {}
  // "http1"; no other version is ever made.
  std::string Protocol() const override;
  Result<std::string> SniffData(std::span<const uint8_t> data) const override {
    return SniffHTTP(data);
  }

 private:
  uint8_t version_ = 0;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::kTCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const uint8_t> data) const override {
    return SniffTLS(data);
  }
};

// The sniffer for a kind: TLS, HTTP or QUIC; any other kind fails with
// ErrUnsupportedSniffer.
Result<constant::sniffer::SnifferPtr> NewSniffer(constant::sniffer::Type kind, PortRanges ports);

}  // namespace quarl::sniffer
