// A WireGuard (or AmneziaWG) device without sockets, threads or a clock of
// its own: datagrams from peers go into `Receive`, IP packets from the local
// stack into `Send`, and the time-driven work runs in `Tick`; what it sends
// and delivers leaves through the callbacks of `Env`. It is configured with
// the text of WireGuard's cross-platform configuration interface (`IpcSet`).
//
// All calls are serialised by the device's own lock; the callbacks run under
// it and must not call back into the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/transport/wireguard/handshake.h"
#include "proxycore/transport/wireguard/obfuscation.h"
#include "proxycore/transport/wireguard/replay.h"

namespace quarl::wireguard {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieLifetime = 120s;
// Handshake messages a second beyond which mac2 is demanded.
inline constexpr int kUnderLoadHandshakes = 64;
// Packets kept per peer while its handshake runs.
inline constexpr size_t kMaxQueued = 256;

struct Env {
  // A datagram to a peer's endpoint.
  std::function<void(const netip::AddrPort&, std::span<const uint8_t>)> send;
  // An IP packet out of the tunnel, for the local stack.
  std::function<void(std::span<const uint8_t>)> deliver;
  // The following default to the system's clocks and random source.
  std::function<Clock::time_point()> now;
  std::function<Timestamp()> timestamp;
  std::function<void(std::span<uint8_t>)> random;
  std::function<void(std::string_view)> log;  // debug messages
};

struct PeerStats {
  Key public_key{};
  std::optional<netip::AddrPort> endpoint;
  int64_t last_handshake_unix = 0;
  uint64_t rx_bytes = 0, tx_bytes = 0;
  bool has_session = false;
};

class Device {
 public:
  Device(Env env, int mtu);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a configuration text ("key=value" lines). Keys in hexadecimal.
  // On error nothing of the text is applied.
  Result<void> IpcSet(std::string_view text);
  // The configuration and statistics in the same form.
  std::string IpcGet();

  // Reserved header bytes (bytes 1 to 3) written into every message sent,
  // per endpoint or by default, and cleared in every message received.
  // Off for AmneziaWG, whose header words are whole.
  void SetReservedHandling(bool on, std::array<uint8_t, 3> default_bytes);
  void SetEndpointReserved(const netip::AddrPort& endpoint, std::array<uint8_t, 3> bytes);
  void ClearEndpointReserved();

  // A datagram from `from`. The buffer is decrypted in place.
  void Receive(std::span<uint8_t> datagram, const netip::AddrPort& from);
  // An IP packet into the tunnel; false when no peer's allowed IPs hold its
  // destination.
  bool Send(std::span<const uint8_t> ip_packet);
  // Retries, keepalives, rekeying and expiry due by now.
  void Tick();
  // When Tick has something to do next (absent when nothing is pending).
  std::optional<Clock::time_point> NextDeadline();

  std::vector<PeerStats> Stats();
  const Obfuscation& obfuscation() const { return obf_; }

  struct Peer;
  struct Keypair;

 private:
  struct Index {
    Peer* peer;
    Keypair* keypair;  // null: our pending initiation
  };

  Clock::time_point Now() const { return env_.now(); }
  uint32_t NewIndex(Peer* p, Keypair* kp);
  void FreeIndex(uint32_t index);
  void DropKeypair(std::unique_ptr<Keypair>& kp);
  void WipePeer(Peer& p);
  Peer* FindPeer(const Key& pub);
  Peer* Route(const netip::Addr& dst);
  uint32_t HeaderWord(MessageType t);
  void Output(Peer& p, std::span<uint8_t> datagram);
  std::vector<uint8_t> Frame(MessageType t, size_t size);
  void StartHandshake(Peer& p, bool retry);
  void SendInitiation(Peer& p);
  bool SendData(Peer& p, std::span<const uint8_t> packet);
  void SendKeepalive(Peer& p);
  void FlushQueue(Peer& p);
  bool UnderLoad();
  Mac CookieFor(const netip::AddrPort& from);
  bool CheckCookie(std::span<const uint8_t> msg, size_t mac1_offset, uint32_t sender,
                   const netip::AddrPort& from);
  void OnInitiation(std::span<uint8_t> msg, const netip::AddrPort& from);
  void OnResponse(std::span<uint8_t> msg, const netip::AddrPort& from);
  void OnCookieReply(std::span<uint8_t> msg);
  void OnTransport(std::span<uint8_t> msg, const netip::AddrPort& from);
  void TickPeer(Peer& p, Clock::time_point now);
  void Log(std::string_view what);

  Env env_;
  int mtu_;
  std::mutex mu_;
  std::optional<Identity> self_;
  uint16_t listen_port_ = 0;
  uint32_t fwmark_ = 0;
  Obfuscation obf_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unordered_map<uint32_t, Index> indices_;
  std::vector<std::pair<netip::Prefix, Peer*>> routes_;  // longest prefix first
  bool reserved_on_ = true;
  std::array<uint8_t, 3> reserved_default_{};
  std::map<netip::AddrPort, std::array<uint8_t, 3>> reserved_;
  // Load: handshake messages seen in the current second.
  Clock::time_point load_window_{};
  int load_count_ = 0;
  Key cookie_secret_{};
  Clock::time_point cookie_secret_time_{};
  bool cookie_secret_set_ = false;
};

}  // namespace quarl::wireguard
