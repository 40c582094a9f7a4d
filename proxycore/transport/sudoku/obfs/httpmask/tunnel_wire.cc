#include "proxycore/transport/sudoku/obfs/httpmask/tunnel_wire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/transport/sudoku/obfs/httpmask/mask.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku::httpmask {

namespace {

std::string URLBase64(std::span<const uint8_t> b) {
  std::string s = crypto::Base64Encode(b, /*url=*/true);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

int URLBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The 24 bytes of a token: exactly 32 characters of the URL-safe alphabet.
std::optional<std::array<uint8_t, 24>> DecodeToken(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  std::array<uint8_t, 24> out{};
  for (size_t i = 0, o = 0; i < 32; i += 4, o += 3) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = URLBase64Value(s[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out[o] = static_cast<uint8_t>(v >> 16);
    out[o + 1] = static_cast<uint8_t>(v >> 8);
    out[o + 2] = static_cast<uint8_t>(v);
  }
  return out;
}

bool TokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string_view Reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

std::string_view reasonPhrase(int code) { return Reason(code); }

std::string normalizeTunnelMode(std::string_view mode) {
  std::string m = obfs::ToLowerASCII(obfs::TrimWhiteSpace(mode));
  return m == "stream" || m == "poll" || m == "auto" ? m : "legacy";
}

StrippedPath stripPathRoot(std::string_view root, std::string_view path) {
  std::string r = normalizePathRoot(root);
  if (r.empty()) return {std::string(path), true};
  if (path.size() <= r.size() || !path.starts_with(r) || path[r.size()] != '/') return {"", false};
  return {std::string(path.substr(r.size())), true};
}

bool isAllowedBasePath(std::string_view path) {
  auto paths = BasePaths();
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

Result<DialTarget> normalizeHTTPDialTarget(std::string_view server, bool tls,
                                           std::string_view host_override) {
  auto hp = netip::SplitHostPort(server);
  if (!hp) {
    return Unexpected(Errorf("invalid server address \"{}\": address {}: missing port in address",
                             server, server));
  }
  std::string port = hp->port;
  auto ov = host_override.empty() ? std::nullopt : netip::SplitHostPort(host_override);
  if (ov && !ov->port.empty()) port = ov->port;
  std::string host;
  if (host_override.empty()) {
    host = hp->host;
  } else if (ov) {
    host = ov->host.empty() ? std::string(host_override) : ov->host;
  } else {
    host = std::string(host_override);
  }
  DialTarget t;
  t.scheme = tls ? "https" : "http";
  t.urlHost = netip::JoinHostPort(host, port);
  t.dialAddr = netip::JoinHostPort(hp->host, port);
  t.tlsName = host;
  return t;
}

std::string canonicalHeaderHost(std::string_view url_host, std::string_view scheme) {
  auto hp = netip::SplitHostPort(url_host);
  if (!hp) return std::string(url_host);
  const bool dflt = (scheme == "http" && hp->port == "80") || (scheme == "https" && hp->port == "443");
  if (!dflt) return std::string(url_host);
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
  return hp->host;
}

tunnelAuth::tunnelAuth(std::string_view key, std::chrono::seconds skew)
    : skew_(skew.count() > 0 ? skew.count() : 60) {
  std::string material = "sudoku-httpmask-auth-v1:";
  material += obfs::TrimWhiteSpace(key);
  SHA256(reinterpret_cast<const uint8_t*>(material.data()), material.size(), key_.data());
}

std::optional<tunnelAuth> newTunnelAuth(std::string_view key, std::chrono::seconds skew) {
  if (obfs::TrimWhiteSpace(key).empty()) return std::nullopt;
  return tunnelAuth(key, skew);
}

std::array<uint8_t, 16> tunnelAuth::sign(std::string_view mode, std::string_view method,
                                         std::string_view path, const uint8_t time[8]) const {
  std::string m(obfs::TrimWhiteSpace(method));
  std::transform(m.begin(), m.end(), m.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  if (m.empty()) m = "GET";
  std::string_view p = obfs::TrimWhiteSpace(path);
  std::string msg;
  msg.append(mode).push_back('\0');
  msg.append(m).push_back('\0');
  msg.append(p).push_back('\0');
  msg.append(reinterpret_cast<const char*>(time), 8);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac, &len);
  std::array<uint8_t, 16> out;
  std::copy_n(mac, 16, out.begin());
  return out;
}

std::string tunnelAuth::token(std::string_view mode, std::string_view method,
                              std::string_view path, int64_t unix_now) const {
  std::array<uint8_t, 24> raw{};
  uint64_t t = static_cast<uint64_t>(unix_now);
  for (int i = 7; i >= 0; --i, t >>= 8) raw[static_cast<size_t>(i)] = static_cast<uint8_t>(t);
  auto mac = sign(mode, method, path, raw.data());
  std::copy(mac.begin(), mac.end(), raw.begin() + 8);
  return URLBase64(raw);
}

bool tunnelAuth::verify(const std::map<std::string, std::string>* headers, std::string_view mode,
                        std::string_view method, std::string_view path, int64_t unix_now) const {
  if (!headers) return false;
  auto it = headers->find("authorization");
  if (it == headers->end()) return false;
  std::string_view v = obfs::TrimWhiteSpace(it->second);
  if (v.empty()) return false;
  if (v.size() > 7 && obfs::ToLowerASCII(v.substr(0, 7)) == "bearer ") {
    v = obfs::TrimWhiteSpace(v.substr(7));
    if (v.empty()) return false;
  }
  auto raw = DecodeToken(v);
  if (!raw) return false;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | (*raw)[static_cast<size_t>(i)];
  int64_t d = unix_now - static_cast<int64_t>(t);
  if (d < 0) d = -d;
  if (d > skew_) return false;
  auto mac = sign(mode, method, path, raw->data());
  uint8_t diff = 0;
  for (size_t i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(mac[i] ^ (*raw)[8 + i]);
  return diff == 0;
}

Result<std::string> newSessionToken() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Unexpected(Error("random source unavailable"));
  return URLBase64(b);
}

std::optional<std::string> parseTunnelToken(std::string_view body) {
  std::string_view b = obfs::TrimWhiteSpace(body);
  size_t at = b.find("token=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = b.substr(at + 6);
  size_t n = 0;
  while (n < rest.size() && TokenChar(rest[n])) ++n;
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

std::optional<std::vector<uint8_t>> decodeStdBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = val(c);
      if (d < 0 || pad) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::string plainAnswer(int code, std::string_view body) {
  std::string_view reason = Reason(code);
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  if (body.empty()) body = reason;
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      code, reason, body.size(), body);
}

std::string tokenAnswer(std::string_view token) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
      "Pragma: no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\ntoken={}",
      token.size() + 6, token);
}

std::string_view tunnelResponseHeader() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
         "chunked\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: "
         "keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
}

}  // namespace quarl::sudoku::httpmask
