// A controller for tests that writes every call with its arguments into a
// shared log, in the extended form and a plain one: what the driver's and
// recovery's tests compare against the required call order.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <vector>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::congestion::testing {

// Writes every call with its arguments into a shared log.
class Recorder : public CongestionControllerEx {
 public:
  explicit Recorder(std::vector<std::string>* log) : log_(log) {}
  bool CanSend(ByteCount b) override { return Log("CanSend {}", b), true; }
  ByteCount GetCongestionWindow() override { return Log("GetCongestionWindow"), 1; }
  bool HasPacingBudget(Time t) override { return Log("HasPacingBudget {}", t), true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override { Log("MaybeExitSlowStart"); }
  void OnCongestionEvent(PacketNumber n, ByteCount lost, ByteCount prior) override {
    Log("OnCongestionEvent {} {} {}", n, lost, prior);
  }
  void OnCongestionEventEx(ByteCount prior, Time t, const std::vector<AckedPacketInfo>& acked,
                           const std::vector<LostPacketInfo>& lost) override {
    std::vector<std::string> a, l;
    for (const auto& p : acked) a.push_back(fmt::format("{}/{}/{}", p.packet_number, p.bytes_acked, p.received_time));
    for (const auto& p : lost) l.push_back(fmt::format("{}/{}", p.packet_number, p.bytes_lost));
    Log("OnCongestionEventEx {} {} [{}] [{}]", prior, t, fmt::join(a, " "), fmt::join(l, " "));
  }
  void OnPacketAcked(PacketNumber n, ByteCount b, ByteCount prior, Time t) override {
    Log("OnPacketAcked {} {} {} {}", n, b, prior, t);
  }
  void OnPacketSent(Time t, ByteCount in_flight, PacketNumber n, ByteCount b, bool eliciting) override {
    Log("OnPacketSent {} {} {} {} {}", t, in_flight, n, b, eliciting);
  }
  void OnRetransmissionTimeout(bool r) override { Log("OnRetransmissionTimeout {}", r); }
  void SetMaxDatagramSize(ByteCount s) override { Log("SetMaxDatagramSize {}", s); }
  void SetRTTStatsProvider(const RTTStats* s) override { stats = s, Log("SetRTTStatsProvider"); }
  Time TimeUntilSend(ByteCount b) override { return Log("TimeUntilSend {}", b), 0; }

  const RTTStats* stats = nullptr;

 private:
  template <class... A>
  void Log(fmt::format_string<A...> f, A&&... a) {
    log_->push_back(fmt::format(f, std::forward<A>(a)...));
  }
  std::vector<std::string>* log_;
};

// The same controller without the whole-event operation: a plain
// controller's calls are the extended one's minus OnCongestionEventEx.
class PlainRecorder : public CongestionController {
 public:
  explicit PlainRecorder(std::vector<std::string>* log) : r_(log) {}
  bool CanSend(ByteCount b) override { return r_.CanSend(b); }
  ByteCount GetCongestionWindow() override { return r_.GetCongestionWindow(); }
  bool HasPacingBudget(Time t) override { return r_.HasPacingBudget(t); }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override { r_.MaybeExitSlowStart(); }
  void OnCongestionEvent(PacketNumber n, ByteCount l, ByteCount p) override { r_.OnCongestionEvent(n, l, p); }
  void OnPacketAcked(PacketNumber n, ByteCount b, ByteCount p, Time t) override { r_.OnPacketAcked(n, b, p, t); }
  void OnPacketSent(Time t, ByteCount f, PacketNumber n, ByteCount b, bool e) override {
    r_.OnPacketSent(t, f, n, b, e);
  }
  void OnRetransmissionTimeout(bool r) override { r_.OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount s) override { r_.SetMaxDatagramSize(s); }
  void SetRTTStatsProvider(const RTTStats* s) override { r_.SetRTTStatsProvider(s); }
  Time TimeUntilSend(ByteCount b) override { return r_.TimeUntilSend(b); }

 private:
  Recorder r_;
};

}  // namespace quarl::quic::congestion::testing
