#include "proxycore/listener/http/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::http {
namespace {
// A client's address in a log line, formatted only when the line is written:
// most connections never log, and a LAN address is too long to build
// without an allocation.
struct PeerOf {
  const net::Conn& conn;
};
}  // namespace
}  // namespace quarl::http

template <>
struct fmt::formatter<quarl::http::PeerOf> : fmt::formatter<std::string_view> {
  auto format(const quarl::http::PeerOf& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.conn.RemoteAddr().String(), ctx);
  }
};

namespace quarl::http {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxHead = 64 * 1024;

// ASCII case folding: header names and tokens are ASCII, and std::tolower
// would ask the locale for every character of every header compared.
constexpr char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldCase(x) == FoldCase(y);
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `f` with each comma-separated part of `s`, trimmed (empty parts
// included); stops early once `f` returns true, and says whether it did.
template <typename F>
bool AnyCommaPart(std::string_view s, F f) {
  size_t start = 0;
  for (;;) {
    size_t p = s.find(',', start);
    if (f(Trim(s.substr(start, p == std::string_view::npos ? p : p - start)))) return true;
    if (p == std::string_view::npos) return false;
    start = p + 1;
  }
}

std::string_view LastCommaPart(std::string_view s) {
  size_t p = s.rfind(',');
  return Trim(p == std::string_view::npos ? s : s.substr(p + 1));
}

// One line without its CRLF (a bare LF ends it too) into `line`, which it
// replaces; `budget` bounds the bytes before the LF. A head's lines all go
// through one string, so only a line longer than every one before it
// allocates.
asio::awaitable<Result<void>> ReadLineInto(net::BufferedConn& c, size_t& budget,
                                           std::string& line) {
  line.clear();
  for (;;) {
    // Whatever is buffered is taken at once; only an empty buffer waits.
    if (auto held = c.BufferedBytes(); !held.empty()) {
      auto nl = std::find(held.begin(), held.end(), uint8_t{'\n'});
      const bool found = nl != held.end();
      const size_t content = static_cast<size_t>(nl - held.begin());
      if (content > budget) co_return Unexpected(Error("http head too large"));
      budget -= content;
      line.append(reinterpret_cast<const char*>(held.data()), content);
      c.Consume(content + (found ? 1 : 0));
      if (found) break;
      continue;
    }
    auto b = co_await c.ReadByte();
    if (!b) co_return Unexpected(b.error());
    if (*b == '\n') break;
    if (budget == 0) co_return Unexpected(Error("http head too large"));
    --budget;
    line.push_back(static_cast<char>(*b));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> ReadLine(net::BufferedConn& c, size_t& budget) {
  std::string line;
  if (auto r = co_await ReadLineInto(c, budget, line); !r) co_return Unexpected(r.error());
  co_return line;
}

bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (!std::isdigit(static_cast<unsigned char>(v[5])) ||
      !std::isdigit(static_cast<unsigned char>(v[7]))) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return major == 1;
}

std::string ReasonPhrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// The bytes of the header lines and the blank line after them.
size_t HeadersSize(const Headers& headers) {
  size_t n = 2;
  for (const auto& [k, v] : headers) n += k.size() + v.size() + 4;
  return n;
}

// The header lines and the blank line after them.
void AppendHeaders(std::string& out, const Headers& headers) {
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  out += "\r\n";
}

// Heads are built in one allocation, with room for the body bytes a
// request sends with its head (TakeBuffered) when they are few.
constexpr size_t kHeadSlack = 512;

// "HTTP/1.1" (the version digits as parsed: one each).
void AppendVersion(std::string& out, const Head& h) {
  out += "HTTP/";
  out += static_cast<char>('0' + h.major % 10);
  out += '.';
  out += static_cast<char>('0' + h.minor % 10);
}

std::string SerializeRequest(const Head& h, std::string_view target) {
  std::string out;
  out.reserve(h.method.size() + target.size() + 12 + HeadersSize(h.headers) + kHeadSlack);
  out.append(h.method).append(" ").append(target).append(" ");
  AppendVersion(out, h);
  out += "\r\n";
  AppendHeaders(out, h.headers);
  return out;
}

std::string SerializeResponse(const Head& h) {
  std::string out;
  out.reserve(h.reason.size() + 15 + HeadersSize(h.headers) + kHeadSlack);
  AppendVersion(out, h);
  // Three digits, as the status line has them.
  const int code = std::clamp(h.status, 0, 999);
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out.append(h.reason).append("\r\n");
  AppendHeaders(out, h.headers);
  return out;
}

asio::awaitable<Result<void>> WriteAll(net::Conn& c, std::string_view s) {
  auto w = co_await c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

// Moves up to `n` bytes `src` already holds onto the end of `out`, so that a
// head and the start of its body leave in one write: a body written on its
// own costs a second packet and wake-up per request.
void TakeBuffered(net::BufferedConn& src, std::string& out, uint64_t& n) {
  auto held = src.BufferedBytes();
  size_t k = static_cast<size_t>(std::min<uint64_t>(n, held.size()));
  out.append(reinterpret_cast<const char*>(held.data()), k);
  src.Consume(k);
  n -= k;
}

asio::awaitable<Result<void>> CopyN(net::Conn& dst, net::Conn& src, uint64_t n) {
  if (n == 0) co_return Result<void>{};
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(n, 32 * 1024)));
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    auto r = co_await src.Read({buf.data(), want});
    if (!r) co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
    if (auto w = co_await dst.Write({buf.data(), *r}); !w) co_return Unexpected(w.error());
    n -= *r;
  }
  co_return Result<void>{};
}

// Writes what `out` gathered, if anything, and empties it.
asio::awaitable<Result<void>> Flush(net::Conn& dst, std::string& out) {
  if (out.empty()) co_return Result<void>{};
  auto w = co_await WriteAll(dst, out);
  out.clear();
  co_return w;
}

// The bytes gathered for one write stay below this.
constexpr size_t kGather = 32 * 1024;

// Copies a chunked body with its framing and trailers after `out` (bytes to
// send first, such as the head). Framing and data already buffered gather in
// `out`, written only before a read that would wait and at the end, so a
// small chunked body leaves in one write instead of several per chunk.
asio::awaitable<Result<void>> CopyChunked(net::Conn& dst, net::BufferedConn& src,
                                          std::string out) {
  // A line not yet wholly buffered means waiting: what is gathered goes now.
  auto read_line = [&](size_t budget) -> asio::awaitable<Result<std::string>> {
    auto held = src.BufferedBytes();
    if (std::find(held.begin(), held.end(), uint8_t{'\n'}) == held.end()) {
      if (auto w = co_await Flush(dst, out); !w) co_return Unexpected(w.error());
    }
    co_return co_await ReadLine(src, budget);
  };
  for (;;) {
    auto line = co_await read_line(4096);
    if (!line) co_return Unexpected(line.error());
    std::string_view sz = *line;
    sz = Trim(sz.substr(0, sz.find(';')));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
    if (ec != std::errc() || p != sz.data() + sz.size() || sz.empty()) {
      co_return Unexpected(Error("malformed chunk size"));
    }
    out.append(*line).append("\r\n");
    if (n == 0) {
      for (;;) {
        auto t = co_await read_line(kMaxHead);
        if (!t) co_return Unexpected(t.error());
        out.append(*t).append("\r\n");
        if (t->empty()) co_return co_await Flush(dst, out);
      }
    }
    TakeBuffered(src, out, n);
    if (n > 0 || out.size() >= kGather) {
      if (auto w = co_await Flush(dst, out); !w) co_return w;
    }
    if (auto r = co_await CopyN(dst, src, n); !r) co_return r;
    auto crlf = co_await read_line(16);
    if (!crlf || !crlf->empty()) co_return Unexpected(Error("malformed chunk end"));
    out.append("\r\n");
  }
}

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };
struct Body {
  BodyKind kind = BodyKind::kNone;
  uint64_t length = 0;
};

Result<Body> RequestBody(const Head& h) {
  for (const auto& [k, v] : h.headers) {
    if (IEquals(k, "Transfer-Encoding")) {
      if (IEquals(LastCommaPart(v), "chunked")) return Body{BodyKind::kChunked, 0};
      return Unexpected(Error("unsupported transfer encoding"));
    }
  }
  if (h.Has("Content-Length")) {
    std::string v(Trim(h.Get("Content-Length")));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) {
      return Unexpected(Error("bad content length"));
    }
    return Body{n ? BodyKind::kLength : BodyKind::kNone, n};
  }
  return Body{};
}

Result<Body> ResponseBody(const Head& resp, std::string_view method) {
  if (method == "HEAD" || (resp.status >= 100 && resp.status < 200) || resp.status == 204 ||
      resp.status == 304) {
    return Body{};
  }
  auto b = RequestBody(resp);
  if (!b) return b;
  if (b->kind == BodyKind::kNone && !resp.Has("Content-Length")) {
    return Body{BodyKind::kUntilClose, 0};
  }
  return b;
}

// Copies a body framed as `b` after `out` (bytes to send first, such as the
// head), sending `out` with whatever part of the body is already buffered.
asio::awaitable<Result<void>> CopyBody(net::Conn& dst, net::BufferedConn& src, Body b,
                                       std::string out) {
  switch (b.kind) {
    case BodyKind::kNone:
      co_return co_await Flush(dst, out);
    case BodyKind::kLength:
      TakeBuffered(src, out, b.length);
      if (auto w = co_await Flush(dst, out); !w) co_return w;
      co_return co_await CopyN(dst, src, b.length);
    case BodyKind::kChunked:
      co_return co_await CopyChunked(dst, src, std::move(out));
    case BodyKind::kUntilClose: {
      uint64_t all = src.Buffered();
      TakeBuffered(src, out, all);
      if (auto w = co_await Flush(dst, out); !w) co_return w;
      std::vector<uint8_t> buf(32 * 1024);
      for (;;) {
        auto r = co_await src.Read(buf);
        if (!r) {
          if (r.error().Is(ErrEOF)) co_return Result<void>{};
          co_return Unexpected(r.error());
        }
        if (auto w = co_await dst.Write({buf.data(), *r}); !w) co_return Unexpected(w.error());
      }
    }
  }
  co_return Result<void>{};
}

Head Answer(const Head& req, int code) {
  Head h;
  h.major = req.major;
  h.minor = req.minor;
  h.status = code;
  h.reason = ReasonPhrase(code);
  return h;
}

struct AuthResult {
  std::optional<Head> answer;
  std::string user;
};

AuthResult Authenticate(const Head& req, const auth::AuthenticatorPtr& a,
                        PeerOf remote) {
  AuthResult out;
  auto cred = ParseBasicProxyAuthorization(req);
  if (cred.empty() && a) {
    out.answer = Answer(req, 407);
    out.answer->Set("Proxy-Authenticate", "Basic");
    return out;
  }
  // Absent credentials (no authenticator asks for them) decode to nothing.
  if (cred.empty()) {
    log::Debugln("Auth success from {} -> {}", remote, out.user);
    return out;
  }
  auto dec = DecodeBasicProxyAuthorization(cred);
  bool ok = !a || (dec && a->Verify(dec->first, dec->second));
  if (dec) out.user = dec->first;
  if (ok) {
    log::Debugln("Auth success from {} -> {}", remote, out.user);
    return out;
  }
  log::Infoln("Auth failed from {}", remote);
  out.answer = Answer(req, 403);
  return out;
}

struct Url {
  std::string scheme;
  std::string host;  // authority: host[:port]
  std::string path;  // origin form
};

std::optional<Url> ParseAbsoluteURL(std::string_view t) {
  auto p = t.find("://");
  if (p == std::string_view::npos || p == 0) return std::nullopt;
  Url u;
  u.scheme = std::string(t.substr(0, p));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), ::tolower);
  t.remove_prefix(p + 3);
  auto slash = t.find_first_of("/?#");
  u.host = std::string(t.substr(0, slash));
  if (auto at = u.host.rfind('@'); at != std::string::npos) u.host.erase(0, at + 1);
  if (u.host.empty()) return std::nullopt;
  u.path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
  if (u.path.front() != '/') u.path.insert(0, "/");
  if (auto h = u.path.find('#'); h != std::string::npos) u.path.erase(h);
  return u;
}

// host[:port] with the default port added.
std::optional<socks5::Addr> DialAddr(std::string_view host, std::string_view default_port) {
  if (netip::SplitHostPort(host)) return socks5::ParseAddr(host);
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return socks5::ParseAddr(netip::JoinHostPort(h, default_port));
}

// How long an upstream connection whose origin is to close it (it was asked
// to, or said it would) is kept open for that close after its answer.
constexpr auto kOriginCloseWait = std::chrono::seconds(1);

// True when the origin's close has already arrived on the socket under `c`
// (with no byte before it): nothing is left to wait for. Usually so, as an
// origin that closes sends its FIN right after the answer.
bool OriginClosed(net::Conn& c) {
  auto* tcp = net::Cast<net::TCPConn>(&c);
  if (!tcp || tcp->Closed()) return false;
  uint8_t b;
  return ::recv(tcp->NativeHandle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Closes `c` once its origin has closed its end, or after kOriginCloseWait,
// or at once when bytes past the answer arrive. Whoever closes first keeps
// the connection's ends in TIME_WAIT for a minute; left on our side, every
// later dial from that local port has to search past them, which under
// connection churn costs more than the rest of the connect.
asio::awaitable<void> CloseAfterOrigin(net::BufferedConnPtr c) {
  (void)c->SetReadDeadline(net::Clock::now() + kOriginCloseWait);
  std::array<uint8_t, 512> sink;
  (void)co_await c->Read(sink);
  (void)c->Close();
}

// One upstream connection kept between keep-alive requests of a client.
struct Upstream {
  std::string key;  // destination and user
  net::BufferedConnPtr conn;
  // The origin was asked to close, or said it would, after the answer now
  // being read.
  bool origin_closes = false;
  void Reset() {
    if (conn) (void)conn->Close();
    conn.reset();
    key.clear();
    origin_closes = false;
  }
  // Gives the connection up after a complete answer: an origin that is to
  // close gets the chance to close first.
  void Release() {
    // Bytes past the answer, or a close already in, end it at once, without
    // a task and a timer.
    if (conn && origin_closes && conn->Buffered() == 0 && !OriginClosed(*conn)) {
      auto c = std::move(conn);
      auto ex = c->GetExecutor();
      asio::co_spawn(ex, CloseAfterOrigin(std::move(c)), asio::detached);
    }
    Reset();
  }
};

// The upstream of a forwarded request: the engine's outbound connection
// itself when it can hand one out, else one end of a pipe whose other end
// takes the whole road.
asio::awaitable<Result<net::BufferedConnPtr>> Dial(const socks5::Addr& target, net::Conn& client,
                                                   const constant::TunnelPtr& tunnel,
                                                   const inbound::Additions& additions) {
  auto m = inbound::NewHTTP(target, client, additions);
  auto direct = co_await tunnel->DialTCP(m);
  if (direct) co_return net::NewBufferedConn(std::move(*direct));
  if (!direct.error().Is(ErrNoSupport)) co_return Unexpected(direct.error());
  auto [near, far] = net::deadline::Pipe(client.GetExecutor());
  tunnel->HandleTCPConn(far, m);
  co_return net::NewBufferedConn(near);
}

asio::awaitable<void> HandleUpgrade(net::BufferedConnPtr bc, Head req,
                                    constant::TunnelPtr tunnel, inbound::Additions additions,
                                    std::string path) {
  RemoveProxyHeaders(req.headers);
  std::string host = RemoveExtraHTTPHostPort(req.Get("Host"));
  auto target = DialAddr(host, "80");
  if (!target) {
    log::Debugln("[HTTP] upgrade to unusable host {}", host);
    (void)bc->Close();
    co_return;
  }
  req.Set("Host", host);
  auto dialled = co_await Dial(*target, *bc, tunnel, additions);
  if (!dialled) {
    (void)bc->Close();
    co_return;
  }
  auto up = std::move(*dialled);
  std::string head = SerializeRequest(req, path);
  if (!co_await WriteAll(*up, head)) {
    (void)up->Close();
    (void)bc->Close();
    co_return;
  }
  auto resp = co_await ReadHead(*up, false);
  if (!resp) {
    (void)up->Close();
    (void)bc->Close();
    co_return;
  }
  RemoveProxyHeaders(resp->headers);
  std::string resp_head = SerializeResponse(*resp);
  if (!co_await WriteAll(*bc, resp_head) || resp->status != 101) {
    (void)up->Close();
    (void)bc->Close();
    co_return;
  }
  co_await net::Relay(bc, up);
}

}  // namespace

std::string Head::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}
bool Head::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return IEquals(kv.first, name); });
}
void Head::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return IEquals(kv.first, name); });
}
void Head::Set(std::string_view name, std::string value) {
  Del(name);
  headers.emplace_back(std::string(name), std::move(value));
}

namespace {

// The request or status line into `h`.
Result<void> ParseStartLine(std::string_view line, bool request, Head& h) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Unexpected(Error("malformed http head"));
  if (request) {
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Unexpected(Error("malformed http request"));
    h.method = std::string(line.substr(0, sp1));
    h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (h.method.empty() || h.target.empty() ||
        !ParseVersion(line.substr(sp2 + 1), h.major, h.minor)) {
      return Unexpected(Error("malformed http request"));
    }
    return {};
  }
  if (!ParseVersion(line.substr(0, sp1), h.major, h.minor)) {
    return Unexpected(Error("malformed http response"));
  }
  auto rest = line.substr(sp1 + 1);
  auto code = rest.substr(0, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), h.status);
  if (ec != std::errc() || p != code.data() + 3 || code.size() != 3) {
    return Unexpected(Error("malformed http status"));
  }
  h.reason = std::string(rest.size() > 4 ? rest.substr(4) : std::string_view{});
  return {};
}

// One non-empty header line into `h`.
Result<void> ParseHeaderLine(std::string_view l, Head& h) {
  auto colon = l.find(':');
  if (colon == std::string_view::npos || colon == 0) return Unexpected(Error("malformed header"));
  std::string_view name = l.substr(0, colon);
  if (std::any_of(name.begin(), name.end(), [](char ch) { return ch == ' ' || ch == '\t'; })) {
    return Unexpected(Error("malformed header"));
  }
  h.headers.emplace_back(std::string(name), std::string(Trim(l.substr(colon + 1))));
  return {};
}

Head EmptyHead() {
  Head h;
  // Room for the headers of a usual browser request or server answer, so
  // that the list is not moved as it grows.
  h.headers.reserve(16);
  return h;
}

// A head that lies whole in the buffer (as it usually does: it came in one
// read) is parsed there and consumed, without waiting line by line; nullopt,
// with nothing consumed, when its end is not buffered yet. Lines and limits
// as ReadLineInto's.
std::optional<Result<Head>> ParseBufferedHead(net::BufferedConn& c, bool request) {
  auto held = c.BufferedBytes();
  std::string_view rest(reinterpret_cast<const char*>(held.data()), held.size());
  size_t budget = kMaxHead;
  Head h = EmptyHead();
  bool start = true;
  for (;;) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    if (nl > budget) return Result<Head>(Unexpected(Error("http head too large")));
    budget -= nl;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (start) {
      // Tolerate the blank lines a client may leave between requests.
      if (request && line.empty()) continue;
      if (auto r = ParseStartLine(line, request, h); !r) return Result<Head>(Unexpected(r.error()));
      start = false;
      continue;
    }
    if (line.empty()) break;
    if (auto r = ParseHeaderLine(line, h); !r) return Result<Head>(Unexpected(r.error()));
  }
  c.Consume(held.size() - rest.size());
  return Result<Head>(std::move(h));
}

}  // namespace

asio::awaitable<Result<Head>> ReadHead(net::BufferedConn& c, bool request) {
  if (c.Buffered() == 0) {
    auto b = co_await c.ReadByte();
    if (!b) co_return Unexpected(b.error());
    (void)c.UnreadByte();
  }
  if (auto h = ParseBufferedHead(c, request)) co_return std::move(*h);
  // The head goes on past what is buffered: line by line as it comes.
  size_t budget = kMaxHead;
  Head h = EmptyHead();
  std::string buf;
  if (auto r = co_await ReadLineInto(c, budget, buf); !r) co_return Unexpected(r.error());
  // Tolerate the blank lines a client may leave between requests.
  while (request && buf.empty()) {
    if (auto r = co_await ReadLineInto(c, budget, buf); !r) co_return Unexpected(r.error());
  }
  if (auto r = ParseStartLine(buf, request, h); !r) co_return Unexpected(r.error());
  for (;;) {
    if (auto r = co_await ReadLineInto(c, budget, buf); !r) co_return Unexpected(r.error());
    if (buf.empty()) break;
    if (auto r = ParseHeaderLine(buf, h); !r) co_return Unexpected(r.error());
  }
  co_return h;
}

std::string ParseBasicProxyAuthorization(const Head& req) {
  std::string v = req.Get("Proxy-Authorization");
  if (v.size() <= 5 || v.size() < 6 || !IEquals(std::string_view(v).substr(0, 6), "Basic ")) {
    return {};
  }
  return v.substr(6);
}

Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view cred) {
  static constexpr std::string_view kAlpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (cred.size() % 4 != 0) return Unexpected(Error("illegal base64 data"));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < cred.size(); ++i) {
    char ch = cred[i];
    if (ch == '=') {
      if (i + 2 < cred.size()) return Unexpected(Error("illegal base64 data"));
      ++pad;
      continue;
    }
    if (pad) return Unexpected(Error("illegal base64 data"));
    auto p = kAlpha.find(ch);
    if (p == std::string_view::npos) return Unexpected(Error("illegal base64 data"));
    acc = acc << 6 | static_cast<uint32_t>(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  auto colon = out.find(':');
  if (colon == std::string::npos) return Unexpected(Error("invalid login"));
  return std::pair{out.substr(0, colon), out.substr(colon + 1)};
}

void RemoveProxyHeaders(Headers& h) {
  std::erase_if(h, [](const auto& kv) {
    return IEquals(kv.first, "Proxy-Connection") || IEquals(kv.first, "Proxy-Authenticate") ||
           IEquals(kv.first, "Proxy-Authorization");
  });
}

void RemoveHopByHopHeaders(Head& h) {
  RemoveProxyHeaders(h.headers);
  for (auto n : {"TE", "Trailers", "Transfer-Encoding", "Upgrade"}) h.Del(n);
  // The names the Connection headers list, copied out (usually one short
  // token, held in place) before any header moves.
  std::string named;
  bool any = false;
  for (const auto& [k, v] : h.headers) {
    if (!IEquals(k, "Connection")) continue;
    if (any) named += ',';
    named += v;
    any = true;
  }
  if (!any) return;
  h.Del("Connection");
  AnyCommaPart(named, [&](std::string_view part) {
    if (!part.empty()) h.Del(part);
    return false;
  });
}

std::string RemoveExtraHTTPHostPort(std::string_view host) {
  auto hp = netip::SplitHostPort(host);
  if (!hp || hp->port != "80") return std::string(host);
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
  return hp->host;
}

bool IsUpgradeRequest(const Head& req) {
  for (const auto& [k, v] : req.headers) {
    if (!IEquals(k, "Connection")) continue;
    if (AnyCommaPart(v, [](std::string_view part) { return IEquals(part, "Upgrade"); })) {
      return true;
    }
  }
  return false;
}

asio::awaitable<void> HandleConn(net::ConnPtr c, constant::TunnelPtr tunnel,
                                 auth::AuthStorePtr store, inbound::Additions additions) {
  auto bc = net::NewBufferedConn(c);
  auto authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = !authenticator;
  const PeerOf remote{*bc};
  additions.push_back(inbound::Placeholder());
  const size_t user_slot = additions.size() - 1;
  std::string last_user;
  Upstream upstream;
  bool first = true;
  for (;;) {
    // The first request must arrive in time; later ones may wait as long as
    // the client likes.
    if (first) (void)bc->SetReadDeadline(net::Clock::now() + inbound::HandshakeTimeout());
    auto req = co_await ReadHead(*bc, true);
    if (first) (void)bc->SetReadDeadline(net::Deadline{});
    if (!req) {
      if (first) log::Debugln("[HTTP] bad request from {}: {}", remote, req.error().Message());
      break;
    }
    first = false;
    bool keep_alive = IEquals(Trim(req->Get("Proxy-Connection")), "keep-alive");
    auto ar = Authenticate(*req, authenticator, remote);
    if (!ar.answer) trusted = true;
    additions[user_slot] = inbound::WithInUser(ar.user);

    std::optional<Head> resp;
    Body resp_body;
    if (!trusted) {
      resp = std::move(ar.answer);
    } else if (req->method == "CONNECT") {
      auto line = fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req->major, req->minor, 200,
                              "Connection established");
      if (!co_await WriteAll(*bc, line)) break;
      upstream.Reset();
      if (auto dest = net::Socksaddr::Parse(req->target);
          dest && handler::IsMuxDestination(dest->fqdn)) {
        net::ConnPtr carrier = bc;
        net::Socksaddr mux_dest = std::move(*dest);
        co_await handler::ServeMux(std::move(tunnel), constant::Type::kHTTPS,
                                   std::move(additions), std::move(carrier), std::move(mux_dest));
        co_return;
      }
      auto m = inbound::NewHTTPS(req->target, *bc, additions);
      tunnel->HandleTCPConn(bc, m);
      co_return;
    } else {
      auto url = ParseAbsoluteURL(req->target);
      if (std::string h = req->Get("Host"); !h.empty() && url) url->host = h;
      if (url && IsUpgradeRequest(*req)) {
        req->Set("Host", url->host);
        upstream.Reset();
        co_await HandleUpgrade(bc, std::move(*req), tunnel, additions, url->path);
        co_return;
      }
      if (ar.user != last_user) {
        upstream.Reset();
        last_user = ar.user;
      }
      auto req_body = RequestBody(*req);
      if (!req_body) {
        log::Debugln("[HTTP] bad request body from {}: {}", remote, req_body.error().Message());
        break;
      }
      RemoveHopByHopHeaders(*req);
      if (!url || (url->scheme != "http" && url->scheme != "https")) {
        resp = Answer(*req, 400);
      } else {
        url->host = RemoveExtraHTTPHostPort(url->host);
        // The kept upstream connection serves the same host (as the client
        // wrote it) for the same user; only another one is parsed and dialled.
        std::string key = url->host + "\n" + ar.user;
        std::optional<socks5::Addr> target;
        if (url->scheme == "http" && upstream.key != key) {
          target = DialAddr(url->host, "80");
          if (target) upstream.Reset();
        }
        if (url->scheme != "http" || (upstream.key != key && !target)) {
          resp = Answer(*req, 502);
        } else {
          if (target) {
            auto dialled = co_await Dial(*target, *bc, tunnel, additions);
            if (dialled) {
              upstream.conn = std::move(*dialled);
              upstream.key = key;
            }
          }
          req->Set("Host", url->host);
          // The upstream connection goes with the client's: the origin is
          // told, so that it closes first.
          if (!keep_alive) req->Set("Connection", "close");
          if (req_body->kind == BodyKind::kChunked) req->Set("Transfer-Encoding", "chunked");
          std::string head = SerializeRequest(*req, url->path);
          if (req_body->kind == BodyKind::kLength) TakeBuffered(*bc, head, req_body->length);
          bool sent = false;
          if (upstream.conn) {
            sent = static_cast<bool>(co_await WriteAll(*upstream.conn, head));
            upstream.origin_closes = !keep_alive;
          }
          else log::Debugln("[HTTP] no upstream for {}", url->host);
          if (sent) {
            auto copied = co_await CopyBody(*upstream.conn, *bc, *req_body, {});
            if (!copied) {
              log::Debugln("[HTTP] request body from {} cut: {}", remote,
                           copied.error().Message());
              break;
            }
          }
          // A body left unread would be taken for the next request.
          if (!sent && req_body->kind != BodyKind::kNone) keep_alive = false;
          static const Error kNotSent("not sent");
          Result<Head> got = Unexpected(kNotSent);
          if (sent) {
            for (;;) {
              got = co_await ReadHead(*upstream.conn, false);
              // Interim answers (100 Continue) go to the client as they come.
              if (!got || got->status < 100 || got->status >= 200 || got->status == 101) break;
              std::string interim = SerializeResponse(*got);
              if (!co_await WriteAll(*bc, interim)) break;
            }
          }
          Result<Body> body = got ? ResponseBody(*got, req->method) : Unexpected(got.error());
          if (!got || !body) {
            upstream.Reset();
            resp = Answer(*req, 502);
          } else {
            resp = std::move(*got);
            resp_body = *body;
            bool upstream_close = IEquals(Trim(resp->Get("Connection")), "close") ||
                                  resp_body.kind == BodyKind::kUntilClose;
            RemoveHopByHopHeaders(*resp);
            if (resp_body.kind == BodyKind::kChunked) resp->Set("Transfer-Encoding", "chunked");
            if (resp_body.kind == BodyKind::kUntilClose) keep_alive = false;
            if (upstream_close) {
              upstream.key = "\n-closing-";
              upstream.origin_closes = resp_body.kind != BodyKind::kUntilClose;
            }
          }
        }
      }
    }
    if (keep_alive) {
      resp->Set("Proxy-Connection", "keep-alive");
      resp->Set("Connection", "keep-alive");
      resp->Set("Keep-Alive", "timeout=4");
    } else {
      resp->Set("Connection", "close");
    }
    if (resp_body.kind == BodyKind::kNone && !resp->Has("Content-Length") &&
        (resp->status >= 200 && resp->status != 204 && resp->status != 304) &&
        req->method != "HEAD") {
      resp->Set("Content-Length", "0");
    }
    // The head leaves together with the part of the body already at hand.
    if (resp_body.kind == BodyKind::kNone) {
      if (!co_await WriteAll(*bc, SerializeResponse(*resp))) break;
    } else if (!co_await CopyBody(*bc, *upstream.conn, resp_body, SerializeResponse(*resp))) {
      break;
    }
    if (upstream.key == "\n-closing-") upstream.Release();
    if (!keep_alive) {
      // The whole answer is through: the client is closed, the upstream
      // connection waits for its origin's close.
      (void)bc->Close();
      upstream.Release();
      co_return;
    }
  }
  upstream.Reset();
  (void)bc->Close();
}

Result<listener::ProxyListenerPtr> NewWithConfig(const listener::AuthServer& settings,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions,
                                                 asio::any_io_executor ex) {
  return listener::ProxyListener::Open(settings, std::move(tunnel), std::move(additions),
                                       "DEFAULT-HTTP", HandleConn, std::move(ex));
}

}  // namespace quarl::http
