// The stream and packet connection abstractions every part of the core speaks.
//
// A `Conn` is a byte stream driven by C++20 coroutines on Boost.Asio:
//
//   asio::awaitable<Result<void>> Echo(net::ConnPtr c) {
//     std::array<uint8_t, 4096> buf;
//     for (;;) {
//       auto n = co_await c->Read(buf);
//       if (!n) co_return n.error().Is(ErrEOF) ? Result<void>{} : Unexpected(n.error());
//       if (auto w = co_await c->Write({buf.data(), *n}); !w) co_return Unexpected(w.error());
//     }
//   }
//
// Wrappers (buffered, deadline, tracker, protocol layers) implement the same
// interface around an inner connection and answer the wrapper protocol
// (`Upstream`, `ReaderReplaceable`, `WriterReplaceable`, `ReadCached`) so that
// the relay can step past layers that add nothing to the byte stream.
//
// Thread rules: one task reads and one task writes at a time; `Close` and the
// deadline setters may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::net {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
// A deadline; the zero value (`Deadline{}`) means "no deadline".
using Deadline = Clock::time_point;

// A SOCKS-style address: an IP address or a domain name, and a port.
struct Socksaddr {
  netip::Addr addr;  // valid when the destination is an address
  std::string fqdn;  // non-empty when the destination is a name
  uint16_t port = 0;

  static Socksaddr FromAddrPort(const netip::AddrPort& ap) { return {ap.addr(), {}, ap.port()}; }
  static Socksaddr FromFqdn(std::string name, uint16_t port) { return {{}, std::move(name), port}; }
  // Parses "host:port"; an IP literal host becomes `addr`, anything else `fqdn`.
  static std::optional<Socksaddr> Parse(std::string_view text);

  bool IsIP() const { return addr.IsValid(); }
  bool IsFqdn() const { return !addr.IsValid() && !fqdn.empty(); }
  bool IsValid() const { return IsIP() || IsFqdn(); }
  netip::AddrPort AddrPort() const { return {addr, port}; }
  // "host:port", bracketing IPv6; the fqdn wins when both are set.
  std::string String() const;

  friend bool operator==(const Socksaddr&, const Socksaddr&) = default;
};

class Conn;
using ConnPtr = std::shared_ptr<Conn>;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `buf` (unless it is empty). End of stream is
  // reported as ErrEOF, a passed read deadline as ErrDeadlineExceeded.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Reads as Read does, filling `buf` and then `more` (one vectored read
  // where the connection can); returns the count over both. The default
  // reads into `buf` only.
  virtual asio::awaitable<Result<size_t>> ReadV(std::span<uint8_t> buf,
                                                std::span<uint8_t> more) {
    (void)more;
    return Read(buf);
  }
  // Writes all of `buf` or fails; returns the count written.
  virtual asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) = 0;
  // Closes both directions; pending reads and writes end with ErrClosed.
  // Idempotent: a second call succeeds and does nothing.
  virtual Result<void> Close() = 0;
  // Half-close: the peer sees end of stream, this side can still read. The
  // default looks for the capability further in (`Upstream`).
  virtual Result<void> CloseWrite();

  virtual Socksaddr LocalAddr() const = 0;
  virtual Socksaddr RemoteAddr() const = 0;

  // Absolute deadlines; `Deadline{}` clears. A pending operation whose
  // deadline passes ends with ErrDeadlineExceeded.
  virtual Result<void> SetDeadline(Deadline d);
  virtual Result<void> SetReadDeadline(Deadline d) = 0;
  virtual Result<void> SetWriteDeadline(Deadline d) = 0;

  // The executor the connection's I/O runs on.
  virtual asio::any_io_executor GetExecutor() const = 0;

  // Wrapper protocol: the connection this one wraps, or nullptr.
  virtual Conn* Upstream() const { return nullptr; }
  // True when reads may go straight to `Upstream()`, bypassing this layer.
  virtual bool ReaderReplaceable() const { return false; }
  // True when writes may go straight to `Upstream()`.
  virtual bool WriterReplaceable() const { return false; }
  // True when the reader is not replaceable yet but may become so.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // True when the writer is not replaceable yet but may become so.
  virtual bool WriterPossiblyReplaceable() const { return false; }
  // Bytes this layer holds that must be delivered before anything read from
  // `Upstream()`; handed over once, empty afterwards.
  virtual std::vector<uint8_t> ReadCached() { return {}; }

  // Counting that survives the relay stepping past this layer: a replaceable
  // layer that accounts for bytes (the connection tracker) returns a function
  // the relay calls with every count it moves through the layers below
  // (reader and writer unwrapping with counters). Empty when the layer does
  // not count.
  using ByteCounter = std::function<void(size_t)>;
  virtual ByteCounter ReadCounter() const { return {}; }
  virtual ByteCounter WriteCounter() const { return {}; }
};

// A layer around `inner_` that forwards closing, addresses, deadlines and the
// executor to it and names it as its `Upstream`; a layer derives from it and
// overrides what it does differently.
class WrapperConn : public Conn {
 public:
  explicit WrapperConn(ConnPtr inner) : inner_(std::move(inner)) {}

  Result<void> Close() override { return inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  Conn* Upstream() const override { return inner_.get(); }

 protected:
  ConnPtr inner_;
};

// Looks through wrappers (via `Upstream`) for the first connection of type T.
template <typename T>
T* Cast(Conn* c) {
  for (; c; c = c->Upstream()) {
    if (auto* t = dynamic_cast<T*>(c)) return t;
  }
  return nullptr;
}

// A packet (datagram) connection with SOCKS-style addresses.
class PacketConn;
using PacketConnPtr = std::shared_ptr<PacketConn>;

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  struct Packet {
    size_t n = 0;
    Socksaddr from;
  };
  // Reads one datagram into `buf`; a datagram longer than `buf` is cut to
  // its size (no error).
  virtual asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) = 0;
  // Sends one datagram to `to`; returns the payload length.
  virtual asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                  const Socksaddr& to) = 0;
  virtual Result<void> Close() = 0;
  virtual Socksaddr LocalAddr() const = 0;

  virtual Result<void> SetDeadline(Deadline d);
  virtual Result<void> SetReadDeadline(Deadline d) = 0;
  virtual Result<void> SetWriteDeadline(Deadline d) = 0;
  virtual asio::any_io_executor GetExecutor() const = 0;

  virtual PacketConn* Upstream() const { return nullptr; }
};

}  // namespace quarl::net
