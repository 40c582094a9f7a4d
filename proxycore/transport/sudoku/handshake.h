// Opening a sudoku stream on a connected byte stream.
//
// The client writes an optional HTTP request head, then inside the
// obfuscated connection and the AEAD records a 16-byte block (its time and
// a key hash), one downlink-mode byte and its first request: a target
// address, 0xEE 0x01 (UDP over TCP) or the multiplex preface 0xED 0x01.
// The server sends nothing during the handshake; it finds the client's table
// by trial-decoding, checks the block and the mode, and says what the
// stream carries.
//
//   auto c = co_await sudoku::ClientHandshakeWithOptions(tcp, &cfg, "");
//   co_await (*c)->Write(*sudoku::EncodeAddress("example.com:443"));
//
//   auto s = co_await sudoku::ServerHandshake(accepted, &cfg);
//   if (s->Type == sudoku::SessionType::kTCP) relay(s->Conn, s->Target);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/sudoku/config.h"

namespace quarl::sudoku {

namespace asio = boost::asio;

// The first-request bytes that are not an address.
inline constexpr uint8_t kMultiplexMarker = 0xED;
inline constexpr uint8_t kUoTMarker = 0xEE;
inline constexpr uint8_t kUoTVersion = 1;
// Downlink-mode byte.
inline constexpr uint8_t kDownlinkPure = 1;
inline constexpr uint8_t kDownlinkPacked = 2;
// How far the block's time may be from the server's, in seconds.
inline constexpr int64_t kMaxSkewSeconds = 60;
// The probe of several tables gives up past this many bytes.
inline constexpr size_t kMaxProbeBytes = 65536;

enum class SessionType : int { kTCP = 0, kUoT = 1, kMultiplex = 2 };

struct ServerSession {
  net::ConnPtr Conn;
  SessionType Type = SessionType::kTCP;
  std::string Target;    // kTCP: host:port
  std::string UserHash;  // 16 hex digits: the block's key hash
};

// Bytes given first, then the connection's.
class preBufferedConn final : public net::WrapperConn {
 public:
  preBufferedConn(net::ConnPtr c, std::vector<uint8_t> buf)
      : WrapperConn(std::move(c)), buf(std::move(buf)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return inner_->Write(b);
  }

 private:
  std::vector<uint8_t> buf;
  size_t off = 0;
};

// The clock block times are written and checked by (Unix seconds); tests
// set a fixed one, nullptr restores the system clock.
using UnixClock = int64_t (*)();
void SetUnixClockForTesting(UnixClock clock);

// `now` (Unix seconds) big-endian, then the first 8 bytes of SHA-256 over
// the key: over its decoded bytes when it is a key pair, else its text.
std::array<uint8_t, 16> buildHandshakePayload(std::string_view key,
                                              std::optional<int64_t> now = std::nullopt);
// The table of `Tables` (one picked at random when several) or `Table`.
Result<obfs::TablePtr> pickClientTable(const ProtocolConfig& cfg);

asio::awaitable<Result<net::ConnPtr>> ClientHandshakeWithOptions(net::ConnPtr c,
                                                                 const ProtocolConfig* cfg,
                                                                 std::string_view strategy);
asio::awaitable<Result<ServerSession>> ServerHandshake(net::ConnPtr c, const ProtocolConfig* cfg);

// The table the client used, found by trial-decoding the first bytes, and
// every raw byte taken from `r` so far.
struct ProbeResult {
  obfs::TablePtr table;
  std::vector<uint8_t> bytes;
};
asio::awaitable<Result<ProbeResult>> selectTableByProbe(net::BufferedConn& r,
                                                        const ProtocolConfig& cfg,
                                                        const std::vector<obfs::TablePtr>& tables);
// Decodes the block and the mode byte from `bytes` with `table`.
asio::awaitable<Result<void>> probeHandshakeBytes(std::span<const uint8_t> bytes,
                                                  const ProtocolConfig& cfg,
                                                  const obfs::TablePtr& table,
                                                  asio::any_io_executor ex);

// "host:port" as a SOCKS-style address (type 1, 3 or 4, body, port).
Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport);
// Reads one address; "host:port" with IPv6 in brackets.
asio::awaitable<Result<std::string>> DecodeAddress(net::Conn& r);

}  // namespace quarl::sudoku
