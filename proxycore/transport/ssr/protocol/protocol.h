// ShadowsocksR protocols: the innermost layer of a ShadowsocksR connection,
// which authenticates and frames the plaintext (origin passes it unchanged;
// auth_sha1_v4, auth_aes128_md5/sha1 and auth_chain_a/b add an
// authentication frame and checked, padded data frames).
//
//   auto p = protocol::PickProtocol("auth_chain_a", {.Key = key, .Overhead = 5});
//   net::ConnPtr c = (*p)->StreamConn(ciphered, write_iv);
//   co_await c->Write(socks_addr);            // the first write: the destination
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/packet.h"

namespace quarl::ssr::protocol {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

struct Base {
  Bytes Key;
  int Overhead = 0;
  std::string Param;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Moves every complete frame at the front of `in` (from `in_pos`) into
  // `out`; an incomplete frame stays. Advances `in_pos`.
  virtual Result<void> Decode(Bytes& out, Bytes& in, size_t& in_pos) = 0;
  // The payload of one server datagram, a part of `pkt` (deciphered in place).
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) = 0;
  virtual Result<void> Encode(Bytes& out, std::span<const uint8_t> data) = 0;
  virtual Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) = 0;
  // Wrappers made from the proxy's object; each stream gets its own state.
  virtual net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c, Bytes iv) const = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// Exact names; adds the protocol's own overhead to `base.Overhead`.
// "protocol %s not supported" otherwise.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base base);

// The stream wrapper around one connection's protocol object.
class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr inner, ProtocolPtr p) : WrapperConn(std::move(inner)), p_(std::move(p)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  ProtocolPtr p_;
  Bytes decoded_, under_;
  size_t decoded_pos_ = 0, under_pos_ = 0;
};

// Datagrams through a protocol object's packet form.
class PacketConn final : public net::EnhancePacketConn {
 public:
  PacketConn(net::EnhancePacketConnPtr inner, ProtocolPtr p)
      : inner_(std::move(inner)), p_(std::move(p)) {}
  asio::awaitable<Result<net::WaitReadResult>> WaitReadFrom() override;
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return inner_.get(); }

 private:
  net::EnhancePacketConnPtr inner_;
  ProtocolPtr p_;
  std::mutex mu_;  // the packet form of auth_chain draws from one generator
};

// ---- pieces shared by the families, exposed for their tests ----

// How many leading bytes of the first write go into the authentication frame.
size_t GetDataLength(std::span<const uint8_t> data);

struct AuthData {
  uint8_t client_id[4] = {};
  uint32_t connection_id = 0;
};
// The proxy's client identity; `Next` gives one connection's copy.
class SharedAuth {
 public:
  AuthData Next();

 private:
  std::mutex mu_;
  AuthData d_;
};

// Appends time, client id and connection id (12 bytes).
void PutAuthData(Bytes& b, const AuthData& a);
// Appends the 16-byte AES-128-CBC identity block.
Result<void> PutEncryptedData(Bytes& b, const AuthData& a, std::span<const uint8_t> user_key,
                              std::string_view salt, uint16_t v1, uint16_t v2);

struct UserData {
  Bytes user_key;
  uint8_t user_id[4] = {};
};
// From the protocol-param "id:password"; `hash` (or none) digests the
// password. Falls back to `key` and a random id.
UserData InitUserData(std::string_view param, std::span<const uint8_t> key, std::string_view salt,
                      Bytes (*hash)(std::span<const uint8_t>));

inline const Error ErrCrashingBlocked = Error::Sentinel("ssr crashing blocked");

}  // namespace quarl::ssr::protocol
