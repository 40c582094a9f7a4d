// Drives an ack tracker and a loss detector with arbitrary input: each
// step's first byte picks an operation (send a packet, receive one, build and
// feed back our own ACK, feed an ACK frame parsed from the input, fire the
// timer, take or discard a space). Whatever arrives, bytes in flight stay
// consistent with the table and a built ACK frame survives the codec.
#include <cstdint>
#include <memory>

#include "proxycore/transport/quic/congestion/select/select.h"
#include "proxycore/transport/quic/congestion/driver.h"
#include "proxycore/transport/quic/recovery/ack_tracker.h"
#include "proxycore/transport/quic/recovery/loss_detector.h"

using namespace quarl::quic;
using namespace quarl::quic::recovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  congestion::RTTStats rtt;
  congestion::Driver driver(&rtt, congestion::NewDefaultController(1200), 1200);
  LossDetector ld(&rtt, &driver, size > 0 && data[0] & 1);
  AckTracker tracker(Space::kApplication, 25 * congestion::kMillisecond);
  Time now = 1000 * congestion::kSecond;
  PacketNumber next = 0;
  ByteCount sent_bytes = 0, left_bytes = 0;
  wire::Reader r(wire::View(data, size));
  uint8_t op;
  while (r.U8(&op)) {
    now += (op >> 4) * congestion::kMillisecond;
    auto space = static_cast<Space>((op >> 2) % 3);
    switch (op & 3) {
      case 0: {
        SentPacket p;
        p.number = next++ + (op >> 7);  // sometimes a skipped number
        p.time_sent = now;
        p.bytes = 100 + op;
        p.ack_eliciting = op & 0x40;
        p.mtu_probe = op & 0x20;
        if (!ld.Discarded(space) && p.number > ld.LargestSent(space) && p.ack_eliciting) sent_bytes += p.bytes;
        ld.OnPacketSent(space, std::move(p));
        break;
      }
      case 1: {
        uint8_t pn;
        if (!r.U8(&pn)) break;
        tracker.OnPacketReceived(pn, op & 0x40, now);
        if (tracker.AckDue(now)) {
          auto ack = tracker.BuildAck(now, 3);
          if (!ack) __builtin_trap();
          wire::Bytes out;
          if (!wire::AppendFrame(out, *ack)) __builtin_trap();
          wire::Reader back(out);
          auto parsed = wire::ParseFrame(back);
          if (!parsed || std::get<wire::AckFrame>(*parsed).ranges != ack->ranges) __builtin_trap();
          tracker.OnAckSent();
          if (op & 0x20) tracker.OnAckAcked(static_cast<PacketNumber>(ack->largest));
        }
        break;
      }
      case 2: {
        auto f = wire::ParseFrame(r);
        if (!f) return 0;
        if (auto* ack = std::get_if<wire::AckFrame>(&*f)) {
          auto res = ld.OnAck(space, *ack, now);
          if (res) {
            for (const auto& p : res->acked) left_bytes += p.ack_eliciting ? p.bytes : 0;
            for (const auto& p : res->lost) left_bytes += p.ack_eliciting ? p.bytes : 0;
          }
        }
        break;
      }
      case 3:
        if (op & 0x80) {
          ld.DiscardSpace(space, now);
          sent_bytes = left_bytes + ld.BytesInFlight();
        } else if (op & 0x40) {
          for (const auto& p : ld.TakeAll(space, now)) left_bytes += p.ack_eliciting ? p.bytes : 0;
        } else if (ld.Timer() != 0) {
          // Deadlines past this horizon (backed-off probes of a run that
          // fired timeouts for decades) are the detector's "never"; the
          // model's clock stops there.
          if (ld.Timer() > (Time{1} << 61)) return 0;
          auto res = ld.OnTimeout(ld.Timer());
          now = std::max(now, ld.Timer());
          for (const auto& p : res.lost) left_bytes += p.ack_eliciting ? p.bytes : 0;
        }
        break;
    }
    if (ld.BytesInFlight() < 0 || ld.BytesInFlight() != sent_bytes - left_bytes) __builtin_trap();
  }
  return 0;
}
