// TLS 1.3 server over any stream connection, on the handshake engine the
// QUIC transport's server role runs (transport/quic/tls in its stream mode),
// with a record layer of its own. It serves what OpenSSL 3.0 cannot: the
// REALITY front (a per-connection certificate after a hello the front has
// already read) and Encrypted Client Hello on TLS listeners.
//
//   quic::tls::ServerConfig cfg = ...;      // certificate, ALPN, OpenECH
//   auto c = co_await tls13::Server(conn, std::move(cfg), hello_bytes);
//   if (!c) ...                             // an alert was sent where one applies
//   co_await (*c)->Read(buf);               // application data
//
// Only TLS 1.3 is spoken; a client without it gets a protocol_version
// alert. The handshake is bounded only by the deadlines set on the carrier.
// One reader and one writer may run at once, as for every Conn.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/outer.h"
#include "proxycore/transport/quic/tls/handshake.h"

namespace quarl::listener::tls13 {

using Bytes = std::vector<uint8_t>;

// Largest TLS plaintext in one record.
inline constexpr size_t kMaxPlaintext = 16384;

// How the first flight is framed to look like another server's: whether a
// change_cipher_spec follows the ServerHello, and the lengths on the wire
// of the encrypted handshake records (our messages are spread over as many
// records, each padded with zeros to its length).
struct FlightShape {
  bool ChangeCipherSpec = true;
  std::vector<size_t> Records;
  // Told why the shape was not kept (our messages do not fit in it): they
  // go out unpadded, one run of records as without a shape.
  std::function<void(const std::string&)> Log;
};

// The content bytes per record when `total` bytes of handshake messages
// are spread over records of the ciphertext lengths `records` (AEAD tag 16,
// one content-type byte, at least one content byte per record); nothing
// when they do not fit.
std::optional<std::vector<size_t>> SpreadOver(size_t total, std::span<const size_t> records);

// An outer layer for flows that hand an inner TLS connection's records
// straight to the carrier (Vision behind REALITY).
class ServerConn final : public net::WrapperConn, public net::OuterLayer {
 public:
  struct RecordKey;
  ServerConn(net::ConnPtr inner, quic::tls::ServerConfig cfg,
             std::optional<FlightShape> shape = std::nullopt);
  ~ServerConn() override;

  // Runs the handshake; `already_read` are carrier bytes the caller read
  // before (the start of the client's first flight).
  boost::asio::awaitable<Result<void>> Handshake(std::span<const uint8_t> already_read);

  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Sends close_notify, then half-closes the carrier.
  Result<void> CloseWrite() override;

  // Known once the handshake ran.
  const std::string& ServerName() const { return hs_->ServerName(); }
  const std::string& NegotiatedProtocol() const { return hs_->ALPN(); }
  uint16_t CipherSuite() const { return static_cast<uint16_t>(hs_->Suite()); }
  bool ECHAccepted() const { return hs_->ECHAccepted(); }
  bool SawHelloRetryRequest() const { return hs_->SawHelloRetryRequest(); }

  net::ConnPtr RawConn() const override { return inner_; }
  size_t DrainDecrypted(std::span<uint8_t> buf) override {
    return Drain(app_, app_off_, buf);
  }
  size_t DrainUndecrypted(std::span<uint8_t> buf) override { return Drain(in_, in_off_, buf); }
  uint16_t OuterVersion() const override { return 0x0304; }
  bool OuterHandshakeComplete() const override { return hs_->Complete(); }

 private:
  struct Record {
    uint8_t type = 0;
    Bytes data;
  };
  static size_t Drain(const Bytes& from, size_t& off, std::span<uint8_t> buf) {
    if (off >= from.size()) return 0;
    size_t n = std::min(buf.size(), from.size() - off);
    std::memcpy(buf.data(), from.data() + off, n);
    off += n;
    return n;
  }
  boost::asio::awaitable<Result<Record>> ReadRecord();
  // Seals `data` as records of `type` under the write key of `level` (none:
  // plaintext) onto `out_`.
  void Seal(quic::crypto::Level level, uint8_t type, std::span<const uint8_t> data);
  // One record of `type` holding `data` and `pad` zeros, under `key`, onto
  // `out_`; false (and write_err_ set) when sealing fails.
  bool SealOne(RecordKey& key, uint8_t type, std::span<const uint8_t> data, size_t pad);
  // The handshake-level flight in the records of shape_ (false: it does
  // not fit).
  bool SealShaped(std::span<const uint8_t> data);
  void FlushPending();
  boost::asio::awaitable<Result<void>> WriteOut();
  Result<void> TakePostHandshake(const Bytes& data);

  std::unique_ptr<quic::tls::Handshake> hs_;
  bool middlebox_ccs_ = false, ccs_sent_ = false, ccs_seen_ = false;
  bool sent_first_flight_ = false;
  std::optional<FlightShape> shape_;  // its Records cleared once used

  // Read side (the reading task).
  Bytes in_;
  size_t in_off_ = 0;
  std::unique_ptr<RecordKey> rd_;
  quic::crypto::Level rd_level_ = quic::crypto::Level::kInitial;
  Bytes app_;
  size_t app_off_ = 0;
  Bytes post_hs_;  // post-handshake message bytes not yet whole
  std::optional<Error> read_err_;
  bool update_due_ = false;  // the client asked for our key update

  // Write side: keys per level; sealing under `wmu_`.
  std::mutex wmu_;
  std::unique_ptr<RecordKey> wr_hs_, wr_app_;
  Bytes out_;
  Bytes pending_;  // handshake messages of one level not yet sealed
  quic::crypto::Level pending_level_ = quic::crypto::Level::kInitial;
  std::optional<Error> write_err_;
  bool closed_write_ = false;
};

// Runs the server handshake over `inner` with `cfg` (put into its stream
// mode). On failure an alert was sent where one applies and `inner` is left
// to the caller.
boost::asio::awaitable<Result<std::shared_ptr<ServerConn>>> Server(
    net::ConnPtr inner, quic::tls::ServerConfig cfg, std::span<const uint8_t> already_read = {},
    std::optional<FlightShape> shape = std::nullopt);

}  // namespace quarl::listener::tls13
