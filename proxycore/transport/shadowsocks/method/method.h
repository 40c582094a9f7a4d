// The Shadowsocks client methods: one object per configured server that
// opens proxied streams and datagram sessions over connections the caller
// made. Method names are exact ("aes-128-gcm", "2022-blake3-aes-128-gcm",
// "none", ...); the 2022 methods take a base64 key (or "iPSK:...:uPSK" list)
// in place of the password.
//
//   auto m = shadowsocks::CreateMethod("aes-256-gcm", password, ntp::Now);
//   auto c = co_await (*m)->DialConn(tcp, dest);          // request written now
//   auto e = (*m)->DialEarlyConn(tcp, dest);              // request with the first write
//   auto pc = (*m)->DialPacketConn(udp, server);          // each datagram names its target
//
// A Method is immutable and shared by any number of connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/relay.h"

namespace quarl::shadowsocks {

namespace asio = boost::asio;

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;

class Method {
 public:
  virtual ~Method() = default;
  // Wraps `c` and writes the request for `dest` at once; its error is
  // returned.
  virtual asio::awaitable<Result<net::ConnPtr>> DialConn(net::ConnPtr c,
                                                         const net::Socksaddr& dest) = 0;
  // Wraps `c`; the request leaves together with the first write, or alone
  // when the first thing the caller does is read.
  virtual net::ConnPtr DialEarlyConn(net::ConnPtr c, const net::Socksaddr& dest) = 0;
  // Datagrams through the server at `server`; every datagram carries its
  // destination, replies their source.
  virtual net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, net::Socksaddr server) = 0;
};
using MethodPtr = std::shared_ptr<Method>;

// "unknown method: NAME" for a name not listed; the 2022 methods refuse a
// key that is not base64 of exactly the key length, and a key list with a
// ChaCha method.
Result<MethodPtr> CreateMethod(std::string_view method, std::string_view password, TimeFunc now);

// The SOCKS form of an address (type 1, 3 or 4); nothing for an invalid one
// or a name over 255 bytes.
std::optional<std::vector<uint8_t>> EncodeAddr(const net::Socksaddr& a);
// The SOCKS address at the start of `b` and its length.
std::optional<std::pair<net::Socksaddr, size_t>> DecodeAddr(std::span<const uint8_t> b);

namespace internal {

// A client stream whose request is sent once: with the first write, or on
// its own when a read comes first. Concurrent first read and write wait for
// whichever sends it.
class EarlyRequestConn : public net::WrapperConn, public net::HandshakeDeferrer {
 public:
  using WrapperConn::WrapperConn;
  bool NeedHandshake() const override;

  // Sends the request (with `payload`, possibly empty) unless it went
  // already; true when this call sent it.
  asio::awaitable<Result<bool>> EnsureRequest(std::span<const uint8_t> payload);

 protected:
  // Writes the request together with `payload`.
  virtual asio::awaitable<Result<void>> SendRequest(std::span<const uint8_t> payload) = 0;

 private:
  mutable std::mutex mu_;
  bool started_ = false;
  std::shared_ptr<net::Event> done_;
  std::optional<Error> err_;
};

}  // namespace internal

}  // namespace quarl::shadowsocks
