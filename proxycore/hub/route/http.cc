// The HTTP/1.1 side of the controller: request reading (Beast's parser fed
// by hand, so one code path serves TCP, TLS and unix sockets), answers,
// chunked streams, the WebSocket handshake and frames, and the router.
#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proxycore/common/loop/loop.h"
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "proxycore/common/net/relay.h"
#include "proxycore/hub/route/internal.h"

namespace quarl::route::internal {

namespace http = boost::beast::http;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Unhex(s[i + 1]), l = Unhex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string StatusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

// Splits "/a/b" into {"a","b"}; "/" gives {}.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j == i && j == path.size()) break;
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> VersionHeader() {
  return {{"Sec-WebSocket-Version", "13"}};
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

asio::awaitable<Result<void>> WriteAll(Stream& s, std::string_view data) {
  std::array<std::string_view, 1> parts{data};
  co_return co_await s.WriteAll(parts);
}

std::string Request::Header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (IEquals(k, name)) return true;
  return false;
}

std::string Request::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? "" : it->second;
}

bool Request::HasQuery(std::string_view name) const { return query.contains(std::string(name)); }

std::string Exchange::EscapeParam(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) return "";
  auto dec = PathUnescape(it->second);
  return dec ? *dec : it->second;
}

std::string EncodeJSON(const nlohmann::ordered_json& j) {
  std::string raw = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  // These bytes only occur inside strings, so escaping them is always safe.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

asio::awaitable<Result<void>> Exchange::Respond(
    int status, std::string_view content_type, std::string_view body,
    std::vector<std::pair<std::string, std::string>> headers) {
  answered_ = true;
  std::string head = StatusLine(status);
  for (auto& [k, v] : extra_headers) head += fmt::format("{}: {}\r\n", k, v);
  for (auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
  if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
  if (status != 204 && status != 304) head += fmt::format("Content-Length: {}\r\n", body.size());
  if (!req_.keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  std::array<std::string_view, 2> parts{head, req_.method == "HEAD" ? "" : body};
  co_return co_await stream_->WriteAll(parts);
}

asio::awaitable<Result<void>> Exchange::Json(int status, const nlohmann::ordered_json& j) {
  std::string body = EncodeJSON(j);
  std::vector<std::pair<std::string, std::string>> none;
  co_return co_await Respond(status, "application/json", body, std::move(none));
}

asio::awaitable<Result<void>> Exchange::Error(int status, std::string_view message) {
  nlohmann::ordered_json j;
  j["message"] = message;
  co_return co_await Json(status, j);
}

asio::awaitable<Result<void>> Exchange::NoContent() { co_return co_await Respond(204, "", ""); }

asio::awaitable<Result<void>> Exchange::WriteChunk(std::string_view data) {
  bool chunked = req_.version >= 11;
  std::string head;
  if (!streaming_) {
    streaming_ = answered_ = true;
    head = StatusLine(200);
    for (auto& [k, v] : extra_headers) head += fmt::format("{}: {}\r\n", k, v);
    head += "Content-Type: application/json\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  }
  if (chunked) head += fmt::format("{:x}\r\n", data.size());
  std::array<std::string_view, 3> parts{head, data, chunked ? "\r\n" : ""};
  co_return co_await stream_->WriteAll(parts);
}

asio::awaitable<Result<void>> Exchange::WebSocketUpgrade() {
  auto fail = [this](int status, std::string text,
                     std::vector<std::pair<std::string, std::string>> h) -> asio::awaitable<Result<void>> {
    req_.keep_alive = false;
    std::string_view type = "text/plain; charset=utf-8";
    (void)co_await Respond(status, type, text, std::move(h));
    co_return Unexpected(quarl::Error(text));
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The failure is worked out first so that one await answers it.
  int status = 0;
  std::string text;
  Headers extra;
  std::string conn = req_.Header("Connection");
  std::string key = req_.Header("Sec-WebSocket-Key");
  if (req_.method != "GET") {
    status = 405, text = "handshake error: bad HTTP request method";
  } else if (req_.version < 11) {
    status = 505, text = "handshake error: bad HTTP protocol version";
  } else if (req_.Header("Host").empty()) {
    status = 400, text = "handshake error: bad Host header";
  } else if (!IEquals(req_.Header("Upgrade"), "websocket")) {
    status = 400, text = "handshake error: bad Upgrade header";
  } else if (conn != "Upgrade" && Lower(conn).find("upgrade") == std::string::npos) {
    status = 400, text = "handshake error: bad Connection header";
  } else if (key.size() != 24) {
    status = 400, text = "handshake error: bad Sec-WebSocket-Key header";
  } else if (req_.Header("Sec-WebSocket-Version") != "13") {
    text = "handshake error: bad Sec-WebSocket-Version header";
    status = 400;
    if (req_.HasHeader("Sec-WebSocket-Version")) {
      status = 426;
      extra = VersionHeader();
    }
  }
  if (status != 0) {
    auto failed = fail(status, text, std::move(extra));
    co_return co_await std::move(failed);
  }
  upgraded_ = answered_ = true;
  std::string head = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      net::GetWebSocketSecAccept(key));
  co_return co_await WriteAll(*stream_, head);
}

std::string FrameHeader(uint8_t opcode, uint64_t size) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  if (size <= 125) {
    h.push_back(static_cast<char>(size));
  } else if (size <= 65535) {
    h.push_back(126);
    h.push_back(static_cast<char>(size >> 8));
    h.push_back(static_cast<char>(size));
  } else {
    h.push_back(127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(size >> (8 * i)));
  }
  return h;
}

asio::awaitable<Result<void>> WriteServerMessage(Stream& s, uint8_t opcode,
                                                 std::string_view payload) {
  std::string head = FrameHeader(opcode, payload.size());
  std::array<std::string_view, 2> parts{head, payload};
  co_return co_await s.WriteAll(parts);
}

asio::awaitable<Result<void>> Exchange::WriteText(std::string_view payload) {
  co_return co_await WriteServerMessage(*stream_, 1, payload);
}

bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// ---- router -----------------------------------------------------------------

void Router::Add(std::string method, std::string pattern, Handler h, std::vector<Middleware> mw) {
  Route r;
  r.method = std::move(method);
  r.segments = Segments(pattern);
  r.pattern = std::move(pattern);
  r.handler = std::move(h);
  r.middlewares = std::move(mw);
  routes_.push_back(std::move(r));
}

void Router::AddPrefix(std::string method, std::string prefix, Handler h) {
  Add(std::move(method), std::move(prefix), std::move(h));
  routes_.back().prefix = true;
}

asio::awaitable<void> Router::Serve(Exchange& ex) const {
  if (before_all) {
    bool go_on = co_await before_all(ex);
    if (!go_on) co_return;
  }
  std::string path = ex.req().path;
  bool trailing = path.size() > 1 && path.back() == '/';
  if (trailing) path.pop_back();
  auto segs = Segments(path);

  // The most specific pattern wins: at the first segment where two matching
  // patterns differ, a literal beats a parameter; prefixes come last.
  const Route* best = nullptr;
  std::vector<bool> best_score;
  for (auto& r : routes_) {
    if (r.prefix ? segs.size() < r.segments.size() : segs.size() != r.segments.size()) continue;
    if (r.prefix && segs.size() == r.segments.size() && !trailing) continue;
    std::vector<bool> score;
    bool ok = true;
    for (size_t i = 0; i < r.segments.size() && ok; ++i) {
      bool param = r.segments[i].starts_with('{');
      if (!param && r.segments[i] != segs[i]) ok = false;
      score.push_back(!param);
    }
    if (!ok) continue;
    if (r.prefix) score.push_back(false), score.insert(score.begin(), false);
    if (!best || score > best_score) best = &r, best_score = score;
  }
  if (!best) {
    (void)co_await ex.Respond(404, "", "");
    co_return;
  }
  const Route* chosen = nullptr;
  std::vector<std::string> allow;
  for (auto& r : routes_) {
    if (r.pattern != best->pattern || r.prefix != best->prefix) continue;
    if (r.method == ex.req().method) chosen = &r;
    if (std::find(allow.begin(), allow.end(), r.method) == allow.end()) allow.push_back(r.method);
  }
  if (!chosen) {
    std::string list;
    for (auto& m : allow) list += (list.empty() ? "" : ", ") + m;
    auto allow_header = OneHeader("Allow", list);
    (void)co_await ex.Respond(405, "", "", std::move(allow_header));
    co_return;
  }
  for (size_t i = 0; i < chosen->segments.size(); ++i) {
    auto& s = chosen->segments[i];
    if (s.starts_with('{')) ex.params[s.substr(1, s.size() - 2)] = segs[i];
  }
  for (auto& mw : chosen->middlewares)
    if (!co_await mw(ex)) co_return;
  co_await chosen->handler(ex);
  if (!ex.answered()) (void)co_await ex.NoContent();
}

// ---- connection loop ----------------------------------------------------------

namespace {

constexpr size_t kBodyLimit = 32u << 20;

Request ToRequest(http::request<http::string_body>&& m) {
  Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  r.version = m.version();
  r.keep_alive = m.keep_alive();
  for (auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(m.body());
  std::string_view t = r.target;
  size_t q = t.find('?');
  r.path = std::string(t.substr(0, q));
  if (r.path.empty()) r.path = "/";
  if (q != std::string_view::npos) {
    std::string_view qs = t.substr(q + 1);
    while (!qs.empty()) {
      size_t amp = qs.find('&');
      std::string_view item = qs.substr(0, amp);
      qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
      if (item.empty()) continue;
      size_t eq = item.find('=');
      auto k = QueryUnescape(item.substr(0, eq));
      auto v = QueryUnescape(eq == std::string_view::npos ? "" : item.substr(eq + 1));
      if (k && v) r.query.emplace(*k, *v);
    }
  }
  return r;
}

// nullopt: the client closed before sending a request.
asio::awaitable<Result<std::optional<Request>>> ReadRequest(Stream& s, std::string& buf) {
  http::request_parser<http::string_body> p;
  p.body_limit(kBodyLimit);
  p.eager(true);
  std::array<uint8_t, 16384> tmp;
  bool got_any = !buf.empty();
  for (;;) {
    if (!buf.empty()) {
      boost::system::error_code ec;
      size_t n = p.put(asio::buffer(buf), ec);
      buf.erase(0, n);
      if (ec && ec != http::error::need_more) co_return Unexpected(quarl::Error(ec.message()));
      if (p.is_done()) break;
      if (!ec && n > 0 && !buf.empty()) continue;
    }
    auto n = co_await s.ReadSome(tmp);
    if (!n || *n == 0) {
      if (!got_any) co_return std::optional<Request>();
      boost::system::error_code ec;
      p.put_eof(ec);
      if (ec || !p.is_done()) co_return Unexpected(quarl::Error("unexpected end of request"));
      break;
    }
    got_any = true;
    buf.append(reinterpret_cast<const char*>(tmp.data()), *n);
  }
  co_return ToRequest(p.release());
}

}  // namespace

asio::awaitable<void> ServeConn(std::shared_ptr<const Router> router, StreamPtr stream) {
  std::string buf;
  for (;;) {
    auto req = co_await ReadRequest(*stream, buf);
    if (!req || !*req) {
      if (!req) {
        Request bad;
        bad.keep_alive = false;
        Exchange ex(std::move(bad), stream);
        (void)co_await ex.Respond(400, "text/plain; charset=utf-8", "400 Bad Request");
      }
      break;
    }
    Exchange ex(std::move(**req), stream);
    co_await router->Serve(ex);
    if (!ex.reusable()) break;
  }
  stream->Close();
}

namespace {
quarl::Loop& BlockingPool() {
  static auto* pool = new quarl::Loop(4);
  return *pool;
}
}  // namespace

namespace {
asio::awaitable<void> RunJob(std::function<void()> fn) {
  fn();
  co_return;
}
}  // namespace

asio::awaitable<void> RunBlocking(std::function<void()> fn) {
  // A plain coroutine function and a named awaitable: g++ 12 destroys a
  // capturing lambda written inside a co_await expression twice, which freed
  // the job's closure twice on every configuration reload.
  auto job = RunJob(std::move(fn));
  auto op = asio::co_spawn(BlockingPool().Executor(), std::move(job), asio::use_awaitable);
  co_await std::move(op);
}

asio::awaitable<void> UntilClientGone(Exchange& ex, asio::awaitable<void> loop) {
  using namespace asio::experimental::awaitable_operators;
  auto stream = ex.stream_ptr();
  auto run = [](asio::awaitable<void> l, StreamPtr s) -> asio::awaitable<void> {
    co_await std::move(l);
    // Ends the watcher's read at once, whatever the stream's cancellation.
    s->Close();
  };
  // A WebSocket client that says goodbye gets the closing frame back at
  // once instead of waiting for its close time-out.
  auto watch = [](StreamPtr s, bool ws) -> asio::awaitable<void> {
    std::array<uint8_t, 4096> sink;
    for (;;) {
      auto n = co_await s->ReadSome(sink);
      if (!n || *n == 0) break;
      if (ws && (sink[0] & 0x0f) == 0x8) {
        (void)co_await WriteServerMessage(*s, 0x8, "");
        break;
      }
    }
    s->Close();
  };
  co_await (run(std::move(loop), stream) || watch(stream, ex.upgraded()));
}

}  // namespace quarl::route::internal
