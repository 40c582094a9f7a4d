// The Hysteria outbound (version 1): TCP connections and UDP flows through
// one Hysteria client (proxycore/transport/hysteria/core) per adapter, which
// connects on first use, sends the entry's rates and auth in its hello and
// paces with Brutal at the rate the server accepts. The packet layer is
// plain UDP, XPlus-obfuscated (`obfs`), hopping over `ports`, or the
// "wechat-video" header.
//
//   auto h = outbound::NewHysteria(option);               // contacts nothing
//   auto c = co_await (*h)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxycore/adapter/outbound/options.h"
#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/transport/hysteria/core/client.h"

namespace quarl::outbound {

struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int64_t UpSpeed = 0;  // Mbps
  std::string Down;
  int64_t DownSpeed = 0;  // Mbps
  std::string Auth;       // standard Base64
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int64_t HopInterval = 0;  // seconds
  static const structure::Record<HysteriaOption>& Fields();

  // Upload and download rates in bytes per second.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, std::shared_ptr<constant::Dialer> d, HysteriaOption opt);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const HysteriaOption& option() const { return option_; }
  const hysteria::ClientOptions& clientOptions() const { return client_->options(); }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);
  hysteria::PacketDialer Dialer(ContextPtr ctx) const;

  HysteriaOption option_;
  hysteria::ClientPtr client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace quarl::outbound
