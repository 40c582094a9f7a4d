#include "proxycore/listener/base/base.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/listener/config/config.h"

namespace quarl::listener {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> AcceptLoop(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed,
                                 StreamListener::OnConn on_conn) {
  for (;;) {
    net::ConnPtr c = co_await AcceptNext(l, closed);
    if (!c) co_return;
    on_conn(std::move(c));
  }
}

asio::awaitable<void> ReadLoop(net::EnhancePacketConnPtr pc,
                               std::shared_ptr<std::atomic<bool>> closed,
                               PacketListener::OnPacket on_packet) {
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (closed->load()) co_return;
      continue;
    }
    on_packet(pc, std::move(*r));
  }
}

}  // namespace

std::shared_ptr<StreamListener> StreamListener::Start(net::ListenerPtr l, std::string addr,
                                                      OnConn on_conn) {
  std::shared_ptr<StreamListener> out(new StreamListener());
  out->listener_ = std::move(l);
  out->addr_ = std::move(addr);
  auto shards = out->listener_->Shards();
  if (shards.empty()) shards = {out->listener_};
  for (const auto& s : shards) Spawn(s->GetExecutor(), AcceptLoop(s, out->closed_, on_conn));
  return out;
}

StreamListener::~StreamListener() { (void)Close(); }

std::string StreamListener::Address() const { return listener_->Addr().String(); }

Result<void> StreamListener::Close() {
  if (closed_->exchange(true)) return {};
  return listener_->Close();
}

std::shared_ptr<PacketListener> PacketListener::Start(net::EnhancePacketConnPtr pc,
                                                      std::string addr,
                                                      asio::any_io_executor ex,
                                                      OnPacket on_packet) {
  std::shared_ptr<PacketListener> out(new PacketListener());
  out->conn_ = std::move(pc);
  out->addr_ = std::move(addr);
  Spawn(std::move(ex), ReadLoop(out->conn_, out->closed_, std::move(on_packet)));
  return out;
}

PacketListener::~PacketListener() { (void)Close(); }

std::string PacketListener::Address() const { return conn_->LocalAddr().String(); }

Result<void> PacketListener::Close() {
  if (closed_->exchange(true)) return {};
  return conn_->Close();
}

void ReplyPacket::Drop() {
  std::function<void()> put;
  {
    std::lock_guard lk(mu_);
    put.swap(put_);
    payload_ = {};
  }
  if (put) put();
}

}  // namespace quarl::listener
