#include "proxycore/listener/tun/stack/mixed.h"

#include "proxycore/listener/tun/stack/lwip.h"
#include "proxycore/log/log.h"

namespace quarl::tunstack {

Mixed::Mixed(std::shared_ptr<Device> device, std::shared_ptr<Handler> handler,
             std::chrono::nanoseconds udp_timeout)
    : system_(device, handler, udp_timeout), udp_(device, handler) {
  const Options& o = device->options();
  if (!o.Inet4Address.empty()) broadcast_ = BroadcastAddress(o.Inet4Address.front());
  system_.SetIntercept([this](packet::IP& ip, Offload& meta) { return Intercept(ip, meta); });
}

std::optional<bool> Mixed::Intercept(packet::IP& ip, Offload& meta) {
  const netip::Addr dst = ip.destination();
  if (ip.version() == 4) {
    if (dst == broadcast_ || !dst.IsGlobalUnicast()) return true;
    if (ip.protocol() == packet::kUDP) {
      HandleUDP(ip, meta);
      return false;
    }
    return std::nullopt;
  }
  if (!dst.IsGlobalUnicast()) return true;
  if (ip.protocol() == packet::kUDP) {
    HandleUDP(ip, meta);
    return false;
  }
  // A fragment of a UDP datagram (the fragment header's next header).
  if (lwip::IsFragment(ip) && ip.payload().size() >= 8 && ip.payload()[0] == packet::kUDP) {
    HandleUDP(ip, meta);
    return false;
  }
  return std::nullopt;
}

void Mixed::HandleUDP(packet::IP& ip, Offload& meta) {
  // An offloaded checksum is completed as the kernel would have (whoever
  // looks at the datagram next sees a whole one); a fragment never has one.
  if (meta.partial()) {
    if (!packet::CompleteChecksum(ip.bytes(), meta.csum_start, meta.csum_offset)) {
      log::Debugln("udp: checksum offload {}+{} outside the packet", meta.csum_start,
                   meta.csum_offset);
      return;
    }
    meta = {};
  }
  if (!lwip::IsFragment(ip)) {
    udp_.Handle(ip);
    return;
  }
  auto whole = lwip::Reassemble(ip.bytes());
  if (!whole) return;
  auto w = packet::Parse(*whole);
  if (w && w->protocol() == packet::kUDP && !lwip::IsFragment(*w)) udp_.Handle(*w);
}

}  // namespace quarl::tunstack
