#include "app/services/http.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <mutex>
#include <map>

// Boost.URL 1.81 (compiled into this file) asserts on some valid URIs with an
// empty path, such as "a:?" or "a:[": a consistency check its release code
// does not need (it returns the right count). Its assertions stay off so that
// checked builds behave as release ones; they are back on below.
#define BOOST_DISABLE_ASSERTS
#include <boost/assert.hpp>
#include <boost/url.hpp>
#include <boost/url/src.hpp>
#undef BOOST_DISABLE_ASSERTS
#include <boost/assert.hpp>

namespace quarl::app {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

UrlError Err(UrlCode code, std::string description) { return UrlError{code, std::move(description), {}}; }

UrlError MapVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return Err(UrlCode::kServerCertificateUntrusted, "the certificate is not valid for this server");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Err(UrlCode::kServerCertificateHasUnknownRoot, "the certificate was signed by an unknown authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Err(UrlCode::kServerCertificateHasBadDate, "the certificate has expired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Err(UrlCode::kServerCertificateNotYetValid, "the certificate is not yet valid");
    default:
      return Err(UrlCode::kServerCertificateUntrusted, "the certificate is not trusted");
  }
}

bool IsAborted(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

UrlError MapIoError(const boost::system::error_code& ec) {
  if (IsAborted(ec)) return Err(UrlCode::kCancelled, "cancelled");
  if (ec == http::error::body_limit || ec == http::error::header_limit ||
      ec == http::error::buffer_overflow)
    return Err(UrlCode::kDataLengthExceedsMaximum, "the answer is too large");
  if (ec.category() == beast::http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return Err(UrlCode::kBadServerResponse, "malformed answer: " + ec.message());
  return Err(UrlCode::kNetworkConnectionLost, "the network connection was lost");
}

struct Connection {
  explicit Connection(asio::any_io_executor ex, asio::ssl::context& ctx) : stream(ex, ctx) {}
  asio::ssl::stream<tcp::socket> stream;
  bool tls = false;
};

asio::awaitable<std::expected<void, UrlError>> Open(Connection& c, const UrlParts& u) {
  auto ex = co_await asio::this_coro::executor;
  std::string port = u.port.empty() ? (u.scheme == "https" ? "443" : "80") : u.port;
  // getaddrinfo cannot be interrupted: the lookup runs on its own and this
  // wait, which a time-out can cancel, only collects its answer.
  struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : done_signal(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done_signal;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
    bool done = false;
  };
  auto lookup = std::make_shared<Lookup>(ex);
  asio::co_spawn(
      ex,
      [lookup, host = u.host, port]() -> asio::awaitable<void> {
        tcp::resolver resolver(lookup->done_signal.get_executor());
        auto [ec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                             asio::as_tuple(asio::use_awaitable));
        lookup->ec = ec;
        lookup->results = std::move(results);
        lookup->done = true;
        lookup->done_signal.cancel();
      },
      asio::detached);
  co_await lookup->done_signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!lookup->done) co_return std::unexpected(Err(UrlCode::kCancelled, "cancelled"));
  auto rec = lookup->ec;
  auto endpoints = lookup->results;
  if (rec) {
    if (IsAborted(rec)) co_return std::unexpected(Err(UrlCode::kCancelled, "cancelled"));
    if (rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again)
      co_return std::unexpected(Err(UrlCode::kCannotFindHost, "a server with the specified hostname could not be found"));
    co_return std::unexpected(Err(UrlCode::kDNSLookupFailed, "name lookup failed"));
  }
  auto [cec, ep] = co_await asio::async_connect(c.stream.next_layer(), endpoints,
                                                asio::as_tuple(asio::use_awaitable));
  if (cec) {
    if (IsAborted(cec)) co_return std::unexpected(Err(UrlCode::kCancelled, "cancelled"));
    if (cec == asio::error::network_unreachable)
      co_return std::unexpected(Err(UrlCode::kNotConnectedToInternet, "no route to the network"));
    if (cec == asio::error::timed_out)
      co_return std::unexpected(Err(UrlCode::kTimedOut, "the request timed out"));
    co_return std::unexpected(Err(UrlCode::kCannotConnectToHost, "could not connect to the server"));
  }
  if (u.scheme != "https") co_return std::expected<void, UrlError>{};
  c.tls = true;
  SSL* ssl = c.stream.native_handle();
  boost::system::error_code addr_ec;
  asio::ip::make_address(u.host, addr_ec);
  if (addr_ec) {
    SSL_set_tlsext_host_name(ssl, u.host.c_str());
    SSL_set1_host(ssl, u.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str());
  }
  auto [hec] = co_await c.stream.async_handshake(asio::ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
  if (hec) {
    if (IsAborted(hec)) co_return std::unexpected(Err(UrlCode::kCancelled, "cancelled"));
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) co_return std::unexpected(MapVerifyResult(verify));
    if (hec.category() == asio::error::get_ssl_category()) {
      int reason = ERR_GET_REASON(static_cast<unsigned long>(hec.value()));
      if (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED)
        co_return std::unexpected(Err(UrlCode::kClientCertificateRequired, "the server requires a client certificate"));
      if (reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE || reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN)
        co_return std::unexpected(Err(UrlCode::kClientCertificateRejected, "the server rejected the client certificate"));
    }
    co_return std::unexpected(Err(UrlCode::kSecureConnectionFailed, "a TLS error occurred"));
  }
  co_return std::expected<void, UrlError>{};
}

http::request<http::string_body> BuildRequest(const HttpRequest& req, const UrlParts& u) {
  http::request<http::string_body> out;
  out.method_string(req.method);
  out.target(u.target);
  out.version(11);
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) host += ":" + u.port;
  out.set(http::field::host, host);
  out.set(http::field::connection, "close");
  for (const auto& [k, v] : req.headers) out.insert(k, v);
  if (req.body) {
    out.body() = *req.body;
    out.prepare_payload();
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.content_length(0);
  }
  return out;
}

template <class S>
asio::awaitable<HttpResult> Exchange(S& s, const HttpRequest& req, const UrlParts& u) {
  auto msg = BuildRequest(req, u);
  auto [wec, wn] = co_await http::async_write(s, msg, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(MapIoError(wec));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(req.max_body);
  if (req.method == "HEAD") parser.skip(true);
  auto [rec, rn] = co_await http::async_read(s, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(MapIoError(rec));
  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  co_return out;
}

template <class S>
asio::awaitable<HttpResult> StreamBody(S& s, const HttpRequest& req, const UrlParts& u, Clock& clock,
                                       Clock::Duration idle,
                                       const std::function<bool(const HttpResponse&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_data) {
  auto msg = BuildRequest(req, u);
  auto [wec, wn] = co_await http::async_write(s, msg, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(MapIoError(wec));
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto head = co_await (http::async_read_header(s, buf, parser, asio::as_tuple(asio::use_awaitable)) ||
                        clock.SleepFor(idle));
  if (head.index() == 1) co_return std::unexpected(Err(UrlCode::kTimedOut, "the request timed out"));
  if (auto [hec, hn] = std::get<0>(head); hec) co_return std::unexpected(MapIoError(hec));
  HttpResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!on_head(out)) co_return out;
  char chunk[8192];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto r = co_await (http::async_read_some(s, buf, parser, asio::as_tuple(asio::use_awaitable)) ||
                       clock.SleepFor(idle));
    if (r.index() == 1) co_return std::unexpected(Err(UrlCode::kTimedOut, "the request timed out"));
    auto [ec, n] = std::get<0>(r);
    if (ec && ec != http::error::need_buffer) co_return std::unexpected(MapIoError(ec));
    size_t got = sizeof chunk - parser.get().body().size;
    if (got > 0 && !on_data(std::string_view(chunk, got))) co_return out;
  }
  co_return out;
}

}  // namespace

namespace {

// Only the characters a URI may hold reach the URL parser.
bool UriText(std::string_view text) {
  static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  for (unsigned char c : text) {
    if (!std::isalnum(c) && kMarks.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<UrlParts> ParseUrl(std::string_view text) {
  if (!UriText(text)) return std::nullopt;
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  const auto& u = *r;
  UrlParts p;
  p.scheme = std::string(u.scheme());
  for (auto& ch : p.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (u.host_type() == boost::urls::host_type::ipv6) p.host = u.host_ipv6_address().to_string();
  else p.host = std::string(u.host());
  p.port = std::string(u.port());
  p.has_userinfo = u.has_userinfo();
  p.path = std::string(u.encoded_path());
  p.has_query = u.has_query();
  p.has_fragment = u.has_fragment();
  p.target = p.path.empty() ? "/" : p.path;
  if (p.has_query) p.target += "?" + std::string(u.encoded_query());
  return p;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}

namespace {

// The trust store of an extra CA file ("" for none): the system roots plus
// that file, parsed once per process and shared by every client. Parsing the
// system bundle takes tens of milliseconds, which a start-up should not pay
// once per client, nor at all before its first https request.
X509_STORE* SharedTrustStore(const std::string& extra_ca_file) {
  static std::mutex mu;
  static auto* stores = new std::map<std::string, X509_STORE*>;  // for the process's life
  std::lock_guard l(mu);
  X509_STORE*& store = (*stores)[extra_ca_file];
  if (!store) {
    store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    if (!extra_ca_file.empty()) X509_STORE_load_file(store, extra_ca_file.c_str());
    ERR_clear_error();  // a missing bundle or file only leaves fewer roots
  }
  return store;
}

}  // namespace

struct HttpClient::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::string extra_ca_file;
  std::once_flag trust_once;
  // Before the first request that may reach https (itself, or through a
  // redirect it follows); plain http needs no roots.
  void Trust(const HttpRequest& req) {
    bool https = req.url.size() >= 6 && (req.url[4] == 's' || req.url[4] == 'S');
    if (!https && !req.follow_redirects) return;
    std::call_once(trust_once,
                   [this] { SSL_CTX_set1_cert_store(ctx.native_handle(), SharedTrustStore(extra_ca_file)); });
  }
};

HttpClient::HttpClient(Runtime& rt, std::string extra_ca_file) : rt_(rt), impl_(std::make_unique<Impl>()) {
  impl_->extra_ca_file = std::move(extra_ca_file);
  impl_->ctx.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(impl_->ctx.native_handle(), TLS1_2_VERSION);
}

HttpClient::~HttpClient() = default;

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Origin(const UrlParts& u) {
  std::string port = u.port.empty() ? (u.scheme == "https" ? "443" : "80") : u.port;
  std::string host = u.host;
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return u.scheme + "://" + host + ":" + port;
}

// Resolves a Location against the URL that answered.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  if (!UriText(base) || !UriText(location)) return std::nullopt;
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

asio::awaitable<HttpResult> Once(asio::ssl::context& ctx, const HttpRequest& req, const UrlParts& u) {
  Connection c(co_await asio::this_coro::executor, ctx);
  auto opened = co_await Open(c, u);
  if (!opened) co_return std::unexpected(opened.error());
  HttpResult r;
  if (c.tls) r = co_await Exchange(c.stream, req, u);
  else r = co_await Exchange(c.stream.next_layer(), req, u);
  boost::system::error_code ignored;
  c.stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  c.stream.next_layer().close(ignored);
  co_return r;
}

asio::awaitable<HttpResult> Follow(asio::ssl::context& ctx, HttpRequest req) {
  auto first = ParseUrl(req.url);
  if (!first || (first->scheme != "http" && first->scheme != "https") || first->host.empty())
    co_return std::unexpected(Err(UrlCode::kBadURL, "unsupported URL"));
  const std::string origin = Origin(*first);
  UrlParts u = *first;
  for (int hops = 0;; ++hops) {
    auto r = co_await Once(ctx, req, u);
    if (!r) co_return r;
    r->url = req.url;
    if (!req.follow_redirects || !IsRedirect(r->status) || hops >= 10) co_return r;
    auto next = Resolve(req.url, r->Header("Location"));
    if (!next) co_return r;
    auto nu = ParseUrl(*next);
    if (!nu || (nu->scheme != "http" && nu->scheme != "https") || nu->host.empty()) co_return r;
    // Never downgrade to plain HTTP, and never carry a token or password away
    // from the origin it was meant for: the redirect is then the answer.
    if (u.scheme == "https" && nu->scheme != "https") co_return r;
    if (req.sensitive && Origin(*nu) != origin) co_return r;
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.reset();
      std::erase_if(req.headers, [](const auto& h) { return IEquals(h.first, "Content-Type"); });
    }
    if (Origin(*nu) != Origin(u))
      std::erase_if(req.headers, [](const auto& h) { return IEquals(h.first, "Authorization"); });
    req.url = *next;
    u = *nu;
  }
}

asio::awaitable<HttpResult> Bounded(asio::ssl::context& ctx, Clock& clock, HttpRequest req) {
  auto timeout = req.timeout;
  auto r = co_await (Follow(ctx, std::move(req)) || clock.SleepFor(timeout));
  if (r.index() == 1) {
    if (std::get<1>(r)) co_return std::unexpected(Err(UrlCode::kTimedOut, "the request timed out"));
    co_return std::unexpected(Err(UrlCode::kCancelled, "cancelled"));
  }
  co_return std::move(std::get<0>(r));
}

asio::awaitable<HttpResult> OpenStream(asio::ssl::context& ctx, Clock& clock, HttpRequest req,
                                       Clock::Duration idle,
                                       std::function<bool(const HttpResponse&)> on_head,
                                       std::function<bool(std::string_view)> on_data) {
  auto u = ParseUrl(req.url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    co_return std::unexpected(Err(UrlCode::kBadURL, "unsupported URL"));
  Connection c(co_await asio::this_coro::executor, ctx);
  auto timeout = req.timeout;
  auto opened = co_await (Open(c, *u) || clock.SleepFor(timeout));
  if (opened.index() == 1) co_return std::unexpected(Err(UrlCode::kTimedOut, "the request timed out"));
  if (!std::get<0>(opened)) co_return std::unexpected(std::get<0>(opened).error());
  HttpResult r;
  if (c.tls) r = co_await StreamBody(c.stream, req, *u, clock, idle, on_head, on_data);
  else r = co_await StreamBody(c.stream.next_layer(), req, *u, clock, idle, on_head, on_data);
  if (r) r->url = req.url;
  boost::system::error_code ignored;
  c.stream.next_layer().close(ignored);
  co_return r;
}

}  // namespace

asio::awaitable<HttpResult> HttpClient::Send(HttpRequest req) {
  ++sends_;
  impl_->Trust(req);
  return rt_.OnIo(Bounded(impl_->ctx, rt_.clock(), std::move(req)));
}

asio::awaitable<std::expected<HttpResponse, UrlError>> HttpClient::Stream(
    HttpRequest req, Clock::Duration idle, std::function<bool(const HttpResponse&)> on_head,
    std::function<bool(std::string_view)> on_data) {
  ++sends_;
  impl_->Trust(req);
  return rt_.OnIo(OpenStream(impl_->ctx, rt_.clock(), std::move(req), idle, std::move(on_head),
                             std::move(on_data)));
}

}  // namespace quarl::app
