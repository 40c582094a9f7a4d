// The fake-IP pool: in fake-ip mode the DNS server answers with addresses
// drawn from a private prefix, one per host name, and the routing engine maps
// them back to the name. Addresses are reused round-robin once the prefix is
// used up; the mappings live in a Store (in memory, or in the cache file when
// the profile keeps them across restarts).
//
//   auto pool = fakeip::Pool::New(*netip::Prefix::Parse("198.18.0.1/16"), 1000);
//   netip::Addr ip = (*pool)->Lookup("example.com");     // 198.18.0.4 on a fresh pool
//   auto host = (*pool)->LookBack(ip);                   // "example.com"
//
// Every operation that allocates or reads mappings takes the pool's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::fakeip {

inline const Error ErrInvalidIPNet = Error::Sentinel("ipnet don't have valid ip");

// Where a pool keeps host <-> address mappings.
class Store {
 public:
  virtual ~Store() = default;
  // Copies this store's mappings into other when both are of a kind that
  // needs it (memory to memory); otherwise nothing.
  virtual void CloneTo(Store& other) = 0;
  // Removes the address and the host that maps to it.
  virtual void DelByIP(const netip::Addr& ip) = 0;
  virtual bool Exist(const netip::Addr& ip) = 0;
  virtual Result<void> FlushFakeIP() = 0;
  virtual std::optional<netip::Addr> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByHost(const std::string& host, const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, const std::string& host) = 0;
  // True for a store that outlives the process; only such a store keeps the
  // pool's allocation position.
  virtual bool Persistent() const { return false; }
};

// Two LRU maps of `size` entries each, host -> address and address -> host.
std::unique_ptr<Store> NewMemoryStore(size_t size);

// Pseudo host names under which a persistent store keeps the pool's position.
inline constexpr const char* kOffsetKey = "key-offset-fake-ip";
inline constexpr const char* kCycleKey = "key-cycle-fake-ip";

class Pool {
 public:
  // The prefix must leave at least one address between network + 4 and its
  // last address (an IPv4 prefix of /29 or wider). With `store` absent the
  // mappings live in a memory store of `size` entries per direction; a
  // persistent store restores the saved position.
  static Result<std::unique_ptr<Pool>> New(const netip::Prefix& prefix, size_t size,
                                           std::shared_ptr<Store> store = nullptr);

  // The host's fake address (case-insensitive), allocating one when needed.
  netip::Addr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const netip::Addr& ip);
  bool Exist(const netip::Addr& ip);

  const netip::Addr& Gateway() const { return gateway_; }
  // The prefix's last address, never handed out.
  const netip::Addr& Broadcast() const { return last_; }
  const netip::Prefix& IPNet() const { return ipnet_; }

  // Takes over another pool's mappings (memory stores; a persistent store
  // already shares them).
  void CloneFrom(Pool& other);
  // Drops every mapping and restarts allocation at the first address.
  Result<void> FlushFakeIP();
  // Saves the allocation position into a persistent store.
  void StoreState();

 private:
  Pool() = default;
  netip::Addr Next(const std::string& host);
  void Restore();
  Result<void> FlushLocked();

  std::mutex mu_;
  netip::Addr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  netip::Prefix ipnet_;
  std::shared_ptr<Store> store_;
};

enum class FilterMode { kBlacklist = 0, kWhitelist = 1, kRule = 2 };

// Which names never get a fake address.
struct Skipper {
  // Rule mode: each rule answers its target when it matches the host name.
  using RuleFn = std::function<std::optional<std::string>(std::string_view host)>;
  using DomainMatcherFn = std::function<bool(std::string_view host)>;

  std::vector<RuleFn> Rules;
  std::vector<DomainMatcherFn> Host;
  FilterMode Mode = FilterMode::kBlacklist;

  // With rules: the first matching rule decides ("real-ip" skips). Otherwise
  // the host matchers: whitelist skips names none matches, the other modes
  // skip names one matches.
  bool ShouldSkipped(std::string_view host) const;
};

}  // namespace quarl::fakeip
