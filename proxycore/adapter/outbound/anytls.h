// The AnyTLS outbound: every connection is one stream of a pooled AnyTLS
// session (TLS to the server, optionally with a browser-like hello); UDP
// travels as UDP over TCP version 2 inside one such stream.
//
//   auto a = outbound::NewAnyTLS(option);            // contacts nothing yet
//   auto c = co_await (*a)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxycore/adapter/outbound/base.h"
#include "proxycore/adapter/outbound/options.h"
#include "proxycore/transport/anytls/client.h"

namespace quarl::outbound {

struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  int64_t IdleSessionCheckInterval = 30;
  int64_t IdleSessionTimeout = 30;
  int64_t MinIdleSession = 0;
  static const structure::Record<AnyTLSOption>& Fields();
};

class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, std::shared_ptr<constant::Dialer> d, AnyTLSOption opt,
         anytls::ClientPtr client);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Ends every session of the client.
  Result<void> Close() override;
  const AnyTLSOption& option() const { return option_; }
  const anytls::ClientPtr& client() const { return client_; }

 private:
  AnyTLSOption option_;
  anytls::ClientPtr client_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace quarl::outbound
