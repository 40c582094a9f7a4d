#include "proxycore/transport/quic/congestion/driver.h"

#include <cstdio>
#include <cstdlib>

namespace quarl::quic::congestion {

void DecreasedMaxDatagramSize(ByteCount from, ByteCount to) {
  std::fprintf(stderr, "congestion BUG: decreased max datagram size from %lld to %lld\n",
               static_cast<long long>(from), static_cast<long long>(to));
  std::fflush(stderr);
  std::abort();
}

Driver::Driver(const RTTStats* rtt, std::shared_ptr<CongestionController> initial,
               ByteCount max_datagram_size)
    : rtt_(rtt), max_datagram_size_(max_datagram_size) {
  Install(std::move(initial));
}

void Driver::Install(std::shared_ptr<CongestionController> controller) {
  if (!controller) return;
  std::lock_guard lock(mu_);
  controller->SetRTTStatsProvider(rtt_);
  installed_.ex = dynamic_cast<CongestionControllerEx*>(controller.get());
  installed_.cc = std::move(controller);
  version_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<CongestionController> Driver::Controller() const { return Snapshot().cc; }

Driver::Installed Driver::Snapshot() const {
  std::lock_guard lock(mu_);
  return installed_;
}

void Driver::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number,
                          ByteCount bytes, bool ack_eliciting) {
  Current()->OnPacketSent(sent_time, bytes_in_flight, number, bytes, ack_eliciting);
}

void Driver::ReportLosses(CongestionController& cc, ByteCount prior_in_flight,
                          const std::vector<PacketRecord>& lost) {
  for (const PacketRecord& p : lost) {
    if (p.in_flight && !p.mtu_probe) cc.OnCongestionEvent(p.packet_number, p.bytes, prior_in_flight);
  }
}

namespace {

std::vector<LostPacketInfo> LostList(const std::vector<PacketRecord>& lost) {
  std::vector<LostPacketInfo> out;
  out.reserve(lost.size());
  for (const PacketRecord& p : lost) {
    if (p.in_flight) out.push_back({p.packet_number, p.bytes});
  }
  return out;
}

}  // namespace

void Driver::OnAckFrame(const AckFrameEvent& ev) {
  const Installed& cur = Cached();
  CongestionController& cc = *cur.cc;
  if (ev.largest_newly_acked) cc.MaybeExitSlowStart();
  ReportLosses(cc, ev.prior_in_flight, ev.lost);
  std::vector<AckedPacketInfo> acked;
  for (const PacketRecord& p : ev.acked) {
    if (!p.in_flight) continue;
    cc.OnPacketAcked(p.packet_number, p.bytes, ev.prior_in_flight, ev.event_time);
    acked.push_back({p.packet_number, p.bytes, 0});
  }
  if (cur.ex == nullptr) return;
  std::vector<LostPacketInfo> lost = LostList(ev.lost);
  if (acked.empty() && lost.empty()) return;
  cur.ex->OnCongestionEventEx(ev.prior_in_flight, ev.event_time, acked, lost);
}

void Driver::OnLossTimer(ByteCount prior_in_flight, Time event_time,
                         const std::vector<PacketRecord>& lost) {
  const Installed& cur = Cached();
  ReportLosses(*cur.cc, prior_in_flight, lost);
  if (cur.ex == nullptr) return;
  std::vector<LostPacketInfo> list = LostList(lost);
  if (list.empty()) return;
  cur.ex->OnCongestionEventEx(prior_in_flight, event_time, {}, list);
}

void Driver::OnRetransmissionTimeout(bool packets_retransmitted) {
  Current()->OnRetransmissionTimeout(packets_retransmitted);
}

void Driver::OnApplicationLimited(ByteCount bytes_in_flight) {
  Installed cur = Snapshot();
  if (cur.ex != nullptr) cur.ex->OnApplicationLimited(bytes_in_flight);
}

void Driver::SetMaxDatagramSize(ByteCount size) {
  {
    std::lock_guard lock(mu_);
    if (size <= max_datagram_size_) return;
    max_datagram_size_ = size;
  }
  Snapshot().cc->SetMaxDatagramSize(size);
}

}  // namespace quarl::quic::congestion
