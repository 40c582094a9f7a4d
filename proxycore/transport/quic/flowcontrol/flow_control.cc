#include "proxycore/transport/quic/flowcontrol/flow_control.h"

#include <algorithm>

namespace quarl::quic::flowcontrol {

ReceiveWindow::ReceiveWindow(uint64_t window, uint64_t max_window)
    : window_(window), max_window_(std::max(window, max_window)), limit_(window) {}

std::expected<void, wire::TransportError> ReceiveWindow::OnReceived(uint64_t bytes) {
  if (bytes > limit_ - received_) {
    return std::unexpected(
        wire::TransportError{wire::ErrorCode::kFlowControlError, 0, "peer sent beyond its flow-control limit"});
  }
  received_ += bytes;
  return {};
}

void ReceiveWindow::OnConsumed(uint64_t bytes, Time now, Duration smoothed_rtt) {
  consumed_ = std::min(consumed_ + bytes, received_);
  if (limit_ - consumed_ > window_ / 2) return;
  // The last window went within two round trips: it is what limits the
  // transfer, so it grows.
  if (last_update_ != 0 && smoothed_rtt > 0 && now - last_update_ < 2 * smoothed_rtt) {
    window_ = std::min(window_ * 2, max_window_);
  }
  last_update_ = now;
  uint64_t limit = std::min(consumed_ + window_, wire::kMaxVarint);
  if (limit > limit_) {
    limit_ = limit;
    pending_ = true;
  }
}

void ReceiveWindow::EnsureWindow(uint64_t window) { window_ = std::max(window_, std::min(window, max_window_)); }

void ReceiveWindow::OnUpdateLost(uint64_t limit) {
  if (limit == limit_) pending_ = true;
}

bool SendCredit::OnLimit(uint64_t limit) {
  if (limit <= limit_) return false;
  limit_ = limit;
  return true;
}

std::optional<uint64_t> SendCredit::TakeBlocked() {
  if (Available() > 0 || blocked_reported_ == limit_) return std::nullopt;
  blocked_reported_ = limit_;
  return limit_;
}

void SendCredit::OnBlockedLost(uint64_t limit) {
  if (blocked_reported_ == limit && limit == limit_) blocked_reported_.reset();
}

}  // namespace quarl::quic::flowcontrol
