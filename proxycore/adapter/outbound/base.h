// The outbound adapters' common parts: the adapter interface with dial
// options, the `Base` every adapter embeds, the options every proxy entry
// shares, the connection wrappers that carry the proxy chain, and small
// helpers for SOCKS addresses, proxy-server UDP addresses and bandwidths.
//
//   class Foo : public outbound::Base {
//    public:
//     explicit Foo(const FooOption& o) : Base(BaseFromOption("foo", o.basic, ...)) {}
//     asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
//                                                            constant::MetadataPtr m) override {
//       auto c = co_await dialer()->DialContext(ctx, "tcp", Addr());
//       ...
//       co_return outbound::NewConn(*c, *this);      // chain starts with "foo"
//     }
//   };
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/component/dialer/dialer.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/constant/dns.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::outbound {

namespace asio = boost::asio;

// An outbound adapter of this package.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  // The dialer options the adapter's settings ask for, in a fixed order.
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  // Gives a UDP destination without IP one, the way this adapter wants.
  virtual asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx,
                                                   constant::MetadataPtr metadata) = 0;
};

// The keys every proxy entry may carry beside its type's own.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::string IPVersion;
  std::string DialerProxy;
  // Not read from the entry: the provider the entry came from.
  std::string ProviderName;

  static const structure::Record<BasicOption>& Fields();
};

struct BaseOption {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type = constant::AdapterType::kDirect;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::kDualStack;
};
// The `Base` fields an adapter takes from its entry's shared keys.
BaseOption BaseFromBasic(std::string name, std::string addr, constant::AdapterType type,
                         bool udp, const BasicOption& basic);

// "host:port", bracketing a host with a colon.
std::string JoinAddr(std::string_view host, int64_t port);

class Base : public ProxyAdapter {
 public:
  explicit Base(BaseOption opt, std::shared_ptr<constant::Dialer> dialer = nullptr);

  std::string Name() const override { return opt_.Name; }
  // A version-6 UUID made on first use and kept.
  std::string Id() const;
  constant::AdapterType Type() const override { return opt_.Type; }
  std::string Addr() const override { return opt_.Addr; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr metadata) override;
  bool SupportUDP() const override { return opt_.UDP; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) const override { return nullptr; }
  Result<void> Close() override { return {}; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<nlohmann::ordered_json> MarshalJSON() const override;
  std::vector<dialer::Option> DialOptions() const override;
  // Resolves a missing destination IP with the DNS settings' resolver, the
  // system's without them (IPv4 first).
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx,
                                           constant::MetadataPtr metadata) override;

  const BaseOption& base_option() const { return opt_; }
  const std::shared_ptr<constant::Dialer>& dialer() const { return dialer_; }

 protected:
  BaseOption opt_;
  std::shared_ptr<constant::Dialer> dialer_;

 private:
  mutable std::once_flag id_once_;
  mutable std::string id_;
};

// Sets the destination IP of `m` to its host name's address by `r` (IPv4
// first; the system's resolver when `r` is null).
asio::awaitable<Result<void>> ResolveMetadataIP(ContextPtr ctx, constant::Metadata& m,
                                                resolver::ResolverPtr r);

// The adapter's dialer: through the named proxy when `dialer-proxy` is set
// (the adapter's own options then do not apply), else the core dialer.
std::shared_ptr<constant::Dialer> NewDialer(const BasicOption& basic,
                                            std::vector<dialer::Option> options);

// Something a connection can keep alive while it is in use.
class AddRef {
 public:
  virtual ~AddRef() = default;
  virtual void AddReference(std::shared_ptr<void> ref) = 0;
};

// Every adapter returns its connections through these: the chain starts with
// the adapter's name.
constant::ConnPtr NewConn(net::ConnPtr c, const ProxyAdapter& adapter);
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, ProxyAdapter& adapter);

// The SOCKS address of the destination: the host name when set (over 255
// bytes refused), else the IP, else an empty name.
Result<socks5::Addr> SerializesSocksAddr(const constant::Metadata& metadata);

// The UDP address of a proxy server "host:port", resolved with the
// proxy-server resolver by `prefer` (IPv4 first unless told otherwise).
asio::awaitable<Result<netip::AddrPort>> ResolveUDPAddr(ContextPtr ctx, std::string network,
                                                        std::string address,
                                                        constant::DNSPrefer prefer);

// Bytes per second of "100 Mbps", "10 MBps", "1Gbps", or a bare number of
// megabits; 0 for anything else.
uint64_t StringToBps(std::string_view text);

// Closes the inner adapter once, after the last holder (the proxy table,
// the proxy wrapper, every live connection) lets go, or when asked.
class AutoCloseProxyAdapter final : public ProxyAdapter {
 public:
  explicit AutoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> inner);
  ~AutoCloseProxyAdapter() override;
  // A shared handle whose last release closes the adapter.
  static std::shared_ptr<AutoCloseProxyAdapter> Make(std::shared_ptr<ProxyAdapter> inner);

  std::string Addr() const override { return inner_->Addr(); }
  Result<void> Close() override;
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr metadata) override;
  Result<nlohmann::ordered_json> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) const override {
    return inner_->Unwrap(m, touch);
  }
  std::vector<dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(m));
  }
  const std::shared_ptr<ProxyAdapter>& inner() const { return inner_; }

 private:
  std::shared_ptr<ProxyAdapter> inner_;
  std::once_flag once_;
  std::optional<Error> close_err_;
  std::weak_ptr<AutoCloseProxyAdapter> self_;
};

}  // namespace quarl::outbound
