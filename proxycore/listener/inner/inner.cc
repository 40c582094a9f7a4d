#include "proxycore/listener/inner/inner.h"

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/net/deadline/deadline.h"

namespace quarl::inner {

Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, std::string_view address,
                               std::string_view proxy, boost::asio::any_io_executor ex) {
  if (!tunnel) return Unexpected(Error("tunnel uninitialized"));
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for inner connections"));
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kInner;
  m->DNSMode = constant::DNSMode::kNormal;
  m->Process = "Pandro";
  if (!proxy.empty()) m->SpecialProxy = std::string(proxy);
  if (auto r = m->SetRemoteAddress(address); !r) return Unexpected(r.error());
  auto [near, far] = net::deadline::Pipe(ex);
  tunnel->HandleTCPConn(far, m);
  return near;
}

}  // namespace quarl::inner
