// The send and receive halves of a stream with the states of RFC 9000
// section 3, RESET_STREAM and STOP_SENDING, each half with its buffer and
// stream-level flow control. The connection feeds frames in, takes frames
// out, and charges connection-level credit for what the halves report.
//
//   SendStream s(id, peer_max_stream_data);
//   s.Write(bytes); s.Finish();
//   if (auto c = s.NextFrame(room, conn_credit.Available())) {
//     conn_credit.OnSent(s.LastNewBytes()); ... write c and s.Copy(c) ...
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "proxycore/transport/quic/flowcontrol/flow_control.h"
#include "proxycore/transport/quic/stream/receive_buffer.h"
#include "proxycore/transport/quic/stream/send_buffer.h"
#include "proxycore/transport/quic/wire/frames.h"

namespace quarl::quic::stream {

enum class SendState { kReady, kSend, kDataSent, kDataRecvd, kResetSent, kResetRecvd };
enum class RecvState { kRecv, kSizeKnown, kDataRecvd, kDataRead, kResetRecvd, kResetRead };

class SendStream {
 public:
  SendStream(uint64_t id, uint64_t peer_max_stream_data) : id_(id), credit_(peer_max_stream_data) {}

  uint64_t Id() const { return id_; }
  SendState State() const { return state_; }

  // The application's side. False once the stream ended or was reset.
  bool Write(wire::View data);
  bool Finish();
  // Abandons the stream: buffered data goes and a RESET_STREAM with the
  // final size sent so far is due. False when there is nothing to reset.
  bool Reset(uint64_t error_code);

  // The peer's frames.
  void OnMaxStreamData(uint64_t maximum) { credit_.OnLimit(maximum); }
  // STOP_SENDING: answered with a RESET_STREAM carrying the same code.
  void OnStopSending(uint64_t error_code);

  // The next STREAM frame's range: at most `max_len` bytes, new data within
  // both the stream's credit and `connection_available`. Its new bytes
  // (what it costs the connection) are then LastNewBytes().
  std::optional<Chunk> NextFrame(uint64_t max_len, uint64_t connection_available);
  uint64_t LastNewBytes() const { return last_new_; }
  bool HasPending(uint64_t connection_available) const;
  void Copy(const Chunk& c, uint8_t* out) const { buffer_.Copy(c.offset, c.length, out); }
  template <typename F>
  void ForEachSpan(const Chunk& c, F&& f) const {
    buffer_.ForEachSpan(c.offset, c.length, std::forward<F>(f));
  }
  void OnFrameAcked(const Chunk& c);
  void OnFrameLost(const Chunk& c);

  std::optional<wire::ResetStreamFrame> TakeReset();
  void OnResetAcked();
  void OnResetLost();
  // STREAM_DATA_BLOCKED's limit, once per limit when the stream's credit
  // (not the connection's) holds data back.
  std::optional<uint64_t> TakeBlocked();
  void OnBlockedLost(uint64_t limit) { credit_.OnBlockedLost(limit); }

  // Nothing more will happen on this half (all acknowledged, or the reset).
  bool Terminal() const { return state_ == SendState::kDataRecvd || state_ == SendState::kResetRecvd; }
  const SendBuffer& Buffer() const { return buffer_; }
  const flowcontrol::SendCredit& Credit() const { return credit_; }

 private:
  uint64_t id_;
  SendState state_ = SendState::kReady;
  SendBuffer buffer_;
  flowcontrol::SendCredit credit_;
  uint64_t last_new_ = 0;
  std::optional<wire::ResetStreamFrame> reset_;
  bool reset_pending_ = false;
};

class RecvStream {
 public:
  RecvStream(uint64_t id, uint64_t window, uint64_t max_window) : id_(id), window_(window, max_window) {}

  uint64_t Id() const { return id_; }
  RecvState State() const { return state_; }

  // What a frame costs the connection's flow control (the growth of the
  // highest offset), or the connection error.
  std::expected<uint64_t, wire::TransportError> OnStreamFrame(uint64_t offset, wire::View data, bool fin);
  std::expected<uint64_t, wire::TransportError> OnResetStream(uint64_t error_code, uint64_t final_size);
  std::optional<uint64_t> ResetCode() const { return reset_code_; }

  // The application reads; `now` and the smoothed RTT tune the window.
  size_t Read(std::span<uint8_t> out, congestion::Time now, congestion::Duration smoothed_rtt);
  uint64_t Readable() const { return buffer_.Readable(); }
  // The application saw the end (all data read, or the reset).
  bool Finished() const { return state_ == RecvState::kDataRead || state_ == RecvState::kResetRead; }
  // The application learnt of the reset.
  void AcknowledgeReset();
  // The application wants no more: STOP_SENDING is due (while the peer may
  // still be sending) and what arrives from now on is dropped.
  void StopSending(uint64_t error_code);
  // Stopped or reset: nobody will read, so the connection counts as consumed
  // both what was received and unread when it happened (Unread()) and every
  // later frame's cost.
  bool Discarding() const {
    return stop_code_ || state_ == RecvState::kResetRecvd || state_ == RecvState::kResetRead;
  }
  uint64_t Unread() const { return buffer_.Highest() - buffer_.ReadOffset(); }

  std::optional<wire::StopSendingFrame> TakeStopSending();
  void OnStopSendingLost();
  // MAX_STREAM_DATA, only while more data may come.
  std::optional<wire::MaxStreamDataFrame> TakeMaxStreamData();
  void OnMaxStreamDataLost(uint64_t maximum) { window_.OnUpdateLost(maximum); }

  const ReceiveBuffer& Buffer() const { return buffer_; }
  const flowcontrol::ReceiveWindow& Window() const { return window_; }

 private:
  void AfterData();

  uint64_t id_;
  RecvState state_ = RecvState::kRecv;
  ReceiveBuffer buffer_;
  flowcontrol::ReceiveWindow window_;
  std::optional<uint64_t> reset_code_;
  std::optional<uint64_t> stop_code_;
  bool stop_pending_ = false;
};

}  // namespace quarl::quic::stream
