#include "proxycore/listener/tunnel/tunnel.h"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/listener/config/config.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::tunnel {

namespace asio = boost::asio;

namespace {

class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::EnhancePacketConnPtr pc, net::Socksaddr r_addr, std::span<const uint8_t> payload,
         std::function<void()> put)
      : pc_(std::move(pc)), r_addr_(std::move(r_addr)), payload_(payload), put_(std::move(put)) {}
  ~Packet() override { Drop(); }
  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override {
    std::function<void()> put;
    {
      std::lock_guard lk(mu_);
      put.swap(put_);
      payload_ = {};
    }
    if (put) put();
  }
  net::Socksaddr LocalAddr() const override { return r_addr_; }
  net::Socksaddr InAddr() const override { return pc_->LocalAddr(); }
  // Replies always go to the client, from the forward's own socket.
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr) override {
    co_return co_await pc_->WriteTo(data, r_addr_);
  }

 private:
  net::EnhancePacketConnPtr pc_;
  net::Socksaddr r_addr_;
  std::mutex mu_;
  std::span<const uint8_t> payload_;
  std::function<void()> put_;
};

asio::awaitable<void> AcceptLoop(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed,
                                 socks5::Addr target, constant::TunnelPtr tunnel,
                                 inbound::Additions additions) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (closed->load()) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      if (closed->load()) co_return;
      continue;
    }
    inbound::ApplyAcceptedKeepAlive(c->get());
    auto m = inbound::NewSocket(target, **c, constant::Type::kTunnel, additions);
    tunnel->HandleTCPConn(*c, m);
  }
}

asio::awaitable<void> ReadLoop(net::EnhancePacketConnPtr pc,
                               std::shared_ptr<std::atomic<bool>> closed, socks5::Addr target,
                               constant::TunnelPtr tunnel, inbound::Additions additions) {
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (closed->load()) co_return;
      continue;
    }
    auto pkt = std::make_shared<Packet>(pc, r->from, r->data, std::move(r->put));
    auto m = inbound::NewPacket(target, *pkt, constant::Type::kTunnel, additions);
    tunnel->HandleUDPPacket(pkt, m);
  }
}

Result<socks5::Addr> ParseTarget(const std::string& target) {
  auto t = socks5::ParseAddr(target);
  if (!t) return Unexpected(Errorf("invalid target address {}", target));
  return *t;
}

}  // namespace

Listener::~Listener() { (void)Close(); }
std::string Listener::Address() const { return listener_->Addr().String(); }
Result<void> Listener::Close() {
  if (closed_->exchange(true)) return {};
  return listener_->Close();
}

PacketConn::~PacketConn() { (void)Close(); }
std::string PacketConn::Address() const { return conn_->LocalAddr().String(); }
Result<void> PacketConn::Close() {
  if (closed_->exchange(true)) return {};
  return conn_->Close();
}

Result<ListenerPtr> New(std::string addr, std::string target, std::string proxy,
                        constant::TunnelPtr tunnel, inbound::Additions additions,
                        asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  auto l = inbound::ListenContext(ex, "tcp", addr);
  if (!l) return Unexpected(l.error());
  auto t = ParseTarget(target);
  if (!t) {
    (void)(*l)->Close();
    return Unexpected(t.error());
  }
  if (!proxy.empty()) additions.insert(additions.begin(), inbound::WithSpecialProxy(proxy));
  std::shared_ptr<Listener> out(new Listener());
  out->listener_ = *l;
  out->addr_ = std::move(addr);
  auto shards = out->listener_->Shards();
  if (shards.empty()) shards = {out->listener_};
  for (const auto& s : shards) {
    listener::Spawn(s->GetExecutor(), AcceptLoop(s, out->closed_, *t, tunnel, additions));
  }
  return out;
}

Result<PacketConnPtr> NewUDP(std::string addr, std::string target, std::string proxy,
                             constant::TunnelPtr tunnel, inbound::Additions additions,
                             asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  auto pc = inbound::ListenPacketContext(ex, "udp", addr);
  if (!pc) return Unexpected(pc.error());
  auto t = ParseTarget(target);
  if (!t) {
    (void)(*pc)->Close();
    return Unexpected(t.error());
  }
  if (!proxy.empty()) additions.insert(additions.begin(), inbound::WithSpecialProxy(proxy));
  std::shared_ptr<PacketConn> out(new PacketConn());
  out->conn_ = *pc;
  out->addr_ = std::move(addr);
  listener::Spawn(ex, ReadLoop(out->conn_, out->closed_, std::move(*t), std::move(tunnel),
                               std::move(additions)));
  return out;
}

}  // namespace quarl::tunnel
