// KCP: a reliable, ordered byte stream over an unreliable datagram link.
//
// The state machine only: it neither reads a clock nor touches a socket.
// The owner feeds it received datagrams (`Input`), queues bytes (`Send`),
// takes delivered bytes (`Recv`) and calls `Update` with its millisecond
// clock; datagrams to send come out through the output function.
//
//   Kcp k(conv, [&](std::span<const uint8_t> dgram) { link.Send(dgram); });
//   k.SetNoDelay(0, 30, 2, 1);
//   k.Send(bytes); k.Update(now_ms);
//
// Segments are 24-byte little-endian headers (conv, cmd, frg, wnd, ts, sn,
// una, len) and data, packed back to back up to the MTU. Stream mode only on
// sending (frg 0); fragments of a message-mode peer are delivered as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace quarl::kcptun {

inline constexpr size_t kKcpOverhead = 24;
inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWask = 83;
inline constexpr uint8_t kCmdWins = 84;

struct Segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  std::vector<uint8_t> data;
  // Sender bookkeeping.
  uint32_t resendts = 0;
  uint32_t rto = 0;
  uint32_t fastack = 0;
  uint32_t xmit = 0;
};

// Appends the encoded header of `s` (with its data length) to `out`.
void EncodeSegmentHeader(const Segment& s, std::vector<uint8_t>& out);
// Reads the header at the start of `in` (at least 24 bytes).
Segment DecodeSegmentHeader(std::span<const uint8_t> in);

class Kcp {
 public:
  using Output = std::function<void(std::span<const uint8_t>)>;

  Kcp(uint32_t conv, Output out);

  // Why `Input` refused a datagram.
  enum class InputError { kNone, kShort, kConv, kLength, kCmd };

  // Feeds one received datagram. `regular` is false for data recovered by
  // FEC (no RTT sample is taken from it). Segments before a bad one stay
  // processed.
  InputError Input(std::span<const uint8_t> data, uint32_t now, bool regular = true);
  // Queues bytes for sending (stream mode).
  void Send(std::span<const uint8_t> data);
  // Moves delivered bytes into `out`; returns the count (0: nothing yet).
  size_t Recv(std::span<uint8_t> out);
  // Delivered bytes waiting to be read.
  size_t Readable() const { return rcv_pending_; }
  // Runs the timers and sends what is due; call it at least every interval.
  void Update(uint32_t now);
  // Sends acknowledgements, probes and data now.
  void Flush(uint32_t now);
  // When `Update` next has work, as an absolute time.
  uint32_t Check(uint32_t now) const;

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWndSize(uint32_t snd, uint32_t rcv);
  // False when `mtu` is too small for a header.
  bool SetMtu(uint32_t mtu);
  void SetMinRto(uint32_t v) { rx_minrto_ = v; }

  uint32_t conv() const { return conv_; }
  uint32_t mss() const { return mss_; }
  uint32_t snd_wnd() const { return snd_wnd_; }
  // Segments queued or in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  // Set once a segment was sent 20 times without an acknowledgement.
  bool dead() const { return dead_; }
  uint32_t rx_rto() const { return rx_rto_; }

 private:
  uint16_t WndUnused() const;
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastack(uint32_t sn, uint32_t ts);
  void ParseData(Segment seg);
  void MoveToQueue();
  void Emit(std::vector<uint8_t>& buf, const Segment& s);

  uint32_t conv_;
  Output output_;
  uint32_t mtu_ = 1400, mss_ = 1400 - kKcpOverhead;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, probe_ = 0;
  uint32_t current_ = 0, interval_ = 100, ts_flush_ = 100;
  bool updated_ = false;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  uint32_t incr_ = 0;
  int nodelay_ = 0, fastresend_ = 0, nocwnd_ = 0;
  uint32_t fastlimit_ = 5;
  bool dead_ = false;
  std::deque<Segment> snd_queue_;
  std::deque<Segment> snd_buf_;
  std::deque<Segment> rcv_buf_;  // out-of-order segments, by sn
  std::deque<Segment> rcv_queue_;
  size_t rcv_off_ = 0;      // bytes of rcv_queue_.front() already read
  size_t rcv_pending_ = 0;  // unread bytes in rcv_queue_
  std::vector<std::pair<uint32_t, uint32_t>> acklist_;  // (sn, ts)
};

}  // namespace quarl::kcptun
