// Refuses connections the core's direct outbound opened that come back to
// one of the core's own inbounds: the detector remembers the local address of
// every open direct connection until it closes.
//
//   auto det = loopback::NewDetector();           // null when switched off
//   if (auto e = loopback::CheckConn(det.get(), src, "example.com:443"); !e) ...
//   conn = loopback::NewConn(det.get(), conn);     // remembered until Close
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "proxycore/common/net/conn.h"

namespace quarl::loopback {

inline const Error ErrReject = Error::Sentinel("reject loopback connection");

class Detector {
 public:
  void Add(const netip::AddrPort& ap);
  void Remove(const netip::AddrPort& ap);
  bool Has(const netip::AddrPort& ap) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<netip::AddrPort> conns_;
};

// Null when the environment variable DISABLE_LOOPBACK_DETECTOR (read once)
// is a true boolean text.
std::shared_ptr<Detector> NewDetector();
// Parses the boolean texts of the environment switches.
bool ParseBoolEnv(const char* value);

// A null detector is valid everywhere and means detection is off.
net::ConnPtr NewConn(Detector* d, net::ConnPtr c);
// "reject loopback connection to: <remote>" when `src` is one of ours.
Result<void> CheckConn(Detector* d, netip::AddrPort src, std::string_view remote);

// A connection that runs a function once, when it is first closed.
net::ConnPtr NewCloseCallbackConn(net::ConnPtr c, std::function<void()> fn);

}  // namespace quarl::loopback
