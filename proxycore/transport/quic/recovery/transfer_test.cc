// One stream over a simulated lossy path with a fake clock: the sender's
// stream, flow control and loss detection against the receiver's ack
// tracker and reassembly, with each controller the selection knows. Every
// byte must arrive, in order, whatever the loss.
#include <gtest/gtest.h>

#include <memory>
#include <queue>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "proxycore/transport/quic/congestion/driver.h"
#include "proxycore/transport/quic/congestion/select/select.h"
#include "proxycore/transport/quic/congestion/testing.h"
#include "proxycore/transport/quic/flowcontrol/flow_control.h"
#include "proxycore/transport/quic/recovery/ack_tracker.h"
#include "proxycore/transport/quic/recovery/loss_detector.h"
#include "proxycore/transport/quic/stream/stream.h"

namespace quarl::quic::recovery {
namespace {

using congestion::kMillisecond;
using congestion::kSecond;

constexpr ByteCount kPacket = 1200;
constexpr uint64_t kPayload = 1150;

struct DataPacket {
  PacketNumber pn;
  stream::Chunk chunk;
  bool has_chunk;
};
struct AckPacket {
  wire::AckFrame ack;
  uint64_t max_stream_data, max_data;
};
using Packet = std::variant<DataPacket, AckPacket>;
// A packet on the path, by its index in the test's packet list.
struct InFlight {
  Time arrival;
  size_t index;
  bool operator>(const InFlight& o) const { return arrival != o.arrival ? arrival > o.arrival : index > o.index; }
};

struct TransferCase {
  std::string controller;
  double loss;
};

class TransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferTest, EveryByteArrivesInOrder) {
  const TransferCase& c = GetParam();
  constexpr size_t kSize = 1 << 20;
  constexpr Duration kOneWay = 20 * kMillisecond;
  constexpr Duration kSerialize = 100 * 1000;  // 1200 bytes at ~96 Mbit/s
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(c.controller)) ^
                   static_cast<uint32_t>(c.loss * 1000));
  std::bernoulli_distribution lose(c.loss);
  wire::Bytes message(kSize);
  for (auto& b : message) b = static_cast<uint8_t>(rng());

  congestion::testing::FakeClock clock;
  congestion::RTTStats rtt;
  rtt.SetMaxAckDelay(25 * kMillisecond);
  auto cc = congestion::NewCongestionController(c.controller, kPacket, 0);
  ASSERT_TRUE(cc);
  congestion::Driver driver(&rtt, cc, kPacket);
  LossDetector ld(&rtt, &driver, /*is_server=*/true);
  ld.OnHandshakeConfirmed(clock.Now());
  stream::SendStream out(1, 64 * 1024);
  flowcontrol::SendCredit conn_credit(128 * 1024);
  out.Write(message);
  out.Finish();

  AckTracker acks(Space::kApplication, 25 * kMillisecond);
  stream::RecvStream in(1, 64 * 1024, 1 << 20);
  flowcontrol::ReceiveWindow conn_window(128 * 1024, 2 << 20);
  congestion::RTTStats receiver_rtt = congestion::testing::StatsWithRTT(2 * kOneWay);
  wire::Bytes got;

  std::vector<Packet> packets;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> path;
  Time link_free = 0;
  PacketNumber next_pn = 0;
  auto transmit = [&](Packet p, Time now) {
    if (lose(rng)) return;
    Time start = std::max(now, link_free);
    link_free = start + kSerialize;
    packets.push_back(std::move(p));
    path.push({link_free + kOneWay, packets.size() - 1});
  };
  auto send_data = [&](Time now, bool probe) {
    DataPacket d{next_pn++, {}, false};
    if (auto ch = out.NextFrame(kPayload, conn_credit.Available())) {
      conn_credit.OnSent(out.LastNewBytes());
      d.chunk = *ch;
      d.has_chunk = true;
    } else if (!probe) {
      --next_pn;
      return false;
    }
    SentPacket sp{d.pn, now, kPacket, true, false, {}};
    if (d.has_chunk) sp.frames.push_back({0x08, 1, d.chunk.offset, d.chunk.length, d.chunk.fin});
    ld.OnPacketSent(Space::kApplication, std::move(sp));
    transmit(d, now);
    return true;
  };
  auto apply = [&](const std::vector<SentPacket>& packets, bool acked) {
    for (const SentPacket& p : packets) {
      for (const SentFrame& f : p.frames) {
        stream::Chunk ch{f.offset, f.length, f.fin};
        acked ? out.OnFrameAcked(ch) : out.OnFrameLost(ch);
      }
    }
  };

  const Time start = clock.Now();
  Time deadline = start + 300 * kSecond;
  while (!in.Finished()) {
    Time now = clock.Now();
    ASSERT_LT(now, deadline) << "transfer stalled at " << got.size() << " bytes";
    // The sender fills its window, probes first.
    while (ld.ProbesOwed(Space::kApplication) > 0) send_data(now, true);
    while (driver.CanSend(ld.BytesInFlight()) && send_data(now, false)) {
    }
    // The receiver acknowledges when due, with its current credit.
    if (acks.AckDue(now)) {
      auto f = acks.BuildAck(now, 3);
      acks.OnAckSent();
      transmit(AckPacket{*f, in.Window().Limit(), conn_window.Limit()}, now);
    }
    Time next = deadline;
    if (!path.empty()) next = std::min(next, path.top().arrival);
    if (ld.Timer() != 0) next = std::min(next, ld.Timer());
    if (acks.AckDeadline() != 0) next = std::min(next, acks.AckDeadline());
    if (next > now) clock.Advance(next - now);
    now = clock.Now();
    if (ld.Timer() != 0 && ld.Timer() <= now) {
      TimeoutResult t = ld.OnTimeout(now);
      apply(t.lost, false);
    }
    while (!path.empty() && path.top().arrival <= now) {
      const Packet& p = packets[path.top().index];
      path.pop();
      if (auto* d = std::get_if<DataPacket>(&p)) {
        if (!acks.OnPacketReceived(d->pn, true, now)) continue;
        if (!d->has_chunk) continue;
        wire::View data(message.data() + d->chunk.offset, d->chunk.length);
        auto cost = in.OnStreamFrame(d->chunk.offset, data, d->chunk.fin);
        ASSERT_TRUE(cost) << cost.error().reason;
        ASSERT_TRUE(conn_window.OnReceived(*cost));
        uint8_t buf[4096];
        while (size_t n = in.Read(buf, now, receiver_rtt.SmoothedRTT())) {
          got.insert(got.end(), buf, buf + n);
          conn_window.OnConsumed(n, now, receiver_rtt.SmoothedRTT());
          conn_window.EnsureWindow(in.Window().Window() * 3 / 2);
        }
      } else {
        const auto& a = std::get<AckPacket>(p);
        out.OnMaxStreamData(a.max_stream_data);
        conn_credit.OnLimit(a.max_data);
        auto r = ld.OnAck(Space::kApplication, a.ack, now);
        ASSERT_TRUE(r) << r.error().reason;
        apply(r->acked, true);
        apply(r->lost, false);
      }
    }
  }
  ASSERT_EQ(got.size(), message.size());
  EXPECT_TRUE(got == message);
  // About what a loss-based sender reaches on this path (the bandwidth at
  // no loss; 1.2/sqrt(loss) packets per round trip otherwise), with room: a
  // stall or a spurious time-out would blow it.
  Duration took = clock.Now() - start;
  Duration bound = c.loss == 0 ? kSecond : c.loss <= 0.01 ? 5 * kSecond : c.loss <= 0.05 ? 15 * kSecond : 120 * kSecond;
  EXPECT_LT(took, bound) << took / kMillisecond << " ms";
  if (c.loss <= 0.05) {
    EXPECT_GT(in.Window().Window(), 64u * 1024) << "the stream window grew";
  }
}

std::vector<TransferCase> Cases() {
  std::vector<TransferCase> out;
  for (const char* name : {"cubic", "new_reno", "bbr", "bbr_vell_v1", "bbr_vell_v2"}) {
    for (double loss : {0.0, 0.01, 0.05}) out.push_back({name, loss});
  }
  out.push_back({"cubic", 0.3});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Controllers, TransferTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TransferCase>& i) {
                           return i.param.controller + "_loss" + std::to_string(static_cast<int>(i.param.loss * 100));
                         });

}  // namespace
}  // namespace quarl::quic::recovery
