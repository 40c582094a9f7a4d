// The ShadowsocksR outbound: TCP to the server through three layers, an
// obfuscation, a classic stream cipher (or none) and a protocol; the first
// bytes written are the destination as a SOCKS address. Datagrams go
// straight to the server through the cipher's and the protocol's packet
// forms, each a SOCKS address and the payload.
//
//   auto s = outbound::NewShadowSocksR(option);          // contacts nothing
//   auto c = co_await (*s)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <string>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/ssr/obfs/obfs.h"
#include "proxycore/transport/ssr/protocol/protocol.h"

namespace quarl::outbound {

struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
  static const structure::Record<ShadowSocksROption>& Fields();
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, std::shared_ptr<constant::Dialer> d, ShadowSocksROption opt,
               core::CipherPtr cipher, ssr::obfs::ObfsPtr obfs,
               ssr::protocol::ProtocolPtr protocol);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  // The three layers and the destination over an open connection.
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr m);
  constant::ProxyInfo ProxyInfo() const override;
  const ShadowSocksROption& option() const { return option_; }

 private:
  ShadowSocksROption option_;
  core::CipherPtr cipher_;
  ssr::obfs::ObfsPtr obfs_;
  ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

// The datagram form: SOCKS address and payload inside the protocol's and
// the cipher's packet forms, all sent to the server's address.
class SSRPacketConn final : public net::EnhancePacketConn {
 public:
  SSRPacketConn(net::EnhancePacketConnPtr inner, net::Socksaddr server)
      : inner_(std::move(inner)), server_(std::move(server)) {}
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
  net::Socksaddr server_;
};

inline const Error ErrSSRParseAddr = Error::Sentinel("parse addr error");

}  // namespace quarl::outbound
