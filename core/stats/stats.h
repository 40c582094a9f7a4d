// The per-day traffic statistics store: for each calendar day, the bytes of
// each hour and of each kind of network (with their proxied share), the
// connections made and rejected, and the traffic per site and per
// application, kept as one JSON day file per day (core/stats/dayfile.h) in
// the folder "stats" of the directory a host names. 30 days are kept.
//
//   stats::setStatsTimeZone("Asia/Shanghai", 8 * 3600);   // optional
//   stats::startStats("/var/lib/quarl");                 // writes /var/lib/quarl/stats/*.json
//   stats::setStatsNetwork("wifi");                      // following traffic books to "wifi"
//   ...
//   stats::stopStats();                                  // last sample and write
//
// Counting: the store samples the statistics manager's four running totals
// every 10 s and books the difference to the current hour and network, and
// learns of every routed connection through the manager's join and leave
// hooks (connections to the proxy servers themselves and the core's own
// inner connections are left out). The hooks only touch counters in memory
// under a short lock; reading, writing and deleting day files happen on the
// store's own thread (or the caller of flush, reset and stop) under a second
// lock that the hooks never take, so a slow disk never holds up a connection.
// At most one store runs in the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/stats/dayfile.h"
#include "core/stats/zone.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/tunnel/statistic/statistic.h"

namespace quarl::stats {

// The engine's running byte totals: all traffic and traffic through proxies.
struct Totals {
  int64_t up = 0;
  int64_t down = 0;
  int64_t proxy_up = 0;
  int64_t proxy_down = 0;
};
// The process-wide statistics manager's totals.
Totals managerTotals();

// The server addresses ("host:port") of every proxy the engine knows,
// configured or from a provider.
std::vector<std::string> engineProxyAddresses();
using AddressSource = std::function<std::vector<std::string>()>;

class trafficStats : public std::enable_shared_from_this<trafficStats> {
 public:
  struct Options {
    std::string dir;  // the folder that holds the day files
    std::function<std::chrono::system_clock::time_point()> clock;  // default: system clock
    std::function<ZonePtr()> zone;                                 // default: statsZone
    std::function<Totals()> totals;                                // default: managerTotals
    AddressSource proxy_addresses;                                 // default: engineProxyAddresses
    std::chrono::milliseconds interval{10000};
    std::function<void()> on_tick;  // after every tick of the loop
  };
  explicit trafficStats(Options options);
  ~trafficStats();
  trafficStats(const trafficStats&) = delete;
  trafficStats& operator=(const trafficStats&) = delete;

  // Creates the folder (0755), loads today's file, takes the engine's totals
  // as the starting point and prunes old days. False when the folder cannot
  // be made; the store must then not be used.
  bool open();
  // Runs `tick` every interval on a thread of its own until stopLoop, which
  // samples and writes a last time and joins the thread.
  void startLoop();
  void stopLoop();

  // One timer tick: sample, and write every third tick.
  void tick();
  // Books the totals' growth since the last sample to the current hour and
  // network; on a new day writes the old one, loads the new one and prunes.
  void sample();
  // Writes the day in memory to its file.
  void flush();
  // Clears the day in memory and deletes every day file.
  void reset();
  // Books following traffic to `name` (traffic so far to the previous one).
  void setNetwork(std::string name);

  // The statistics manager's hooks.
  void onJoin(const statistic::TrackerPtr& tracker);
  void onLeave(const statistic::TrackerPtr& tracker);

  // The date text of now in the store's zone.
  std::string today() const;
  // The day in memory as it would be written now.
  statsDay current() const;

 private:
  struct Memory {
    std::string day;
    std::array<statsBucket, kHoursPerDay> hours{};
    std::map<std::string, statsBucket> net;
    int64_t conns = 0;
    int64_t rejects = 0;
    EntryMap domains;
    EntryMap apps;
    void clear();
  };
  CivilTime localNow() const;
  statsDay build(const Memory& m) const;
  // Each answers with the file lock held (files_mu_) and the store's lock not.
  void writeDay(const statsDay& day);
  void loadDay(const std::string& date);
  void prune();
  bool skipped(const statistic::TrackerPtr& tracker) const;

  Options options_;
  std::string dir_;

  // The file lock: one reader or writer of the folder at a time. Taken before
  // mu_ when both are needed; the hooks never take it.
  std::mutex files_mu_;
  mutable std::mutex mu_;
  Memory mem_;
  std::string net_type_ = "other";
  Totals last_;

  std::atomic<uint64_t> ticks_{0};
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool stop_ = false;
  std::thread loop_;
};
using trafficStatsPtr = std::shared_ptr<trafficStats>;

// The zone of dates and hours: the one a host set, else the local zone.
ZonePtr statsZone();

// The process-wide store behind the bridge's exports. None reports an error.
// Starts the store in the subfolder "stats" of `folder`; nothing when one runs
// or when the folder cannot be made.
void startStats(std::string_view folder);
// Last sample and write, then stop; waits for the store's thread.
void stopStats();
void flushStats();
void resetStats();
// A zone of the database by name; an empty or unknown name gives a fixed
// zone `offset` seconds east of UTC. Takes effect at the next clock reading.
void setStatsTimeZone(std::string_view name, int32_t offset);
// Nothing without a running store (which always starts with "other").
void setStatsNetwork(std::string_view name);
// The running store, or null.
trafficStatsPtr installedStats();

// The site a connection is booked under: the registrable domain of its host
// (or sniffed host), an IP literal as written, else the destination IP unless
// that is a fake IP; empty when none.
std::string statsHost(std::string_view host, std::string_view sniff_host,
                      const netip::Addr& dst_ip);
// The application: the outermost "X.app" bundle of the process path without
// ".app", else the process name.
std::string statsApp(const constant::Metadata& metadata);

// Connections to the proxy servers themselves are never counted: these tell
// them apart by the configured server addresses (rebuilt at most every 30 s)
// and by the addresses proxied connections were seen to dial (at most 512).
bool isNodeServer(const constant::Metadata& metadata, const AddressSource& source);
void buildNodeServers(const AddressSource& source);
bool learnedNodeIP(const constant::Metadata& metadata);
// The address the outbound of a proxied connection dialled, when it was not
// known yet; nullopt otherwise.
std::optional<std::string> learnNodeAddr(const statistic::Tracker& tracker);
// Drops both address sets (the configuration's proxies changed).
void forgetNodeServers();

}  // namespace quarl::stats
