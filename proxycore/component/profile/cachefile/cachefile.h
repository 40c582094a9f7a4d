// The core's small persistent memory: `cache.db` in the home directory, a
// key-value store on SQLite kept open for the life of the process. It keeps
// the groups' selections, the fake-IP mappings (when the profile keeps them),
// per-URL ETags with content hashes, and per-provider subscription
// information, each in a bucket of its own.
//
//   auto cache = cachefile::Cache();               // opens on first use
//   cache->SetSelected("Proxy", "node-a");
//   if (auto m = cache->SelectedMap()) group.ForceSet((*m)["Proxy"]);
//   auto store = cache->FakeIpStore();             // a fakeip::Store
//   cache->SetETagWithHash(url, {hash, etag, now});
//
// Writes are batched: concurrent callers share one transaction and one
// commit. A failed write is only logged. When the file cannot be opened the
// instance stays unavailable: writes do nothing and reads find nothing.
// Calls block on disk I/O; they are small, but keep them off hot paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/common/utils/utils.h"
#include "proxycore/component/fakeip/pool.h"

struct sqlite3;

namespace quarl::cachefile {

inline constexpr std::string_view kBucketSelected = "selected";
inline constexpr std::string_view kBucketFakeip = "fakeip";
inline constexpr std::string_view kBucketFakeip6 = "fakeip6";
inline constexpr std::string_view kBucketETag = "etag";
inline constexpr std::string_view kBucketSubscriptionInfo = "subscriptioninfo";

// What the HTTP vehicle keeps per resource URL.
struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  std::chrono::system_clock::time_point Time;
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

// The record as a MessagePack map {"Hash": bin 16, "ETag": str, "Time":
// timestamp}, every item in its shortest form.
std::string EncodeETagWithHash(const EtagWithHash& e);
// Keys are matched by name and unknown ones skipped; decoding stops at the
// first bad item and keeps the fields read before it.
EtagWithHash DecodeETagWithHash(std::string_view data);

class FakeIpStore;

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  // Opens (creating with mode 0600) the database at `path`. A file that is
  // not a database of ours is removed and created afresh; any other failure
  // (a lock held elsewhere for over a second included) is logged and gives
  // an unavailable instance.
  static std::shared_ptr<CacheFile> Open(std::string path);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  bool Available() const { return write_db_ != nullptr; }
  const std::string& path() const { return path_; }

  // Gated by profile::StoreSelected.
  void SetSelected(std::string_view group, std::string_view proxy);
  // Group -> proxy in key order; nullopt when storing selections is off or
  // the file is unavailable.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(std::string_view url, const EtagWithHash& e);
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view provider, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view provider);

  // Views on the "fakeip" and "fakeip6" buckets for the fake-IP pool.
  std::shared_ptr<cachefile::FakeIpStore> FakeIpStore();
  std::shared_ptr<cachefile::FakeIpStore> FakeIpStore6();

  // Closes the database; later writes fail (and are logged), reads find
  // nothing. Nothing reopens it.
  Result<void> Close();

  // One write step of a batch; it may run more than once, so it must be
  // idempotent.
  class Tx;
  using Step = std::function<Result<void>(Tx&)>;
  // Runs `step` in a transaction shared with concurrent callers and logs a
  // failure. Does nothing when the file is unavailable.
  Result<void> Batch(Step step);
  // Copy of one value; nullopt when missing or the file is unavailable.
  std::optional<std::string> Get(std::string_view bucket, std::string_view key);

 private:
  friend class cachefile::FakeIpStore;
  struct Call;
  CacheFile(std::string path, sqlite3* write_db, sqlite3* read_db);
  Result<void> BatchRaw(Step step);
  std::vector<Result<void>> RunBatch(const std::vector<Call*>& calls);

  const std::string path_;
  sqlite3* write_db_;  // null when unavailable
  sqlite3* read_db_;

  std::mutex batch_mu_;  // guards pending_, leader_, closed_ and the results
  std::condition_variable batch_cv_;
  std::vector<Call*> pending_;
  bool leader_ = false;
  bool closed_ = false;
  std::mutex read_mu_;  // one reader at a time on read_db_; also guards closed reads
};

// A write transaction, as seen by a batch step. Keys must not be empty.
class CacheFile::Tx {
 public:
  Result<void> Put(std::string_view bucket, std::string_view key, std::string_view value);
  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key);
  Result<void> Delete(std::string_view bucket, std::string_view key);
  Result<void> DeleteBucket(std::string_view bucket);

 private:
  friend class CacheFile;
  explicit Tx(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The fake-IP pool's persistent store on one bucket of the cache file.
class FakeIpStore final : public fakeip::Store {
 public:
  FakeIpStore(std::shared_ptr<CacheFile> cache, std::string_view bucket)
      : cache_(std::move(cache)), bucket_(bucket) {}

  void CloneTo(fakeip::Store&) override {}
  void DelByIP(const netip::Addr& ip) override;
  bool Exist(const netip::Addr& ip) override { return GetByIP(ip).has_value(); }
  Result<void> FlushFakeIP() override;
  std::optional<netip::Addr> GetByHost(const std::string& host) override;
  std::optional<std::string> GetByIP(const netip::Addr& ip) override;
  void PutByHost(const std::string& host, const netip::Addr& ip) override;
  void PutByIP(const netip::Addr& ip, const std::string& host) override;
  bool Persistent() const override { return true; }

  const std::string& bucket() const { return bucket_; }

 private:
  std::shared_ptr<CacheFile> cache_;
  std::string bucket_;
};

// The process-wide instance on <home>/cache.db, opened by the first call;
// the caller's handle keeps it allocated (closed or not) while it uses it.
std::shared_ptr<CacheFile> Cache();
// Closes the file Cache() gave (nothing when none was opened) and lets it go
// once no caller holds it; the next Cache() opens it again, under the home
// directory then in force.
Result<void> CloseCache();

}  // namespace quarl::cachefile
