// The Brutal sender: a fixed target rate in bytes per second that never
// backs off for loss or delay. It only raises its window and pacing rate
// by the share of packets lost in the last five seconds (the ack rate,
// floored at 0.8, so at most 1.25 x the target), so that what arrives stays
// near the target. Hysteria installs it when both ends know the rate.
//
//   conn->SetCongestionController(std::make_shared<hysteria::BrutalSender>(12'500'000));
#pragma once

#include <array>
#include <cstdint>

#include "proxycore/transport/quic/congestion/controller.h"
#include "proxycore/transport/quic/congestion/pacer.h"

namespace quarl::hysteria {

namespace qc = quic::congestion;

class BrutalSender final : public qc::CongestionControllerEx {
 public:
  static constexpr qc::ByteCount kInitialMaxDatagramSize = 1252;
  // The window before any round-trip sample, and the least one after.
  static constexpr qc::ByteCount kNoRTTWindow = 10240;
  static constexpr double kMinAckRate = 0.8;
  static constexpr uint64_t kMinSamples = 50;
  static constexpr int kSlots = 5;

  explicit BrutalSender(uint64_t bytes_per_second);

  bool CanSend(qc::ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  qc::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(qc::Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(qc::PacketNumber, qc::ByteCount, qc::ByteCount) override {}
  void OnPacketAcked(qc::PacketNumber, qc::ByteCount, qc::ByteCount, qc::Time) override {}
  void OnPacketSent(qc::Time sent_time, qc::ByteCount, qc::PacketNumber, qc::ByteCount bytes,
                    bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(qc::ByteCount size) override;
  void SetRTTStatsProvider(const qc::RTTStats* stats) override { rtt_ = stats; }
  qc::Time TimeUntilSend(qc::ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(qc::ByteCount prior_in_flight, qc::Time event_time,
                           const std::vector<qc::AckedPacketInfo>& acked,
                           const std::vector<qc::LostPacketInfo>& lost) override;

  double AckRate() const { return ack_rate_; }
  // The pacing rate: the target divided by the ack rate, truncated.
  uint64_t PacingRate() const;
  const qc::BudgetPacer& Pacer() const { return pacer_; }

 private:
  struct Slot {
    int64_t second = 0;
    uint64_t acked = 0, lost = 0;
  };
  void UpdateAckRate(qc::Time t, uint64_t acked, uint64_t lost);

  const qc::RTTStats* rtt_ = nullptr;
  uint64_t bps_;
  qc::ByteCount max_datagram_size_ = kInitialMaxDatagramSize;
  std::array<Slot, kSlots> slots_{};
  double ack_rate_ = 1.0;
  qc::BudgetPacer pacer_;
};

}  // namespace quarl::hysteria
