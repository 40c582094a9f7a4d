// The parts of the listeners that hand traffic to the routing engine without
// a proxy handshake of their own (port forwards, redirect, the SOCKS5 UDP
// relay): a TCP listener whose accept loops run on every worker shard, a UDP
// socket with its read loop, and the datagram those loops hand on.
//
//   auto l = listener::StreamListener::Start(*tcp, addr, [=](net::ConnPtr c) { ... });
//   auto u = listener::PacketListener::Start(*udp, addr, ex, [=](auto& pc, auto r) { ... });
//   l->Close();   // the loops end; the socket closes
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/listener.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/constant/tunnel.h"

namespace quarl::listener {

class StreamListener {
 public:
  // Owns every accepted connection from then on; runs on the accepting
  // shard's loop, so it must not block.
  using OnConn = std::function<void(net::ConnPtr)>;
  // Accepts on every shard of `l` (or on `l` itself); a failed accept is
  // retried after 10 ms until Close.
  static std::shared_ptr<StreamListener> Start(net::ListenerPtr l, std::string addr,
                                               OnConn on_conn);
  ~StreamListener();
  std::string RawAddress() const { return addr_; }
  std::string Address() const;
  Result<void> Close();

 private:
  StreamListener() = default;
  net::ListenerPtr listener_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

class PacketListener {
 public:
  // Owns the datagram (and its `put`) from then on.
  using OnPacket = std::function<void(const net::EnhancePacketConnPtr&, net::WaitReadResult)>;
  // Reads `pc` on a task on `ex` until Close; read errors before Close are
  // skipped.
  static std::shared_ptr<PacketListener> Start(net::EnhancePacketConnPtr pc, std::string addr,
                                               boost::asio::any_io_executor ex,
                                               OnPacket on_packet);
  ~PacketListener();
  std::string RawAddress() const { return addr_; }
  std::string Address() const;
  Result<void> Close();

 private:
  PacketListener() = default;
  net::EnhancePacketConnPtr conn_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// A datagram from a client of a listening UDP socket; answers go back to that
// client from the same socket, framed by WriteBack in the subclass.
class ReplyPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ReplyPacket(net::EnhancePacketConnPtr pc, net::Socksaddr client,
              std::span<const uint8_t> payload, std::function<void()> put)
      : pc_(std::move(pc)), client_(std::move(client)), payload_(payload), put_(std::move(put)) {}
  ~ReplyPacket() override { Drop(); }

  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override;
  net::Socksaddr LocalAddr() const override { return client_; }
  net::Socksaddr InAddr() const override { return pc_->LocalAddr(); }

 protected:
  const net::EnhancePacketConnPtr pc_;
  const net::Socksaddr client_;

 private:
  std::mutex mu_;
  std::span<const uint8_t> payload_;
  std::function<void()> put_;
};

}  // namespace quarl::listener
