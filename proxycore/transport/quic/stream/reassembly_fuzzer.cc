// Receive-side reassembly fed arbitrary STREAM and RESET_STREAM frames for
// one stream, with reads in between. A refused frame names a transport
// error; what is read always matches what the frames said at those
// offsets, and nothing is buffered beyond the flow-control window.
#include <cstdint>
#include <map>

#include "proxycore/transport/quic/stream/stream.h"

using namespace quarl::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kWindow = 4096;
  stream::RecvStream s(0, kWindow, 4 * kWindow);
  // The first byte seen for each offset: later frames must not change it,
  // and what the stream yields must be it.
  std::map<uint64_t, uint8_t> truth;
  uint64_t read = 0;
  wire::Reader r(wire::View(data, size));
  congestion::Time now = 1;
  while (!r.Empty()) {
    auto f = wire::ParseFrame(r);
    if (!f) return 0;
    std::expected<uint64_t, wire::TransportError> res;
    if (auto* sf = std::get_if<wire::StreamFrame>(&*f)) {
      res = s.OnStreamFrame(sf->offset % (8 * kWindow), sf->data, sf->fin);
      if (res) {
        uint64_t off = sf->offset % (8 * kWindow);
        for (size_t i = 0; i < sf->data.size(); ++i) truth.emplace(off + i, sf->data[i]);
      }
    } else if (auto* rs = std::get_if<wire::ResetStreamFrame>(&*f)) {
      res = s.OnResetStream(rs->error_code, rs->final_size);
    } else if (std::holds_alternative<wire::PingFrame>(*f)) {
      uint8_t buf[700];
      size_t n = s.Read(buf, now++, 1000);
      for (size_t i = 0; i < n; ++i, ++read) {
        auto it = truth.find(read);
        if (it == truth.end() || it->second != buf[i]) __builtin_trap();
      }
      continue;
    } else {
      continue;
    }
    if (!res) {
      if (res.error().code == wire::ErrorCode::kNoError || res.error().reason.empty()) __builtin_trap();
      return 0;
    }
    if (s.Buffer().Buffered() > s.Window().Limit()) __builtin_trap();
  }
  return 0;
}
