// The VMess outbound: a carrier chosen by `network` (plain TCP, WebSocket,
// HTTP/2, HTTP header, gRPC), optionally under TLS, with the VMess request
// on top; UDP as one destination per stream.
//
//   auto v = outbound::NewVmess(option);      // Result<std::shared_ptr<Vmess>>
//   auto c = co_await (*v)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <optional>

#include "proxycore/adapter/outbound/base.h"
#include "proxycore/adapter/outbound/options.h"
#include "proxycore/transport/gun/gun.h"
#include "proxycore/transport/vmess/aead/vmess.h"

namespace quarl::outbound {

struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UUID;
  int64_t AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
  static const structure::Record<VmessOption>& Fields();
};

class Vmess final : public Base {
 public:
  Vmess(BaseOption base, std::shared_ptr<constant::Dialer> d, VmessOption opt,
        std::shared_ptr<vmess::Client> client);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  // The carrier layers of `network` over an open connection to the server,
  // then the request.
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr m);
  // A UDP stream of this adapter as a packet connection.
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(
      ContextPtr ctx, net::ConnPtr c, constant::MetadataPtr m);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;
  const VmessOption& option() const { return option_; }

 private:
  friend Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);
  // The request on a carrier: the VMess stream (for UDP metadata the
  // library's stream that also offers datagrams).
  asio::awaitable<Result<net::ConnPtr>> Request(ContextPtr ctx, net::ConnPtr c,
                                                const constant::Metadata& m);
  // A carrier with the request on it, as a dial of `m` needs.
  asio::awaitable<Result<net::ConnPtr>> Dial(ContextPtr ctx, const constant::MetadataPtr& m);
  asio::awaitable<Result<net::ConnPtr>> Layers(ContextPtr ctx, net::ConnPtr c);
  vmess::TLSConfig CarrierTLS(std::vector<std::string> alpn) const;
  std::string HostPart() const;
  VmessOption option_;
  std::shared_ptr<vmess::Client> client_;
  std::optional<tls::RealityConfig> reality_;
  vmess::ECHConfigSource ech_;
  // network "grpc" only
  gun::Config gun_config_;
  gun::TransportPtr transport_;
};
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

// A stream without datagram operations of its own, as datagrams to and
// from one address.
class VmessPacketConn final : public net::PacketConn {
 public:
  VmessPacketConn(net::ConnPtr c, net::Socksaddr remote)
      : conn_(std::move(c)), remote_(std::move(remote)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override { return conn_->Close(); }
  net::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  net::ConnPtr conn_;
  net::Socksaddr remote_;
};

}  // namespace quarl::outbound
