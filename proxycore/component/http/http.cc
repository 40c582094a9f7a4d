#include "proxycore/component/http/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
// Boost.URL is not shipped compiled on Debian 12; this target carries its
// implementation for the whole process.
#include <boost/url/src.hpp>

#include "proxycore/common/context/exclusive.h"
#include "proxycore/component/dialer/dialer.h"

namespace quarl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

std::mutex g_mu;
std::string g_ua;
InnerDialer g_inner;

// Lets Asio's TLS stream and Beast's HTTP code drive one of our connections.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = ConnStream;
  explicit ConnStream(net::ConnPtr c) : conn_(std::move(c)) {}
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  executor_type get_executor() { return conn_->GetExecutor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer b = FirstNonEmpty<asio::mutable_buffer>(buffers);
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [c = conn_](auto handler, asio::mutable_buffer buf) {
          auto ex = c->GetExecutor();
          asio::co_spawn(
              ex, c->Read({static_cast<uint8_t*>(buf.data()), buf.size()}),
              [h = std::move(handler)](std::exception_ptr, Result<size_t> r) mutable {
                auto hex = asio::get_associated_executor(h);
                asio::dispatch(hex, [h = std::move(h), r = std::move(r)]() mutable {
                  if (r) return std::move(h)(error_code{}, *r);
                  std::move(h)(ToCode(r.error()), size_t{0});
                });
              });
        },
        token, b);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    asio::const_buffer b = FirstNonEmpty<asio::const_buffer>(buffers);
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [c = conn_](auto handler, asio::const_buffer buf) {
          auto ex = c->GetExecutor();
          asio::co_spawn(
              ex, c->Write({static_cast<const uint8_t*>(buf.data()), buf.size()}),
              [h = std::move(handler)](std::exception_ptr, Result<size_t> r) mutable {
                auto hex = asio::get_associated_executor(h);
                asio::dispatch(hex, [h = std::move(h), r = std::move(r)]() mutable {
                  if (r) return std::move(h)(error_code{}, *r);
                  std::move(h)(ToCode(r.error()), size_t{0});
                });
              });
        },
        token, b);
  }

 private:
  template <typename B, typename Buffers>
  static B FirstNonEmpty(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      B b(*it);
      if (b.size() != 0) return b;
    }
    return B{};
  }
  static error_code ToCode(const Error& e) {
    if (e.Is(ErrEOF)) return asio::error::eof;
    if (e.IsTimeout()) return asio::error::timed_out;
    if (e.Is(ErrClosed)) return asio::error::operation_aborted;
    if (int c = e.Code()) return error_code(c, boost::system::system_category());
    return asio::error::connection_reset;
  }

  net::ConnPtr conn_;
};

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string authority;  // host[:port] as the Host header carries it
  std::string path;       // origin form with query
  std::string user, password;
  bool has_userinfo = false;
};

Result<Target> ParseTarget(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Unexpected(Errorf("parse {:?}: {}", RedactURL(text), u.error().message()));
  Target t;
  auto scheme = u->scheme();
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower == "https") {
    t.tls = true;
  } else if (lower != "http") {
    return Unexpected(Errorf("unsupported protocol scheme {:?}", lower));
  }
  t.host = u->host_address();
  if (t.host.empty()) return Unexpected(Error("no host in request url"));
  t.port = u->has_port() ? u->port_number() : (t.tls ? 443 : 80);
  if (u->has_port() && u->port_number() == 0) return Unexpected(Error("invalid port in url"));
  t.authority = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  if (u->has_userinfo()) {
    t.has_userinfo = true;
    t.user = u->user();
    t.password = u->password();
  }
  return t;
}

std::string DialAddress(const Target& t) {
  if (t.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", t.host, t.port);
  return fmt::format("{}:{}", t.host, t.port);
}

asio::awaitable<Result<net::ConnPtr>> Dial(ContextPtr ctx, const Target& t,
                                           const std::string& special_proxy) {
  InnerDialer inner;
  {
    std::lock_guard lk(g_mu);
    inner = g_inner;
  }
  std::string addr = DialAddress(t);
  if (inner) {
    auto c = co_await inner(ctx, addr, special_proxy);
    if (c) co_return c;
  }
  co_return co_await dialer::DialContext(ctx, "tcp", addr);
}

template <typename Stream>
asio::awaitable<Result<Response>> RoundTrip(Stream& s, bhttp::request<bhttp::string_body>& req,
                                            int64_t limit) {
  auto [wec, wn] = co_await bhttp::async_write(s, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return Unexpected(Errorf("write request: {}", wec.message()));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  p.header_limit(64 * 1024);
  if (limit > 0) {
    p.body_limit(static_cast<uint64_t>(limit));
  } else {
    p.body_limit(boost::none);
  }
  if (req.method() == bhttp::verb::head) p.skip(true);
  auto [rec, rn] = co_await bhttp::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec == bhttp::error::body_limit) {
    co_return Unexpected(
        Error(fmt::format("{} of {} bytes", ErrBodyTooLarge.Message(), limit), ErrBodyTooLarge));
  }
  // A TLS peer that ends a close-delimited body without close_notify still
  // delivered the body.
  if (rec && !(rec == asio::ssl::error::stream_truncated && p.is_done())) {
    co_return Unexpected(Errorf("read response: {}", rec.message()));
  }
  auto msg = p.release();
  Response r;
  r.StatusCode = static_cast<int>(msg.result_int());
  r.Status = fmt::format("{} {}", r.StatusCode, std::string(msg.reason()));
  for (const auto& f : msg) {
    r.Headers[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  }
  r.Body = std::move(msg.body());
  co_return r;
}

}  // namespace

std::string Response::Get(std::string_view key) const {
  auto it = Headers.find(CanonicalHeaderKey(key));
  if (it == Headers.end() || it->second.empty()) return {};
  return it->second.front();
}

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}
Option WithCAOption(ca::Option opt) {
  return [opt = std::move(opt)](option& o) { o.caOption = opt; };
}
Option WithBodyLimit(int64_t bytes) {
  return [bytes](option& o) { o.bodyLimit = bytes; };
}
Option WithHost(std::string host) {
  return [host = std::move(host)](option& o) { o.host = host; };
}
Option WithoutRedirects() {
  return [](option& o) { o.followRedirects = false; };
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void SetUA(std::string ua) {
  std::lock_guard lk(g_mu);
  g_ua = std::move(ua);
}
std::string UA() {
  std::lock_guard lk(g_mu);
  return g_ua;
}
void SetInnerDialer(InnerDialer d) {
  std::lock_guard lk(g_mu);
  g_inner = std::move(d);
}

std::string RedactURL(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "<unparsable url>";
  boost::urls::url v(*u);
  v.remove_userinfo();
  v.remove_query();
  v.remove_fragment();
  return std::string(v.buffer());
}

asio::awaitable<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method,
                                              const Header* header, std::string body,
                                              std::vector<Option> options) {
  option opt;
  for (auto& o : options) o(opt);
  std::transform(method.begin(), method.end(), method.begin(), ::toupper);
  auto target = ParseTarget(url);
  if (!target) co_return Unexpected(target.error());
  bhttp::verb verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown) co_return Unexpected(Errorf("invalid method {:?}", method));

  bhttp::request<bhttp::string_body> req;
  req.version(11);
  bool has_ua = false;
  if (header) {
    for (const auto& [k, values] : *header) {
      if (k == "User-Agent") has_ua = true;
      auto ck = CanonicalHeaderKey(k);
      if (ck == "User-Agent" && k != "User-Agent") continue;  // replaced below
      for (const auto& v : values) req.insert(ck, v);
    }
  }
  if (!has_ua) req.set(bhttp::field::user_agent, UA());
  if (target->has_userinfo) {
    std::string cred = target->user + ":" + target->password;
    std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
    enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    req.set(bhttp::field::authorization, "Basic " + enc);
  }

  auto tls_cfg = ca::GetTLSConfig(opt.caOption);
  if (!tls_cfg) co_return Unexpected(tls_cfg.error());

  std::string cur_body = std::move(body);
  for (int redirects = 0;; ++redirects) {
    req.method(verb);
    req.target(target->path);
    req.set(bhttp::field::host, opt.host.empty() ? target->authority : opt.host);
    req.keep_alive(false);
    if (cur_body.empty() && verb != bhttp::verb::post && verb != bhttp::verb::put &&
        verb != bhttp::verb::patch) {
      req.body().clear();
      req.erase(bhttp::field::content_length);
    } else {
      req.body() = cur_body;
      req.prepare_payload();
    }

    auto conn = co_await Dial(ctx, *target, opt.specialProxy);
    if (!conn) co_return Unexpected(conn.error());
    net::ConnPtr c = *conn;
    // Ending the context closes the connection, which ends every pending step.
    // Exclusive: the caller's executor may go once this request returns.
    auto reg = OnDoneExclusive(ctx, [c] { c->Close(); });
    Result<Response> r;
    if (target->tls) {
      auto cfg = std::make_shared<ca::TLSConfig>(**tls_cfg);
      if (cfg->ServerName.empty()) cfg->ServerName = target->host;
      auto sslctx = ca::NewSSLContext(cfg);
      if (!sslctx) {
        reg.Stop();
        c->Close();
        co_return Unexpected(sslctx.error());
      }
      asio::ssl::context actx(sslctx->release());
      ConnStream raw(c);
      asio::ssl::stream<ConnStream> s(std::move(raw), actx);
      if (auto cr = ca::ConfigureSSL(s.native_handle(), *cfg); !cr) {
        reg.Stop();
        c->Close();
        co_return Unexpected(cr.error());
      }
      auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
      if (hec) {
        reg.Stop();
        c->Close();
        if (ctx->Done()) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
        auto verr = ca::TakeVerifyError();
        co_return Unexpected(verr ? Wrap(*verr, "tls handshake")
                                  : Errorf("tls handshake: {}", hec.message()));
      }
      r = co_await RoundTrip(s, req, opt.bodyLimit);
    } else {
      ConnStream s(c);
      r = co_await RoundTrip(s, req, opt.bodyLimit);
    }
    reg.Stop();
    c->Close();
    if (ctx->Done()) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
    if (!r) co_return r;

    int code = r->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = r->Get("Location");
    if (!redirect || location.empty() || !opt.followRedirects) co_return r;
    if (redirects >= 9) co_return Unexpected(Error("stopped after 10 redirects"));

    auto base = boost::urls::parse_uri(url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) co_return Unexpected(Error("invalid redirect location"));
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(*base, *ref, next); rr.has_error()) {
      co_return Unexpected(Error("invalid redirect location"));
    }
    auto nt = ParseTarget(next.buffer());
    if (!nt) co_return Unexpected(nt.error());
    if (target->tls && !nt->tls) co_return Unexpected(ErrInsecureRedirect);
    if (nt->host != target->host || nt->port != target->port) {
      // Credentials were given for the first host only.
      req.erase(bhttp::field::authorization);
      req.erase(bhttp::field::cookie);
    }
    if (nt->has_userinfo) {
      std::string cred = nt->user + ":" + nt->password;
      std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
      enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
      req.set(bhttp::field::authorization, "Basic " + enc);
    }
    if ((code == 301 || code == 302 || code == 303) && verb != bhttp::verb::head) {
      verb = bhttp::verb::get;
      cur_body.clear();
      req.erase(bhttp::field::content_type);
    }
    url = std::string(next.buffer());
    target = std::move(nt);
  }
}

}  // namespace quarl::http
