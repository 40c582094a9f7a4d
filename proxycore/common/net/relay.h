// Joins two stream connections for the life of a proxied TCP connection, and
// small stream helpers.
//
//   co_await net::Relay(inbound, outbound);   // returns when both ends are done
//
// `Copy` delivers bytes a wrapper holds (ReadCached) first, steps past
// wrappers whose reader or writer is replaceable, and moves data through a
// pooled buffer, taken while there is data when the source is a ReadWaiter
// (or splice(2) between two plain TCP sockets). A clean end of
// the source is success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/net/conn.h"

namespace quarl::net {

// Copies src to dst until src ends (success) or an error; returns the bytes
// moved in `n` either way.
struct CopyResult {
  uint64_t n = 0;
  std::optional<Error> err;
};
asio::awaitable<CopyResult> Copy(Conn* dst, Conn* src);

// Both directions until both ended; each direction half-closes its
// destination on a clean end and closes it on an error. Both connections are
// closed when it returns.
asio::awaitable<void> Relay(ConnPtr first, ConnPtr second);

// Half-closes the first connection along the wrapper chain that can;
// closes `c` fully when none can.
Result<void> CloseWrite(Conn* c);

// A connection that sends its protocol handshake with the first write.
class HandshakeDeferrer {
 public:
  virtual ~HandshakeDeferrer() = default;
  virtual bool NeedHandshake() const = 0;
};
bool NeedHandshake(Conn* c);

// A connection whose writes seal the bytes into its carrier's stream, with
// nothing held back between writes: a bulk copy seals on the source's thread
// and sends the sealed bytes to `Carrier()` from another one.
class Sealer {
 public:
  virtual ~Sealer() = default;
  // What Write(b) would send to the carrier, into `out` (replacing what it
  // held); `b` is not empty. Once called, the carrier gets every later byte
  // of this connection from the caller.
  virtual Result<void> SealForCarrier(std::span<const uint8_t> b, std::vector<uint8_t>& out) = 0;
  virtual Conn* Carrier() const = 0;
};

// Loops whose threads may send for a bulk copy running on another loop, so
// that reading (and opening or sealing) one buffer overlaps sending the one
// before; none (the default) keeps every copy on its own thread.
void SetCopyHelpers(std::vector<asio::any_io_executor> helpers);

// Whether Copy may use splice(2) between plain TCP sockets (default on).
void SetSpliceEnabled(bool on);
// Copy buffers relays hold at this moment (a direction whose source is a
// ReadWaiter holds one only while it has data to move).
size_t CopyBuffersInUse();

// RFC 6455 masking: octet 0 of the masking key is the low byte of `key`.
// Returns the key for the bytes that follow in the same frame.
uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> payload);
// The Sec-WebSocket-Accept value for a key (first 24 bytes used).
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace quarl::net
