#include <openssl/evp.h>

#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/context/exclusive.h"
#include "proxycore/common/net/buffered.h"

namespace quarl::outbound {

namespace {

constexpr std::string_view kUserAgent = "quarl.vell";
constexpr size_t kHeadLimit = 4096;

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

asio::awaitable<Result<void>> WithContextWatch(ContextPtr ctx, net::Conn& c,
                                               asio::awaitable<Result<void>> op) {
  // Closing the connection is what cuts a handshake short.
  // Exclusive: `c` is only borrowed, so no close may run after the watch ends.
  auto reg = OnDoneExclusive(ctx, [&c] { (void)c.Close(); });
  auto r = co_await std::move(op);
  bool stopped = reg.Stop();
  if (!stopped && ctx->Err()) co_return Unexpected(*ctx->Err());
  co_return r;
}

const structure::Record<HttpOption>& HttpOption::Fields() {
  static const auto r =
      structure::Record<HttpOption>("HttpOption")
          .Embed("BasicOption", &HttpOption::Basic)
          .Field("Name", &HttpOption::Name, R"(proxy:"name")")
          .Field("Server", &HttpOption::Server, R"(proxy:"server")")
          .Field("Port", &HttpOption::Port, R"(proxy:"port")")
          .Field("UserName", &HttpOption::UserName, R"(proxy:"username,omitempty")")
          .Field("Password", &HttpOption::Password, R"(proxy:"password,omitempty")")
          .Field("TLS", &HttpOption::TLS, R"(proxy:"tls,omitempty")")
          .Field("SNI", &HttpOption::SNI, R"(proxy:"sni,omitempty")")
          .Field("SkipCertVerify", &HttpOption::SkipCertVerify,
                 R"(proxy:"skip-cert-verify,omitempty")")
          .Field("Fingerprint", &HttpOption::Fingerprint, R"(proxy:"fingerprint,omitempty")")
          .Field("Certificate", &HttpOption::Certificate, R"(proxy:"certificate,omitempty")")
          .Field("PrivateKey", &HttpOption::PrivateKey, R"(proxy:"private-key,omitempty")")
          .Field("Headers", &HttpOption::Headers, R"(proxy:"headers,omitempty")");
  return r;
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& o) {
  ca::TLSConfigPtr tls;
  if (o.TLS) {
    auto cfg = ServerTLSConfig(o, o.SNI.empty() ? o.Server : o.SNI);
    if (!cfg) return Unexpected(cfg.error());
    tls = *cfg;
  }
  auto base = BaseFromBasic(o.Name, JoinAddr(o.Server, o.Port), constant::AdapterType::kHttp,
                            false, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  return std::make_shared<Http>(std::move(base), std::move(d), o, std::move(tls));
}

Http::Http(BaseOption base, std::shared_ptr<constant::Dialer> d, HttpOption opt,
           ca::TLSConfigPtr tls)
    : StreamProxy(std::move(base), std::move(d), opt.Basic.DialerProxy, std::move(tls)),
      option_(std::move(opt)) {}

asio::awaitable<Result<net::ConnPtr>> Http::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                              constant::MetadataPtr m) {
  auto t = co_await ServerTLS(ctx, std::move(c));
  if (!t) co_return Unexpected(t.error());
  auto bc = net::NewBufferedConn(*t);
  if (auto r = co_await WithContextWatch(ctx, *bc, ShakeHand(ctx, *bc, *m)); !r) {
    co_return Unexpected(r.error());
  }
  co_return net::ConnPtr(bc);
}

asio::awaitable<Result<void>> Http::ShakeHand(ContextPtr, net::Conn& c,
                                              const constant::Metadata& m) {
  auto& bc = static_cast<net::BufferedConn&>(c);
  std::string target = m.RemoteAddress();
  std::map<std::string, std::string> headers;
  headers["User-Agent"] = std::string(kUserAgent);
  headers["Proxy-Connection"] = "Keep-Alive";
  headers["Host"] = target;
  for (const auto& [k, v] : option_.Headers) headers[k] = v;
  if (!option_.UserName.empty() && !option_.Password.empty()) {
    headers["Proxy-Authorization"] = "Basic " + Base64(option_.UserName + ":" + option_.Password);
  }
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (auto w = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(req.data()),
                                          req.size()));
      !w) {
    co_return Unexpected(w.error());
  }

  // The response head byte by byte, so no tunnel byte is taken from the
  // buffer that the caller reads next.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kHeadLimit) co_return Unexpected(Error("http: response head too long"));
    auto b = co_await bc.ReadByte();
    if (!b) co_return Unexpected(b.error().Is(ErrEOF) ? ErrUnexpectedEOF : b.error());
    head.push_back(static_cast<char>(*b));
  }
  std::string_view line(head.data(), head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  auto sp = line.find(' ');
  if (!line.starts_with("HTTP/1.") || sp == std::string_view::npos || line.size() < sp + 4) {
    co_return Unexpected(Errorf("malformed HTTP response \"{}\"", line));
  }
  std::string_view status = line.substr(sp + 1);
  int code = 0;
  for (char ch : status.substr(0, 3)) {
    if (ch < '0' || ch > '9') co_return Unexpected(Errorf("malformed HTTP status code \"{}\"", status));
    code = code * 10 + (ch - '0');
  }
  if (code == 200) co_return Result<void>{};
  if (code == 407) co_return Unexpected(Error("HTTP need auth"));
  if (code == 405) co_return Unexpected(Error("CONNECT method not allowed by proxy"));
  if (code >= 500) co_return Unexpected(Error(std::string(status)));
  co_return Unexpected(Errorf("can not connect remote err code: {}", code));
}

}  // namespace quarl::outbound
