#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/adapter/outbound/tls.h"

namespace quarl::outbound {

StreamProxy::StreamProxy(BaseOption base, std::shared_ptr<constant::Dialer> d,
                         std::string dialer_proxy, ca::TLSConfigPtr tls)
    : Base(std::move(base), std::move(d)),
      tls_(std::move(tls)),
      dialer_proxy_(std::move(dialer_proxy)) {}

constant::ProxyInfo StreamProxy::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = dialer_proxy_;
  return i;
}

asio::awaitable<Result<constant::ConnPtr>> StreamProxy::DialContext(ContextPtr ctx,
                                                                    constant::MetadataPtr m) {
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, m);
  if (!s) {
    (void)(*c)->Close();
    co_return Unexpected(s.error());
  }
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<net::ConnPtr>> StreamProxy::ServerTLS(ContextPtr ctx, net::ConnPtr c) {
  if (!tls_) co_return c;
  auto t = co_await TLSClient(ctx, c, tls_);
  if (!t) co_return Unexpected(Wrapf(t.error(), "{} connect error: {}", Addr(), t.error()));
  co_return *t;
}

template <typename Option>
Result<ca::TLSConfigPtr> ServerTLSConfig(const Option& o, std::string server_name) {
  auto base = std::make_shared<ca::TLSConfig>();
  base->InsecureSkipVerify = o.SkipCertVerify;
  base->ServerName = std::move(server_name);
  ca::Option opt;
  opt.TLSConfig = base;
  opt.Fingerprint = o.Fingerprint;
  opt.Certificate = o.Certificate;
  opt.PrivateKey = o.PrivateKey;
  return ca::GetTLSConfig(opt);
}

template Result<ca::TLSConfigPtr> ServerTLSConfig(const HttpOption&, std::string);
template Result<ca::TLSConfigPtr> ServerTLSConfig(const Socks5Option&, std::string);
template Result<ca::TLSConfigPtr> ServerTLSConfig(const WebsocketEntry&, std::string);

}  // namespace quarl::outbound
