// The Snell outbound: TCP to the server, optionally disguised by simple-obfs
// (HTTP or TLS form), the AEAD chunk stream keyed from the pre-shared key,
// then one Snell request per connection (versions 1 and 3) or per borrowed
// pooled connection (version 2). Version 3 also carries UDP inside a stream.
//
//   auto s = outbound::NewSnell(option);                 // contacts nothing
//   auto c = co_await (*s)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <string>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/component/pool/pool.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"

namespace quarl::snell {
class Pool;
}

namespace quarl::outbound {

struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Psk;
  bool UDP = false;
  int64_t Version = 0;
  structure::Value ObfsOpts;
  static const structure::Record<SnellOption>& Fields();
};

class Snell final : public Base {
 public:
  Snell(BaseOption base, std::shared_ptr<constant::Dialer> d, SnellOption opt,
        SimpleObfsOption obfs, int version, pool::MillisClock clock);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  // The stream layers and the request header over an open connection.
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr m);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

  int version() const { return version_; }
  const SimpleObfsOption& obfs() const { return obfs_; }
  // Idle pooled connections (version 2).
  size_t PoolIdle() const;

 private:
  SnellOption option_;
  SimpleObfsOption obfs_;
  int version_;
  shadowaead::CipherPtr cipher_;
  std::shared_ptr<snell::Pool> pool_;
};

// `clock` times the pool's idle connections (milliseconds); tests pass
// their own.
Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option,
                                        pool::MillisClock clock = pool::SteadyMillis);

}  // namespace quarl::outbound
