// Refuses connections the core's direct outbound opened that come back to
// one of the core's own inbounds: the detector remembers both ends of every
// open direct connection until it closes. An inbound connection is such a
// loop only when it comes from a remembered local end AND was sent to that
// connection's remote end: the kernel gives the same ephemeral port to
// connections whose destinations differ, so an unrelated client of our
// listener may share the source of one of our outbound connections.
//
//   auto det = loopback::NewDetector();           // null when switched off
//   if (auto e = loopback::CheckConn(det.get(), *metadata); !e) ...
//   conn = loopback::NewConn(det, conn);           // remembered until Close
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "proxycore/common/net/conn.h"
#include "proxycore/constant/metadata.h"

namespace quarl::loopback {

inline const Error ErrReject = Error::Sentinel("reject loopback connection");

// The two ends of a TCP connection, addresses unmapped.
struct Ends {
  netip::AddrPort local;
  netip::AddrPort remote;
  bool operator==(const Ends&) const = default;
};
struct EndsHash {
  size_t operator()(const Ends& e) const;
};

class Detector {
 public:
  void Add(const Ends& e);
  void Remove(const Ends& e);
  bool Has(const Ends& e) const;

 private:
  mutable std::mutex mu_;
  // A set, not a map from local end: several open connections may share one
  // local port when their remote ends differ.
  std::unordered_set<Ends, EndsHash> conns_;
};

// Null when the environment variable DISABLE_LOOPBACK_DETECTOR (read once)
// is a true boolean text.
std::shared_ptr<Detector> NewDetector();
// Parses the boolean texts of the environment switches.
bool ParseBoolEnv(const char* value);

// A null detector is valid everywhere and means detection is off.
// Remembers `c` until it is first closed; the entry goes before the socket
// does, so a later connection that the kernel gives the same ends is never
// taken out by this one's close. The connection keeps the detector alive: it
// may outlive the outbound that made it (a new configuration replaces the
// outbound while its connections still run).
net::ConnPtr NewConn(const std::shared_ptr<Detector>& d, net::ConnPtr c);
// "reject loopback connection to: <m's RemoteAddress>" when the inbound
// connection `m` describes is one of ours come back: its source is the local
// end of an open direct connection and the address it arrived at (InIP and
// InPort) is that connection's remote end. For inbounds that take connections
// on their way elsewhere (redirect, transparent proxy, TUN) the original
// destination counts as where it was sent, too.
Result<void> CheckConn(Detector* d, const constant::Metadata& m);

// A connection that runs a function once, when it is first closed.
net::ConnPtr NewCloseCallbackConn(net::ConnPtr c, std::function<void()> fn);

}  // namespace quarl::loopback
