// The QUIC sniffer: reads the server name out of the ClientHello carried by
// a flow's QUIC Initial packets (version 1 and draft 29), decrypting them
// with the keys every observer can derive from the destination connection
// ID and reassembling CRYPTO frames that arrive split or out of order.
//
// It never holds packets back: the sender it wraps around a UDP session
// sniffs each packet and passes it on unchanged.
//
//   auto sender = quic_sniffer->WrapperSender(session_sender, replace);
//   sender->Send(packet);                  // sniffed, then forwarded
//   co_await sender->DoSniff(metadata);    // waits up to 3 s for the name
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proxycore/common/pool/pool.h"
#include "proxycore/component/sniffer/sniffer.h"
#include "proxycore/constant/tunnel.h"

namespace quarl::sniffer {

// The largest ClientHello the reassembly takes.
inline constexpr size_t kQuicCryptoBufferSize = 16384;
// How long DoSniff waits for a name.
inline constexpr std::chrono::milliseconds kQuicSniffWait{3000};

class QuicSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  explicit QuicSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::kUDP) {}
  std::string Protocol() const override { return "quic"; }
  // QUIC cannot be decided from one buffer: always ErrUnsupportedSniffer.
  Result<std::string> SniffData(std::span<const uint8_t> data) const override;
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          constant::sniffer::ReplaceDomain replace) override;
};

// The sender the QUIC sniffer puts around a session's sender. `Send`,
// `DoSniff` and `Close` are its own; everything else goes to the wrapped one.
class QuicPacketSender final : public constant::PacketSender,
                               public std::enable_shared_from_this<QuicPacketSender> {
 public:
  QuicPacketSender(constant::PacketSenderPtr inner, constant::sniffer::ReplaceDomain replace,
                   std::chrono::milliseconds wait = kQuicSniffWait);
  ~QuicPacketSender() override;

  // Sniffs the packet while sniffing goes on, then hands it on unchanged.
  void Send(constant::PacketAdapterPtr packet) override;
  // Waits until a name is found, sniffing is abandoned, or the wait runs out
  // (counted from this call); applies a found name through the replace
  // function, then runs the wrapped sender's DoSniff.
  asio::awaitable<Result<void>> DoSniff(constant::MetadataPtr metadata) override;
  void Close() override;

  void AddMapping(const constant::Metadata& original,
                  const constant::Metadata& resolved) override {
    inner_->AddMapping(original, resolved);
  }
  asio::awaitable<void> Process(constant::PacketConnPtr conn,
                                constant::WriteBackProxyPtr write_back) override {
    return inner_->Process(std::move(conn), std::move(write_back));
  }
  netip::Addr RestoreReadFrom(const netip::Addr& from) const override {
    return inner_->RestoreReadFrom(from);
  }

  // Parses one packet: an Initial adds its CRYPTO data; a complete
  // ClientHello gives the name and ends sniffing. Other long-header packets
  // are ignored. Exposed for the fuzzer and tests; `Send` calls it.
  Result<void> ReadQuicData(std::span<const uint8_t> packet);
  // The name once found.
  std::optional<std::string> SniffedHost() const;
  bool Closed() const;

 private:
  struct Waiter;
  Result<void> AddCrypto(uint64_t offset, std::span<const uint8_t> data);
  Result<void> TryAssemble();
  void CloseSniffing();

  constant::PacketSenderPtr inner_;
  constant::sniffer::ReplaceDomain replace_;
  std::chrono::milliseconds wait_;

  mutable std::shared_mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // [start, end), sorted, joined
  pool::Buffer buffer_;                                  // taken on the first CRYPTO frame
  size_t used_ = 0;
  std::optional<std::string> result_;
  bool closed_ = false;
  std::shared_ptr<Waiter> waiter_;
};

// The client Initial keys of a destination connection ID (exposed so tests
// can build packets).
struct QuicInitialKeys {
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 12> iv;
  std::array<uint8_t, 16> hp;
};
// Version 1 or draft 29; nothing for any other version.
std::optional<QuicInitialKeys> DeriveQuicInitialKeys(uint32_t version,
                                                     std::span<const uint8_t> dcid);

}  // namespace quarl::sniffer
