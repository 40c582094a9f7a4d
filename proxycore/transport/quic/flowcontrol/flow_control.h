// Flow-control credit (RFC 9000 section 4), one object per direction and
// level: a stream's and the connection's.
//
// ReceiveWindow is the credit we give: the peer's data may reach `Limit()`;
// as the application consumes, the limit moves on (MAX_DATA or
// MAX_STREAM_DATA) once less than half the window is left, and the window
// doubles, up to its maximum, when the peer used the last one up within two
// round trips (a window that holds less than the path's bandwidth-delay
// product would otherwise cap the transfer).
//
// SendCredit is the credit the peer gives us, and the one DATA_BLOCKED or
// STREAM_DATA_BLOCKED per limit it took to say that we are blocked on it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "proxycore/transport/quic/congestion/controller.h"
#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::quic::flowcontrol {

using congestion::Duration;
using congestion::Time;

class ReceiveWindow {
 public:
  ReceiveWindow(uint64_t window, uint64_t max_window);

  // The peer's data grew by `bytes` beyond the highest offset before (the
  // connection adds every stream's growth); FLOW_CONTROL_ERROR past the limit.
  std::expected<void, wire::TransportError> OnReceived(uint64_t bytes);
  // The application took `bytes` (a reset stream's unread rest counts too).
  // `smoothed_rtt` is the connection's (0 before a sample: no growth).
  void OnConsumed(uint64_t bytes, Time now, Duration smoothed_rtt);
  // A connection's window never stays smaller than its streams' need.
  void EnsureWindow(uint64_t window);

  uint64_t Limit() const { return limit_; }
  uint64_t Window() const { return window_; }
  uint64_t Received() const { return received_; }
  uint64_t Consumed() const { return consumed_; }
  // A new limit to announce; taking it clears the flag.
  bool UpdatePending() const { return pending_; }
  uint64_t TakeUpdate() {
    pending_ = false;
    return limit_;
  }
  // The frame that carried `limit` was lost: announce again unless a later
  // one has already gone out.
  void OnUpdateLost(uint64_t limit);

 private:
  uint64_t window_;
  uint64_t max_window_;
  uint64_t limit_;
  uint64_t received_ = 0;
  uint64_t consumed_ = 0;
  bool pending_ = false;
  Time last_update_ = 0;
};

class SendCredit {
 public:
  explicit SendCredit(uint64_t limit) : limit_(limit) {}

  uint64_t Limit() const { return limit_; }
  uint64_t Used() const { return used_; }
  uint64_t Available() const { return limit_ > used_ ? limit_ - used_ : 0; }
  // New bytes sent (retransmissions cost nothing).
  void OnSent(uint64_t bytes) { used_ += bytes; }
  // MAX_DATA or MAX_STREAM_DATA: a smaller limit than before is ignored, as
  // frames may arrive out of order. True if the limit grew.
  bool OnLimit(uint64_t limit);
  // The limit to report in a blocked frame: once per limit, when blocked.
  std::optional<uint64_t> TakeBlocked();
  // The blocked frame for `limit` was lost: report again if still blocked on it.
  void OnBlockedLost(uint64_t limit);

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  std::optional<uint64_t> blocked_reported_;
};

}  // namespace quarl::quic::flowcontrol
