// The fetcher owns one provider's content: it loads it at start (the local
// copy first, the network only when needed), hands new content to the
// provider's parser, keeps the local copy, skips content whose MD5 it already
// has, pulls an HTTP source on a timer with a back-off after failures, and
// watches a file source for changes.
//
//   auto f = resource::Fetcher<Rules>::New("my-rules", 3600s, vehicle, parse,
//                                          [&](const Rules& r) { Swap(r); });
//   auto first = f->Initial();          // blocking; never on an I/O thread
//   auto r = co_await f->Update();      // r->unchanged when nothing new
//   f->Close();
//
// Log lines name the provider, never its URL (which may carry a token).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/utils/utils.h"
#include "proxycore/component/resource/vehicle.h"
#include "proxycore/component/resource/watcher.h"
#include "proxycore/log/log.h"

namespace quarl::resource {

using SystemTime = std::chrono::system_clock::time_point;

// `t` in UTC as RFC 3339 with the fraction trimmed of trailing zeros; the
// zero time is "0001-01-01T00:00:00Z" (never updated).
std::string TimeText(SystemTime t);
// A process-wide executor for pull loops and downloads (one thread of its own).
boost::asio::any_io_executor DefaultExecutor();
// A GET through the core's HTTP client for a caller that may block (database
// preparation while rules are parsed, the updaters), waited for on the
// calling thread. Anything but a 2xx answer fails with the status text ("404
// Not Found"). The request runs on a thread of its own rather than on
// DefaultExecutor(), so a pull loop's parser may call it without waiting on
// itself.
Result<std::string> DownloadForBytes(const std::string& url, std::chrono::nanoseconds timeout,
                                     std::vector<http::Option> options = {});
// Waits `d` or until `ctx` ends; true when the time passed.
boost::asio::awaitable<bool> SleepFor(ContextPtr ctx, std::chrono::nanoseconds d);
// Sets a file's access and modification times.
Result<void> TouchFile(const std::string& path, SystemTime t);
// The back-off delay after `failures` failed attempts: min(interval, 10 s)
// doubled per failure, kept between that minimum and `interval`.
std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds interval, uint64_t failures);

struct FetcherOptions {
  boost::asio::any_io_executor executor;                  // DefaultExecutor() when empty
  std::function<SystemTime()> now;                        // system clock when empty
  std::function<boost::asio::awaitable<bool>(ContextPtr, std::chrono::nanoseconds)> sleep;
};

template <typename V>
class Fetcher : public std::enable_shared_from_this<Fetcher<V>> {
 public:
  using Parser = std::function<Result<V>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const V&)>;
  // `value` is set only when new content was accepted.
  struct Updated {
    std::optional<V> value;
    bool unchanged = false;
  };

  static std::shared_ptr<Fetcher> New(std::string name, std::chrono::nanoseconds interval,
                                      VehiclePtr vehicle, Parser parser, OnUpdate on_update,
                                      FetcherOptions opts = {}) {
    return std::shared_ptr<Fetcher>(new Fetcher(std::move(name), interval, std::move(vehicle),
                                                std::move(parser), std::move(on_update),
                                                std::move(opts)));
  }
  ~Fetcher() { Close(); }

  const std::string& Name() const { return name_; }
  VehiclePtr Vehicle() const { return vehicle_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  SystemTime UpdatedAt() const {
    std::lock_guard lk(state_mu_);
    return updated_at_;
  }
  uint64_t Failures() const { return failures_.load(); }

  // Loads the first content and starts refreshing. Blocks the caller.
  Result<V> Initial() {
    std::optional<Result<V>> local;
    struct stat st {};
    const std::string path = vehicle_->Path();
    if (::stat(path.c_str(), &st) == 0) {
      auto bytes = ReadLocal(path);
      if (bytes) {
        auto mtime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        auto r = LoadBuf(*bytes, utils::MakeHash(*bytes), false);
        {
          std::lock_guard lk(state_mu_);
          updated_at_ = mtime;
        }
        if (r && r->value) {
          bool forced = interval_.count() > 0 && Now() - mtime > interval_;
          if (auto s = StartPullLoop(forced); !s) return Unexpected(s.error());
          return std::move(*r->value);
        }
      }
    }
    auto u = RunSync(Update());
    if (auto s = StartPullLoop(false); !s) return Unexpected(s.error());
    if (!u) return Unexpected(u.error());
    if (!u->value) return Unexpected(Error("no content loaded"));
    return std::move(*u->value);
  }

  // Downloads (or rereads) and loads the content.
  boost::asio::awaitable<Result<Updated>> Update() {
    auto self = this->shared_from_this();
    utils::HashType known;
    {
      std::lock_guard lk(state_mu_);
      known = hash_;
    }
    auto content = co_await vehicle_->Read(ctx_, known);
    if (!content) {
      failures_.fetch_add(1);
      co_return Unexpected(content.error());
    }
    co_return LoadBuf(content->bytes, content->hash, vehicle_->Type() != constant::provider::VehicleType::kFile);
  }
  Result<Updated> UpdateSync() { return RunSync(Update()); }

  // Content handed in from outside (the bridge); written back for either vehicle.
  Result<Updated> SideUpdate(std::span<const uint8_t> content) {
    return LoadBuf(content, utils::MakeHash(content), true);
  }

  // Ends the pull loop, a running download and the watcher; does not wait
  // for the pull task.
  void Close() {
    cancel_();
    std::unique_ptr<FileWatcher> w;
    {
      std::lock_guard lk(state_mu_);
      w = std::move(watcher_);
    }
    if (w) w->Close();
  }

 private:
  Fetcher(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle, Parser parser,
          OnUpdate on_update, FetcherOptions opts)
      : name_(std::move(name)),
        interval_(interval),
        vehicle_(std::move(vehicle)),
        parser_(std::move(parser)),
        on_update_(std::move(on_update)),
        opts_(std::move(opts)) {
    if (!opts_.sleep) opts_.sleep = SleepFor;
    std::tie(ctx_, cancel_) = WithCancel(Background());
  }

  // Asked for each time: the default loop's threads start again when an
  // engine stop ended them.
  boost::asio::any_io_executor Executor() const {
    return opts_.executor ? opts_.executor : DefaultExecutor();
  }

  SystemTime Now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }

  template <typename T>
  T RunSync(boost::asio::awaitable<T> op) {
    auto fut = boost::asio::co_spawn(Executor(), std::move(op), boost::asio::use_future);
    return fut.get();
  }

  static Result<std::vector<uint8_t>> ReadLocal(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Unexpected(Error::FromErrno(errno));
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    bool err = std::ferror(f);
    std::fclose(f);
    if (err) return Unexpected(Error("read " + path + " failed"));
    return out;
  }

  Result<Updated> LoadBuf(std::span<const uint8_t> content, utils::HashType hash, bool write_back) {
    std::lock_guard lk(load_mu_);
    const SystemTime now = Now();
    utils::HashType current;
    {
      std::lock_guard slk(state_mu_);
      current = hash_;
    }
    if (hash.Equal(current) && current.IsValid()) {
      if (write_back) (void)TouchFile(vehicle_->Path(), now);
      {
        std::lock_guard slk(state_mu_);
        updated_at_ = now;
      }
      failures_.store(0);
      return Updated{std::nullopt, true};
    }
    if (content.empty() && !hash.Equal(utils::MakeHash(std::string_view{}))) {
      // A 304 for a hash that a concurrent load has replaced meanwhile (an
      // empty body has the hash of nothing and is parsed like any other).
      return Updated{std::nullopt, true};
    }
    auto value = parser_(content);
    if (!value) {
      failures_.fetch_add(1);
      return Unexpected(value.error());
    }
    failures_.store(0);
    if (write_back) {
      if (auto w = vehicle_->Write(content); !w) return Unexpected(w.error());
    }
    {
      std::lock_guard slk(state_mu_);
      updated_at_ = now;
      hash_ = hash;
    }
    if (on_update_) on_update_(*value);
    return Updated{std::move(*value), false};
  }

  Result<void> StartPullLoop(bool forced) {
    if (vehicle_->Type() == constant::provider::VehicleType::kFile) {
      std::weak_ptr<Fetcher> weak = this->shared_from_this();
      auto w = std::make_unique<FileWatcher>(vehicle_->Path(), [weak] {
        if (auto self = weak.lock()) self->RunSync(self->UpdateWithLog());
      });
      if (auto s = w->Start(); !s) return Unexpected(s.error());
      std::lock_guard lk(state_mu_);
      watcher_ = std::move(w);
      return {};
    }
    if (interval_.count() > 0) {
      boost::asio::co_spawn(Executor(), PullLoop(this->weak_from_this(), ctx_, forced),
                            boost::asio::detached);
    }
    return {};
  }

  std::chrono::nanoseconds NextWait(std::chrono::nanoseconds wait) const {
    if (uint64_t n = failures_.load(); n > 0) wait = std::min(wait, BackoffDelay(interval_, n));
    return wait;
  }

  // Holds the fetcher only while it works, so dropping the last handle ends
  // the loop through the destructor's Close.
  static boost::asio::awaitable<void> PullLoop(std::weak_ptr<Fetcher> weak, ContextPtr ctx,
                                               bool forced) {
    std::chrono::nanoseconds wait;
    std::function<boost::asio::awaitable<bool>(ContextPtr, std::chrono::nanoseconds)> sleep;
    {
      auto self = weak.lock();
      if (!self) co_return;
      sleep = self->opts_.sleep;
      wait = self->interval_ -
             std::chrono::duration_cast<std::chrono::nanoseconds>(self->Now() - self->UpdatedAt());
      wait = std::min(wait, self->interval_);
      if (forced) {
        log::Warnln("[Provider] {} not updated for a long time, force refresh", self->name_);
        co_await self->UpdateWithLog();
      }
      wait = self->NextWait(wait);
    }
    for (;;) {
      if (!co_await sleep(ctx, std::max(wait, std::chrono::nanoseconds(0)))) co_return;
      auto self = weak.lock();
      if (!self || ctx->Done()) co_return;
      co_await self->UpdateWithLog();
      wait = self->NextWait(self->interval_);
    }
  }

  boost::asio::awaitable<void> UpdateWithLog() {
    auto r = co_await Update();
    if (!r) {
      log::Warnln("[Provider] {} pull error: {}", name_, r.error().Message());
    } else if (r->unchanged) {
      log::Debugln("[Provider] {}'s content doesn't change", name_);
    } else {
      log::Infoln("[Provider] {}'s content update", name_);
    }
  }

  const std::string name_;
  const std::chrono::nanoseconds interval_;
  const VehiclePtr vehicle_;
  const Parser parser_;
  const OnUpdate on_update_;
  FetcherOptions opts_;
  ContextPtr ctx_;
  CancelFunc cancel_;

  std::mutex load_mu_;
  mutable std::mutex state_mu_;  // hash_, updated_at_, watcher_
  utils::HashType hash_;
  SystemTime updated_at_{};
  std::atomic<uint64_t> failures_{0};
  std::unique_ptr<FileWatcher> watcher_;
};

}  // namespace quarl::resource
