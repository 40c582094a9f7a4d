// The per-packet cost of the QUIC transport's state machines on a bulk
// transfer: the sender's loss detection with CUBIC behind the driver (one
// ACK frame per two packets), the receiver's ack tracking, and a stream's
// bytes through the send and receive buffers in 1150-byte frames. The
// items processed are packets; bytes are stream bytes. BM_ConnectionBulk
// runs a whole client and server (packet protection, frames, recovery,
// flow control, the application's writes and reads) back to back in
// memory on a fake clock: the CPU a byte costs both ends without sockets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "proxycore/transport/quic/connection/testing.h"
#include "proxycore/transport/quic/congestion/driver.h"
#include "proxycore/transport/quic/congestion/select/select.h"
#include "proxycore/transport/quic/recovery/ack_tracker.h"
#include "proxycore/transport/quic/recovery/loss_detector.h"
#include "proxycore/transport/quic/stream/receive_buffer.h"
#include "proxycore/transport/quic/stream/send_buffer.h"

namespace {

using namespace quarl::quic;

constexpr int64_t kMs = congestion::kMillisecond;

void BM_LossDetectorSendAck(benchmark::State& state) {
  congestion::RTTStats rtt;
  congestion::Driver driver(&rtt, congestion::NewDefaultController(1200), 1200);
  recovery::LossDetector ld(&rtt, &driver, true);
  congestion::Time now = 1000 * congestion::kSecond;
  ld.OnHandshakeConfirmed(now);
  recovery::PacketNumber pn = 0;
  constexpr int kWindow = 64;  // packets in flight
  for (auto _ : state) {
    recovery::SentPacket p{pn, now, 1200, true, false, {{0x08, 0, static_cast<uint64_t>(pn) * 1150, 1150, false}}};
    ld.OnPacketSent(recovery::Space::kApplication, std::move(p));
    if (pn % 2 == 1 && pn >= kWindow) {
      wire::AckFrame ack;
      ack.largest = static_cast<uint64_t>(pn - kWindow);
      ack.ranges = {{0, ack.largest}};
      auto r = ld.OnAck(recovery::Space::kApplication, ack, now + 20 * kMs);
      benchmark::DoNotOptimize(r);
    }
    ++pn;
    now += 10'000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LossDetectorSendAck);

void BM_AckTracker(benchmark::State& state) {
  recovery::AckTracker t(recovery::Space::kApplication, 25 * kMs);
  congestion::Time now = 1000 * congestion::kSecond;
  recovery::PacketNumber pn = 0;
  for (auto _ : state) {
    // Every 100th packet arrives late, leaving a range behind for a while.
    recovery::PacketNumber n = pn % 100 == 0 ? pn + 1 : pn % 100 == 1 ? pn - 1 : pn;
    t.OnPacketReceived(n, true, now);
    if (t.AckDue(now)) {
      auto f = t.BuildAck(now, 3);
      benchmark::DoNotOptimize(f);
      t.OnAckSent();
      if (pn % 64 == 0) t.OnAckAcked(n - 32);
    }
    ++pn;
    now += 10'000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckTracker);

void BM_StreamBuffers(benchmark::State& state) {
  constexpr uint64_t kFrame = 1150;
  std::vector<uint8_t> chunk(16 * 1024, 0x5a), frame(kFrame), read(64 * 1024);
  stream::SendBuffer sb;
  stream::ReceiveBuffer rb;
  uint64_t packets = 0;
  for (auto _ : state) {
    sb.Write(chunk);
    while (auto c = sb.Next(kFrame, UINT64_MAX)) {
      sb.Copy(c->offset, c->length, frame.data());
      auto r = rb.OnData(c->offset, wire::View(frame).first(c->length), c->fin);
      benchmark::DoNotOptimize(r);
      sb.OnAcked(*c);
      ++packets;
    }
    while (rb.Read(read) > 0) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_StreamBuffers);

// 32 MiB from the server to the client on one stream over a link of 1 ms
// each way, written in 256 KiB pieces while less than 4 MiB waits, read in
// 64 KiB pieces as it arrives.
void BM_ConnectionBulk(benchmark::State& state) {
  constexpr uint64_t kTotal = 32 << 20;
  std::vector<uint8_t> chunk(256 * 1024, 0x5a), read(64 * 1024);
  for (auto _ : state) {
    testing::Pair p;
    p.link.one_way = kMs;
    if (!p.Handshake()) {
      state.SkipWithError("no handshake");
      return;
    }
    auto id = p.server->OpenStream(false);
    if (!id) {
      state.SkipWithError("no stream");
      return;
    }
    uint64_t written = 0, got = 0;
    std::optional<uint64_t> in;
    bool ok = p.RunUntil([&] {
      while (written < kTotal && p.server->Buffered(*id) < (4u << 20)) {
        written += p.server->Write(*id, chunk);
        if (written >= kTotal) p.server->Finish(*id);
      }
      if (!in) in = p.client->AcceptStream();
      if (in) {
        while (size_t n = p.client->Read(*in, read, p.Now())) got += n;
      }
      return got >= kTotal;
    });
    if (!ok) {
      state.SkipWithError("transfer stalled");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_ConnectionBulk)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
