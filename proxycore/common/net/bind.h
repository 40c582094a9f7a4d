// A stream view of a packet connection bound to one remote address: each
// write is one datagram to that address, each read one datagram from anyone.
//
//   net::ConnPtr c = net::NewBindPacketConn(pc, remote);   // DNS over UDP as a stream
//   co_await c->Write(query);
//   auto n = co_await c->Read(answer);
#pragma once

#include "proxycore/common/net/packet.h"

namespace quarl::net {

class BindPacketConn final : public Conn {
 public:
  BindPacketConn(EnhancePacketConnPtr pc, Socksaddr remote)
      : pc_(std::move(pc)), remote_(std::move(remote)) {}

  // One datagram; a longer one is cut to `buf` and the sender is dropped.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // The next datagram in a lent buffer, sender dropped.
  asio::awaitable<Result<WaitReadResult>> WaitRead() { return pc_->WaitReadFrom(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return pc_->WriteTo(buf, remote_);
  }
  Result<void> Close() override { return pc_->Close(); }
  // The packet connection's local address, or 0.0.0.0:0 when it has none.
  Socksaddr LocalAddr() const override;
  Socksaddr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline d) override { return pc_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return pc_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }

  PacketConn* PacketUpstream() const { return pc_.get(); }

 private:
  EnhancePacketConnPtr pc_;
  Socksaddr remote_;
};

ConnPtr NewBindPacketConn(PacketConnPtr pc, Socksaddr remote);

}  // namespace quarl::net
