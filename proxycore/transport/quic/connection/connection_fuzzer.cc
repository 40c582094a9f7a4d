// A server connection fed a client's first Initial whose frames are the
// input, then the input again as a raw datagram, then its timers: whatever
// the bytes, no crash, a close names a transport error, and the connection
// keeps to its amplification limit.
#include <cstdint>

#include "proxycore/transport/quic/connection/testing.h"

using namespace quarl::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tls::ServerConfig tls_cfg = testing::ServerTls();
  congestion::testing::FakeClock clock;
  const Bytes dcid = {1, 2, 3, 4, 5, 6, 7, 8}, scid = {9, 9, 9, 9};
  Connection::ServerOptions o;
  o.tls = tls_cfg;
  o.original_dcid = dcid;
  auto c = Connection::Server(o, "client", dcid, scid, clock.Now());
  const Bytes frames(data, data + size);
  const Bytes initial = testing::HandmadeInitial(dcid, scid, frames);
  c->OnDatagram(initial, "client", clock.Now());
  c->OnDatagram(frames, "client", clock.Now());
  uint64_t sent = 0;
  for (int round = 0; round < 8 && c->State() != ConnState::kClosed; ++round) {
    for (int i = 0; i < 64; ++i) {
      auto d = c->NextDatagram(clock.Now());
      if (!d) break;
      sent += d->data.size();
    }
    Time t = c->Timer();
    if (t == 0) break;
    if (t > clock.Now()) clock.Advance(t - clock.Now());
    c->OnTimer(clock.Now());
  }
  if (sent > 3 * (initial.size() + frames.size())) __builtin_trap();
  if (auto r = c->Closed(); r && !r->remote && !r->idle && !r->application && r->code == 0 && !r->reason.empty()) {
    // A transport close always carries an error code but NO_ERROR, which
    // only the application's own close uses.
    __builtin_trap();
  }
  return 0;
}
