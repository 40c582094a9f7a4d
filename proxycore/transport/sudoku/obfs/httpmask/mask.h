// Browser-like HTTP/1.1 request heads written in front of a sudoku stream,
// and the server's side of them: recognising a request start and dropping
// the head before the handshake.
//
//   co_await httpmask::WriteRandomRequestHeaderWithPathRoot(*conn, "example.com:443", "edge");
//   if (httpmask::LooksLikeHTTPRequestStart(first4)) co_await httpmask::ConsumeHeader(*br);
//
// No body follows a head, whatever its Content-Length says: the sudoku
// stream starts right after the blank line.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/conn.h"

namespace quarl::sudoku::httpmask {

namespace asio = boost::asio;

// The word tables a head draws its header values from.
struct HeaderWords {
  std::span<const std::string_view> userAgents;
  std::span<const std::string_view> accepts;
  std::span<const std::string_view> languages;
  std::span<const std::string_view> encodings;
};
// The full tables of the tunnel and the random head.
const HeaderWords& TunnelWords();
// The ten base paths, in their fixed order.
std::span<const std::string_view> BasePaths();

// A generator for one head, seeded from the wall clock when first used on a
// thread; the draws need not match any peer.
std::mt19937_64& HeadRand();
// A uniform draw in [0, n).
uint64_t Draw(std::mt19937_64& rng, uint64_t n);

// "" or "/<segment>"; a root with any character outside A-Z a-z 0-9 _ -
// (an inner "/" included) is ignored.
std::string normalizePathRoot(std::string_view root);
// `path` under the normalized root.
std::string joinPathRoot(std::string_view root, std::string_view path);
// The host of "host:port"; the text unchanged without a port.
std::string trimPortForHost(std::string_view host);

// Host, User-Agent, Accept, Accept-Language, Accept-Encoding, Connection,
// Cache-Control and Pragma lines.
void appendCommonHeaders(std::string& buf, std::string_view host, std::mt19937_64& rng,
                         const HeaderWords& words = TunnelWords());
// "POST <path> HTTP/1.1" with a body size of 4096 to 10485760 (optionally
// X-Requested-With and Referer).
void appendPostHead(std::string& buf, std::string_view path, std::string_view host,
                    std::string_view content_type, std::mt19937_64& rng, const HeaderWords& words,
                    bool extras);
// A WebSocket upgrade GET with a random key.
void appendWebSocketHead(std::string& buf, std::string_view path, std::string_view host,
                         std::mt19937_64& rng, const HeaderWords& words);

// 80 % POST heads, 20 % WebSocket heads; one write.
std::string RandomRequestHeader(std::string_view host, std::string_view path_root);
asio::awaitable<Result<void>> WriteRandomRequestHeaderWithPathRoot(net::Conn& w,
                                                                   std::string_view host,
                                                                   std::string_view path_root);

// True when the four bytes start a request ("GET ", "POST", "HEAD", "PUT ",
// "OPTI", "PATC", "DELE"); fewer than four bytes are none.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> b);

// The next line through its "\n", consumed; ErrBufferFull when the
// reader's buffer fills without one.
asio::awaitable<Result<std::string>> ReadLine(net::BufferedConn& r);

// Reads and drops one request head: a first line starting with a known
// method and every line up to the empty one. A line longer than the
// reader's buffer fails with its error.
asio::awaitable<Result<std::vector<uint8_t>>> ConsumeHeader(net::BufferedConn& r);

}  // namespace quarl::sudoku::httpmask
