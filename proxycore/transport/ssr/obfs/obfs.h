// ShadowsocksR obfuscations: the outermost layer of a ShadowsocksR
// connection, which only disguises the stream (an HTTP request head, a
// random head, or a fake TLS 1.2 handshake and records).
//
//   auto o = obfs::PickObfs("tls1.2_ticket_auth", {.Host = "a.com", .Port = 443,
//                                                   .Key = key, .IVSize = 16});
//   net::ConnPtr c = o->obfs->StreamConn(tcp);       // o->overhead == 5
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"

namespace quarl::ssr::obfs {

namespace asio = boost::asio;

struct Base {
  std::string Host;
  int Port = 0;
  std::vector<uint8_t> Key;
  int IVSize = 0;
  std::string Param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};
// Exact names; "Obfs %s not supported" otherwise.
Result<Picked> PickObfs(std::string_view name, const Base& base);

inline const Error ErrTLSTooShort = Error::Sentinel("tls1.2_ticket_auth too short data");
inline const Error ErrTLSHmac = Error::Sentinel("tls1.2_ticket_auth hmac verifying failed");
inline const Error ErrTLSMagic = Error::Sentinel("tls1.2_ticket_auth incorrect magic number");

// The 250 browser user-agent texts of the HTTP forms.
const std::vector<std::string>& UserAgents();

// The first 10 bytes of HMAC-SHA1 keyed by `key` followed by `client_id`.
std::vector<uint8_t> TicketHmac(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                                std::span<const uint8_t> data);

}  // namespace quarl::ssr::obfs
