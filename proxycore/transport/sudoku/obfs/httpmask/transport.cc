#include "proxycore/transport/sudoku/obfs/httpmask/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "proxycore/component/tls/hello.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/component/tls/uclient.h"
#include "proxycore/transport/sudoku/obfs/httpmask/http1.h"
#include "proxycore/transport/sudoku/obfs/httpmask/mask.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku::httpmask {

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kHeaderTimeout = std::chrono::seconds(20);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kReadBuffer = 32768;

net::Deadline Earlier(net::Deadline a, net::Deadline b) {
  if (a == net::Deadline{}) return b;
  if (b == net::Deadline{}) return a;
  return std::min(a, b);
}

// The answer's body over a connection that goes back to the pool once the
// body has been read to its end; closing it earlier closes the connection.
class PooledBody final : public net::WrapperConn {
 public:
  explicit PooledBody(net::BufferedConnPtr c) : WrapperConn(c), conn_(std::move(c)) {}
  void SetBody(net::ConnPtr b) { body_ = std::move(b); }
  // 0 open, 1 read to its end (the connection was handed back), 2 closed.
  std::atomic<int> state{0};
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (state.load() == 2) co_return Unexpected(ErrClosed);
    co_return co_await body_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return Unexpected(Error("write on an answer's body"));
  }
  Result<void> Close() override {
    int open = 0;
    if (state.compare_exchange_strong(open, 2)) return conn_->Close();
    return {};
  }

 private:
  net::BufferedConnPtr conn_;
  net::ConnPtr body_;
};

// The request body of a chunked HTTP/1.1 request before its answer came:
// every write one chunk.
class ChunkWriter final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    co_return Unexpected(Error("read before the answer"));
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (b.empty()) co_return 0;
    if (auto r = co_await WriteChunk(*inner_, b); !r) co_return Unexpected(r.error());
    co_return b.size();
  }
};

}  // namespace

Result<std::shared_ptr<HTTPTransport>> HTTPTransport::New(std::string_view server, bool tls,
                                                          std::string_view host_override,
                                                          DialFunc dial, int idle_limit) {
  auto t = normalizeHTTPDialTarget(server, tls, host_override);
  if (!t) return Unexpected(t.error());
  ca::TLSConfigPtr cfg;
  if (tls) {
    auto base = std::make_shared<ca::TLSConfig>();
    base->ServerName = t->tlsName;
    auto c = ca::GetTLSConfig({.TLSConfig = base});
    if (!c) return Unexpected(c.error());
    cfg = *c;
  }
  return std::make_shared<HTTPTransport>(*t, std::move(dial),
                                         idle_limit <= 0 ? 32 : static_cast<size_t>(idle_limit),
                                         std::move(cfg));
}

HTTPTransport::HTTPTransport(DialTarget t, DialFunc dial, size_t idle_limit, ca::TLSConfigPtr tls)
    : target_(std::move(t)),
      headerHost_(canonicalHeaderHost(target_.urlHost, target_.scheme)),
      dial_(std::move(dial)),
      idleLimit_(idle_limit),
      tls_(std::move(tls)) {}

HTTPTransport::~HTTPTransport() {
  for (auto& i : idle_) (void)i.conn->Close();
  for (auto& h : h2_) h.session->Close();
}

void HTTPTransport::CloseIdleConnections() {
  std::deque<Idle> idle;
  std::vector<http2::SessionPtr> done;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
    std::erase_if(h2_, [&](const H2& h) {
      if (h.session->Alive() && h.session->NumStreams() > 0) return false;
      done.push_back(h.session);
      return true;
    });
  }
  for (auto& i : idle) (void)i.conn->Close();
  for (auto& s : done) s->Close();
}

void HTTPTransport::putIdle(net::BufferedConnPtr c) {
  (void)c->SetDeadline({});
  auto w = std::make_shared<Watch>();
  bool pooled = false;
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < idleLimit_) {
      idle_.push_back({c, net::Clock::now(), w});
      pooled = true;
    }
  }
  if (!pooled) {
    (void)c->Close();
    return;
  }
  asio::co_spawn(c->GetExecutor(), watchIdle(weak_from_this(), c, w), asio::detached);
  startJanitor();
}

asio::awaitable<void> HTTPTransport::watchIdle(std::weak_ptr<HTTPTransport> weak, net::BufferedConnPtr c,
                                               std::shared_ptr<Watch> w) {
  uint8_t b[1];
  auto r = co_await c->Read(b);
  if (w->claimed.exchange(true)) {  // the taker stopped it
    w->stopped = !r && r.error().Is(ErrDeadlineExceeded);
    w->done->Fire();
    co_return;
  }
  // Closed by the server (or an answer nobody asked for): out of the pool.
  if (auto self = weak.lock()) {
    std::lock_guard lk(self->mu_);
    std::erase_if(self->idle_, [&](const Idle& i) { return i.watch == w; });
  }
  (void)c->Close();
  w->done->Fire();
}

asio::awaitable<net::BufferedConnPtr> HTTPTransport::takeIdle() {
  for (;;) {
    Idle i;
    std::vector<net::BufferedConnPtr> stale;
    {
      std::lock_guard lk(mu_);
      const auto now = net::Clock::now();
      while (!idle_.empty() && now - idle_.back().since >= kIdleTimeout) {
        stale.push_back(std::move(idle_.back().conn));
        idle_.pop_back();
      }
      if (!idle_.empty()) {
        i = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    for (auto& c : stale) (void)c->Close();
    if (!i.conn) co_return nullptr;
    if (i.watch->claimed.exchange(true)) continue;  // its watcher found it closed
    (void)i.conn->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
    (void)co_await net::WaitAny(i.watch->done.get());
    (void)i.conn->SetReadDeadline({});
    if (i.watch->stopped) co_return i.conn;
    (void)i.conn->Close();
  }
}

http2::SessionPtr HTTPTransport::takeH2() {
  std::lock_guard lk(mu_);
  std::erase_if(h2_, [](const H2& h) { return !h.session->Alive(); });
  for (auto& h : h2_) {
    if (h.session->Usable() && h.session->NumStreams() < h.session->MaxStreams()) {
      h.busy = net::Clock::now();
      return h.session;
    }
  }
  return nullptr;
}

void HTTPTransport::startJanitor() {
  asio::any_io_executor ex;
  {
    std::lock_guard lk(mu_);
    if (janitorRunning_) return;
    if (!idle_.empty()) {
      ex = idle_.front().conn->GetExecutor();
    } else if (!h2_.empty()) {
      ex = h2_.front().session->Carrier()->GetExecutor();
    } else {
      return;
    }
    janitorRunning_ = true;
  }
  asio::co_spawn(ex, janitor(weak_from_this(), ex), asio::detached);
}

// Closes what stayed idle for 30 s; ends when nothing is pooled.
asio::awaitable<void> HTTPTransport::janitor(std::weak_ptr<HTTPTransport> weak,
                                             asio::any_io_executor ex) {
  for (;;) {
    asio::steady_timer t(ex, std::chrono::seconds(1));
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (!self) co_return;
    std::vector<net::BufferedConnPtr> idle;
    std::vector<http2::SessionPtr> done;
    bool more = false;
    {
      std::lock_guard lk(self->mu_);
      const auto now = net::Clock::now();
      std::erase_if(self->idle_, [&](Idle& i) {
        if (now - i.since < kIdleTimeout) return false;
        idle.push_back(std::move(i.conn));
        return true;
      });
      std::erase_if(self->h2_, [&](H2& h) {
        if (!h.session->Alive()) return true;
        if (h.session->NumStreams() > 0) {
          h.busy = now;
          return false;
        }
        if (now - h.busy < kIdleTimeout) return false;
        done.push_back(h.session);
        return true;
      });
      more = !self->idle_.empty() || !self->h2_.empty();
      if (!more) self->janitorRunning_ = false;
    }
    for (auto& c : idle) (void)c->Close();
    for (auto& s : done) s->Close();
    if (!more) co_return;
  }
}

asio::awaitable<Result<HTTPTransport::Dialled>> HTTPTransport::dial(ContextPtr ctx) {
  auto c = co_await dial_(ctx, target_.dialAddr);
  if (!c) co_return Unexpected(Wrapf(ErrTunnelDial, "{}", c.error().Message()));
  ++dialled_;
  net::ConnPtr raw = *c;
  if (!tls_) co_return Dialled{raw, nullptr};
  auto [hctx, cancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
  static const std::vector<std::string> kALPN = {"h2", "http/1.1"};
  net::ConnPtr conn;
  std::string alpn;
  auto [id, found] = tls::GetFingerprint("");
  if (found) {
    auto u = tls::UClient(raw, tls::UConfig(tls_, kALPN), id);
    if (!u) {
      cancel();
      (void)raw->Close();
      co_return Unexpected(u.error());
    }
    auto h = co_await (*u)->Handshake(hctx);
    if (!h) {
      cancel();
      (void)raw->Close();
      co_return Unexpected(h.error());
    }
    alpn = (*u)->NegotiatedProtocol();
    conn = *u;
  } else {
    auto t = co_await tls::Client(hctx, raw, tls_, kALPN);
    if (!t) {
      cancel();
      (void)raw->Close();
      co_return Unexpected(t.error());
    }
    conn = *t;
    alpn = tls::NegotiatedProtocol(conn.get());
  }
  if (alpn != "h2") {
    cancel();
    co_return Dialled{conn, nullptr};
  }
  auto s = http2::Session::NewClient(conn, {.name = "http tunnel"});
  auto h = co_await s->Handshake(hctx);
  cancel();
  if (!h) {
    s->Close();
    co_return Unexpected(h.error());
  }
  {
    std::lock_guard lk(mu_);
    h2_.push_back({s, net::Clock::now()});
  }
  startJanitor();
  co_return Dialled{conn, s};
}

asio::awaitable<Result<HTTPResponse>> HTTPTransport::RoundTrip(ContextPtr ctx, HTTPRequest req) {
  if (!ctx) ctx = Context::Background();
  // A pooled connection the server has dropped meanwhile fails the request
  // before it was taken; it goes again on another one.
  for (int attempt = 0; attempt < 64; ++attempt) {
    bool retry = false;
    if (auto s = takeH2()) {
      auto r = co_await roundTrip2(ctx, s, req, &retry);
      if (r || !retry) co_return r;
      continue;
    }
    auto c = co_await takeIdle();
    if (!c) break;
    ++reused_;
    auto r = co_await roundTrip1(c, req, &retry);
    if (r || !retry) co_return r;
  }
  auto d = co_await dial(ctx);
  if (!d) co_return Unexpected(d.error());
  bool retry = false;
  if (d->h2) co_return co_await roundTrip2(ctx, d->h2, req, &retry);
  auto fresh = std::make_shared<net::BufferedConn>(d->conn, kReadBuffer);
  co_return co_await roundTrip1(fresh, req, nullptr);
}

asio::awaitable<Result<HTTPResponse>> HTTPTransport::roundTrip1(net::BufferedConnPtr c,
                                                                const HTTPRequest& req,
                                                                bool* retry) {
  // A pooled connection that fails before any answer is most likely one
  // the server closed as it was taken: the request goes again on another
  // when the server cannot have taken it (the write failed, or a GET).
  bool written = false;
  auto failed = [&](Error e) -> Result<HTTPResponse> {
    (void)c->Close();
    if (retry && !req.streamBody && (!written || req.method == "GET")) *retry = true;
    return Unexpected(std::move(e));
  };
  (void)c->SetDeadline(req.deadline);
  std::string head;
  head.reserve(1024);
  head.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\n");
  for (const auto& [k, v] : req.headers) head.append(k).append(": ").append(v).append("\r\n");
  if (req.streamBody) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (req.method == "POST" || !req.body.empty()) {
    head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  head.append("\r\n");
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), req.body.begin(), req.body.end());
  if (auto w = co_await c->Write(out); !w) co_return failed(w.error());
  written = true;
  if (req.streamBody && req.beforeAnswer) {
    auto early = std::make_shared<ChunkWriter>(c);
    if (auto r = co_await req.beforeAnswer(early); !r) co_return failed(r.error());
  }
  if (!req.streamBody) (void)c->SetReadDeadline(Earlier(req.deadline, net::Clock::now() + kHeaderTimeout));

  HTTPResponse resp;
  std::map<std::string, std::string> headers;
  std::string proto;
  for (;;) {  // interim (1xx) answers are skipped
    auto status = co_await ReadLine(*c);
    if (!status) co_return failed(status.error());
    std::string_view sl = obfs::TrimWhiteSpace(*status);
    if (!sl.starts_with("HTTP/1.") || sl.size() < 12) {
      if (retry) *retry = false;
      (void)c->Close();
      co_return Unexpected(Errorf("malformed HTTP response \"{}\"", sl));
    }
    if (retry) retry = nullptr;  // the server answered: never sent again
    proto = std::string(sl.substr(0, 8));
    resp.statusText = std::string(sl.substr(9));
    std::from_chars(sl.data() + 9, sl.data() + 12, resp.status);
    headers.clear();
    for (;;) {
      auto line = co_await ReadLine(*c);
      if (!line) {
        (void)c->Close();
        co_return Unexpected(line.error());
      }
      std::string_view l = obfs::TrimWhiteSpace(*line);
      if (l.empty()) break;
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = obfs::ToLowerASCII(obfs::TrimWhiteSpace(l.substr(0, colon)));
      if (!headers.contains(name)) headers[name] = std::string(obfs::TrimWhiteSpace(l.substr(colon + 1)));
    }
    if (resp.status < 100 || resp.status >= 200) break;
  }
  (void)c->SetReadDeadline(req.deadline);

  std::string connection = obfs::ToLowerASCII(headers["connection"]);
  bool keepAlive = !req.streamBody && connection.find("close") == std::string::npos &&
                   (proto == "HTTP/1.1" || connection.find("keep-alive") != std::string::npos);
  if (req.streamBody) {
    auto b = NewResponseBody(c, headers, {});
    if (!b) co_return failed(b.error());
    resp.body = std::make_shared<ChunkedBodyConn>(c, *b);
    co_return resp;
  }
  auto pooled = std::make_shared<PooledBody>(c);
  std::weak_ptr<HTTPTransport> weak = weak_from_this();
  std::weak_ptr<PooledBody> wp = pooled;
  auto b = NewResponseBody(c, headers, [weak, wp, c, keepAlive] {
    auto p = wp.lock();
    int open = 0;
    if (!keepAlive || !p || !p->state.compare_exchange_strong(open, 1)) return;
    if (auto self = weak.lock()) {
      self->putIdle(c);
    } else {
      (void)c->Close();
    }
  });
  if (!b) co_return failed(b.error());
  pooled->SetBody(*b);
  resp.body = pooled;
  co_return resp;
}

asio::awaitable<Result<HTTPResponse>> HTTPTransport::roundTrip2(ContextPtr ctx, http2::SessionPtr s,
                                                                const HTTPRequest& req, bool* retry) {
  http2::Request r;
  r.method = req.method;
  r.scheme = "https";
  r.authority = headerHost_;
  r.path = req.target;
  for (const auto& [k, v] : req.headers) {
    std::string name = obfs::ToLowerASCII(k);
    // Connection-specific fields have no place in HTTP/2; Host is :authority.
    if (name == "host" || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade" || name == "te") {
      continue;
    }
    r.headers.push_back({std::move(name), v});
  }
  const bool noBody = !req.streamBody && req.body.empty();
  if (!req.streamBody && (req.method == "POST" || !req.body.empty())) {
    r.headers.push_back({"content-length", std::to_string(req.body.size())});
  }
  auto opened = s->Open(r, noBody);
  if (!opened) {
    *retry = !req.streamBody;
    co_return Unexpected(opened.error());
  }
  http2::StreamPtr st = *opened;
  (void)st->SetDeadline(req.deadline);
  if (!noBody && !req.streamBody) {
    auto w = co_await st->Write(req.body);
    if (!w) {
      (void)st->Close();
      *retry = w.error().Is(http2::ErrStreamRefused);
      co_return Unexpected(w.error());
    }
    (void)st->CloseWrite();
  }
  if (req.streamBody && req.beforeAnswer) {
    if (auto b = co_await req.beforeAnswer(st); !b) {
      (void)st->Close();
      co_return Unexpected(b.error());
    }
  }
  net::Deadline headBy = req.streamBody ? req.deadline
                                        : Earlier(req.deadline, net::Clock::now() + kHeaderTimeout);
  ContextPtr hctx = ctx;
  CancelFunc cancel;
  if (headBy != net::Deadline{}) std::tie(hctx, cancel) = Context::WithDeadline(ctx, headBy);
  auto h = co_await st->ResponseHead(hctx);
  if (cancel) cancel();
  if (!h) {
    (void)st->Close();
    // Refused, or above the last stream the server's GOAWAY lets finish: it
    // was not processed and goes again on another connection. A connection
    // lost under it leaves that open (a push may have been taken), so the
    // error stands.
    *retry = !req.streamBody && h.error().Is(http2::ErrStreamRefused);
    co_return Unexpected(h.error());
  }
  HTTPResponse resp;
  resp.status = h->status;
  resp.statusText = fmt::format("{} {}", h->status, reasonPhrase(h->status));
  resp.body = st;
  co_return resp;
}

}  // namespace quarl::sudoku::httpmask
