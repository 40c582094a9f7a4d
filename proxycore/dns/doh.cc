#include "proxycore/dns/doh.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/http2/client.h"
#include "proxycore/transport/quic/http3/http3.h"
#include "proxycore/transport/mux/session.h"

namespace quarl::dns {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 5s;
constexpr auto kIdleTimeout = 300s;
// An HTTP/2 connection quiet this long is tested with a ping.
constexpr auto kReadIdle = 30s;
constexpr int kMaxH1Conns = 2;
constexpr size_t kMaxIdleConns = 2;
constexpr size_t kMaxHeaderBytes = 16 * 1024;

std::string Base64(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// What a request needs to know about its upstream; fixed at construction.
struct Upstream {
  std::string scheme;     // "https" or "http"
  std::string host;       // without brackets: the TLS server name
  std::string hostport;   // dialled, and the request's authority
  std::string path;       // "/dns-query"
  std::string redacted;   // the URL without user information
  std::string authorization;  // "Basic ..." or empty
  std::vector<std::string> versions;
  bool skip_verify = false;
  DialerPtr dialer;
  // The HTTP/3 sessions to resume, kept across the client's rebuilds (a
  // resumed connection can send its first queries in 0-RTT).
  std::shared_ptr<quic::tls::SessionCache> h3_sessions = std::make_shared<quic::tls::SessionCache>();
};

// Runs `op` with `close` called when `ctx` ends first (which ends its I/O).
template <typename T>
asio::awaitable<Result<T>> Bounded(ContextPtr ctx, std::function<void()> close,
                                   asio::awaitable<Result<T>> op) {
  auto reg = ctx->OnDone(std::move(close));
  auto r = co_await std::move(op);
  reg.Stop();
  if (auto err = ctx->Err()) co_return Unexpected(*err);
  co_return r;
}

struct HTTPResponse {
  int status = 0;
  std::vector<uint8_t> body;
};


bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// "TLS was faster than QUIC": the race went to TLS, so HTTP/2 or HTTP/1.1 serves.
const Error ErrTLSFaster = Error::Sentinel("TLS was faster than QUIC, prefer it");

// The HTTP/3 side of one DoH upstream: one QUIC connection (ALPN "h3") to
// the address picked once, by racing a QUIC handshake against a TLS one
// unless HTTP/3 is the only version allowed.
class H3Transport : public std::enable_shared_from_this<H3Transport> {
 public:
  H3Transport(std::shared_ptr<const Upstream> up, bool only_h3)
      : up_(std::move(up)), only_h3_(only_h3) {}

  asio::awaitable<Result<HTTPResponse>> RoundTrip(ContextPtr ctx, std::string path) {
    auto c = co_await Conn(ctx);
    if (!c) co_return Unexpected(c.error());
    quic::http3::Request req;
    req.scheme = up_->scheme;
    req.authority = up_->hostport;
    req.path = std::move(path);
    req.headers.push_back({"accept", "application/dns-message"});
    if (!up_->authorization.empty()) req.headers.push_back({"authorization", up_->authorization});
    auto h3 = *c;
    auto op = [](quic::http3::ClientConnPtr h3, quic::http3::Request req) -> asio::awaitable<Result<HTTPResponse>> {
      auto r = co_await h3->RoundTrip(std::move(req));
      if (!r) co_return Unexpected(r.error());
      co_return HTTPResponse{r->status, std::move(r->body)};
    };
    std::function<void()> close = [h3] { h3->Close(); };
    auto ex = h3->Quic().GetExecutor();
    auto run = asio::co_spawn(ex, op(h3, std::move(req)), asio::use_awaitable);
    auto r = co_await Bounded<HTTPResponse>(ctx, std::move(close), std::move(run));
    co_return r;
  }

  void Close() {
    quic::http3::ClientConnPtr c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c.swap(conn_);
    }
    if (c) c->Close();
  }

 private:
  asio::awaitable<Result<quic::http3::ClientConnPtr>> Conn(ContextPtr ctx) {
    auto ctx_done = std::make_shared<net::Event>();
    auto reg = ctx->OnDone([ctx_done] { ctx_done->Fire(); });
    bool locked = co_await dial_mu_.Lock(ctx_done.get());
    reg.Stop();
    if (!locked) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
    struct Unlock {
      mux::AsyncMutex* m;
      ~Unlock() { m->Unlock(); }
    } unlock{&dial_mu_};
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(ErrClosed);
      if (conn_ && conn_->Quic().State() < quic::ConnState::kClosing) co_return conn_;
    }
    if (!addr_) {
      auto a = co_await probeH3(ctx);
      if (!a) co_return Unexpected(a.error());
      addr_ = *a;
      log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", up_->redacted);
    }
    auto q = co_await dialQuic(ctx, *addr_);
    if (!q) co_return Unexpected(q.error());
    auto start = [](quic::QuicConnPtr q) -> asio::awaitable<Result<quic::http3::ClientConnPtr>> {
      co_return co_await quic::http3::ClientConn::Start(q, kMaxDoHBody);
    };
    auto h3 = co_await asio::co_spawn((*q)->GetExecutor(), start(*q), asio::use_awaitable);
    if (!h3) {
      (*q)->Close(0, "");
      co_return Unexpected(h3.error());
    }
    std::lock_guard lk(mu_);
    if (closed_) {
      (*h3)->Close();
      co_return Unexpected(ErrClosed);
    }
    conn_ = *h3;
    co_return conn_;
  }

  // The upstream's address as the DNS dialer reaches it; with HTTP/2 or
  // HTTP/1.1 also allowed, a QUIC handshake races a TLS one first.
  asio::awaitable<Result<netip::AddrPort>> probeH3(ContextPtr ctx) {
    const std::string udp = "udp";
    auto probe = co_await up_->dialer->DialContext(ctx, udp, up_->hostport);
    if (!probe) co_return Unexpected(Wrapf(probe.error(), "failed to dial: {}", probe.error().Message()));
    auto remote = (*probe)->RemoteAddr();
    (void)(*probe)->Close();
    if (!remote.IsIP()) co_return Unexpected(Errorf("failed to dial: no address for {}", up_->hostport));
    netip::AddrPort addr(remote.addr.Unmap(), remote.port);
    if (only_h3_) co_return addr;
    struct Race {
      int first = -1;  // 0: QUIC, 1: TLS
      std::optional<Error> err;
      std::unique_ptr<asio::steady_timer> wake;
    };
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>();
    race->wake = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto [rctx, cancel] = WithCancel(ctx);
    auto self = shared_from_this();
    auto post = [race](int who, std::optional<Error> err) {
      if (race->first >= 0) return false;
      race->first = who;
      race->err = std::move(err);
      race->wake->cancel();
      return true;
    };
    asio::co_spawn(
        ex,
        [self, rctx, addr, post]() -> asio::awaitable<void> {
          auto t0 = net::Clock::now();
          auto q = co_await self->dialQuic(rctx, addr);
          if (!q) {
            post(0, Wrapf(q.error(), "opening QUIC connection to {}: {}", self->up_->redacted, q.error().Message()));
            co_return;
          }
          (*q)->Close(0, "");
          if (post(0, std::nullopt)) {
            log::Debugln("elapsed on establishing a QUIC connection: {}ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - t0).count());
          }
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [self, rctx, post]() -> asio::awaitable<void> {
          auto t0 = net::Clock::now();
          const std::string tcp = "tcp";
          auto c = co_await self->up_->dialer->DialContext(rctx, tcp, self->up_->hostport);
          if (c) {
            auto base = ca::GetTLSConfig({});
            if (base) {
              auto cfg = std::make_shared<ca::TLSConfig>(**base);
              cfg->ServerName = self->up_->host;
              cfg->InsecureSkipVerify = self->up_->skip_verify;
              auto [tctx, tcancel] = WithTimeout(rctx, 10s);
              std::vector<std::string> alpn = {"h2", "http/1.1"};
              auto t = co_await tls::Client(tctx, *c, cfg, std::move(alpn));
              tcancel();
              if (t) {
                (void)(*t)->Close();
                if (post(1, std::nullopt)) {
                  log::Debugln("elapsed on establishing a TLS connection: {}ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - t0).count());
                }
                co_return;
              }
              (void)(*c)->Close();
              post(1, Wrapf(t.error(), "opening TLS connection: {}", t.error().Message()));
              co_return;
            }
            (void)(*c)->Close();
            post(1, Wrapf(base.error(), "opening TLS connection: {}", base.error().Message()));
            co_return;
          }
          post(1, Wrapf(c.error(), "opening TLS connection: {}", c.error().Message()));
        },
        asio::detached);
    // A probe may finish before the wait begins.
    while (race->first < 0) co_await race->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    cancel();  // the other probe ends by itself
    if (race->first == 0) {
      if (race->err) co_return Unexpected(*race->err);
      co_return addr;
    }
    if (race->err) {
      log::Debugln("probing TLS: {}", race->err->Message());
      co_return addr;
    }
    co_return Unexpected(ErrTLSFaster);
  }

  asio::awaitable<Result<quic::QuicConnPtr>> dialQuic(ContextPtr ctx, netip::AddrPort addr) {
    const std::string udp = "udp";
    const std::string local;
    auto pc = co_await up_->dialer->ListenPacket(ctx, udp, local, addr);
    if (!pc) co_return Unexpected(pc.error());
    auto base = ca::GetTLSConfig({});
    if (!base) {
      (void)(*pc)->Close();
      co_return Unexpected(base.error());
    }
    auto cfg = std::make_shared<ca::TLSConfig>(**base);
    cfg->ServerName = up_->host;
    cfg->InsecureSkipVerify = up_->skip_verify;
    quic::DialOptions opts;
    opts.tls.TLS = std::move(cfg);
    opts.tls.ALPN = {std::string(quic::http3::kALPN)};
    opts.tls.Sessions = up_->h3_sessions;
    // A resumed connection sends its first queries in 0-RTT (they are
    // GETs, safe to replay); when the server turns 0-RTT down they go again
    // once the handshake is done.
    opts.tls.EarlyData = true;
    opts.early = true;
    opts.transport.keep_alive = 20 * quic::congestion::kSecond;
    opts.handshake_timeout = kRequestTimeout;
    if (auto d = ctx->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
      opts.handshake_timeout = std::clamp(left, std::chrono::milliseconds(1), opts.handshake_timeout);
    }
    co_return co_await asio::co_spawn((*pc)->GetExecutor(),
                                      quic::Dial(*pc, net::Socksaddr::FromAddrPort(addr), std::move(opts)),
                                      asio::use_awaitable);
  }

  const std::shared_ptr<const Upstream> up_;
  const bool only_h3_;
  std::mutex mu_;
  bool closed_ = false;
  quic::http3::ClientConnPtr conn_;
  std::optional<netip::AddrPort> addr_;  // used by the dial mutex's holder only
  mux::AsyncMutex dial_mu_;
};

// The HTTP client of one DoH upstream: HTTP/3 when it is allowed and won
// its race (see H3Transport), else HTTP/2 when the server picks it in
// ALPN (one connection, many streams), HTTP/1.1 otherwise (at most two
// connections, at most two kept idle).
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(std::shared_ptr<const Upstream> up, std::shared_ptr<H3Transport> h3 = nullptr)
      : up_(std::move(up)), h1_(up_->scheme == "http"), h3_(std::move(h3)) {}

  asio::awaitable<Result<HTTPResponse>> RoundTrip(ContextPtr ctx, std::string path) {
    struct Active {
      Transport* t;
      ~Active() { t->EndRequest(); }
    } active{this};
    {
      std::lock_guard lk(mu_);
      ++active_;
    }
    std::shared_ptr<H3Transport> h3;
    {
      std::lock_guard lk(mu_);
      h3 = h3_;
    }
    if (h3) {
      auto r = co_await h3->RoundTrip(ctx, path);
      if (r || !r.error().Is(ErrTLSFaster)) co_return r;
      log::Debugln("[{}] using HTTP/2 for this upstream: {}", up_->redacted, r.error().Message());
      if (!Has(up_->versions, "http/1.1") && !Has(up_->versions, "h2")) co_return r;
      std::lock_guard lk(mu_);
      h3_.reset();
    }
    bool resent = false;
    for (;;) {
      http2::ClientConnPtr h2;
      bool h1;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Unexpected(ErrClosed);
        if (h2_ && h2_->Usable()) h2 = h2_;
        h1 = h1_;
      }
      if (h2) {
        auto r = co_await H2RoundTrip(ctx, h2, path);
        CloseFinishedRetired();
        // A request the server did not take goes out once more on another
        // connection; this one keeps serving the streams it accepted.
        if (r || resent || !r.error().Is(http2::ErrStreamRefused) || ctx->Done()) co_return r;
        resent = true;
        Retire(h2);
        continue;
      }
      if (h1) co_return co_await H1RoundTrip(ctx, path, nullptr);
      // A new connection is needed; one is dialled at a time, so that queries
      // arriving together share one HTTP/2 connection.
      auto ctx_done = std::make_shared<net::Event>();  // may outlive the wait
      auto reg = ctx->OnDone([ctx_done] { ctx_done->Fire(); });
      bool locked = co_await dial_mu_.Lock(ctx_done.get());
      reg.Stop();
      if (!locked) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
      struct Unlock {
        mux::AsyncMutex* m;
        ~Unlock() { m->Unlock(); }
      } unlock{&dial_mu_};
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Unexpected(ErrClosed);
        if ((h2_ && h2_->Usable()) || h1_) continue;
      }
      std::vector<std::string> alpn;
      for (auto& v : up_->versions) {
        if (v != "h3") alpn.push_back(v);  // QUIC's, not offered over TCP
      }
      auto conn = co_await Dial(ctx, std::move(alpn));
      if (!conn) co_return Unexpected(conn.error());
      if (tls::NegotiatedProtocol(conn->get()) == "h2") {
        auto c = http2::ClientConn::New(*conn, kReadIdle);
        if (auto h = co_await c->Handshake(ctx); !h) co_return Unexpected(h.error());
        std::lock_guard lk(mu_);
        if (closed_) {
          c->Close();
          co_return Unexpected(ErrClosed);
        }
        // A connection the server went away from finishes its streams.
        if (h2_) retired_.push_back(h2_);
        std::erase_if(retired_, [](const http2::ClientConnPtr& r) { return !r->Alive(); });
        h2_ = c;
        continue;
      }
      {
        std::lock_guard lk(mu_);
        h1_ = true;
        ++h1_conns_;
      }
      co_return co_await H1RoundTrip(ctx, path, *conn);
    }
  }

  // Closes the transport once the requests running on it have ended (at once
  // when none is); they finish on its connections meanwhile.
  void Drain() {
    {
      std::lock_guard lk(mu_);
      draining_ = true;
      if (active_ > 0) return;
    }
    Close();
  }

  void Close() {
    std::vector<http2::ClientConnPtr> h2;
    std::deque<std::pair<net::ConnPtr, net::Clock::time_point>> idle;
    std::shared_ptr<H3Transport> h3;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      h3.swap(h3_);
      h2.swap(retired_);
      if (h2_) h2.push_back(std::move(h2_));
      idle.swap(idle_);
    }
    if (h3) h3->Close();
    for (auto& c : h2) c->Close();
    for (auto& [c, t] : idle) (void)c->Close();
    slot_.Notify();
  }

 private:
  void EndRequest() {
    {
      std::lock_guard lk(mu_);
      if (--active_ > 0 || !draining_) return;
    }
    Close();
  }

  // No new streams start on `c`; those running finish.
  void Retire(const http2::ClientConnPtr& c) {
    std::lock_guard lk(mu_);
    if (h2_ != c) return;
    retired_.push_back(std::move(h2_));
    h2_ = nullptr;
  }

  // Retired connections whose last stream ended are closed.
  void CloseFinishedRetired() {
    std::vector<http2::ClientConnPtr> done;
    {
      std::lock_guard lk(mu_);
      std::erase_if(retired_, [&](const http2::ClientConnPtr& c) {
        if (c->Alive() && c->NumStreams() > 0) return false;
        done.push_back(c);
        return true;
      });
    }
    for (auto& c : done) c->Close();
  }

  // A TCP connection through the DNS dialer, with TLS for "https" (offering
  // `alpn`); bounded by `ctx`.
  asio::awaitable<Result<net::ConnPtr>> Dial(ContextPtr ctx, std::vector<std::string> alpn) {
    auto dialled = co_await up_->dialer->DialContext(ctx, "tcp", up_->hostport);
    if (!dialled) co_return Unexpected(dialled.error());
    net::ConnPtr conn = std::move(*dialled);
    if (up_->scheme == "http") co_return conn;
    auto base = ca::GetTLSConfig({});
    if (!base) {
      (void)conn->Close();
      co_return Unexpected(base.error());
    }
    auto cfg = std::make_shared<ca::TLSConfig>(**base);
    cfg->ServerName = up_->host;
    cfg->InsecureSkipVerify = up_->skip_verify;
    // TLS 1.2 is the engine's floor already.
    auto tls = co_await tls::Client(ctx, conn, cfg, std::move(alpn));
    if (!tls) {
      (void)conn->Close();
      co_return Unexpected(tls.error());
    }
    co_return std::move(*tls);
  }

  std::vector<http2::Header> Headers() const {
    std::vector<http2::Header> h = {{"accept", "application/dns-message"}};
    if (!up_->authorization.empty()) h.push_back({"authorization", up_->authorization});
    return h;
  }

  asio::awaitable<Result<HTTPResponse>> H2RoundTrip(ContextPtr ctx, http2::ClientConnPtr c,
                                                    std::string path) {
    http2::Request req;
    req.scheme = up_->scheme;
    req.authority = up_->hostport;
    req.path = std::move(path);
    req.headers = Headers();
    auto r = co_await c->RoundTrip(ctx, req, kMaxDoHBody);
    if (!r) co_return Unexpected(r.error());
    co_return HTTPResponse{r->status, std::move(r->body)};
  }

  // Takes an idle connection or a free connection slot, waiting for one.
  asio::awaitable<Result<net::ConnPtr>> TakeH1(ContextPtr ctx) {
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Unexpected(ErrClosed);
        auto now = net::Clock::now();
        while (!idle_.empty()) {
          auto [c, since] = std::move(idle_.front());
          idle_.pop_front();
          if (now - since < kIdleTimeout) co_return c;
          (void)c->Close();
          --h1_conns_;
        }
        if (h1_conns_ < kMaxH1Conns) {
          ++h1_conns_;
          co_return net::ConnPtr();
        }
        ev = slot_.Current();
      }
      auto ctx_done = std::make_shared<net::Event>();  // may outlive the wait
      auto reg = ctx->OnDone([ctx_done] { ctx_done->Fire(); });
      size_t which = co_await net::WaitAny(ev.get(), ctx_done.get());
      reg.Stop();
      if (which == 1) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
    }
  }

  void ReleaseH1(net::ConnPtr c, bool keep) {
    {
      std::lock_guard lk(mu_);
      if (keep && !closed_ && idle_.size() < kMaxIdleConns) {
        idle_.emplace_back(std::move(c), net::Clock::now());
        c = nullptr;
      } else {
        --h1_conns_;
      }
    }
    if (c) (void)c->Close();
    slot_.Notify();
  }

  // `fresh`: a connection this request just dialled (its slot is taken).
  asio::awaitable<Result<HTTPResponse>> H1RoundTrip(ContextPtr ctx, std::string path,
                                                    net::ConnPtr fresh) {
    for (int attempt = 0;; ++attempt) {
      net::ConnPtr conn = fresh;
      fresh = nullptr;
      bool reused = false;
      if (!conn) {
        auto taken = co_await TakeH1(ctx);
        if (!taken) co_return Unexpected(taken.error());
        conn = *taken;
        reused = conn != nullptr;
        if (!conn) {
          std::vector<std::string> alpn(1, std::string("http/1.1"));
          auto d = co_await Dial(ctx, std::move(alpn));
          if (!d) {
            ReleaseH1(nullptr, false);
            co_return Unexpected(d.error());
          }
          conn = *d;
        }
      }
      auto got_bytes = std::make_shared<bool>(false);
      std::function<void()> close = [conn] { (void)conn->Close(); };
      auto r = co_await Bounded<HTTPResponse>(ctx, std::move(close),
                                              H1Exchange(conn, path, got_bytes));
      bool keep = false;
      if (r) keep = r->status >= 0;
      if (r && r->status < 0) r->status = -r->status;  // close-after marker
      ReleaseH1(conn, r && keep);
      // A kept-alive connection the server has dropped meanwhile: once more
      // on a new one.
      if (!r && reused && !*got_bytes && !ctx->Done() && attempt == 0) continue;
      co_return r;
    }
  }

  // Writes the request and reads the whole answer; a negative status says
  // the connection cannot be kept.
  asio::awaitable<Result<HTTPResponse>> H1Exchange(net::ConnPtr conn, std::string path,
                                                   std::shared_ptr<bool> got_bytes) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + up_->hostport +
                      "\r\nAccept: application/dns-message\r\n";
    if (!up_->authorization.empty()) req += "Authorization: " + up_->authorization + "\r\n";
    req += "\r\n";
    auto w = co_await conn->Write(
        std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    if (!w) co_return Unexpected(w.error());
    std::vector<uint8_t> in;
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = co_await conn->Read(buf);
      bool eof = false;
      if (!n) {
        if (!n.error().Is(ErrEOF) || in.empty()) co_return Unexpected(n.error());
        eof = true;
      } else {
        *got_bytes = true;
        in.insert(in.end(), buf.begin(), buf.begin() + *n);
      }
      auto p = ParseHTTP1Response(in, eof, kMaxDoHBody);
      if (p.state == HTTP1Response::kBad) {
        if (p.error == "body too large") co_return Unexpected(http2::ErrBodyTooLarge);
        co_return Unexpected(Errorf("malformed HTTP response: {}", p.error));
      }
      if (p.state == HTTP1Response::kDone) {
        co_return HTTPResponse{p.keep_alive ? p.status : -p.status, std::move(p.body)};
      }
      if (eof) co_return Unexpected(ErrUnexpectedEOF);
    }
  }

  const std::shared_ptr<const Upstream> up_;
  std::mutex mu_;
  bool closed_ = false;
  bool draining_ = false;
  int active_ = 0;  // requests running
  http2::ClientConnPtr h2_;
  std::vector<http2::ClientConnPtr> retired_;
  bool h1_;  // the server speaks HTTP/1.1 only (or the URL is "http")
  int h1_conns_ = 0;
  std::deque<std::pair<net::ConnPtr, net::Clock::time_point>> idle_;
  mux::Signal slot_;
  mux::AsyncMutex dial_mu_;
  std::shared_ptr<H3Transport> h3_;  // until HTTP/3 loses its race
};

class DoHClient final : public dnsClient {
 public:
  explicit DoHClient(std::shared_ptr<const Upstream> up) : up_(std::move(up)) {}
  ~DoHClient() override {
    if (client_) client_->Close();
  }

  std::string Address() const override { return up_->redacted; }

  void ResetConnection() override {
    std::shared_ptr<Transport> old;
    {
      std::lock_guard lk(mu_);
      old.swap(client_);
    }
    if (old) old->Close();
  }

  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
    Msg q = m;
    const uint16_t id = m.header.id;
    q.header.id = 0;
    auto [client, existed] = GetClient();
    if (!client) co_return Unexpected(Wrapf(client.error(), "failed to init http client: {}",
                                            client.error().Message()));
    std::shared_ptr<Transport> used = *client;
    auto r = co_await exchangeHTTPS(ctx, used, q);
    for (int i = 0; existed && !r && ShouldRetry(ctx, r.error()) && i < 2; ++i) {
      auto fresh = ResetClient(r.error(), used);
      if (!fresh) {
        co_return Unexpected(Wrapf(fresh.error(), "failed to reset http client: {}",
                                   fresh.error().Message()));
      }
      used = *fresh;
      r = co_await exchangeHTTPS(ctx, used, q);
    }
    if (!r && !r.error().Is(ErrCanceled) && !r.error().Is(ErrContextDeadline)) {
      auto rebuilt = ResetClient(r.error(), used);
      std::string res_err = rebuilt ? std::string() : rebuilt.error().Message();
      co_return Unexpected(
          Wrapf(r.error(), "{} (resErr:{})", r.error().Message(), res_err));
    }
    if (r) r->header.id = id;
    co_return r;
  }

 private:
  static bool ShouldRetry(const ContextPtr& ctx, const Error& e) {
    return e.IsTimeout() && !ctx->Done();
  }

  std::pair<Result<std::shared_ptr<Transport>>, bool> GetClient() {
    std::lock_guard lk(mu_);
    if (client_) return {client_, true};
    log::Debugln("creating a new http client");
    auto c = CreateClient();
    if (c) client_ = *c;
    return {c, false};
  }

  // Replaces `failed` (when it is still the current client) with a new
  // client; the old one closes once the other queries running on it end.
  // A client that another failed query already replaced is not replaced
  // again: the current one is given.
  Result<std::shared_ptr<Transport>> ResetClient(const Error& cause,
                                                 const std::shared_ptr<Transport>& failed) {
    std::lock_guard lk(mu_);
    if (client_ && client_ != failed) return client_;
    std::shared_ptr<Transport> old;
    old.swap(client_);
    if (old) old->Drain();
    log::Debugln("re-creating the http client due to {}", cause.Message());
    auto c = CreateClient();
    if (c) client_ = *c;
    return c;
  }

  Result<std::shared_ptr<Transport>> CreateClient() {
    auto t = CreateTransport();
    if (!t) {
      return Unexpected(Wrapf(t.error(), "[{}] initializing http transport: {}", up_->redacted,
                              t.error().Message()));
    }
    return t;
  }

  Result<std::shared_ptr<Transport>> CreateTransport() {
    if (up_->scheme == "http") return std::make_shared<Transport>(up_);
    const bool tcp = Has(up_->versions, "http/1.1") || Has(up_->versions, "h2");
    if (Has(up_->versions, "h3")) {
      // Whether QUIC or TLS is faster is found on the first query.
      return std::make_shared<Transport>(up_, std::make_shared<H3Transport>(up_, !tcp));
    }
    log::Debugln("[{}] using HTTP/2 for this upstream: ", up_->redacted);
    if (tcp) {
      return std::make_shared<Transport>(up_);
    }
    return Unexpected(Errorf("HTTP1/1 and HTTP2 are not supported by this upstream"));
  }

  asio::awaitable<Result<Msg>> exchangeHTTPS(ContextPtr ctx, std::shared_ptr<Transport> client,
                                             const Msg& q) {
    auto wire = Pack(q);
    if (!wire) {
      co_return Unexpected(Wrapf(wire.error(), "packing message: {}", wire.error().Message()));
    }
    std::string path = up_->path + "?dns=" + Base64URL(*wire);
    auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
    auto resp = co_await client->RoundTrip(rctx, std::move(path));
    cancel();
    if (!resp) {
      const Error& e = resp.error();
      if (e.Is(http2::ErrBodyTooLarge)) {
        co_return Unexpected(Wrapf(e, "reading {}: {}", up_->redacted, e.Message()));
      }
      co_return Unexpected(Wrapf(e, "requesting {}: {}", up_->redacted, e.Message()));
    }
    if (resp->status != 200) {
      co_return Unexpected(
          Errorf("expected status {}, got {} from {}", 200, resp->status, up_->redacted));
    }
    auto reply = Unpack(resp->body);
    if (!reply) {
      co_return Unexpected(Wrapf(
          reply.error(), "unpacking response from {}: body is {}: {}", up_->redacted,
          std::string(resp->body.begin(), resp->body.end()), reply.error().Message()));
    }
    if (reply->header.id != q.header.id) co_return Unexpected(Errorf("dns: id mismatch"));
    co_return std::move(*reply);
  }

  const std::shared_ptr<const Upstream> up_;
  std::mutex mu_;
  std::shared_ptr<Transport> client_;
};

}  // namespace

std::string Base64URL(std::span<const uint8_t> in) {
  return Base64(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

HTTP1Response ParseHTTP1Response(std::span<const uint8_t> in, bool eof, size_t max_body) {
  HTTP1Response r;
  auto bad = [&](std::string why) {
    r.state = HTTP1Response::kBad;
    r.error = std::move(why);
    return r;
  };
  std::string_view all(reinterpret_cast<const char*>(in.data()), in.size());
  size_t start = 0;
  size_t head_end;
  // Interim (1xx) responses come before the final one.
  for (;;) {
    head_end = all.find("\r\n\r\n", start);
    if (head_end == std::string_view::npos) {
      if (all.size() - start > kMaxHeaderBytes) return bad("header too large");
      if (eof) return bad("unexpected end of header");
      return r;
    }
    std::string_view status_line = all.substr(start, all.find("\r\n", start) - start);
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
      return bad("bad status line");
    }
    int code = 0;
    auto digits = status_line.substr(9, 3);
    auto [p, e] = std::from_chars(digits.data(), digits.data() + 3, code);
    if (e != std::errc() || p != digits.data() + 3 || code < 100) return bad("bad status code");
    r.status = code;
    if (code >= 200 || code == 101) break;
    start = head_end + 4;
  }
  std::string_view head = all.substr(start, head_end - start);
  r.keep_alive = head.substr(0, head.find("\r\n")).starts_with("HTTP/1.1");
  std::optional<size_t> length;
  bool chunked = false;
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : next - pos - 2);
    pos = next;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bad("bad header line");
    std::string name = Lower(Trim(line.substr(0, colon)));
    std::string value = Lower(Trim(line.substr(colon + 1)));
    if (name == "content-length") {
      size_t n = 0;
      auto [pp, ee] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ee != std::errc() || pp != value.data() + value.size() || value.empty()) {
        return bad("bad content-length");
      }
      if (length && *length != n) return bad("conflicting content-length");
      length = n;
    } else if (name == "transfer-encoding") {
      if (value.find("chunked") != std::string::npos) chunked = true;
    } else if (name == "connection") {
      if (value.find("close") != std::string::npos) r.keep_alive = false;
      if (value.find("keep-alive") != std::string::npos) r.keep_alive = true;
    }
  }
  std::string_view body = all.substr(head_end + 4);
  if (r.status == 204 || r.status == 304) {
    r.state = HTTP1Response::kDone;
    return r;
  }
  if (chunked) {
    size_t pos = 0;
    for (;;) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) {
        if (body.size() - pos > 1024) return bad("bad chunk size");
        if (eof) return bad("unexpected end of body");
        return r;
      }
      std::string_view size_text = body.substr(pos, eol - pos);
      size_text = size_text.substr(0, size_text.find(';'));
      size_text = Trim(size_text);
      size_t n = 0;
      auto [pp, ee] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
      if (ee != std::errc() || pp != size_text.data() + size_text.size() || size_text.empty()) {
        return bad("bad chunk size");
      }
      if (n > max_body || r.body.size() + n > max_body) return bad("body too large");
      size_t data = eol + 2;
      if (n == 0) {
        // Trailers end with an empty line.
        size_t end = body.find("\r\n", data);
        while (end != std::string_view::npos && end != data) {
          data = end + 2;
          end = body.find("\r\n", data);
        }
        if (end == std::string_view::npos) {
          if (eof) return bad("unexpected end of body");
          r.body.clear();
          return r;
        }
        r.state = HTTP1Response::kDone;
        return r;
      }
      if (body.size() < data + n + 2) {
        if (eof) return bad("unexpected end of body");
        r.body.clear();
        return r;
      }
      if (body.substr(data + n, 2) != "\r\n") return bad("bad chunk end");
      r.body.insert(r.body.end(), body.begin() + data, body.begin() + data + n);
      pos = data + n + 2;
    }
  }
  if (length) {
    if (*length > max_body) return bad("body too large");
    if (body.size() < *length) {
      if (eof) return bad("unexpected end of body");
      return r;
    }
    r.body.assign(body.begin(), body.begin() + *length);
    r.state = HTTP1Response::kDone;
    return r;
  }
  // The body runs to the end of the connection.
  r.keep_alive = false;
  if (body.size() > max_body) return bad("body too large");
  if (!eof) return r;
  r.body.assign(body.begin(), body.end());
  r.state = HTTP1Response::kDone;
  return r;
}

ClientPtr newDoHClient(std::string url, resolver::ResolverPtr r, bool prefer_h3,
                       const std::map<std::string, std::string>& params,
                       constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name) {
  auto up = std::make_shared<Upstream>();
  auto sep = url.find("://");
  up->scheme = sep == std::string::npos ? "https" : Lower(url.substr(0, sep));
  std::string_view rest = sep == std::string::npos ? std::string_view(url)
                                                   : std::string_view(url).substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t auth_end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, auth_end);
  std::string_view path =
      auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  path = path.substr(0, path.find('?'));
  up->path = path.empty() ? "/" : std::string(path);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = auth.substr(0, at);
    auto colon = ui.find(':');
    std::string user = PercentDecode(ui.substr(0, colon));
    std::string pass = colon == std::string_view::npos ? "" : PercentDecode(ui.substr(colon + 1));
    std::string cred = user + ":" + pass;
    up->authorization =
        "Basic " + Base64(std::span(reinterpret_cast<const uint8_t*>(cred.data()), cred.size()),
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                          true);
    auth.remove_prefix(at + 1);
  }
  up->hostport = std::string(auth);
  if (auto hp = netip::SplitHostPort(auth)) {
    up->host = hp->host;
  } else {
    up->host = std::string(auth);
    up->hostport = netip::JoinHostPort(up->host, up->scheme == "http" ? "80" : "443");
  }
  up->redacted = up->scheme + "://" + up->hostport + up->path;
  up->versions = {"http/1.1", "h2"};
  if (prefer_h3) up->versions.push_back("h3");
  if (auto it = params.find("h3"); it != params.end() && it->second == "true") {
    up->versions = {"h3"};
  }
  auto sk = params.find("skip-cert-verify");
  up->skip_verify = sk != params.end() && sk->second == "true";
  up->dialer = NewDNSDialer(std::move(r), std::move(proxy_adapter), std::move(proxy_name));
  return std::make_shared<DoHClient>(std::move(up));
}

}  // namespace quarl::dns
