#include "proxycore/common/net/bind.h"

namespace quarl::net {

asio::awaitable<Result<size_t>> BindPacketConn::Read(std::span<uint8_t> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Unexpected(r.error());
  co_return r->n;
}

Socksaddr BindPacketConn::LocalAddr() const {
  Socksaddr a = pc_->LocalAddr();
  if (a.IsValid()) return a;
  return Socksaddr{netip::Addr::From4({0, 0, 0, 0}), {}, 0};
}

ConnPtr NewBindPacketConn(PacketConnPtr pc, Socksaddr remote) {
  return std::make_shared<BindPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(remote));
}

}  // namespace quarl::net
