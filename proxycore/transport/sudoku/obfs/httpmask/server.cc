#include "proxycore/transport/sudoku/obfs/httpmask/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/transport/sudoku/obfs/httpmask/http1.h"
#include "proxycore/transport/sudoku/obfs/httpmask/mask.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku::httpmask {

namespace {

constexpr size_t kMaxHead = 32768;
constexpr size_t kMaxPush = 1048576;
constexpr size_t kChunkRead = 32768;
constexpr auto kHeadDeadline = std::chrono::seconds(5);
constexpr auto kPushDeadline = std::chrono::seconds(30);

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query '+' is a blank. None for a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = Hex(s[i + 1]), b = Hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a << 4 | b));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `name` in a raw query.
std::optional<std::string> QueryValue(std::string_view q, std::string_view name) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = part.find('=');
    auto k = Unescape(part.substr(0, eq), true);
    if (!k || *k != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return Unescape(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

// A request body: chunked, limited by Content-Length, or to the end of the
// connection.
class BodyReader final : public net::WrapperConn {
 public:
  enum class Kind { kChunked, kLength, kToEnd };
  BodyReader(net::BufferedConnPtr r, Kind k, uint64_t length, std::function<void()> on_end = {})
      : WrapperConn(r), r_(std::move(r)), kind_(k), left_(length), on_end_(std::move(on_end)) {
    if (kind_ == Kind::kLength && left_ == 0) End();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    if (kind_ == Kind::kToEnd) co_return co_await r_->Read(buf);
    if (kind_ == Kind::kLength) {
      if (left_ == 0) co_return Unexpected(ErrEOF);
      auto n = co_await r_->Read(buf.first(std::min<uint64_t>(buf.size(), left_)));
      if (!n) co_return Unexpected(n.error().Is(ErrEOF) ? ErrUnexpectedEOF : n.error());
      left_ -= *n;
      if (left_ == 0) End();
      co_return *n;
    }
    if (done_) co_return Unexpected(ErrEOF);
    if (left_ == 0) {
      if (started_) {
        auto crlf = co_await ReadLine(*r_);
        if (!crlf) co_return Unexpected(crlf.error());
      }
      started_ = true;
      auto line = co_await ReadLine(*r_);
      if (!line) co_return Unexpected(line.error().Is(ErrEOF) ? ErrUnexpectedEOF : line.error());
      std::string_view l = obfs::TrimWhiteSpace(*line);
      l = l.substr(0, l.find(';'));
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), n, 16);
      if (l.empty() || ec != std::errc{} || p != l.data() + l.size()) {
        co_return Unexpected(Error("invalid byte in chunk length"));
      }
      if (n == 0) {
        for (;;) {  // the trailer, up to its empty line
          auto t = co_await ReadLine(*r_);
          if (!t) co_return Unexpected(t.error());
          if (obfs::TrimWhiteSpace(*t).empty()) break;
        }
        done_ = true;
        End();
        co_return Unexpected(ErrEOF);
      }
      left_ = n;
    }
    auto n = co_await r_->Read(buf.first(std::min<uint64_t>(buf.size(), left_)));
    if (!n) co_return Unexpected(n.error().Is(ErrEOF) ? ErrUnexpectedEOF : n.error());
    left_ -= *n;
    co_return *n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return r_->Write(b);
  }

 private:
  void End() {
    if (auto f = std::move(on_end_)) {
      on_end_ = nullptr;
      f();
    }
  }
  net::BufferedConnPtr r_;
  Kind kind_;
  uint64_t left_;
  std::function<void()> on_end_;
  bool started_ = false;
  bool done_ = false;
};

asio::awaitable<Result<void>> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  auto w = co_await c.Write(b);
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WriteChunkImpl(net::Conn& c, std::span<const uint8_t> data) {
  std::string head = fmt::format("{:x}\r\n", data.size());
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  out.push_back('\r');
  out.push_back('\n');
  co_return co_await WriteAll(c, out);
}

Result<net::ConnPtr> MakeBody(net::BufferedConnPtr br,
                              const std::map<std::string, std::string>& headers,
                              std::function<void()> on_end = {}) {
  auto te = headers.find("transfer-encoding");
  if (te != headers.end() && obfs::ToLowerASCII(te->second).find("chunked") != std::string::npos) {
    return std::make_shared<BodyReader>(br, BodyReader::Kind::kChunked, 0, std::move(on_end));
  }
  auto cl = headers.find("content-length");
  if (cl != headers.end() && !cl->second.empty()) {
    std::string_view v = obfs::TrimWhiteSpace(cl->second);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc{} || p != v.data() + v.size()) {
      return Unexpected(Error("invalid content-length"));
    }
    return std::make_shared<BodyReader>(br, BodyReader::Kind::kLength, n, std::move(on_end));
  }
  return std::make_shared<BodyReader>(br, BodyReader::Kind::kToEnd, 0);
}

}  // namespace

Result<net::ConnPtr> NewBodyReader(net::BufferedConnPtr r,
                                   const std::map<std::string, std::string>& headers) {
  return MakeBody(std::make_shared<net::BufferedConn>(std::move(r), 32768), headers);
}

Result<net::ConnPtr> NewResponseBody(net::BufferedConnPtr r,
                                     const std::map<std::string, std::string>& headers,
                                     std::function<void()> on_end) {
  return MakeBody(std::move(r), headers, std::move(on_end));
}

asio::awaitable<Result<void>> WriteChunk(net::Conn& c, std::span<const uint8_t> data) {
  co_return co_await WriteChunkImpl(c, data);
}

asio::awaitable<Result<size_t>> ChunkedBodyConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return 0;
  if (auto r = co_await WriteChunkImpl(*inner_, b); !r) co_return Unexpected(r.error());
  co_return b.size();
}

Result<void> ChunkedBodyConn::Close() {
  if (closed_.exchange(true)) return {};
  asio::co_spawn(
      inner_->GetExecutor(),
      [c = inner_]() -> asio::awaitable<void> {
        (void)c->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
        (void)co_await c->Write(Bytes(kLastChunk));
        (void)c->Close();
      },
      asio::detached);
  return {};
}

struct TunnelServer::Request {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;
  net::BufferedConnPtr reader;  // holds the bytes beyond the head
  std::vector<uint8_t> consumed;
};

TunnelServer::TunnelServer(TunnelServerOptions o)
    : mode_(normalizeTunnelMode(o.Mode)),
      pathRoot_(normalizePathRoot(o.PathRoot)),
      auth_(newTunnelAuth(o.AuthKey, o.AuthSkew)),
      pullReadTimeout_(o.PullReadTimeout.count() > 0 ? o.PullReadTimeout : std::chrono::seconds(10)),
      sessionTTL_(o.SessionTTL.count() > 0 ? o.SessionTTL : std::chrono::seconds(120)) {}

TunnelServerPtr NewTunnelServer(TunnelServerOptions o) {
  return std::make_shared<TunnelServer>(std::move(o));
}

size_t TunnelServer::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

asio::awaitable<Result<TunnelServer::Handled>> TunnelServer::refuse(net::ConnPtr c, int code,
                                                                     std::string_view text) {
  // Held in a local: a temporary must not span the suspension.
  const std::string answer = plainAnswer(code, text);
  (void)co_await WriteAll(*c, Bytes(answer));
  (void)c->Close();
  co_return Handled{HandleResult::kDone, nullptr};
}

asio::awaitable<Result<TunnelServer::Handled>> TunnelServer::HandleConn(net::ConnPtr c) {
  if (!c) co_return Unexpected(Error("nil conn"));
  (void)c->SetReadDeadline(net::Clock::now() + kHeadDeadline);
  std::vector<uint8_t> first(4);
  size_t got = 0;
  while (got < 4) {
    auto n = co_await c->Read(std::span(first).subspan(got));
    if (!n) {
      (void)c->SetReadDeadline({});
      if (got == 0) co_return Unexpected(n.error());
      first.resize(got);
      co_return Handled{HandleResult::kPassThrough, net::NewCachedConn(c, std::move(first))};
    }
    got += *n;
  }
  if (!LooksLikeHTTPRequestStart(first)) {
    (void)c->SetReadDeadline({});
    co_return Handled{HandleResult::kPassThrough, net::NewCachedConn(c, std::move(first))};
  }
  Request req;
  req.reader = std::make_shared<net::BufferedConn>(net::NewCachedConn(c, first), 4096);
  // Named: the coroutine refers to the lambda's captures while it runs.
  auto readHead = [&]() -> asio::awaitable<std::optional<Error>> {
    size_t total = 0;
    bool firstLine = true;
    for (;;) {
      auto line = co_await ReadLine(*req.reader);
      if (!line) co_return line.error();
      total += line->size();
      if (total > kMaxHead) co_return Error("http header too large");
      req.consumed.insert(req.consumed.end(), line->begin(), line->end());
      std::string_view l = *line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      if (firstLine) {
        firstLine = false;
        size_t a = l.find(' ');
        size_t b = a == std::string_view::npos ? a : l.find(' ', a + 1);
        if (b == std::string_view::npos) co_return Error("invalid request line");
        req.method = l.substr(0, a);
        req.target = l.substr(a + 1, b - a - 1);
        req.proto = l.substr(b + 1);
        continue;
      }
      if (l.empty()) co_return std::nullopt;
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = obfs::ToLowerASCII(obfs::TrimWhiteSpace(l.substr(0, colon)));
      if (name.empty() || req.headers.contains(name)) continue;
      req.headers[name] = std::string(obfs::TrimWhiteSpace(l.substr(colon + 1)));
    }
  };
  auto err = co_await readHead();
  (void)c->SetReadDeadline({});
  // Everything taken from the connection: the head lines read so far and
  // what the line reader still holds (the first four bytes among them).
  auto replay = [&] {
    std::vector<uint8_t> all = req.consumed;
    auto held = req.reader->BufferedBytes();
    all.insert(all.end(), held.begin(), held.end());
    return Handled{HandleResult::kPassThrough, net::NewCachedConn(c, std::move(all))};
  };
  if (err) co_return replay();
  auto mark = req.headers.find("x-sudoku-tunnel");
  std::string m = mark == req.headers.end() ? "" : obfs::ToLowerASCII(obfs::TrimWhiteSpace(mark->second));
  if (m.empty()) co_return replay();
  if (mode_ == "legacy") co_return co_await refuse(c, 404, "not found");
  if (m == "poll" && (mode_ == "poll" || mode_ == "auto")) co_return co_await handleTunnel(c, req, "poll");
  if (m == "stream" && (mode_ == "stream" || mode_ == "auto")) {
    co_return co_await handleTunnel(c, req, "stream");
  }
  co_return co_await refuse(c, 404, "not found");
}

asio::awaitable<Result<TunnelServer::Handled>> TunnelServer::handleTunnel(net::ConnPtr c,
                                                                          Request& req,
                                                                          std::string_view mode) {
  std::string_view target = req.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
  }
  if (!target.starts_with('/')) co_return co_await refuse(c, 400, "bad request");
  size_t q = target.find('?');
  auto path = Unescape(target.substr(0, q), false);
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  if (!path) co_return co_await refuse(c, 400, "bad request");
  auto stripped = stripPathRoot(pathRoot_, *path);
  if (!stripped.ok || !isAllowedBasePath(stripped.path)) co_return co_await refuse(c, 404, "not found");
  if (auth_ && !auth_->verify(&req.headers, mode, req.method, stripped.path, UnixNow())) {
    co_return co_await refuse(c, 404, "not found");
  }
  std::string token = QueryValue(query, "token").value_or("");
  const bool closeFlag = QueryValue(query, "close").value_or("") == "1";
  std::string method = req.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char ch) { return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch); });
  const bool poll = mode == "poll";
  if (method == "GET") {
    if (token.empty()) {
      if (stripped.path == "/session") co_return co_await authorizeSession(c);
      co_return co_await refuse(c, 400, "bad request");
    }
    if (stripped.path == "/stream") co_return co_await pull(c, token, poll);
    co_return co_await refuse(c, 400, "bad request");
  }
  if (method != "POST") co_return co_await refuse(c, 400, "bad request");
  if (!token.empty() && stripped.path == "/api/v1/upload") {
    if (closeFlag) {
      closeSession(token);
      co_return co_await refuse(c, 200, "");
    }
    co_return co_await push(c, req, token, poll);
  }
  if (poll) co_return co_await refuse(c, 400, "bad request");
  // The stream-one exchange: the answer's head at once, then the request
  // body upstream and the answer's chunks downstream.
  if (auto w = co_await WriteAll(*c, Bytes(tunnelResponseHeader())); !w) {
    (void)c->Close();
    co_return Unexpected(w.error());
  }
  auto body = MakeBody(req.reader, req.headers);
  if (!body) {
    (void)c->Close();
    co_return Unexpected(body.error());
  }
  co_return Handled{HandleResult::kStartTunnel, std::make_shared<ChunkedBodyConn>(c, *body)};
}

asio::awaitable<Result<TunnelServer::Handled>> TunnelServer::authorizeSession(net::ConnPtr c) {
  auto token = newSessionToken();
  if (!token) co_return co_await refuse(c, 500, "internal error");
  auto [mine, theirs] = net::deadline::Pipe(c->GetExecutor());
  {
    std::lock_guard lk(mu_);
    sessions_[*token] = Session{theirs, std::chrono::steady_clock::now()};
  }
  reapSessionLater(*token, c->GetExecutor());
  const std::string answer = tokenAnswer(*token);
  (void)co_await WriteAll(*c, Bytes(answer));
  (void)c->Close();
  co_return Handled{HandleResult::kStartTunnel, mine};
}

void TunnelServer::reapSessionLater(std::string token, asio::any_io_executor ex) {
  asio::co_spawn(
      ex,
      [self = shared_from_this(), token = std::move(token)]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, self->sessionTTL_);
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        net::ConnPtr drop;
        {
          std::lock_guard lk(self->mu_);
          auto it = self->sessions_.find(token);
          if (it == self->sessions_.end()) co_return;
          // Found by a push or pull since it was made: it stays. (Compared with
          // its making rather than with the clock, so that a late timer
          // does not drop a session used in time.)
          if (it->second.used) co_return;
          drop = it->second.conn;
          self->sessions_.erase(it);
        }
        (void)drop->Close();
      },
      asio::detached);
}

net::ConnPtr TunnelServer::getSession(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  it->second.lastActive = std::chrono::steady_clock::now();
  it->second.used = true;
  return it->second.conn;
}

void TunnelServer::closeSession(const std::string& token) {
  net::ConnPtr drop;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    drop = it->second.conn;
    sessions_.erase(it);
  }
  (void)drop->Close();
}

asio::awaitable<Result<TunnelServer::Handled>> TunnelServer::pull(net::ConnPtr c,
                                                                   const std::string& token,
                                                                   bool poll) {
  auto s = getSession(token);
  if (!s) co_return co_await refuse(c, 403, "forbidden");
  if (auto w = co_await WriteAll(*c, Bytes(tunnelResponseHeader())); !w) {
    (void)c->Close();
    co_return Unexpected(w.error());
  }
  std::vector<uint8_t> buf(kChunkRead);
  for (;;) {
    (void)s->SetReadDeadline(net::Clock::now() + pullReadTimeout_);
    auto n = co_await s->Read(buf);
    if (!n) {
      const Error& e = n.error();
      if (e.IsTimeout()) {
        if (poll) (void)co_await WriteChunk(*c, Bytes("\n"));
      } else if (!e.Is(ErrEOF) && !e.Is(net::deadline::ErrClosedPipe) && !e.Is(ErrClosed)) {
        closeSession(token);
      }
      break;
    }
    Result<void> w;
    if (poll) {
      std::string line = crypto::Base64Encode(std::span(buf).first(*n)) + "\n";
      w = co_await WriteChunk(*c, Bytes(line));
    } else {
      w = co_await WriteChunk(*c, std::span(buf).first(*n));
    }
    if (!w) break;
  }
  (void)co_await WriteAll(*c, Bytes(kLastChunk));
  (void)c->Close();
  co_return Handled{HandleResult::kDone, nullptr};
}

asio::awaitable<Result<TunnelServer::Handled>> TunnelServer::push(net::ConnPtr c, Request& req,
                                                                   const std::string& token,
                                                                   bool poll) {
  // The body: Content-Length must be a plain non-negative number when given.
  uint64_t limit = UINT64_MAX;
  const bool chunked = [&] {
    auto te = req.headers.find("transfer-encoding");
    return te != req.headers.end() && obfs::ToLowerASCII(te->second).find("chunked") != std::string::npos;
  }();
  if (!chunked) {
    if (auto cl = req.headers.find("content-length"); cl != req.headers.end() && !cl->second.empty()) {
      std::string_view v = obfs::TrimWhiteSpace(cl->second);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
      if (v.empty() || ec != std::errc{} || p != v.data() + v.size()) {
        co_return co_await refuse(c, 400, "bad request");
      }
    }
  }
  auto s = getSession(token);
  if (!s) co_return co_await refuse(c, 403, "forbidden");
  auto br = std::make_shared<net::BufferedConn>(req.reader, 32768);
  BodyReader body(br, chunked ? BodyReader::Kind::kChunked
                              : limit == UINT64_MAX ? BodyReader::Kind::kToEnd
                                                    : BodyReader::Kind::kLength,
                  limit == UINT64_MAX ? 0 : limit);
  const size_t cap = poll ? kMaxPush : kMaxPush + 1;
  std::vector<uint8_t> data;
  std::vector<uint8_t> buf(32768);
  while (data.size() < cap) {
    auto n = co_await body.Read(std::span(buf).first(std::min(buf.size(), cap - data.size())));
    if (!n) {
      if (n.error().Is(ErrEOF)) break;
      co_return co_await refuse(c, 400, "bad request");
    }
    data.insert(data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  if (!poll && data.size() > kMaxPush) co_return co_await refuse(c, 413, "too large");
  auto handOver = [&](std::span<const uint8_t> b) -> asio::awaitable<bool> {
    if (b.empty()) co_return true;
    (void)s->SetWriteDeadline(net::Clock::now() + kPushDeadline);
    auto w = co_await s->Write(b);
    (void)s->SetWriteDeadline({});
    co_return w.has_value();
  };
  if (!poll) {
    if (!co_await handOver(data)) {
      closeSession(token);
      co_return co_await refuse(c, 410, "gone");
    }
    co_return co_await refuse(c, 200, "");
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view piece = obfs::TrimWhiteSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (piece.empty()) continue;
    auto raw = decodeStdBase64(piece);
    if (!raw) co_return co_await refuse(c, 400, "bad request");
    if (!co_await handOver(*raw)) {
      closeSession(token);
      co_return co_await refuse(c, 410, "gone");
    }
  }
  co_return co_await refuse(c, 200, "");
}

}  // namespace quarl::sudoku::httpmask
