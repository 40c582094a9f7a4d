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
#include "proxycore/transport/sudoku/obfs/httpmask/tunnel_wire.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku::httpmask {

namespace {

const Error ErrTunnelDial = Error::Sentinel("tunnel dial failed");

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
  DialTarget target;
  std::string headerHost;
  std::string root;
  std::optional<tunnelAuth> auth;
  DialFunc dial;
};

struct Response {
  int status = 0;
  std::string statusText;  // "200 OK"
  net::ConnPtr body;
  net::ConnPtr conn;
};

// The status line and headers of an answer read through `br`; the body
// reader after them.
asio::awaitable<Result<Response>> ReadResponseHead(net::ConnPtr conn, net::BufferedConnPtr br) {
  auto status = co_await ReadLine(*br);
  if (!status) {
    (void)conn->Close();
    co_return Unexpected(status.error());
  }
  std::string_view sl = obfs::TrimWhiteSpace(*status);
  Response resp;
  if (!sl.starts_with("HTTP/1.") || sl.size() < 12) {
    (void)conn->Close();
    co_return Unexpected(Errorf("malformed HTTP response \"{}\"", sl));
  }
  resp.statusText = std::string(sl.substr(9));
  std::from_chars(sl.data() + 9, sl.data() + 12, resp.status);
  std::map<std::string, std::string> headers;
  for (;;) {
    auto line = co_await ReadLine(*br);
    if (!line) {
      (void)conn->Close();
      co_return Unexpected(line.error());
    }
    std::string_view l = obfs::TrimWhiteSpace(*line);
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = obfs::ToLowerASCII(obfs::TrimWhiteSpace(l.substr(0, colon)));
    if (!headers.contains(name)) headers[name] = std::string(obfs::TrimWhiteSpace(l.substr(colon + 1)));
  }
  auto b = NewBodyReader(br, headers);
  if (!b) {
    (void)conn->Close();
    co_return Unexpected(b.error());
  }
  resp.body = *b;
  resp.conn = conn;
  co_return resp;
}

// The request line and the tunnel headers every request carries.
std::string RequestHead(const Endpoint& ep, std::string_view mode, std::string_view method,
                        std::string_view path, std::string_view query) {
  auto& rng = HeadRand();
  const auto& w = TunnelWords();
  std::string head;
  head.reserve(1024);
  head.append(method).append(" ").append(joinPathRoot(ep.root, path));
  if (!query.empty()) head.append("?").append(query);
  head.append(" HTTP/1.1\r\n");
  head.append("User-Agent: ").append(w.userAgents[Draw(rng, w.userAgents.size())]);
  head.append("\r\nAccept: ").append(w.accepts[Draw(rng, w.accepts.size())]);
  head.append("\r\nAccept-Language: ").append(w.languages[Draw(rng, w.languages.size())]);
  head.append("\r\nAccept-Encoding: ").append(w.encodings[Draw(rng, w.encodings.size())]);
  head.append("\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nConnection: keep-alive\r\n");
  head.append("Host: ").append(ep.headerHost).append("\r\n");
  head.append("X-Sudoku-Tunnel: ").append(mode).append("\r\nX-Sudoku-Version: 1\r\n");
  if (ep.auth) {
    head.append("Authorization: Bearer ").append(ep.auth->token(mode, method, path, UnixNow())).append("\r\n");
  }
  return head;
}

// One request on a connection of its own; the head (and a body, when
// given) in one write.
asio::awaitable<Result<Response>> Do(ContextPtr ctx, const Endpoint& ep, std::string_view mode,
                                     std::string_view method, std::string_view path,
                                     std::string_view query, std::span<const uint8_t> body,
                                     std::string_view content_type, net::Deadline deadline) {
  auto c = co_await ep.dial(ctx, ep.target.dialAddr);
  if (!c) co_return Unexpected(Wrapf(ErrTunnelDial, "{}", c.error().Message()));
  net::ConnPtr conn = *c;
  if (deadline != net::Deadline{}) (void)conn->SetDeadline(deadline);
  std::string head = RequestHead(ep, mode, method, path, query);
  if (!content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
  if (method == "POST") head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("\r\n");
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  if (auto r = co_await conn->Write(out); !r) {
    (void)conn->Close();
    co_return Unexpected(r.error());
  }
  auto br = std::make_shared<net::BufferedConn>(conn, 4096);
  co_return co_await ReadResponseHead(conn, br);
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
  (void)r.conn->Close();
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
        (void)r->conn->Close();
        closeWithError(poll_ ? Errorf("poll pull bad status: {}", r->statusText)
                             : net::deadline::ErrClosedPipe);
        co_return;
      }
      retries = 0;
      {
        std::lock_guard lk(mu_);
        pulling_ = r->conn;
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
            (void)r->conn->Close();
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
      (void)r->conn->Close();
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
  if (!token) co_return Unexpected(Errorf("{} authorize failed: \"{}\"", mode, trimmed));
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

// The stream-one form's connection: writes are chunks of the request
// body, reads the answer's body; its deadlines and addresses are the
// tunnel's own, not the HTTP connection's.
class httpStreamConn final : public ChunkedBodyConn {
 public:
  using ChunkedBodyConn::ChunkedBodyConn;
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Socksaddr LocalAddr() const override { return {netip::Addr{}, {}, 0}; }
  net::Socksaddr RemoteAddr() const override { return {netip::Addr{}, {}, 0}; }
};

asio::awaitable<Result<net::ConnPtr>> dialStreamOne(ContextPtr ctx, const Endpoint& ep,
                                                    const UpgradeFunc& upgrade, net::Deadline deadline) {
  auto& rng = HeadRand();
  const std::string path(BasePaths()[Draw(rng, BasePaths().size())]);
  static constexpr std::string_view kTypes[] = {"application/octet-stream", "application/x-protobuf",
                                                "application/json"};
  const std::string ctype(kTypes[Draw(rng, std::size(kTypes))]);
  auto c = co_await ep.dial(ctx, ep.target.dialAddr);
  if (!c) co_return Unexpected(c.error());
  net::ConnPtr conn = *c;
  if (deadline != net::Deadline{}) (void)conn->SetDeadline(deadline);
  std::string head = RequestHead(ep, "stream", "POST", path, "");
  head.append("Content-Type: ").append(ctype).append("\r\nTransfer-Encoding: chunked\r\n\r\n");
  if (auto r = co_await conn->Write(Bytes(head)); !r) {
    (void)conn->Close();
    co_return Unexpected(r.error());
  }
  // The server answers the head before it reads any body.
  auto br = std::make_shared<net::BufferedConn>(conn, 4096);
  auto resp = co_await ReadResponseHead(conn, br);
  if (!resp) co_return Unexpected(resp.error());
  if (resp->status != 200) {
    std::string body = co_await Drain(*resp);
    co_return Unexpected(Errorf("stream bad status: {} ({})", resp->statusText, obfs::TrimWhiteSpace(body)));
  }
  (void)conn->SetDeadline({});
  auto sc = std::make_shared<httpStreamConn>(conn, resp->body);
  if (!upgrade) co_return net::ConnPtr(sc);
  auto u = co_await upgrade(sc);
  if (!u) {
    (void)sc->Close();
    co_return Unexpected(u.error());
  }
  co_return *u ? *u : net::ConnPtr(sc);
}

// Split first, then stream-one.
asio::awaitable<Result<net::ConnPtr>> dialStream(ContextPtr ctx, const Endpoint& ep,
                                                 const UpgradeFunc& upgrade, net::Deadline deadline) {
  auto split = co_await dialSession(ctx, ep, false, upgrade, deadline);
  if (split) co_return split;
  auto one = co_await dialStreamOne(ctx, ep, upgrade, deadline);
  if (one) co_return one;
  co_return Unexpected(Wrapf(one.error(), "dial stream failed: split: {}; stream-one: {}",
                             split.error().Message(), one.error().Message()));
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, std::string server, TunnelDialOptions o) {
  const std::string mode = normalizeTunnelMode(o.Mode);
  if (mode == "legacy") co_return Unexpected(Error("legacy mode does not use http tunnel"));
  if (o.TLSEnabled) co_return Unexpected(Error("http-mask-tls is not supported"));
  auto t = normalizeHTTPDialTarget(server, o.TLSEnabled, o.HostOverride);
  if (!t) co_return Unexpected(t.error());
  Endpoint ep{*t, canonicalHeaderHost(t->urlHost, t->scheme), o.PathRoot,
              newTunnelAuth(o.AuthKey, {}), o.Dial};
  if (mode == "poll") co_return co_await dialSession(ctx, ep, true, o.Upgrade, {});
  if (mode == "stream") co_return co_await dialStream(ctx, ep, o.Upgrade, {});
  auto s = co_await dialStream(ctx, ep, o.Upgrade, net::Clock::now() + std::chrono::seconds(3));
  if (s) co_return s;
  auto p = co_await dialSession(ctx, ep, true, o.Upgrade, {});
  if (p) co_return p;
  co_return Unexpected(Wrapf(p.error(), "auto tunnel failed: stream: {}; poll: {}", s.error().Message(),
                             p.error().Message()));
}

asio::awaitable<Result<net::ConnPtr>> DialStreamOne(ContextPtr ctx, std::string server,
                                                    TunnelDialOptions o) {
  auto t = normalizeHTTPDialTarget(server, false, o.HostOverride);
  if (!t) co_return Unexpected(t.error());
  Endpoint ep{*t, canonicalHeaderHost(t->urlHost, t->scheme), o.PathRoot, newTunnelAuth(o.AuthKey, {}), o.Dial};
  co_return co_await dialStreamOne(ctx, ep, o.Upgrade, {});
}

}  // namespace quarl::sudoku::httpmask
