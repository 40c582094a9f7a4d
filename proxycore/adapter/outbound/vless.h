// The VLESS outbound: a carrier to the server (TCP, WebSocket, HTTP/2,
// HTTP header camouflage or a gRPC tunnel), TLS (optionally REALITY or
// ECH), then the VLESS request, optionally under the Vision flow. UDP goes
// over the same kind of stream as XUDP (the default) or as plain
// length-prefixed datagrams to one destination.
//
//   auto v = outbound::NewVless(option);            // Result<std::shared_ptr<Vless>>
//   auto c = co_await (*v)->DialContext(ctx, metadata);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxycore/adapter/outbound/base.h"
#include "proxycore/adapter/outbound/options.h"
#include "proxycore/transport/gun/gun.h"
#include "proxycore/transport/vless/encryption/encryption.h"
#include "proxycore/transport/vless/vless.h"

namespace quarl::outbound {

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
  static const structure::Record<VlessOption>& Fields();
};

class Vless final : public Base {
 public:
  Vless(BaseOption base, std::shared_ptr<constant::Dialer> d, VlessOption opt,
        vless::Client client);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  // Every layer over an open connection to the server.
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr m);
  // A stream opened for a UDP metadata as a packet connection.
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(
      ContextPtr ctx, net::ConnPtr c, constant::MetadataPtr m);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;
  const VlessOption& option() const { return option_; }
  bool packet_addr() const { return packet_addr_; }

 private:
  friend Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);
  // The encryption layer and the VLESS request (only).
  asio::awaitable<Result<net::ConnPtr>> StreamConnInner(ContextPtr ctx, net::ConnPtr c,
                                                        const constant::Metadata& m);
  asio::awaitable<Result<net::ConnPtr>> StreamTLSConn(ContextPtr ctx, net::ConnPtr c, bool h2);
  // The server's host, without the port.
  std::string ServerHost() const;
  // A tunnel stream on the shared gRPC transport, or nothing without one.
  asio::awaitable<Result<net::ConnPtr>> GunStream(ContextPtr ctx);

  VlessOption option_;
  vless::Client client_;
  bool packet_addr_ = false;
  vless::encryption::ClientPtr encryption_;  // absent for "" and "none"
  std::optional<ECHConfig> ech_;
  std::optional<RealityConfig> reality_;
  Result<std::optional<vmess::TLSConfig>> gun_tls_ = std::optional<vmess::TLSConfig>();
  gun::Config gun_config_;
  gun::TransportPtr transport_;
};
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace quarl::outbound
