// A WireGuard (or AmneziaWG) device without sockets, threads or a clock of
// its own: datagrams from peers go into `Receive`, IP packets from the local
// stack into `Send`, and the time-driven work runs in `Tick`; what it sends
// and delivers leaves through the callbacks of `Env`. It is configured with
// the text of WireGuard's cross-platform configuration interface (`IpcSet`).
//
// All calls are serialised by the device's own lock; the callbacks run under
// it and must not call back into the device.
//
// With workers (`StartWorkers`), transport messages are sealed and opened by
// the device's worker threads outside that lock: a message's counter, key
// and place in line are taken under the lock, and what the workers finish
// leaves in that order (sent datagrams in counter order, delivered packets
// in arrival order), from whichever thread finished the message at the head
// of the line. `send` may then run without the device's lock, and `deliver`
// on a worker thread (still under the lock, so it must not call back).
#pragma once

#include <chrono>
#include <condition_variable>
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
#include <thread>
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
  // With workers: after the packets a worker delivered in one go (outside
  // the device's lock, on the worker's thread; may call into the device).
  std::function<void()> delivered;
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
  // Starts `n` worker threads for transport crypto (0: the device's
  // default, none). Once, before traffic; without workers messages are
  // sealed and opened inline, under the device's lock.
  void StartWorkers(int n);
  // The default number of workers on this machine.
  static int DefaultWorkers();
  size_t Workers() const { return threads_.size(); }
  // Whether the calling thread is a worker of some device: the callbacks
  // must not let the device end there (its destructor joins the workers).
  static bool OnWorkerThread();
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
  struct Job;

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
  // The endpoint a datagram to `p` goes to, with its reserved bytes written
  // and counted in the peer's statistics; absent without an endpoint.
  std::optional<netip::AddrPort> Address(Peer& p, std::span<uint8_t> d);
  // After a transport message opened: replay window, roaming, timers and
  // delivery (under mu_).
  void Received(Peer& p, Keypair* kp, uint64_t counter, std::span<uint8_t> plain,
                const netip::AddrPort& from, size_t wire_size);
  // Queues a job for the workers, in line behind the jobs of its direction.
  void Submit(std::shared_ptr<Job> job);
  void WorkerLoop();
  // Takes finished jobs off the head of a direction's line, in order.
  void Drain(bool rx);
  void Finish(Job& job);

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

  // Workers: jobs to run, and the two lines (sent, received) that jobs leave
  // in (all under jobs_mu_); emit_mu_ lets one thread at a time take a line.
  std::vector<std::thread> threads_;
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::shared_ptr<Job>> todo_;
  std::deque<std::shared_ptr<Job>> line_[2];
  std::mutex emit_mu_[2];
  bool stopping_ = false;
};

}  // namespace quarl::wireguard
