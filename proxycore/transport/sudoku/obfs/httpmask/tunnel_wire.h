// The HTTP tunnel's wire pieces shared by its client and server: modes, path
// roots, the dial target, the request authentication token, session tokens
// and the server's fixed answers.
//
//   auto auth = httpmask::newTunnelAuth(seed, {});         // none for a blank key
//   std::string h = "Bearer " + auth->token("stream", "GET", "/session", now);
//   auth->verify(headers, "stream", "GET", "/session", now);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::sudoku::httpmask {

// "stream", "poll" or "auto" (trimmed, lower-cased); anything else "legacy".
std::string normalizeTunnelMode(std::string_view mode);

// The path under the normalized root, and whether it lies under it (the
// root alone does not).
struct StrippedPath {
  std::string path;
  bool ok = false;
};
StrippedPath stripPathRoot(std::string_view root, std::string_view path);
// One of the ten base paths, exactly.
bool isAllowedBasePath(std::string_view path);

// Where the tunnel client's requests go.
struct DialTarget {
  std::string scheme;    // "https" or "http"
  std::string urlHost;   // host:port written into the URLs
  std::string dialAddr;  // host:port every connection goes to
  std::string tlsName;   // the URL host without its port
};
// From the server's host:port, the TLS switch and an optional host (or
// host:port) shown instead of the server's; "invalid server address %q: %w".
Result<DialTarget> normalizeHTTPDialTarget(std::string_view server, bool tls,
                                           std::string_view host_override);
// The Host header: `urlHost` without the scheme's default port.
std::string canonicalHeaderHost(std::string_view url_host, std::string_view scheme);

// HMAC-SHA-256 request tokens under a key derived from the auth key.
class tunnelAuth {
 public:
  tunnelAuth(std::string_view key, std::chrono::seconds skew);
  // URL-safe base64 (no padding) of the 8-byte time and the 16-byte MAC.
  std::string token(std::string_view mode, std::string_view method, std::string_view path,
                    int64_t unix_now) const;
  // `headers` keyed by lower-cased name; "authorization" holds
  // "Bearer <token>" (the word in any case).
  bool verify(const std::map<std::string, std::string>* headers, std::string_view mode,
              std::string_view method, std::string_view path, int64_t unix_now) const;

 private:
  std::array<uint8_t, 16> sign(std::string_view mode, std::string_view method,
                               std::string_view path, const uint8_t time[8]) const;
  std::array<uint8_t, 32> key_;
  int64_t skew_;
};
// None for a key that is empty after trimming; a skew of zero or less is 60 s.
std::optional<tunnelAuth> newTunnelAuth(std::string_view key, std::chrono::seconds skew);

// 22 characters of URL-safe base64 over 16 random bytes.
Result<std::string> newSessionToken();
// The token after the first "token=" of the trimmed body: the longest run
// of letters, digits, '-' and '_'; none when absent or empty.
std::optional<std::string> parseTunnelToken(std::string_view body);

// Standard base64 with padding, strictly; none for anything else.
std::optional<std::vector<uint8_t>> decodeStdBase64(std::string_view s);

// "HTTP/1.1 <code> <reason>" with a text/plain body (the reason phrase when
// `body` is empty, trailing CR/LF dropped) and "Connection: close".
std::string plainAnswer(int code, std::string_view body);
// The standard reason phrase of the codes the tunnel meets ("" for others).
std::string_view reasonPhrase(int code);
std::string tokenAnswer(std::string_view token);
// The head of a chunked answer whose chunks carry the downstream bytes.
std::string_view tunnelResponseHeader();

}  // namespace quarl::sudoku::httpmask
