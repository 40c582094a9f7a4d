// The resolver's answer cache: messages by question key with an expiry time
// to the whole second. Entries past their expiry are still returned (the
// resolver serves them with TTL 1 while it refreshes them).
//
//   auto cache = dns::NewCache("lru", 4096);
//   cache->SetWithExpire(key, reply, expiry);
//   if (auto hit = cache->GetWithExpire(key)) Serve(hit->msg, hit->expire);
//
// Every operation takes the cache's own lock; stored messages are never
// changed, and GetWithExpire returns a copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxycore/dns/msg/msg.h"

namespace quarl::dns {

using Clock = std::chrono::system_clock;

struct CacheEntry {
  Msg msg;
  Clock::time_point expire;  // whole seconds
};

class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  // The entry, also when its expiry has passed.
  virtual std::optional<CacheEntry> GetWithExpire(const std::string& key) = 0;
  // Stores the message; the expiry is cut to the whole second.
  virtual void SetWithExpire(const std::string& key, Msg msg, Clock::time_point expire) = 0;
  // Number of entries (for tests and statistics).
  virtual size_t Len() = 0;
};

// "arc" gives an adaptive replacement cache, anything else an LRU cache; a
// size of 0 means 4096 entries.
std::unique_ptr<dnsCache> NewCache(std::string_view algorithm, size_t size);

inline constexpr size_t kDefaultCacheSize = 4096;

}  // namespace quarl::dns
