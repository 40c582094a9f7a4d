// Event sequences through recovery's driver into each controller by name
// (first input byte picks it): sends, acknowledgement frames of any of the
// packets in flight with losses, loss timers, time-outs, RTT samples, path
// growth and idle gaps, as a recovery could report them for whatever a peer
// acknowledges. Nothing may stop, the window stays positive, and once
// everything is acknowledged a packet may go at the time the pacer names.
#include <cstdint>
#include <algorithm>
#include <map>

#include "proxycore/transport/quic/congestion/driver.h"
#include "proxycore/transport/quic/congestion/select/select.h"

using namespace quarl::quic::congestion;

namespace {

class Host : public ControllerHost {
 public:
  Host() : driver(&rtt, NewDefaultController(1252), 1252) {}
  uint16_t InitialPacketSize() const override { return 1252; }
  void SetCongestionController(std::shared_ptr<CongestionController> cc) override { driver.Install(std::move(cc)); }
  RTTStats rtt;
  Driver driver;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kNames[] = {"cubic", "new_reno", "bbr_vell_v1", "bbr", "bbr_vell_v2"};
  Host h;
  SetCongestionController(h, kNames[data[0] % 5], data[0] / 5 % 4 * 16);
  Driver& cc = h.driver;
  std::map<PacketNumber, std::pair<Time, ByteCount>> in_flight_packets;
  ByteCount in_flight = 0, datagram = 1252;
  PacketNumber next = 0, largest_acked = -1;
  Time now = 1'000'000'000;
  for (size_t i = 1; i + 1 < size; i += 2) {
    uint8_t op = data[i], arg = data[i + 1];
    switch (op % 8) {
      case 0:
      case 1: {  // send
        ByteCount bytes = 20 + arg * 5;
        bool eliciting = op & 0x10;
        if (eliciting) in_flight += bytes;
        cc.OnPacketSent(now, in_flight, next, bytes, eliciting);
        if (eliciting) in_flight_packets[next] = {now, bytes};
        ++next;
        break;
      }
      case 2:
      case 3: {  // an acknowledgement frame for some packets in flight
        AckFrameEvent ev;
        ev.prior_in_flight = in_flight;
        ev.event_time = now;
        int take = arg % 8 + 1, lose = (arg >> 3) % 4;
        for (auto it = in_flight_packets.begin(); it != in_flight_packets.end() && take + lose > 0;) {
          bool lost = lose > 0 && (op & 0x20);
          (lost ? ev.lost : ev.acked).push_back({it->first, it->second.second, true, (op & 0x40) && lost});
          if (!lost && it->first > largest_acked) {
            largest_acked = it->first;
            ev.largest_newly_acked = true;
            h.rtt.UpdateRTT(now - it->second.first, arg * 100'000);
          }
          in_flight -= it->second.second;
          (lost ? lose : take)--;
          it = in_flight_packets.erase(it);
        }
        cc.OnAckFrame(ev);
        break;
      }
      case 4: {  // the loss timer
        std::vector<PacketRecord> lost;
        ByteCount prior = in_flight;
        for (int n = arg % 4; n > 0 && !in_flight_packets.empty(); --n) {
          auto it = in_flight_packets.begin();
          lost.push_back({it->first, it->second.second});
          in_flight -= it->second.second;
          in_flight_packets.erase(it);
        }
        cc.OnLossTimer(prior, now, lost);
        break;
      }
      case 5:
        cc.OnRetransmissionTimeout(arg & 1);
        break;
      case 6:
        datagram += arg % 16;
        cc.SetMaxDatagramSize(datagram);
        break;
      case 7:
        now += static_cast<Time>(arg) * (op & 0x80 ? 100'000'000 : 100'000);
        break;
    }
    (void)cc.CanSend(in_flight);
    (void)cc.HasPacingBudget(now);
    if (cc.TimeUntilSend(in_flight) < 0 || cc.GetCongestionWindow() <= 0) __builtin_trap();
  }
  if (in_flight_packets.empty()) {
    if (!cc.CanSend(0) || !cc.HasPacingBudget(std::max(now, cc.TimeUntilSend(0)))) __builtin_trap();
  }
  return 0;
}
