#include "proxycore/component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "proxycore/common/msgpack/msgpack.h"
#include "proxycore/common/path/path.h"
#include "proxycore/component/profile/profile.h"
#include "proxycore/log/log.h"

namespace quarl::cachefile {

namespace {

const Error kNotOpen = Error("database not open");
const Error kKeyRequired = Error("key required");

Error DbError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// A prepared statement that finalises itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  Error error() const { return DbError(db_); }
  // Binds bytes as a BLOB: keys compare byte-wise, and an empty value stays
  // an empty BLOB rather than NULL.
  void Bind(int i, std::string_view b) {
    sqlite3_bind_blob(s_, i, b.empty() ? "" : b.data(), static_cast<int>(b.size()),
                      SQLITE_TRANSIENT);
  }
  std::string Column(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

Result<void> Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Unexpected(DbError(db));
  return {};
}

struct OpenFailure {
  Error err;
  bool invalid_file;  // not a database of ours: remove and start afresh
};

bool IsInvalidFile(sqlite3* db) {
  int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

void CloseDb(sqlite3* db) {
  if (db) sqlite3_close_v2(db);
}

struct Handles {
  sqlite3* write_db;
  sqlite3* read_db;
};

std::expected<Handles, OpenFailure> OpenDb(const std::string& path) {
  // Create the file ourselves so it never exists with wider permissions:
  // ETag keys are subscription URLs, which carry tokens.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(OpenFailure{Wrap(Error::FromErrno(errno), "open " + path), false});
  }
  ::close(fd);

  auto open_one = [&](sqlite3** db) -> std::expected<void, OpenFailure> {
    int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Error err = *db ? DbError(*db) : Error(sqlite3_errstr(rc));
      bool invalid = *db && IsInvalidFile(*db);
      CloseDb(*db);
      *db = nullptr;
      return std::unexpected(OpenFailure{err, invalid});
    }
    // A lock held elsewhere for longer than this fails the open.
    sqlite3_busy_timeout(*db, 1000);
    return {};
  };

  sqlite3* w = nullptr;
  if (auto r = open_one(&w); !r) return std::unexpected(r.error());
  auto fail = [&](Error err, bool invalid) {
    CloseDb(w);
    return std::unexpected(OpenFailure{std::move(err), invalid});
  };
  auto exec = [&](const char* sql) -> std::expected<void, OpenFailure> {
    if (sqlite3_exec(w, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      Error err = DbError(w);
      bool invalid = IsInvalidFile(w);
      sqlite3_exec(w, "ROLLBACK", nullptr, nullptr, nullptr);
      return fail(err, invalid);
    }
    return {};
  };
  // WAL lets readers run beside the writer; NORMAL sync keeps commits cheap
  // and the file consistent (a power cut may lose the last commits only).
  if (auto r = exec("PRAGMA journal_mode=WAL"); !r) return std::unexpected(r.error());
  if (auto r = exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  if (auto r = exec("CREATE TABLE IF NOT EXISTS bucket(name BLOB NOT NULL, key BLOB NOT NULL, "
                    "value BLOB NOT NULL, PRIMARY KEY(name, key)) WITHOUT ROWID");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = exec("COMMIT"); !r) return std::unexpected(r.error());
  {
    Stmt check(w, "PRAGMA quick_check");
    if (!check.ok()) return fail(check.error(), IsInvalidFile(w));
    int rc = sqlite3_step(check.get());
    if (rc != SQLITE_ROW) return fail(check.error(), IsInvalidFile(w));
    std::string verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    if (verdict != "ok") return fail(Error("database disk image is malformed: " + verdict), true);
  }
  {
    // A table of another layout under our name: a foreign or future format.
    Stmt probe(w, "SELECT key, value FROM bucket WHERE name = ?1 AND key = ?2");
    if (!probe.ok()) return fail(Wrap(probe.error(), "incompatible cache file format"), true);
  }
  sqlite3* r = nullptr;
  if (auto res = open_one(&r); !res) return fail(res.error().err, res.error().invalid_file);
  return Handles{w, r};
}

void RemoveWithSidecars(const std::string& path, std::error_code* first_err) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    *first_err = std::error_code(errno, std::generic_category());
    return;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

}  // namespace

// ---- ETag record ----

std::string EncodeETagWithHash(const EtagWithHash& e) {
  msgpack::Writer w;
  w.MapHeader(3);
  w.Str("Hash");
  auto digest = e.Hash.Bytes();
  w.Bin(digest);
  w.Str("ETag");
  w.Str(e.ETag);
  w.Str("Time");
  auto since = e.Time.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  w.Time({secs.count(), static_cast<uint32_t>(nanos.count())});
  return w.Take();
}

namespace {
constexpr int64_t kMaxClockSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
        .count() - 1;
}  // namespace

EtagWithHash DecodeETagWithHash(std::string_view data) {
  EtagWithHash e;
  msgpack::Reader r(data);
  auto n = r.MapHeader();
  if (!n) return e;
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = r.Str();
    if (!key) return e;
    if (*key == "Hash") {
      if (r.IsNil()) {
        (void)r.Nil();
        continue;
      }
      auto b = r.Bin();
      if (!b) return e;
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(b->data()), b->size());
      if (!e.Hash.UnmarshalBinary(bytes)) return e;
    } else if (*key == "ETag") {
      if (r.IsNil()) {
        (void)r.Nil();
        continue;
      }
      auto s = r.Str();
      if (!s) return e;
      e.ETag = std::move(*s);
    } else if (*key == "Time") {
      if (r.IsNil()) {
        (void)r.Nil();
        continue;
      }
      auto t = r.Time();
      if (!t) return e;
      // Beyond the clock's range (about 292 years around 1970) the value
      // cannot be held; treat it as undecodable rather than overflow.
      if (t->seconds > kMaxClockSeconds || t->seconds < -kMaxClockSeconds) return e;
      e.Time = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(t->seconds) + std::chrono::nanoseconds(t->nanoseconds)));
    } else if (!r.Skip()) {
      return e;
    }
  }
  return e;
}

// ---- transactions ----

Result<void> CacheFile::Tx::Put(std::string_view bucket, std::string_view key,
                                std::string_view value) {
  if (key.empty()) return Unexpected(kKeyRequired);
  Stmt s(db_, "INSERT OR REPLACE INTO bucket(name, key, value) VALUES (?1, ?2, ?3)");
  if (!s.ok()) return Unexpected(s.error());
  s.Bind(1, bucket);
  s.Bind(2, key);
  s.Bind(3, value);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return Unexpected(s.error());
  return {};
}

Result<std::optional<std::string>> CacheFile::Tx::Get(std::string_view bucket,
                                                      std::string_view key) {
  if (key.empty()) return std::optional<std::string>();
  Stmt s(db_, "SELECT value FROM bucket WHERE name = ?1 AND key = ?2");
  if (!s.ok()) return Unexpected(s.error());
  s.Bind(1, bucket);
  s.Bind(2, key);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.Column(0));
  if (rc != SQLITE_DONE) return Unexpected(s.error());
  return std::optional<std::string>();
}

Result<void> CacheFile::Tx::Delete(std::string_view bucket, std::string_view key) {
  if (key.empty()) return Unexpected(kKeyRequired);
  Stmt s(db_, "DELETE FROM bucket WHERE name = ?1 AND key = ?2");
  if (!s.ok()) return Unexpected(s.error());
  s.Bind(1, bucket);
  s.Bind(2, key);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return Unexpected(s.error());
  return {};
}

Result<void> CacheFile::Tx::DeleteBucket(std::string_view bucket) {
  Stmt s(db_, "DELETE FROM bucket WHERE name = ?1");
  if (!s.ok()) return Unexpected(s.error());
  s.Bind(1, bucket);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return Unexpected(s.error());
  return {};
}

// ---- the instance ----

struct CacheFile::Call {
  Step step;
  std::optional<Result<void>> result;
};

CacheFile::CacheFile(std::string path, sqlite3* write_db, sqlite3* read_db)
    : path_(std::move(path)), write_db_(write_db), read_db_(read_db) {}

CacheFile::~CacheFile() { (void)Close(); }

std::shared_ptr<CacheFile> CacheFile::Open(std::string path) {
  auto handles = OpenDb(path);
  if (!handles && handles.error().invalid_file) {
    std::error_code rm_err;
    RemoveWithSidecars(path, &rm_err);
    if (rm_err) {
      Error err = Error::FromErrorCode(rm_err);
      log::Warnln("[CacheFile] remove invalid cache file error: {}", err);
      handles = std::unexpected(OpenFailure{err, false});
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      handles = OpenDb(path);
    }
  }
  if (!handles) {
    log::Warnln("[CacheFile] can't open cache file: {}", handles.error().err);
    return std::shared_ptr<CacheFile>(new CacheFile(std::move(path), nullptr, nullptr));
  }
  return std::shared_ptr<CacheFile>(
      new CacheFile(std::move(path), handles->write_db, handles->read_db));
}

Result<void> CacheFile::Close() {
  {
    std::unique_lock lk(batch_mu_);
    batch_cv_.wait(lk, [&] { return !leader_; });
    if (closed_) return {};
    closed_ = true;
  }
  Result<void> res;
  if (write_db_ && sqlite3_close_v2(write_db_) != SQLITE_OK) res = Unexpected(DbError(write_db_));
  std::lock_guard lk(read_mu_);
  CloseDb(read_db_);
  read_db_ = nullptr;
  return res;
}

std::vector<Result<void>> CacheFile::RunBatch(const std::vector<Call*>& calls) {
  auto run_tx = [&](auto&& body) -> Result<void> {
    if (auto r = Exec(write_db_, "BEGIN IMMEDIATE"); !r) return r;
    Result<void> r = body();
    if (r) r = Exec(write_db_, "COMMIT");
    if (!r) (void)Exec(write_db_, "ROLLBACK");
    return r;
  };
  Tx tx(write_db_);
  Result<void> joint = run_tx([&]() -> Result<void> {
    for (Call* c : calls) {
      if (auto r = c->step(tx); !r) return r;
    }
    return {};
  });
  if (joint || calls.size() == 1) return std::vector<Result<void>>(calls.size(), joint);
  // One step spoiled the shared transaction: give every caller its own.
  std::vector<Result<void>> out;
  for (Call* c : calls) out.push_back(run_tx([&] { return c->step(tx); }));
  return out;
}

Result<void> CacheFile::BatchRaw(Step step) {
  if (!write_db_) return {};
  Call call{std::move(step), std::nullopt};
  std::unique_lock lk(batch_mu_);
  if (closed_) return Unexpected(kNotOpen);
  pending_.push_back(&call);
  while (!call.result) {
    if (leader_) {
      batch_cv_.wait(lk);
      continue;
    }
    if (closed_) {
      // Close ran while we waited for our turn.
      std::erase(pending_, &call);
      return Unexpected(kNotOpen);
    }
    // Group commit: whoever finds no batch running takes everything queued;
    // callers arriving meanwhile form the next batch. Waiting callers keep
    // their Call alive and only read `result` under the lock.
    leader_ = true;
    std::vector<Call*> batch = std::exchange(pending_, {});
    lk.unlock();
    std::vector<Result<void>> results = RunBatch(batch);
    lk.lock();
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
    leader_ = false;
    batch_cv_.notify_all();
  }
  return *call.result;
}

Result<void> CacheFile::Batch(Step step) {
  auto r = BatchRaw(std::move(step));
  if (!r) log::Warnln("[CacheFile] write cache to {} failed: {}", path_, r.error());
  return r;
}

std::optional<std::string> CacheFile::Get(std::string_view bucket, std::string_view key) {
  std::lock_guard lk(read_mu_);
  if (!read_db_ || key.empty()) return std::nullopt;
  Stmt s(read_db_, "SELECT value FROM bucket WHERE name = ?1 AND key = ?2");
  if (!s.ok()) return std::nullopt;
  s.Bind(1, bucket);
  s.Bind(2, key);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return s.Column(0);
}

void CacheFile::SetSelected(std::string_view group, std::string_view proxy) {
  if (!profile::StoreSelected.load() || !write_db_) return;
  (void)Batch([g = std::string(group), p = std::string(proxy)](Tx& tx) {
    return tx.Put(kBucketSelected, g, p);
  });
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelected.load()) return std::nullopt;
  std::lock_guard lk(read_mu_);
  if (!read_db_) return std::nullopt;
  Stmt s(read_db_, "SELECT key, value FROM bucket WHERE name = ?1 ORDER BY key");
  if (!s.ok()) return std::nullopt;
  s.Bind(1, kBucketSelected);
  std::map<std::string, std::string> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.emplace(s.Column(0), s.Column(1));
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& e) {
  if (!write_db_) return;
  (void)Batch([u = std::string(url), v = EncodeETagWithHash(e)](Tx& tx) {
    return tx.Put(kBucketETag, u, v);
  });
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  auto v = Get(kBucketETag, url);
  if (!v) return {};
  return DecodeETagWithHash(*v);
}

void CacheFile::SetSubscriptionInfo(std::string_view provider, std::string_view info) {
  if (!write_db_) return;
  (void)Batch([p = std::string(provider), i = std::string(info)](Tx& tx) {
    return tx.Put(kBucketSubscriptionInfo, p, i);
  });
}

std::string CacheFile::GetSubscriptionInfo(std::string_view provider) {
  return Get(kBucketSubscriptionInfo, provider).value_or("");
}

std::shared_ptr<FakeIpStore> CacheFile::FakeIpStore() {
  return std::make_shared<cachefile::FakeIpStore>(shared_from_this(), kBucketFakeip);
}

std::shared_ptr<FakeIpStore> CacheFile::FakeIpStore6() {
  return std::make_shared<cachefile::FakeIpStore>(shared_from_this(), kBucketFakeip6);
}

// ---- fake-IP store ----

namespace {
// 4 bytes for IPv4, 16 for IPv6 (mapped addresses included), empty for the
// invalid address.
std::string AddrBytes(const netip::Addr& ip) {
  return std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
}
}  // namespace

std::optional<netip::Addr> FakeIpStore::GetByHost(const std::string& host) {
  auto v = cache_->Get(bucket_, host);
  if (!v) return std::nullopt;
  if (v->size() == 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), v->data(), 4);
    return netip::Addr::From4(b);
  }
  if (v->size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), v->data(), 16);
    return netip::Addr::From16(b);
  }
  return std::nullopt;
}

void FakeIpStore::PutByHost(const std::string& host, const netip::Addr& ip) {
  if (!cache_->Available()) return;
  (void)cache_->Batch([b = bucket_, host, v = AddrBytes(ip)](CacheFile::Tx& tx) {
    return tx.Put(b, host, v);
  });
}

std::optional<std::string> FakeIpStore::GetByIP(const netip::Addr& ip) {
  return cache_->Get(bucket_, AddrBytes(ip));
}

void FakeIpStore::PutByIP(const netip::Addr& ip, const std::string& host) {
  if (!cache_->Available()) return;
  (void)cache_->Batch([b = bucket_, k = AddrBytes(ip), host](CacheFile::Tx& tx) {
    return tx.Put(b, k, host);
  });
}

void FakeIpStore::DelByIP(const netip::Addr& ip) {
  if (!cache_->Available()) return;
  (void)cache_->Batch([b = bucket_, k = AddrBytes(ip)](CacheFile::Tx& tx) -> Result<void> {
    auto host = tx.Get(b, k);
    if (!host) return Unexpected(host.error());
    auto r = tx.Delete(b, k);
    // The host key goes even when it has since been mapped to another address.
    if (*host && !(*host)->empty()) return tx.Delete(b, **host);
    return r;
  });
}

Result<void> FakeIpStore::FlushFakeIP() {
  return cache_->BatchRaw([b = bucket_](CacheFile::Tx& tx) { return tx.DeleteBucket(b); });
}

namespace {
struct Instance {
  std::mutex mu;
  std::shared_ptr<CacheFile> open;
};
Instance& I() {
  static auto* i = new Instance();
  return *i;
}
}  // namespace

std::shared_ptr<CacheFile> Cache() {
  std::lock_guard lk(I().mu);
  if (!I().open) I().open = CacheFile::Open(constant::Path().Cache());
  return I().open;
}

Result<void> CloseCache() {
  std::shared_ptr<CacheFile> f;
  {
    std::lock_guard lk(I().mu);
    if (!I().open) return {};
    f = std::move(I().open);
  }
  return f->Close();
}

}  // namespace quarl::cachefile
