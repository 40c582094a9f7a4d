// What an inbound hands to the routing engine, and how the engine holds UDP
// sessions.
//
// Inbounds call `Tunnel::HandleTCPConn` for every accepted stream and
// `HandleUDPPacket` for every received datagram:
//
//   tunnel->HandleUDPPacket(std::make_shared<MyPacket>(...), metadata);
//
// Inside the engine each datagram becomes a `PacketAdapter` keyed by the
// client's address, so all datagrams from one client address share one
// session (one `PacketSender`) in the `NatTable`.
//
// `Tunnel`, `NatTable` and `PacketSender::Send` are called from many threads at
// once; `PacketSender::Process` runs on one task per session; a
// `WriteBackProxy` replaces its target atomically while replies are written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/constant/metadata.h"

namespace quarl::constant {

// The reply path to one client. (Its one operation is `WriteBack`, which C++
// reserves for a constructor inside a class of that name, hence the name.)
class WriteBackTarget {
 public:
  virtual ~WriteBackTarget() = default;
  // Sends `data` to the client as coming from `from` (the source the client
  // must see); gives the count written.
  virtual asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                                    net::Socksaddr from) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBackTarget>;

// One datagram an inbound received.
class UDPPacket : public WriteBackTarget {
 public:
  virtual std::span<const uint8_t> Data() const = 0;
  // Releases the datagram's buffer; called once, when the engine is done with
  // the datagram or cannot take it. `Data` is invalid afterwards.
  virtual void Drop() = 0;
  // The client that sent it; its text form is the session key.
  virtual net::Socksaddr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Optional extra of a `UDPPacket` (find it with dynamic_cast).
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  // The local socket address at which the datagram arrived.
  virtual net::Socksaddr InAddr() const = 0;
};

// A reply path whose target can be replaced while replies flow (the engine
// points it at the client's latest datagram).
class WriteBackProxy : public WriteBackTarget {
 public:
  virtual void UpdateWriteBack(WriteBackPtr target) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// A datagram that knows its flow.
class PacketAdapter : public UDPPacket {
 public:
  // The session key: the text form of the client's address.
  virtual const std::string& Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Wraps `packet` with its flow; the key is `packet->LocalAddr().String()`.
// `Data`, `Drop`, `LocalAddr` and `WriteBack` pass through to `packet`.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// The sending side of one UDP session of the routing engine.
class PacketSender {
 public:
  virtual ~PacketSender() = default;

  // Records that the destination as received (its host name, else its
  // address) went to the resolved address, and which received address a
  // reply from the resolved one stands for. Existing entries stay.
  virtual void AddMapping(const constant::Metadata& original,
                          const constant::Metadata& resolved) = 0;
  // Ends the session: later `Send` calls and queued packets are dropped.
  virtual void Close() = 0;
  // Applies what sniffing found to `metadata` before the first packet is
  // routed; the plain sender succeeds at once.
  virtual asio::awaitable<Result<void>> DoSniff(MetadataPtr metadata) = 0;
  // The session's sending loop; returns after `Close`.
  virtual asio::awaitable<void> Process(PacketConnPtr conn, WriteBackProxyPtr write_back) = 0;
  // For a reply from `from`, the address the client sent to (or `from`).
  virtual netip::Addr RestoreReadFrom(const netip::Addr& from) const = 0;
  // Queues the packet without waiting; drops it (calling `Drop`) when the
  // session is closed or its queue is full.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The per-remote lock of `NatTable::GetOrCreateLockForLocalConn`: whoever
// creates the socket for a remote holds `mu`; others wait on `cond` until it
// is stored. Waits must be short: they may run on I/O threads.
struct LocalConnLock {
  std::mutex mu;
  std::condition_variable cond;
};
using LocalConnLockPtr = std::shared_ptr<LocalConnLock>;

// The routing engine's UDP sessions, keyed by the session key of
// `PacketAdapter`. The `ForLocalConn` members serve inbounds that answer each
// remote from a socket bound to that remote's address (transparent proxy).
class NatTable {
 public:
  virtual ~NatTable() = default;

  // Stores the socket answering for `remote_key` within the session; false,
  // storing nothing, when the session does not exist.
  virtual bool AddForLocalConn(std::string_view key, std::string_view remote_key,
                               net::PacketConnPtr conn) = 0;
  virtual void Delete(std::string_view key) = 0;
  // Drops every session with its sockets.
  virtual void Clear() = 0;
  virtual void DeleteForLocalConn(std::string_view key, std::string_view remote_key) = 0;
  virtual void DeleteLockForLocalConn(std::string_view key, std::string_view remote_key) = 0;
  // The stored socket, or nullptr.
  virtual net::PacketConnPtr GetForLocalConn(std::string_view key, std::string_view remote_key) = 0;
  // The session's sender and true when it existed; otherwise `make`'s result,
  // stored (one winner when several threads race), and false.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(
      std::string_view key, const std::function<PacketSenderPtr()>& make) = 0;
  // The per-remote lock and whether it existed; nullptr when the session does
  // not exist.
  virtual std::pair<LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(
      std::string_view key, std::string_view remote_key) = 0;
  // Visits the session's sockets until `visit` returns false.
  virtual void RangeForLocalConn(
      std::string_view key,
      const std::function<bool(std::string_view remote_key, const net::PacketConnPtr& conn)>&
          visit) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

// The routing engine as inbounds see it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes over an accepted connection.
  virtual void HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) = 0;
  // Takes one received datagram; the engine forwards it or drops it.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual NatTablePtr NatTable() = 0;
  // For an inbound that speaks to the destination itself (a forwarded HTTP
  // request): the connection to the outbound the rules choose for
  // `metadata`, dialled and counted like a whole road's. ErrNoSupport when
  // the road needs the client's own bytes (sniffing) or this engine only
  // takes whole connections: the caller then hands one to HandleTCPConn.
  virtual asio::awaitable<Result<net::ConnPtr>> DialTCP(MetadataPtr metadata);
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// The option record of one listener.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // Whether `other` describes the same listener.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

// One configured listener.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The addresses it serves, as text.
  virtual std::string Address() const = 0;
  virtual Result<void> Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts serving; every connection and datagram goes to `tunnel`.
  virtual Result<void> Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  // The configured listen address with each port, "host:port" joined by ",".
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// A listener serving several addresses.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::Socksaddr> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Config() const = 0;
};

}  // namespace quarl::constant
