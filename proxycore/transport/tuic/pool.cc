#include "proxycore/transport/tuic/pool.h"

#include "proxycore/log/log.h"
#include "proxycore/transport/tuic/common/stream.h"

namespace quarl::tuic {

namespace {

// A packet connection that keeps the pool alive while it is open.
class PoolPacketConn final : public net::PacketConn {
 public:
  PoolPacketConn(net::PacketConnPtr inner, std::shared_ptr<void> keep)
      : inner_(std::move(inner)), keep_(std::move(keep)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    return inner_->ReadFrom(buf);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    return inner_->WriteTo(buf, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  PacketConn* Upstream() const override { return inner_.get(); }

 private:
  net::PacketConnPtr inner_;
  std::shared_ptr<void> keep_;
};

class PoolConn final : public net::WrapperConn {
 public:
  PoolConn(net::ConnPtr inner, std::shared_ptr<void> keep)
      : WrapperConn(std::move(inner)), keep_(std::move(keep)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::shared_ptr<void> keep_;
};

}  // namespace

std::shared_ptr<PoolClient> PoolClient::New(ClientOption opt, DialFunc dial) {
  std::shared_ptr<PoolClient> p(new PoolClient());
  p->opt_ = std::make_shared<const ClientOption>(std::move(opt));
  p->dial_ = std::move(dial);
  log::Debugln("New TuicV{} PoolClient at {}", p->opt_->version, static_cast<const void*>(p.get()));
  return p;
}

PoolClient::~PoolClient() {
  log::Debugln("Close Tuic PoolClient at {}", static_cast<const void*>(this));
}

ClientPtr PoolClient::NewClient(bool udp) {
  auto c = Client::New(opt_, udp, dial_);
  c->SetLastVisited(std::chrono::steady_clock::now());
  std::lock_guard lk(mu_[udp]);
  clients_[udp].insert(clients_[udp].begin(), c);
  return c;
}

ClientPtr PoolClient::GetClient(bool udp) {
  ClientPtr best;
  {
    std::lock_guard lk(mu_[udp]);
    auto& list = clients_[udp];
    for (const auto& c : list) {
      if (!best || c->OpenStreams() < best->OpenStreams()) best = c;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = list.begin(); it != list.end();) {
      if (*it != best && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > kIdle) {
        (*it)->Close();
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!best) return NewClient(udp);
  best->SetLastVisited(std::chrono::steady_clock::now());
  return best;
}

asio::awaitable<Result<net::ConnPtr>> PoolClient::DialContext(ContextPtr ctx,
                                                              const constant::Metadata& m) {
  auto c = co_await GetClient(false)->DialContext(ctx, m);
  if (!c && c.error().Is(ErrTooManyOpenStreams)) c = co_await NewClient(false)->DialContext(ctx, m);
  if (!c) co_return Unexpected(c.error());
  co_return std::make_shared<PoolConn>(*c, shared_from_this());
}

asio::awaitable<Result<net::PacketConnPtr>> PoolClient::ListenPacket(ContextPtr ctx) {
  auto c = co_await GetClient(true)->ListenPacket(ctx);
  if (!c && c.error().Is(ErrTooManyOpenStreams)) c = co_await NewClient(true)->ListenPacket(ctx);
  if (!c) co_return Unexpected(c.error());
  co_return std::make_shared<PoolPacketConn>(*c, shared_from_this());
}

std::vector<ClientPtr> PoolClient::Clients(bool udp) {
  std::lock_guard lk(mu_[udp]);
  return clients_[udp];
}

}  // namespace quarl::tuic
