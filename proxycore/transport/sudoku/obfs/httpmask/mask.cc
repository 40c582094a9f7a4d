#include "proxycore/transport/sudoku/obfs/httpmask/mask.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku::httpmask {

namespace {

constexpr std::string_view kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Mobile Safari/537.36",
};
constexpr std::string_view kAccepts[] = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*",
    "application/octet-stream",
    "*/*",
};
constexpr std::string_view kLanguages[] = {
    "en-US,en;q=0.9",
    "en-GB,en;q=0.9",
    "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
    "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7",
    "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7",
};
constexpr std::string_view kEncodings[] = {"gzip, deflate, br", "gzip, deflate",
                                           "br, gzip, deflate"};
constexpr std::string_view kBasePaths[] = {
    "/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session",   "/stream",     "/ws",
};
constexpr std::string_view kContentTypes[] = {"application/octet-stream",
                                              "application/x-protobuf", "application/json"};

constexpr const char* kRequestStarts[] = {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"};
constexpr std::string_view kMethods[] = {"POST ", "GET ",     "HEAD ", "PUT ",
                                         "DELETE ", "OPTIONS ", "PATCH "};

bool RootChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

const HeaderWords& TunnelWords() {
  static const HeaderWords w{kUserAgents, kAccepts, kLanguages, kEncodings};
  return w;
}

std::span<const std::string_view> BasePaths() { return kBasePaths; }

std::mt19937_64& HeadRand() {
  thread_local std::mt19937_64 rng(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  return rng;
}

uint64_t Draw(std::mt19937_64& rng, uint64_t n) {
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
}

std::string normalizePathRoot(std::string_view root) {
  std::string_view r = obfs::TrimWhiteSpace(root);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty() || !std::all_of(r.begin(), r.end(), RootChar)) return "";
  return "/" + std::string(r);
}

std::string joinPathRoot(std::string_view root, std::string_view path) {
  std::string r = normalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') r += '/';
  r += path;
  return r;
}

std::string trimPortForHost(std::string_view host) {
  auto hp = netip::SplitHostPort(host);
  if (!hp || hp->host.empty()) return std::string(host);
  return hp->host;
}

void appendCommonHeaders(std::string& buf, std::string_view host, std::mt19937_64& rng,
                         const HeaderWords& w) {
  std::string_view ua = w.userAgents[Draw(rng, w.userAgents.size())];
  std::string_view accept = w.accepts[Draw(rng, w.accepts.size())];
  std::string_view lang = w.languages[Draw(rng, w.languages.size())];
  std::string_view enc = w.encodings[Draw(rng, w.encodings.size())];
  buf.append("Host: ").append(host);
  buf.append("\r\nUser-Agent: ").append(ua);
  buf.append("\r\nAccept: ").append(accept);
  buf.append("\r\nAccept-Language: ").append(lang);
  buf.append("\r\nAccept-Encoding: ").append(enc);
  buf.append("\r\nConnection: keep-alive\r\n");
  buf.append("Cache-Control: no-cache\r\nPragma: no-cache\r\n");
}

void appendPostHead(std::string& buf, std::string_view path, std::string_view host,
                    std::string_view content_type, std::mt19937_64& rng, const HeaderWords& words,
                    bool extras) {
  uint64_t size = 4096 + Draw(rng, 10481665);
  buf.append("POST ").append(path).append(" HTTP/1.1\r\n");
  appendCommonHeaders(buf, host, rng, words);
  buf.append("Content-Type: ").append(content_type);
  buf.append("\r\nContent-Length: ").append(std::to_string(size));
  if (extras) {
    if (Draw(rng, 2) == 0) buf.append("\r\nX-Requested-With: XMLHttpRequest");
    if (Draw(rng, 3) == 0) buf.append("\r\nReferer: https://").append(trimPortForHost(host)).append("/");
  }
  buf.append("\r\n\r\n");
}

void appendWebSocketHead(std::string& buf, std::string_view path, std::string_view host,
                         std::mt19937_64& rng, const HeaderWords& words) {
  std::array<uint8_t, 16> key;
  for (auto& b : key) b = static_cast<uint8_t>(Draw(rng, 256));
  buf.append("GET ").append(path).append(" HTTP/1.1\r\n");
  appendCommonHeaders(buf, host, rng, words);
  buf.append("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n");
  buf.append("Sec-WebSocket-Key: ").append(crypto::Base64Encode(key));
  buf.append("\r\nOrigin: https://").append(trimPortForHost(host)).append("\r\n\r\n");
}

std::string RandomRequestHeader(std::string_view host, std::string_view path_root) {
  auto& rng = HeadRand();
  std::string path = joinPathRoot(path_root, kBasePaths[Draw(rng, std::size(kBasePaths))]);
  std::string_view ctype = kContentTypes[Draw(rng, std::size(kContentTypes))];
  std::string buf;
  buf.reserve(1024);
  if (Draw(rng, 10) >= 2) {
    appendPostHead(buf, path, host, ctype, rng, TunnelWords(), /*extras=*/true);
  } else {
    appendWebSocketHead(buf, path, host, rng, TunnelWords());
  }
  return buf;
}

asio::awaitable<Result<void>> WriteRandomRequestHeaderWithPathRoot(net::Conn& w,
                                                                   std::string_view host,
                                                                   std::string_view path_root) {
  std::string head = RandomRequestHeader(host, path_root);
  auto r = co_await w.Write(
      std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

// The line through its "\n", consumed; ErrBufferFull when the reader's
// buffer fills without one.
asio::awaitable<Result<std::string>> ReadLine(net::BufferedConn& r) {
  for (;;) {
    auto held = r.BufferedBytes();
    auto nl = std::find(held.begin(), held.end(), '\n');
    if (nl != held.end()) {
      size_t n = static_cast<size_t>(nl - held.begin()) + 1;
      std::string line(held.begin(), held.begin() + static_cast<ptrdiff_t>(n));
      r.Consume(n);
      co_return line;
    }
    auto p = co_await r.Peek(held.size() + 1);
    if (p.err) co_return Unexpected(*p.err);
  }
}

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> b) {
  if (b.size() < 4) return false;
  for (const char* s : kRequestStarts) {
    if (std::memcmp(b.data(), s, 4) == 0) return true;
  }
  return false;
}

asio::awaitable<Result<std::vector<uint8_t>>> ConsumeHeader(net::BufferedConn& r) {
  std::vector<uint8_t> all;
  auto first = co_await ReadLine(r);
  if (!first) co_return Unexpected(first.error());
  all.insert(all.end(), first->begin(), first->end());
  bool known = std::any_of(std::begin(kMethods), std::end(kMethods),
                           [&](std::string_view m) { return first->starts_with(m); });
  if (!known) {
    co_return Unexpected(
        Errorf("invalid method or garbage: {}", obfs::TrimWhiteSpace(*first)));
  }
  for (;;) {
    auto line = co_await ReadLine(r);
    if (!line) co_return Unexpected(line.error());
    all.insert(all.end(), line->begin(), line->end());
    if (*line == "\r\n" || *line == "\n") co_return all;
  }
}

}  // namespace quarl::sudoku::httpmask
