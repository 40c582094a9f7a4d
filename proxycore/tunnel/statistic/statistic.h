// Connection statistics: every routed connection is wrapped in a tracker that
// counts its bytes and lists it, with its metadata, chain and rule, in the
// process-wide manager. The manager keeps totals and per-second figures for
// all traffic and, apart, for traffic that did not leave through DIRECT.
//
//   auto t = statistic::NewTCPTracker(conn, statistic::DefaultManager(), metadata, rule,
//                                     early_bytes, 0, /*push_to_manager=*/true);
//   co_await net::Relay(client, t);          // counted even when the relay steps past t
//   auto json = statistic::DefaultManager()->Snapshot().ToJSON();
//
// Counting is cheap on the hot path: a tracker adds to its own totals and to
// a per-thread shard of the manager's counters (one cache line per shard), so
// connections on different threads never write the same line. Totals and the
// 1 s figures are sums over the shards. Everything here is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxycore/common/utils/uuid.h"
#include "proxycore/common/xsync/map.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/constant/rule.h"

namespace quarl::statistic {

// What the connection listing shows of one tracker.
struct TrackerInfo {
  utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;         // the rule type's name; empty when no rule matched
  std::string RulePayload;  // empty when no rule matched
};
// {"id","metadata","upload","download","start","chains","providerChains","rule","rulePayload"}
nlohmann::ordered_json ToJSON(const TrackerInfo& info);

// The statistics side of a tracker; the tracker itself is also the outbound
// `Conn` or `PacketConn` it wraps.
class Tracker {
 public:
  virtual ~Tracker() = default;
  // Leaves the manager, then closes the outbound connection.
  virtual Result<void> Close() = 0;
  // Set once when the tracker is made.
  virtual const std::string& ID() const = 0;
  virtual const TrackerInfo& Info() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// Called on every join and leave, synchronously: must not block.
struct StatsHooks {
  std::function<void(const TrackerPtr&)> Join;
  std::function<void(const TrackerPtr&)> Leave;
};
// Installs the hooks (both functions set) or removes them (nullopt).
void SetStatsHooks(std::optional<StatsHooks> hooks);
// Called for every tracker that joins; an empty function removes it.
void SetRequestHook(std::function<void(const TrackerPtr&)> hook);

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<const TrackerInfo*> Connections;
  uint64_t Memory = 0;
  // Keeps the listed trackers alive while the snapshot is read.
  std::vector<TrackerPtr> holders;

  // Keys in the order downloadTotal, uploadTotal, connections (null when
  // empty), memory.
  nlohmann::ordered_json ToJSON() const;
};

class Manager {
 public:
  // `start_ticker`: run the 1 s tick on a thread of its own (tests call Tick).
  explicit Manager(bool start_ticker = false);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Join(const TrackerPtr& t);
  void Leave(const Tracker& t);
  TrackerPtr Get(const std::string& id) const;
  // Visits trackers until `visit` returns false.
  void Range(const std::function<bool(const TrackerPtr&)>& visit) const;
  size_t Count() const;

  // A transfer counted elsewhere; proxied unless `chain_first` is "DIRECT".
  void PushUploaded(std::string_view chain_first, int64_t n);
  void PushDownloaded(std::string_view chain_first, int64_t n);
  // The hot path of the trackers.
  void AddUpload(bool proxied, int64_t n);
  void AddDownload(bool proxied, int64_t n);

  // (upload, download) of the last completed second.
  std::pair<int64_t, int64_t> Now() const;
  std::pair<int64_t, int64_t> Total() const;
  std::pair<int64_t, int64_t> NowTraffic(bool proxied_only) const;
  std::pair<int64_t, int64_t> TotalTraffic(bool proxied_only) const;

  // Measures the resident size now; the last good figure when that fails.
  uint64_t Memory();
  statistic::Snapshot Snapshot() const;
  void ResetStatistic();
  // Moves the last second's counts into the per-second figures.
  void Tick();
  // The thread that ticks every second; a stopped engine stops it.
  void StartTicker();
  void StopTicker();

 private:
  enum Kind { kUp = 0, kDown = 1, kProxyUp = 2, kProxyDown = 3, kKinds = 4 };
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::array<std::atomic<int64_t>, kKinds> v{};
  };
  void Add(Kind k, int64_t n);
  int64_t Sum(Kind k) const;

  xsync::Map<std::string, TrackerPtr> connections_;
  std::array<Shard, kShards> shards_;
  // Sums at the last reset and at the last tick; figures are differences.
  std::array<std::atomic<int64_t>, kKinds> base_{};
  std::array<std::atomic<int64_t>, kKinds> at_tick_{};
  std::array<std::atomic<int64_t>, kKinds> blip_{};
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
  std::atomic<bool> stop_{false};
  std::mutex ticker_mu_;
  std::mutex ticker_wait_mu_;
  std::condition_variable ticker_cv_;
  std::thread ticker_;
};
using ManagerPtr = std::shared_ptr<Manager>;

// The process-wide manager, with its ticker running.
const ManagerPtr& DefaultManager();

// True when a chain's first element (the outbound that carried the
// connection) is anything but DIRECT; an empty chain counts as proxied.
bool IsProxied(const constant::Chain& chain);

// Trackers over outbound connections. They join `manager` at once; with
// `push_to_manager` their bytes also go to the manager's totals.
constant::ConnPtr NewTCPTracker(constant::ConnPtr conn, const ManagerPtr& manager,
                                constant::MetadataPtr metadata, constant::RulePtr rule,
                                int64_t upload, int64_t download, bool push_to_manager);
constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr conn, const ManagerPtr& manager,
                                      constant::MetadataPtr metadata, constant::RulePtr rule,
                                      int64_t upload, int64_t download, bool push_to_manager);

}  // namespace quarl::statistic
