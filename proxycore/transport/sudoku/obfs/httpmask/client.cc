#include "proxycore/transport/sudoku/obfs/httpmask/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/event.h"
#include "proxycore/transport/sudoku/obfs/httpmask/http1.h"
#include "proxycore/transport/sudoku/obfs/httpmask/mask.h"
#include "proxycore/transport/sudoku/obfs/httpmask/transport.h"
#include "proxycore/transport/sudoku/obfs/httpmask/tunnel_wire.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku::httpmask {

namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct Endpoint {
  HTTPTransportPtr tr;
  std::string root;
  std::optional<tunnelAuth> auth;
};

using Response = HTTPResponse;

// The tunnel headers every request carries, in their order.
std::vector<std::pair<std::string, std::string>> TunnelHeaders(const Endpoint& ep, std::string_view mode,
                                                               std::string_view method,
                                                               std::string_view path) {
  auto& rng = HeadRand();
  const auto& w = TunnelWords();
  std::vector<std::pair<std::string, std::string>> h;
  h.reserve(12);
  h.emplace_back("User-Agent", w.userAgents[Draw(rng, w.userAgents.size())]);
  h.emplace_back("Accept", w.accepts[Draw(rng, w.accepts.size())]);
  h.emplace_back("Accept-Language", w.languages[Draw(rng, w.languages.size())]);
  h.emplace_back("Accept-Encoding", w.encodings[Draw(rng, w.encodings.size())]);
  h.emplace_back("Cache-Control", "no-cache");
  h.emplace_back("Pragma", "no-cache");
  h.emplace_back("Connection", "keep-alive");
  h.emplace_back("Host", ep.tr->headerHost());
  h.emplace_back("X-Sudoku-Tunnel", std::string(mode));
  h.emplace_back("X-Sudoku-Version", "1");
  if (ep.auth) h.emplace_back("Authorization", "Bearer " + ep.auth->token(mode, method, path, UnixNow()));
  return h;
}

// One request over the endpoint's transport.
asio::awaitable<Result<Response>> Do(ContextPtr ctx, const Endpoint& ep, std::string_view mode,
                                     std::string_view method, std::string_view path,
                                     std::string_view query, std::span<const uint8_t> body,
                                     std::string_view content_type, net::Deadline deadline,
                                     bool stream_body = false) {
  HTTPRequest req;
  req.method = std::string(method);
  req.target = joinPathRoot(ep.root, path);
  if (!query.empty()) req.target.append("?").append(query);
  req.headers = TunnelHeaders(ep, mode, method, path);
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::string(content_type));
  req.body = body;
  req.streamBody = stream_body;
  req.deadline = deadline;
  co_return co_await ep.tr->RoundTrip(std::move(ctx), std::move(req));
}

// Up to `max` bytes of a body, then the connection closed.
asio::awaitable<std::string> Drain(Response& r, size_t max = 4096) {
  std::string out;
  std::vector<uint8_t> buf(1024);
  while (out.size() < max) {
    auto n = co_await r.body->Read(std::span(buf).first(std::min(buf.size(), max - out.size())));
    if (!n) break;
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  (void)r.body->Close();
  co_return out;
}

// A queue of chunks with room for `cap`, whose waits end when `closed` fires.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t cap) : cap_(cap) {}
  asio::awaitable<bool> Push(std::vector<uint8_t> b, net::Event* closed) {
    for (;;) {
      net::EventPtr room;
      {
        std::lock_guard lk(mu_);
        if (q_.size() < cap_) {
          q_.push_back(std::move(b));
          Fire(ready_);
          co_return true;
        }
        room = Slot(room_);
      }
      if (co_await net::WaitAny(room.get(), closed) == 1) co_return false;
    }
  }
  // The next chunk, or none when `closed` (or `also`) fires first.
  asio::awaitable<std::optional<std::vector<uint8_t>>> Pop(net::Event* closed, net::Event* also = nullptr) {
    for (;;) {
      net::EventPtr ready;
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          auto b = std::move(q_.front());
          q_.pop_front();
          Fire(room_);
          co_return b;
        }
        ready = Slot(ready_);
      }
      size_t which = also ? co_await net::WaitAny(ready.get(), closed, also)
                          : co_await net::WaitAny(ready.get(), closed);
      if (which != 0) co_return std::nullopt;
    }
  }

 private:
  static net::EventPtr Slot(net::EventPtr& s) {
    if (!s) s = std::make_shared<net::Event>();
    return s;
  }
  static void Fire(net::EventPtr& s) {
    if (s) {
      auto e = std::move(s);
      s.reset();
      e->Fire();
    }
  }
  const size_t cap_;
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> q_;
  net::EventPtr ready_, room_;
};

struct SessionURLs {
  std::string query;       // "token=<T>"
  std::string closeQuery;  // "token=<T>&close=1"
};

// A split ("stream") or poll session as a connection: writes queue and go
// out in batches by pushes, pulls bring the server's bytes.
class sessionConn final : public net::Conn, public std::enable_shared_from_this<sessionConn> {
 public:
  sessionConn(Endpoint ep, SessionURLs urls, bool poll, asio::any_io_executor ex)
      : ep_(std::move(ep)),
        urls_(std::move(urls)),
        poll_(poll),
        mode_(poll ? "poll" : "stream"),
        ex_(ex),
        rxc_(poll ? 128 : 256),
        writeCh_(256) {}

  void Start() {
    asio::co_spawn(ex_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->pullLoop(); },
                   asio::detached);
    asio::co_spawn(ex_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->pushLoop(); },
                   asio::detached);
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    if (off_ >= readBuf_.size()) {
      auto b = co_await rxc_.Pop(closed_.get());
      if (!b) co_return Unexpected(closedErr());
      readBuf_ = std::move(*b);
      off_ = 0;
    }
    size_t n = std::min(buf.size(), readBuf_.size() - off_);
    std::memcpy(buf.data(), readBuf_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (b.empty()) co_return 0;
    if (closed_->Fired()) co_return Unexpected(closedErr());
    std::vector<uint8_t> copy(b.begin(), b.end());
    if (!co_await writeCh_.Push(std::move(copy), closed_.get())) {
      co_return Unexpected(closedErr());
    }
    co_return b.size();
  }
  Result<void> Close() override {
    closeWithError(std::nullopt);
    return {};
  }
  net::Socksaddr LocalAddr() const override { return {netip::Addr{}, {}, 0}; }
  net::Socksaddr RemoteAddr() const override { return {netip::Addr{}, {}, 0}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  // Records the first reason, raises the close signal, aborts the pull in
  // flight (split) and sends the close request in the background.
  void closeWithError(std::optional<Error> why) {
    net::ConnPtr inflight;
    {
      std::lock_guard lk(mu_);
      if (closed_->Fired()) return;
      closeErr_ = why.value_or(net::deadline::ErrClosedPipe);
      if (!poll_) inflight = pulling_;
    }
    closed_->Fire();
    if (inflight) (void)inflight->Close();
    asio::co_spawn(ex_, [ep = ep_, q = urls_.closeQuery, mode = Mode()]() -> asio::awaitable<void> {
      auto r = co_await Do(Context::Background(), ep, mode, "POST", "/api/v1/upload", q, {}, "",
                           net::Clock::now() + std::chrono::seconds(5));
      if (r) (void)co_await Drain(*r);
    }, asio::detached);
  }

 private:
  std::string Mode() const { return mode_; }
  Error closedErr() const {
    std::lock_guard lk(mu_);
    return closeErr_.value_or(net::deadline::ErrClosedPipe);
  }
  // The pause before retry `n` of a request that never reached the server.
  static std::chrono::milliseconds Pause(int n) {
    return std::chrono::milliseconds(std::min(250, 10 << std::min(n, 5)));
  }
  void fail(std::string_view what, const Error& e) {
    closeWithError(poll_ ? Wrapf(e, "{}: {}", what, e.Message()) : net::deadline::ErrClosedPipe);
  }

  asio::awaitable<void> pullLoop() {
    std::vector<uint8_t> buf(32768);
    int retries = 0;
    while (!closed_->Fired()) {
      auto deadline = poll_ ? net::Deadline{} : net::Clock::now() + std::chrono::seconds(120);
      auto r = co_await Do(Context::Background(), ep_, mode_, "GET", "/stream", urls_.query, {}, "", deadline);
      if (!r) {
        if (r.error().Is(ErrTunnelDial) && retries < 12) {
          co_await Sleep(Pause(retries++));
          continue;
        }
        fail("poll pull request failed", r.error());
        co_return;
      }
      if (r->status != 200) {
        (void)r->body->Close();
        closeWithError(poll_ ? Errorf("poll pull bad status: {}", r->statusText)
                             : net::deadline::ErrClosedPipe);
        co_return;
      }
      retries = 0;
      {
        std::lock_guard lk(mu_);
        pulling_ = r->body;
      }
      bool any = false;
      std::string pending;  // poll: the line being collected
      std::optional<Error> bad;
      for (;;) {
        auto n = co_await r->body->Read(buf);
        if (!n) {
          if (!n.error().Is(ErrEOF)) bad = n.error();
          break;
        }
        any = true;
        if (!poll_) {
          if (!co_await rxc_.Push(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)),
                                  closed_.get())) {
            break;
          }
          continue;
        }
        pending.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) continue;
          auto raw = decodeStdBase64(line);
          if (!raw) {
            (void)r->body->Close();
            fail("poll pull decode failed", Error("illegal base64 data"));
            co_return;
          }
          if (!co_await rxc_.Push(std::move(*raw), closed_.get())) break;
        }
        if (pending.size() > 65535) {
          bad = Error("bufio.Scanner: token too long");
          break;
        }
      }
      {
        std::lock_guard lk(mu_);
        pulling_.reset();
      }
      (void)r->body->Close();
      if (closed_->Fired()) co_return;
      if (bad) {
        fail("poll pull scan failed", *bad);
        co_return;
      }
      if (!poll_ && !any) co_await Sleep(std::chrono::milliseconds(25));
    }
  }

  // Sends the batch; retried while the request never reaches the server.
  asio::awaitable<Result<void>> flush(std::string& batch, bool final) {
    if (batch.empty()) co_return Result<void>{};
    for (int attempt = 0;; ++attempt) {
      auto deadline = poll_ ? net::Deadline{} : net::Clock::now() + std::chrono::seconds(20);
      auto r = co_await Do(Context::Background(), ep_, mode_, "POST", "/api/v1/upload", urls_.query, Bytes(batch),
                           poll_ ? "text/plain" : "application/octet-stream", deadline);
      if (r) {
        (void)co_await Drain(*r);
        if (r->status != 200) co_return Unexpected(Errorf("bad status: {}", r->statusText));
        batch.clear();
        co_return Result<void>{};
      }
      if (!r.error().Is(ErrTunnelDial) || attempt >= 12) co_return Unexpected(r.error());
      if (!final && closed_->Fired()) co_return Unexpected(closedErr());
      co_await Sleep(Pause(attempt));
    }
  }

  asio::awaitable<void> pushLoop() {
    std::string batch;
    size_t raw = 0;
    const size_t limit = poll_ ? 65536 : 262144;
    auto flushOrFail = [&]() -> asio::awaitable<bool> {
      auto r = co_await flush(batch, false);
      if (!r) {
        fail("poll push flush failed", r.error());
        co_return false;
      }
      raw = 0;
      co_return true;
    };
    for (;;) {
      // Waits for a chunk, the 5 ms tick or the close.
      auto tick = std::make_shared<net::Event>();
      auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::milliseconds(5));
      timer->async_wait([tick](const boost::system::error_code&) { tick->Fire(); });
      auto chunk = co_await writeCh_.Pop(closed_.get(), tick.get());
      timer->cancel();
      if (closed_->Fired() && !chunk) {
        (void)co_await flush(batch, true);
        co_return;
      }
      if (!chunk) {
        if (!co_await flushOrFail()) co_return;
        continue;
      }
      if (chunk->empty()) continue;
      if (!poll_) {
        if (!batch.empty() && batch.size() + chunk->size() > limit && !co_await flushOrFail()) co_return;
        batch.append(chunk->begin(), chunk->end());
        if (batch.size() >= limit && !co_await flushOrFail()) co_return;
        continue;
      }
      for (size_t off = 0; off < chunk->size(); off += 16384) {
        auto piece = std::span(*chunk).subspan(off, std::min<size_t>(16384, chunk->size() - off));
        std::string line = crypto::Base64Encode(piece) + "\n";
        if ((raw + piece.size() > 65536 || batch.size() + line.size() > 131072) && !co_await flushOrFail()) {
          co_return;
        }
        batch += line;
        raw += piece.size();
      }
      if (raw >= limit && !co_await flushOrFail()) co_return;
    }
  }

  const Endpoint ep_;
  const SessionURLs urls_;
  const bool poll_;
  const std::string mode_;
  const asio::any_io_executor ex_;
  ChunkQueue rxc_;
  ChunkQueue writeCh_;
  mutable std::mutex mu_;
  std::optional<Error> closeErr_;
  net::ConnPtr pulling_;
  const net::EventPtr closed_ = std::make_shared<net::Event>();
  std::vector<uint8_t> readBuf_;
  size_t off_ = 0;
};

// Authorize, then the session connection and the upgrade over it.
asio::awaitable<Result<net::ConnPtr>> dialSession(ContextPtr ctx, const Endpoint& ep, bool poll,
                                                  const UpgradeFunc& upgrade, net::Deadline deadline) {
  const std::string mode = poll ? "poll" : "stream";
  auto r = co_await Do(ctx, ep, mode, "GET", "/session", "", {}, "", deadline);
  if (!r) co_return Unexpected(r.error());
  std::string body = co_await Drain(*r);
  std::string trimmed(obfs::TrimWhiteSpace(body));
  if (r->status != 200) {
    co_return Unexpected(Errorf("{} authorize bad status: {} ({})", mode, r->statusText, trimmed));
  }
  auto token = parseTunnelToken(trimmed);
  if (!token) co_return Unexpected(Errorf("{} authorize failed: {}", mode, obfs::Quote(trimmed)));
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<sessionConn>(ep, SessionURLs{"token=" + *token, "token=" + *token + "&close=1"},
                                         poll, ex);
  c->Start();
  if (!upgrade) co_return net::ConnPtr(c);
  auto u = co_await upgrade(c);
  if (!u) {
    c->closeWithError(std::nullopt);
    co_return Unexpected(u.error());
  }
  co_return *u ? *u : net::ConnPtr(c);
}

// The stream-one form's connection: writes are the request's body, reads
// the answer's once it came; its deadlines and addresses are the tunnel's
// own, not the HTTP connection's.
class httpStreamConn final : public net::Conn {
 public:
  // Holds the transport, whose connection carries the exchange.
  httpStreamConn(asio::any_io_executor ex, HTTPTransportPtr tr) : ex_(std::move(ex)), tr_(std::move(tr)) {}
  // The body writer while the answer is awaited, then the exchange.
  void Attach(net::ConnPtr c) {
    std::lock_guard lk(mu_);
    io_ = std::move(c);
  }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto c = Current();
    if (!c) co_return Unexpected(net::deadline::ErrClosedPipe);
    co_return co_await c->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto c = Current();
    if (!c) co_return Unexpected(net::deadline::ErrClosedPipe);
    co_return co_await c->Write(b);
  }
  Result<void> Close() override {
    net::ConnPtr c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c = std::move(io_);
    }
    if (c) return c->Close();
    return {};
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Socksaddr LocalAddr() const override { return {netip::Addr{}, {}, 0}; }
  net::Socksaddr RemoteAddr() const override { return {netip::Addr{}, {}, 0}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  net::ConnPtr Current() const {
    std::lock_guard lk(mu_);
    return io_;
  }
  const asio::any_io_executor ex_;
  const HTTPTransportPtr tr_;
  mutable std::mutex mu_;
  net::ConnPtr io_;
  bool closed_ = false;
};

// The request goes out, the upgrade (which only writes) sends its bytes in
// the body, and then the answer's head is awaited.
asio::awaitable<Result<net::ConnPtr>> dialStreamOne(ContextPtr ctx, const Endpoint& ep,
                                                    const UpgradeFunc& upgrade, net::Deadline deadline) {
  auto& rng = HeadRand();
  const std::string path(BasePaths()[Draw(rng, BasePaths().size())]);
  static constexpr std::string_view kTypes[] = {"application/octet-stream", "application/x-protobuf",
                                                "application/json"};
  const std::string ctype(kTypes[Draw(rng, std::size(kTypes))]);
  auto ex = co_await asio::this_coro::executor;
  auto sc = std::make_shared<httpStreamConn>(ex, ep.tr);
  net::ConnPtr upgraded;
  HTTPRequest req;
  req.method = "POST";
  req.target = joinPathRoot(ep.root, path);
  req.headers = TunnelHeaders(ep, "stream", "POST", path);
  req.headers.emplace_back("Content-Type", ctype);
  req.streamBody = true;
  req.deadline = deadline;
  req.beforeAnswer = [sc, &upgrade, &upgraded](net::ConnPtr body) -> asio::awaitable<Result<void>> {
    sc->Attach(std::move(body));
    if (!upgrade) co_return Result<void>{};
    auto u = co_await upgrade(sc);
    if (!u) co_return Unexpected(u.error());
    upgraded = *u;
    co_return Result<void>{};
  };
  auto resp = co_await ep.tr->RoundTrip(ctx, std::move(req));
  if (!resp) {
    (void)sc->Close();
    if (upgraded) (void)upgraded->Close();
    co_return Unexpected(resp.error());
  }
  if (resp->status != 200) {
    std::string body = co_await Drain(*resp);
    (void)sc->Close();
    if (upgraded) (void)upgraded->Close();
    co_return Unexpected(Errorf("stream bad status: {} ({})", resp->statusText, obfs::TrimWhiteSpace(body)));
  }
  (void)resp->body->SetDeadline({});
  sc->Attach(resp->body);
  if (sc->Closed()) {
    (void)resp->body->Close();
    co_return Unexpected(net::deadline::ErrClosedPipe);
  }
  co_return upgraded ? upgraded : net::ConnPtr(sc);
}

// A transport for one attempt of a one-shot dial, or the client's shared one.
using TransportSource = std::function<Result<HTTPTransportPtr>()>;

asio::awaitable<Result<net::ConnPtr>> dialByMode(ContextPtr ctx, const TransportSource& source,
                                                 const TunnelDialOptions& o) {
  const std::string mode = normalizeTunnelMode(o.Mode);
  if (mode == "legacy") co_return Unexpected(Error("legacy mode does not use http tunnel"));
  auto endpoint = [&]() -> Result<Endpoint> {
    auto t = source();
    if (!t) return Unexpected(t.error());
    return Endpoint{*t, o.PathRoot, newTunnelAuth(o.AuthKey, {})};
  };
  // Split first, then stream-one, each with an endpoint of its own.
  auto stream = [&](net::Deadline deadline) -> asio::awaitable<Result<net::ConnPtr>> {
    auto ep = endpoint();
    if (!ep) co_return Unexpected(ep.error());
    auto split = co_await dialSession(ctx, *ep, false, o.Upgrade, deadline);
    if (split) co_return split;
    auto ep1 = endpoint();
    if (!ep1) co_return Unexpected(ep1.error());
    auto one = co_await dialStreamOne(ctx, *ep1, o.Upgrade, deadline);
    if (one) co_return one;
    co_return Unexpected(Wrapf(one.error(), "dial stream failed: split: {}; stream-one: {}",
                               split.error().Message(), one.error().Message()));
  };
  auto poll = [&]() -> asio::awaitable<Result<net::ConnPtr>> {
    auto ep = endpoint();
    if (!ep) co_return Unexpected(ep.error());
    co_return co_await dialSession(ctx, *ep, true, o.Upgrade, {});
  };
  if (mode == "poll") co_return co_await poll();
  if (mode == "stream") co_return co_await stream({});
  auto s = co_await stream(net::Clock::now() + std::chrono::seconds(3));
  if (s) co_return s;
  auto p = co_await poll();
  if (p) co_return p;
  co_return Unexpected(Wrapf(p.error(), "auto tunnel failed: stream: {}; poll: {}", s.error().Message(),
                             p.error().Message()));
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, std::string server, TunnelDialOptions o) {
  if (normalizeTunnelMode(o.Mode) == "legacy") {
    co_return Unexpected(Error("legacy mode does not use http tunnel"));
  }
  if (auto t = normalizeHTTPDialTarget(server, o.TLSEnabled, o.HostOverride); !t) {
    co_return Unexpected(t.error());
  }
  TransportSource source = [&]() {
    return HTTPTransport::New(server, o.TLSEnabled, o.HostOverride, o.Dial, 32);
  };
  co_return co_await dialByMode(std::move(ctx), source, o);
}

asio::awaitable<Result<net::ConnPtr>> DialStreamOne(ContextPtr ctx, std::string server,
                                                    TunnelDialOptions o) {
  auto t = HTTPTransport::New(server, o.TLSEnabled, o.HostOverride, o.Dial, 32);
  if (!t) co_return Unexpected(t.error());
  Endpoint ep{*t, o.PathRoot, newTunnelAuth(o.AuthKey, {})};
  co_return co_await dialStreamOne(ctx, ep, o.Upgrade, {});
}

Result<TunnelClientPtr> NewTunnelClient(std::string_view server, bool tls, std::string_view host_override,
                                        DialFunc dial, int idle_limit) {
  auto t = HTTPTransport::New(server, tls, host_override, std::move(dial), idle_limit);
  if (!t) return Unexpected(t.error());
  return std::make_shared<TunnelClient>(*t);
}

asio::awaitable<Result<net::ConnPtr>> TunnelClient::DialTunnel(ContextPtr ctx, TunnelDialOptions o) {
  if (!transport_) co_return Unexpected(Error("nil tunnel client"));
  TransportSource source = [t = transport_]() -> Result<HTTPTransportPtr> { return t; };
  co_return co_await dialByMode(std::move(ctx), source, o);
}

void TunnelClient::CloseIdleConnections() {
  if (transport_) transport_->CloseIdleConnections();
}

}  // namespace quarl::sudoku::httpmask
