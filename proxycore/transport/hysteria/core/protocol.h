// The Hysteria (version 1) wire as the client speaks it: the hellos on the
// control stream, the request and response at the head of every data
// stream, and UDP messages in QUIC datagrams with their splitting and
// reassembly. Fixed-width big-endian integers; rates in bytes per second.
//
//   Bytes hello = EncodeClientHello(up, down, auth);
//   ServerHello h; size_t used;
//   if (ParseServerHello(buf, &h, &used) == Parse::kOk) ...
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::hysteria {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

inline constexpr uint8_t kProtocolVersion = 3;

enum class Parse { kOk, kNeedMore };

Bytes EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, std::string_view auth);

struct ServerHello {
  bool OK = false;  // the byte 1 only
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::string Message;
};
// The whole hello at the head of `buf` (`used` bytes), or kNeedMore.
Parse ParseServerHello(View buf, ServerHello* out, size_t* used);

// A UDP session asks with no host and port 0.
Bytes EncodeClientRequest(bool udp, std::string_view host, uint16_t port);

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};
Parse ParseServerResponse(View buf, ServerResponse* out, size_t* used);

inline const Error ErrInvalidDataLength = Error::Sentinel("invalid data length");

struct UDPMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  Bytes Data;
  size_t HeaderSize() const { return 14 + Host.size(); }
  size_t Size() const { return HeaderSize() + Data.size(); }
  Bytes Pack() const;
};
// One datagram; "EOF" when it ends inside the header, "invalid data
// length" when the data length disagrees with what remains.
Result<UDPMessage> UnpackUDPMessage(View datagram);

// The messages to send for `m` within `max_size` bytes each: `m` alone when
// it fits, else fragments carrying `m`'s MsgID. Nothing when the header
// leaves no room or more than 255 fragments would be needed (the count is
// one byte).
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t max_size);

// One message assembled at a time; a fragment of another MsgID starts over.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t msg_id_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  size_t count_ = 0;
};

}  // namespace quarl::hysteria
