#include "proxycore/listener/tproxy/tproxy.h"

namespace quarl::tproxy {

namespace {
const Error kUnsupported("not supported on current platform");
}

Result<ListenerPtr> New(std::string addr, constant::TunnelPtr, inbound::Additions,
                        boost::asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(kUnsupported);
  auto l = inbound::ListenContext(ex, "tcp", addr, /*plain=*/true);
  if (!l) return Unexpected(l.error());
  (void)(*l)->Close();
  return Unexpected(kUnsupported);
}

Result<UDPListenerPtr> NewUDP(std::string addr, constant::TunnelPtr, inbound::Additions,
                              boost::asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(kUnsupported);
  auto pc = inbound::ListenPacketContext(ex, "udp", addr);
  if (!pc) return Unexpected(pc.error());
  (void)(*pc)->Close();
  return Unexpected(kUnsupported);
}

}  // namespace quarl::tproxy
