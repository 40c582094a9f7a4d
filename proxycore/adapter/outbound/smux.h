// The multiplexing wrapper: any proxy entry with `smux: {enabled: true}`
// carries its TCP streams (and, unless `only-tcp`, its UDP sessions) as
// streams of multiplexing sessions whose carriers are ordinary connections
// through the wrapped adapter to the reserved destination.
//
//   auto wrapped = outbound::NewSmux(smux_option, socks5_adapter);  // Result
//   auto conn = co_await (*wrapped)->DialContext(ctx, metadata);
#pragma once

#include <memory>

#include "proxycore/adapter/outbound/base.h"
#include "proxycore/adapter/outbound/options.h"
#include "proxycore/transport/mux/mux.h"

namespace quarl::outbound {

class Smux final : public ProxyAdapter {
 public:
  Smux(std::shared_ptr<ProxyAdapter> adapter, mux::ClientPtr client, bool only_tcp);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUDP() const override;
  bool SupportUOT() const override;
  constant::ProxyInfo ProxyInfo() const override;
  // Ends every carrier and stream, then closes the wrapped adapter.
  Result<void> Close() override;

  std::string Name() const override { return adapter_->Name(); }
  std::string Addr() const override { return adapter_->Addr(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  Result<nlohmann::ordered_json> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) const override {
    return adapter_->Unwrap(m, touch);
  }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(m));
  }

  const std::shared_ptr<ProxyAdapter>& adapter() const { return adapter_; }
  const mux::ClientPtr& client() const { return client_; }

 private:
  std::shared_ptr<ProxyAdapter> adapter_;
  mux::ClientPtr client_;
  bool only_tcp_;
};

// "unknown protocol: <name>" for a protocol other than smux, yamux, h2mux.
Result<std::shared_ptr<Smux>> NewSmux(const SmuxOption& option,
                                      std::shared_ptr<ProxyAdapter> adapter);

}  // namespace quarl::outbound
