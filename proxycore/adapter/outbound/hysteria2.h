// The Hysteria2 outbound: TCP connections and UDP flows through one
// Hysteria 2 client (proxycore/transport/hysteria2) per adapter, which
// connects on first use, resolves the server anew for every connection and
// hops among `ports` when given. The package's start-up step points the
// client's congestion hook at the controller selection by name.
//
//   auto h = outbound::NewHysteria2(option);             // contacts nothing
//   auto c = co_await (*h)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxycore/adapter/outbound/options.h"
#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/transport/hysteria2/client.h"

namespace quarl::outbound {

struct Hysteria2Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Ports;
  int64_t HopInterval = 0;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int64_t CWND = 0;
  int64_t UdpMTU = 0;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  static const structure::Record<Hysteria2Option>& Fields();
};

class Hysteria2 final : public Base {
 public:
  Hysteria2(BaseOption base, std::shared_ptr<constant::Dialer> d, Hysteria2Option opt);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const Hysteria2Option& option() const { return option_; }
  // The library settings built from the entry (ports, rates, windows).
  const hysteria2::ClientOptions& clientOptions() const { return client_opts_; }

 private:
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);
  Hysteria2Option option_;
  hysteria2::ClientOptions client_opts_;
  hysteria2::ClientPtr client_;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace quarl::outbound
