// Congestion-controller selection by name: the profile's
// `congestion-controller` and `cwnd` turned into a controller installed on
// one QUIC connection.
//
//   congestion::SetCongestionController(conn, "bbr", /*cwnd=*/0);
//
// Names are compared exactly; any other name (the empty one included)
// installs nothing and the connection keeps its transport's own controller,
// without an error or a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::congestion {

// What the selection needs of a QUIC connection.
class ControllerHost {
 public:
  virtual ~ControllerHost() = default;
  // The initial packet size of the connection's QUIC configuration.
  virtual uint16_t InitialPacketSize() const = 0;
  // Installs `cc` (RTT statistics first) and uses it from then on.
  virtual void SetCongestionController(std::shared_ptr<CongestionController> cc) = 0;
};

// The controller `name` builds for initial packet size `p` and window `cwnd`
// in packets (0 or less counts as 32); nullptr for a name outside the table.
std::shared_ptr<CongestionController> NewCongestionController(std::string_view name, uint16_t p,
                                                              int64_t cwnd);

void SetCongestionController(ControllerHost& connection, std::string_view name, int64_t cwnd);

// The transport's own controller, which names outside the table leave in
// place: CUBIC with the selection's windows.
std::shared_ptr<CongestionController> NewDefaultController(uint16_t p);

}  // namespace quarl::quic::congestion
