#include "proxycore/transport/quic/congestion/select/select.h"

#include "proxycore/transport/quic/congestion/bbr_sender.h"
#include "proxycore/transport/quic/congestion/cubic_sender.h"
#include "proxycore/transport/quic/congestion/v2/bbr_sender.h"

namespace quarl::quic::congestion {

namespace {
constexpr int64_t kDefaultCwndPackets = 32;
constexpr ByteCount kV1WindowUnit = 1280;
constexpr ByteCount kV1RecoveryWindow = 12'800'000;
constexpr ByteCount kMaxWindowPackets = 20000;
}  // namespace

std::shared_ptr<CongestionController> NewCongestionController(std::string_view name, uint16_t p,
                                                              int64_t cwnd) {
  // A negative window would hold every packet back for good: it counts as
  // unset, like 0.
  if (cwnd <= 0) cwnd = kDefaultCwndPackets;
  ByteCount size = p;
  if (name == "cubic") return newCubicSender(false, size, 32 * size, kMaxWindowPackets * size);
  if (name == "new_reno") return newCubicSender(true, size, 32 * size, kMaxWindowPackets * size);
  if (name == "bbr_vell_v1") return NewBBRSender(size, cwnd * kV1WindowUnit, kV1RecoveryWindow);
  if (name == "bbr" || name == "bbr_vell_v2") {
    return congestion_v2::newBbrSender(size, cwnd * size, kMaxWindowPackets * size);
  }
  return nullptr;
}

void SetCongestionController(ControllerHost& connection, std::string_view name, int64_t cwnd) {
  auto cc = NewCongestionController(name, connection.InitialPacketSize(), cwnd);
  if (cc) connection.SetCongestionController(std::move(cc));
}

std::shared_ptr<CongestionController> NewDefaultController(uint16_t p) {
  return NewCongestionController("cubic", p, 0);
}

}  // namespace quarl::quic::congestion
