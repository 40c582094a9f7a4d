#include "proxycore/listener/hysteria2/hysteria2.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "proxycore/adapter/outbound/base.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/convert/url.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/dialer/sockopt.h"
#include "proxycore/component/http/http.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/listener/config/tls.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/log/log.h"

namespace quarl::listener::hysteria2 {

namespace asio = boost::asio;
namespace h2 = ::quarl::hysteria2;
namespace http3 = quic::http3;

std::string Hysteria2Server::String() const {
  nlohmann::ordered_json j{{"enable", Enable},
                           {"listen", Listen},
                           {"users", Users},
                           {"obfs", Obfs},
                           {"obfs-password", ObfsPassword},
                           {"certificate", Certificate},
                           {"private-key", PrivateKey},
                           {"client-auth-type", ClientAuthType},
                           {"client-auth-cert", ClientAuthCert},
                           {"ech-key", EchKey},
                           {"max-idle-time", MaxIdleTime},
                           {"alpn", ALPN},
                           {"up", Up},
                           {"down", Down},
                           {"ignore-client-bandwidth", IgnoreClientBandwidth},
                           {"masquerade", Masquerade},
                           {"cwnd", CWND},
                           {"udp-mtu", UdpMTU},
                           {"mux-option",
                            {{"padding", MuxOption.Padding},
                             {"brutal",
                              {{"enabled", MuxOption.Brutal.Enabled},
                               {"up", MuxOption.Brutal.Up},
                               {"down", MuxOption.Brutal.Down}}}}},
                           {"initial-stream-receive-window", InitialStreamReceiveWindow},
                           {"max-stream-receive-window", MaxStreamReceiveWindow},
                           {"initial-connection-receive-window", InitialConnectionReceiveWindow},
                           {"max-connection-receive-window", MaxConnectionReceiveWindow}};
  return j.dump();
}

namespace {

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? p : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

http3::Response Status(int code, std::string_view body = {}) {
  http3::Response r;
  r.status = code;
  if (!body.empty()) {
    r.headers = {{"content-type", "text/plain; charset=utf-8"}};
    r.body.assign(body.begin(), body.end());
  }
  return r;
}

std::string ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"}};
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// The files under `root`: a request path is cleaned of its query, and one
// with a ".." segment is refused, so nothing outside the root is read.
asio::awaitable<http3::Response> ServeFile(std::string root, http3::Request r) {
  if (r.method != "GET" && r.method != "HEAD") co_return Status(405, "405 method not allowed\n");
  std::string path = r.path.substr(0, r.path.find_first_of("?#"));
  if (path.empty() || path[0] != '/') path = "/" + path;
  std::stringstream segs(path);
  for (std::string seg; std::getline(segs, seg, '/');) {
    if (seg == "..") co_return Status(404, "404 page not found\n");
  }
  if (path.back() == '/') path += "index.html";
  std::ifstream f(root + path, std::ios::binary);
  if (!f) co_return Status(404, "404 page not found\n");
  std::ostringstream body;
  body << f.rdbuf();
  if (!f.good() && !f.eof()) co_return Status(404, "404 page not found\n");
  http3::Response resp;
  resp.status = 200;
  resp.headers = {{"content-type", ContentType(path)}};
  if (r.method == "GET") {
    const std::string b = body.str();
    resp.body.assign(b.begin(), b.end());
  }
  co_return resp;
}

// Each request onto `target`: its scheme and host, its path before the
// request's, both queries, with the client's own Host header; the target's
// answer (a redirect too) goes back as it came, an unreachable target
// gives 502.
asio::awaitable<http3::Response> ReverseProxy(convert::internal::Url target, http3::Request r) {
  std::string path = r.path, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::string base = target.raw_path;
  if (!base.empty() && base.back() == '/' && !path.empty() && path[0] == '/') base.pop_back();
  std::string url = target.scheme + "://" + target.host + base + path;
  std::string q = target.raw_query;
  if (!q.empty() && !query.empty()) q += "&";
  q += query;
  if (!q.empty()) url += "?" + q;
  http::Header header;
  for (const auto& h : r.headers) {
    if (h.name == "connection" || h.name == "keep-alive" || h.name == "transfer-encoding") continue;
    header[http::CanonicalHeaderKey(h.name)].push_back(h.value);
  }
  auto timed = Context::WithTimeout(Background(), std::chrono::seconds(15));
  std::vector<http::Option> options = {http::WithoutRedirects()};
  if (!r.authority.empty()) options.push_back(http::WithHost(r.authority));
  auto resp = co_await http::HttpRequest(timed.first, std::move(url), r.method, &header,
                                         std::string(r.body.begin(), r.body.end()),
                                         std::move(options));
  timed.second();
  if (!resp) co_return Status(502);
  http3::Response out;
  out.status = resp->StatusCode;
  for (const auto& [name, values] : resp->Headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" ||
        lower == "content-length") {
      continue;
    }
    for (const auto& v : values) out.headers.push_back({lower, v});
  }
  out.body.assign(resp->Body.begin(), resp->Body.end());
  co_return out;
}

}  // namespace

Result<http3::Handler> NewMasquerade(std::string_view url) {
  if (url.empty()) return http3::Handler{};
  auto u = convert::internal::ParseUrl(url);
  if (!u) return Unexpected(Wrapf(u.error(), "parse masquerade URL: {}", u.error().Message()));
  if (u->scheme == "file") {
    std::string root = u->raw_path;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return http3::Handler([root](http3::Request r) { return ServeFile(root, std::move(r)); });
  }
  if (u->scheme == "http" || u->scheme == "https") {
    return http3::Handler([t = *u](http3::Request r) { return ReverseProxy(t, std::move(r)); });
  }
  return Unexpected(Error("unknown masquerade URL scheme: " + u->scheme));
}

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  closed_ = true;
  for (auto& s : services_) s->Close();
  Result<void> out;
  for (auto& s : sockets_) {
    if (auto r = s->Close(); !r) out = r;
  }
  return out;
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& s : services_) out.push_back(s->Addr().String());
  return out;
}

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, Hysteria2Server server,
                        asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-HYSTERIA2"), inbound::WithSpecialRules("")};
  }
  auto h = handler::NewListenerHandler({.Tunnel = std::move(tunnel),
                                        .Type = constant::Type::kHysteria2,
                                        .Additions = std::move(additions),
                                        .UDPTimeout = std::chrono::nanoseconds(0),
                                        .MuxOption = server.MuxOption});
  if (!h) return Unexpected(h.error());

  h2::ServerOptions o;
  auto loader = ca::NewTLSKeyPairLoader(server.Certificate, server.PrivateKey);
  if (!loader) return Unexpected(loader.error());
  auto cert = (*loader)->Load();
  if (!cert) return Unexpected(cert.error());
  o.tls.Certificate = *cert;
  o.tls.ALPN = server.ALPN.empty() ? std::vector<std::string>{std::string(http3::kALPN)} : server.ALPN;
  if (auto r = ApplyQUICServerOptions({.Certificate = {},
                                        .PrivateKey = {},
                                        .ClientAuthType = server.ClientAuthType,
                                        .ClientAuthCert = server.ClientAuthCert,
                                        .EchKey = server.EchKey},
                                       o.tls);
      !r) {
    return Unexpected(r.error());
  }
  if (!server.Obfs.empty()) {
    if (server.ObfsPassword.empty()) return Unexpected(Error("missing obfs password"));
    if (server.Obfs != "salamander") return Unexpected(Errorf("unknown obfs type: {}", server.Obfs));
    o.salamander = server.ObfsPassword;
  }
  auto masq = NewMasquerade(server.Masquerade);
  if (!masq) return Unexpected(masq.error());
  o.masquerade = std::move(*masq);
  if (server.UdpMTU == 0) server.UdpMTU = 1197;
  o.udp_mtu = static_cast<size_t>(std::max<int64_t>(server.UdpMTU, 1));
  if (server.InitialStreamReceiveWindow) o.transport.max_stream_data = server.InitialStreamReceiveWindow;
  if (server.MaxStreamReceiveWindow) o.transport.max_window_stream = server.MaxStreamReceiveWindow;
  if (server.InitialConnectionReceiveWindow) o.transport.max_data = server.InitialConnectionReceiveWindow;
  if (server.MaxConnectionReceiveWindow) o.transport.max_window_data = server.MaxConnectionReceiveWindow;
  o.transport.max_streams_bidi = 1024;
  o.executors = [] { return inbound::NextConnExecutor(); };
  o.send_bps = outbound::StringToBps(server.Up);
  o.recv_bps = outbound::StringToBps(server.Down);
  o.ignore_client_bandwidth = server.IgnoreClientBandwidth;
  o.cwnd = server.CWND;
  for (const auto& [name, password] : server.Users) o.users[password] = name;
  handler::ListenerHandlerPtr hp = *h;
  o.on_stream = [hp](const std::string& user, net::ConnPtr s, net::Socksaddr dest, net::Socksaddr src) {
    auto ctx = Context::WithValue(Background(), std::string(handler::kUserKey), user);
    handler::InboundMetadata md;
    md.Source = src;
    md.Destination = dest;
    auto ex = s->GetExecutor();
    Spawn(ex, [](handler::ListenerHandlerPtr hp, ContextPtr ctx, net::ConnPtr s,
                 handler::InboundMetadata md) -> asio::awaitable<void> {
      if (auto r = co_await hp->NewConnection(ctx, s, std::move(md)); !r) (void)s->Close();
    }(hp, ctx, s, md));
  };
  o.on_udp = [hp](const std::string& user, net::PacketConnPtr pc, net::Socksaddr src) {
    auto ctx = Context::WithValue(Background(), std::string(handler::kUserKey), user);
    handler::InboundMetadata md;
    md.Source = src;
    auto ex = pc->GetExecutor();
    Spawn(ex, [](handler::ListenerHandlerPtr hp, ContextPtr ctx, net::PacketConnPtr pc,
                 handler::InboundMetadata md) -> asio::awaitable<void> {
      (void)co_await hp->NewPacketConnection(ctx, pc, std::move(md));
      (void)pc->Close();
    }(hp, ctx, pc, md));
  };

  ListenerPtr l(new Listener());
  l->config_ = server;
  for (const auto& addr : SplitComma(server.Listen)) {
    auto pc = inbound::ListenPacketContext(ex, "udp", addr);
    if (!pc) {
      (void)l->Close();
      return Unexpected(pc.error());
    }
    if (auto r = sockopt::UDPReuseaddr(pc->get()); !r) {
      log::Warnln("Failed to Reuse UDP Address: {}", r.error().Message());
    }
    l->sockets_.push_back(*pc);
    auto s = h2::Server::Start(*pc, o);
    if (!s) {
      (void)l->Close();
      return Unexpected(s.error());
    }
    l->services_.push_back(*s);
  }
  return l;
}

}  // namespace quarl::listener::hysteria2
