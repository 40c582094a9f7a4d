#include "proxycore/transport/quic/stream/stream.h"

#include <algorithm>

namespace quarl::quic::stream {

bool SendStream::Write(wire::View data) {
  if (state_ != SendState::kReady && state_ != SendState::kSend) return false;
  if (buffer_.Finished()) return false;
  buffer_.Write(data);
  return true;
}

bool SendStream::Finish() {
  if (state_ != SendState::kReady && state_ != SendState::kSend) return false;
  buffer_.Finish();
  return true;
}

bool SendStream::Reset(uint64_t error_code) {
  if (state_ == SendState::kDataRecvd || state_ == SendState::kResetSent || state_ == SendState::kResetRecvd) {
    return false;
  }
  reset_ = wire::ResetStreamFrame{id_, error_code, buffer_.SentEnd()};
  reset_pending_ = true;
  state_ = SendState::kResetSent;
  return true;
}

void SendStream::OnStopSending(uint64_t error_code) { Reset(error_code); }

bool SendStream::HasPending(uint64_t connection_available) const {
  if (state_ != SendState::kReady && state_ != SendState::kSend && state_ != SendState::kDataSent) return false;
  uint64_t new_limit = buffer_.SentEnd() + std::min(credit_.Available(), connection_available);
  return buffer_.HasPending(std::min(new_limit, credit_.Limit()));
}

std::optional<Chunk> SendStream::NextFrame(uint64_t max_len, uint64_t connection_available) {
  last_new_ = 0;
  if (state_ != SendState::kReady && state_ != SendState::kSend && state_ != SendState::kDataSent) {
    return std::nullopt;
  }
  uint64_t before = buffer_.SentEnd();
  uint64_t new_limit = std::min(credit_.Limit(), before + std::min(credit_.Available(), connection_available));
  auto c = buffer_.Next(max_len, new_limit);
  if (!c) return c;
  last_new_ = buffer_.SentEnd() - before;
  credit_.OnSent(last_new_);
  if (state_ == SendState::kReady) state_ = SendState::kSend;
  if (state_ == SendState::kSend && buffer_.AllSent()) state_ = SendState::kDataSent;
  return c;
}

void SendStream::OnFrameAcked(const Chunk& c) {
  if (state_ == SendState::kResetSent || state_ == SendState::kResetRecvd) return;
  buffer_.OnAcked(c);
  if (buffer_.AllAcked()) state_ = SendState::kDataRecvd;
}

void SendStream::OnFrameLost(const Chunk& c) {
  // After a reset nothing is retransmitted.
  if (state_ == SendState::kResetSent || state_ == SendState::kResetRecvd || state_ == SendState::kDataRecvd) return;
  buffer_.OnLost(c);
}

std::optional<wire::ResetStreamFrame> SendStream::TakeReset() {
  if (!reset_pending_) return std::nullopt;
  reset_pending_ = false;
  return reset_;
}

void SendStream::OnResetAcked() {
  if (state_ == SendState::kResetSent) state_ = SendState::kResetRecvd;
}

void SendStream::OnResetLost() {
  if (state_ == SendState::kResetSent) reset_pending_ = true;
}

std::optional<uint64_t> SendStream::TakeBlocked() {
  if (state_ != SendState::kReady && state_ != SendState::kSend) return std::nullopt;
  if (buffer_.Written() <= buffer_.SentEnd()) return std::nullopt;  // nothing held back
  return credit_.TakeBlocked();
}

namespace {

// Checked before the buffer takes anything, so a refused frame changes nothing.
std::optional<wire::TransportError> BeyondCredit(uint64_t end_offset, uint64_t len,
                                                 const flowcontrol::ReceiveWindow& w, uint64_t frame_type) {
  if (end_offset <= wire::kMaxVarint && len <= wire::kMaxVarint - end_offset && end_offset + len > w.Limit()) {
    return wire::TransportError{wire::ErrorCode::kFlowControlError, frame_type,
                                "peer sent beyond its stream flow-control limit"};
  }
  return std::nullopt;
}

}  // namespace

std::expected<uint64_t, wire::TransportError> RecvStream::OnStreamFrame(uint64_t offset, wire::View data, bool fin) {
  if (auto e = BeyondCredit(offset, data.size(), window_, 0x08)) return std::unexpected(*e);
  auto growth = buffer_.OnData(offset, data, fin);
  if (!growth) return growth;
  (void)window_.OnReceived(*growth);  // within the limit, checked above
  AfterData();
  return growth;
}

void RecvStream::AfterData() {
  if (state_ == RecvState::kRecv && buffer_.FinalSize()) state_ = RecvState::kSizeKnown;
  if (state_ == RecvState::kSizeKnown && buffer_.AllReceived()) state_ = RecvState::kDataRecvd;
  if (state_ == RecvState::kDataRecvd && buffer_.AllRead()) state_ = RecvState::kDataRead;
}

std::expected<uint64_t, wire::TransportError> RecvStream::OnResetStream(uint64_t error_code, uint64_t final_size) {
  if (auto e = BeyondCredit(final_size, 0, window_, 0x04)) return std::unexpected(*e);
  auto growth = buffer_.OnReset(final_size);
  if (!growth) {
    growth.error().frame_type = 0x04;
    return growth;
  }
  (void)window_.OnReceived(*growth);
  // Once everything arrived the reset may be ignored (RFC 9000 section 3.2);
  // the application keeps its data.
  if (state_ == RecvState::kRecv || state_ == RecvState::kSizeKnown) {
    state_ = RecvState::kResetRecvd;
    reset_code_ = error_code;
    stop_pending_ = false;
  }
  return growth;
}

size_t RecvStream::Read(std::span<uint8_t> out, congestion::Time now, congestion::Duration smoothed_rtt) {
  if (state_ == RecvState::kResetRecvd || state_ == RecvState::kResetRead || stop_code_) return 0;
  size_t n = buffer_.Read(out);
  if (n > 0) window_.OnConsumed(n, now, smoothed_rtt);
  AfterData();
  return n;
}

void RecvStream::AcknowledgeReset() {
  if (state_ == RecvState::kResetRecvd) state_ = RecvState::kResetRead;
}

void RecvStream::StopSending(uint64_t error_code) {
  if (stop_code_) return;
  stop_code_ = error_code;
  buffer_.Discard();
  if (state_ == RecvState::kRecv || state_ == RecvState::kSizeKnown) stop_pending_ = true;
}

std::optional<wire::StopSendingFrame> RecvStream::TakeStopSending() {
  if (!stop_pending_) return std::nullopt;
  stop_pending_ = false;
  return wire::StopSendingFrame{id_, *stop_code_};
}

void RecvStream::OnStopSendingLost() {
  if (stop_code_ && (state_ == RecvState::kRecv || state_ == RecvState::kSizeKnown)) stop_pending_ = true;
}

std::optional<wire::MaxStreamDataFrame> RecvStream::TakeMaxStreamData() {
  if (state_ != RecvState::kRecv || stop_code_ || !window_.UpdatePending()) return std::nullopt;
  return wire::MaxStreamDataFrame{id_, window_.TakeUpdate()};
}

}  // namespace quarl::quic::stream
