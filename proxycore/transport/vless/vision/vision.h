// The "xtls-rprx-vision" flow over a VLESS stream inside TLS (or an
// encryption layer): padded blocks hide the lengths of the inner TLS
// handshake, and once an inner TLS 1.3 connection sends application data
// both directions leave the outer layer and copy the inner records on the
// raw connection beneath it (the relay then splices sockets).
//
//   auto v = vision::NewConn(vless_conn, tls_conn, user_id);   // Result<ConnPtr>
//
// A block is: the 16 user bytes (first block of a direction only), the
// command (0 continue, 1 end, 2 direct), the content length and the padding
// length (big-endian 16 bits each), the content, the padding. The same code
// serves both ends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/outer.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/utils/uuid.h"

namespace quarl::vision {

namespace asio = boost::asio;

inline constexpr uint8_t kCommandPaddingContinue = 0;
inline constexpr uint8_t kCommandPaddingEnd = 1;
inline constexpr uint8_t kCommandPaddingDirect = 2;

// Pieces a write is cut into (a standard buffer less the block header).
inline constexpr size_t kMaxPiece = 8192 - 21;

// What the TLS filter learnt from the packets of both directions.
struct FilterState {
  int packets_to_filter = 8;
  bool is_tls = false;
  bool is_tls12_or_above = false;
  bool enable_xtls = false;
  uint16_t cipher = 0;
  int remaining_server_hello = 0;
};
// Inspects one packet; returns the position of the TLS record start found
// (-1 when none).
int FilterTLS(FilterState& s, std::span<const uint8_t> b);

// Cuts a write into pieces of at most kMaxPiece bytes before the last, at
// the last application-data record start when it lies in [21, 8171], else
// at 4096.
std::vector<std::span<const uint8_t>> ReshapeBuffer(std::span<const uint8_t> b);

// One block: [user id] command, lengths, content, padding (zeros). Content
// of 900 bytes or more gets no padding; with `long_padding` shorter content
// is padded to [900, 1400), else by [0, 256) bytes.
std::vector<uint8_t> ApplyPadding(std::span<const uint8_t> content, uint8_t command,
                                  const std::optional<utils::UUID>& id, bool long_padding);

class Conn final : public net::Conn, public net::HandshakeDeferrer {
 public:
  Conn(net::ConnPtr inner, net::ConnPtr raw, net::OuterLayer* outer, utils::UUID id);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

  net::Conn* Upstream() const override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return write_direct_.load(); }
  bool ReaderPossiblyReplaceable() const override { return read_process_.load(); }
  bool WriterPossiblyReplaceable() const override { return write_filter_.load(); }
  bool NeedHandshake() const override;

  // Whether each direction has switched to the raw connection.
  bool ReadDirect() const { return ReaderReplaceable(); }
  bool WriteDirect() const { return write_direct_.load(); }
  FilterState Filter() const;

 private:
  asio::awaitable<Result<size_t>> ReadBlocks(std::span<uint8_t> buf);
  int RunFilter(std::span<const uint8_t> b);

  net::ConnPtr inner_;
  net::ConnPtr raw_;
  net::OuterLayer* outer_;  // owned by the carrier chain that `inner_` holds
  utils::UUID id_;

  mutable std::mutex filter_mu_;
  FilterState filter_;

  // Read side.
  std::vector<uint8_t> side_;
  size_t side_off_ = 0;
  int remaining_content_ = -1;
  int remaining_padding_ = -1;
  std::atomic<bool> read_process_{true};
  bool read_filter_uuid_ = true;
  std::atomic<uint8_t> read_last_command_{kCommandPaddingContinue};
  bool drained_decrypted_ = false;
  bool drained_undecrypted_ = false;
  bool read_raw_ = false;

  // Write side.
  std::optional<utils::UUID> write_once_uuid_;
  std::atomic<bool> first_written_{false};
  std::atomic<bool> write_filter_{true};
  std::atomic<bool> write_direct_{false};
};

// Looks for the outer layer under `carrier` (through layers whose reader is
// replaceable) and wraps `inner`. Fails when there is none, or when its TLS
// is not 1.3.
Result<net::ConnPtr> NewConn(net::ConnPtr inner, net::ConnPtr carrier, utils::UUID id);

}  // namespace quarl::vision
