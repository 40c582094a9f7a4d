// HTTP header carrier: the first write goes out as the body of an HTTP/1.1
// request, the first read skips the answer's head (status line and header
// block, not examined); the rest passes unchanged.
//
//   auto c = vmess::NewHTTPConn(tcp, {.Method = "GET", .Host = "example.org", .Path = {"/"}});
#pragma once

#include <map>
#include <string>
#include <vector>

#include "proxycore/common/net/conn.h"

namespace quarl::vmess {

// Every member has an initializer, so designated initializers may leave any out.
struct HTTPConfig {
  std::string Method{};
  std::string Host{};
  std::vector<std::string> Path{};
  std::map<std::string, std::vector<std::string>> Headers{};
};

net::ConnPtr NewHTTPConn(net::ConnPtr conn, HTTPConfig cfg);

// The request head the first write goes behind (path, host and header
// values drawn at random among the configured ones).
std::string RequestHead(const HTTPConfig& cfg, size_t body_len);

// An answer head longer than this ends the stream.
inline constexpr size_t kMaxHTTPHead = 8192;

}  // namespace quarl::vmess
