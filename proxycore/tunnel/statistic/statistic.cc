#include "proxycore/tunnel/statistic/statistic.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "proxycore/component/process/process.h"

namespace quarl::statistic {

namespace {

std::atomic<std::shared_ptr<const StatsHooks>> g_hooks;
std::atomic<std::shared_ptr<const std::function<void(const TrackerPtr&)>>> g_request_hook;

// Each thread keeps to one shard so that two threads rarely share a line.
size_t ShardIndex(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index % shards;
}

}  // namespace

void SetStatsHooks(std::optional<StatsHooks> hooks) {
  if (hooks && hooks->Join && hooks->Leave) {
    g_hooks.store(std::make_shared<const StatsHooks>(std::move(*hooks)));
  } else {
    g_hooks.store(nullptr);
  }
}

void SetRequestHook(std::function<void(const TrackerPtr&)> hook) {
  if (hook) {
    g_request_hook.store(
        std::make_shared<const std::function<void(const TrackerPtr&)>>(std::move(hook)));
  } else {
    g_request_hook.store(nullptr);
  }
}

nlohmann::ordered_json ToJSON(const TrackerInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = info.UUID.String();
  j["metadata"] = info.Metadata ? constant::ToJSON(*info.Metadata) : nlohmann::ordered_json();
  j["upload"] = info.UploadTotal.load(std::memory_order_relaxed);
  j["download"] = info.DownloadTotal.load(std::memory_order_relaxed);
  j["start"] = constant::FormatRFC3339Nano(info.Start);
  j["chains"] = static_cast<const std::vector<std::string>&>(info.Chain);
  j["providerChains"] = static_cast<const std::vector<std::string>&>(info.ProviderChain);
  j["rule"] = info.Rule;
  j["rulePayload"] = info.RulePayload;
  return j;
}

nlohmann::ordered_json Snapshot::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["downloadTotal"] = DownloadTotal;
  j["uploadTotal"] = UploadTotal;
  if (Connections.empty()) {
    j["connections"] = nullptr;
  } else {
    auto list = nlohmann::ordered_json::array();
    for (const auto* info : Connections) list.push_back(statistic::ToJSON(*info));
    j["connections"] = std::move(list);
  }
  j["memory"] = Memory;
  return j;
}

bool IsProxied(const constant::Chain& chain) { return chain.empty() || chain.front() != "DIRECT"; }

Manager::Manager(bool start_ticker) : pid_(static_cast<int32_t>(::getpid())) {
  if (start_ticker) StartTicker();
}

Manager::~Manager() { StopTicker(); }

void Manager::StartTicker() {
  std::lock_guard l(ticker_mu_);
  if (ticker_.joinable()) return;
  stop_.store(false);
  ticker_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock wait_lock(ticker_wait_mu_);
    while (!stop_.load()) {
      next += std::chrono::seconds(1);
      ticker_cv_.wait_until(wait_lock, next, [this] { return stop_.load(); });
      if (!stop_.load()) Tick();
    }
  });
}

void Manager::StopTicker() {
  std::lock_guard l(ticker_mu_);
  if (!ticker_.joinable()) return;
  {
    std::lock_guard w(ticker_wait_mu_);
    stop_.store(true);
  }
  ticker_cv_.notify_all();
  ticker_.join();
}

void Manager::Join(const TrackerPtr& t) {
  if (auto hook = g_request_hook.load()) (*hook)(t);
  connections_.Store(t->ID(), t);
  if (auto hooks = g_hooks.load()) hooks->Join(t);
}

void Manager::Leave(const Tracker& t) {
  auto [removed, present] = connections_.LoadAndDelete(t.ID());
  if (!present) return;
  if (auto hooks = g_hooks.load()) hooks->Leave(removed);
}

TrackerPtr Manager::Get(const std::string& id) const {
  auto [t, ok] = connections_.Load(id);
  return ok ? t : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) const {
  connections_.Range([&](const std::string&, const TrackerPtr& t) { return visit(t); });
}

size_t Manager::Count() const { return static_cast<size_t>(connections_.Size()); }

void Manager::Add(Kind k, int64_t n) {
  shards_[ShardIndex(kShards)].v[k].fetch_add(n, std::memory_order_relaxed);
}

int64_t Manager::Sum(Kind k) const {
  int64_t s = 0;
  for (const auto& shard : shards_) s += shard.v[k].load(std::memory_order_relaxed);
  return s;
}

void Manager::AddUpload(bool proxied, int64_t n) {
  Add(kUp, n);
  if (proxied) Add(kProxyUp, n);
}

void Manager::AddDownload(bool proxied, int64_t n) {
  Add(kDown, n);
  if (proxied) Add(kProxyDown, n);
}

void Manager::PushUploaded(std::string_view chain_first, int64_t n) {
  AddUpload(chain_first != "DIRECT", n);
}

void Manager::PushDownloaded(std::string_view chain_first, int64_t n) {
  AddDownload(chain_first != "DIRECT", n);
}

void Manager::Tick() {
  for (int k = 0; k < kKinds; ++k) {
    int64_t now = Sum(static_cast<Kind>(k));
    int64_t before = at_tick_[k].exchange(now);
    blip_[k].store(now - before);
  }
}

std::pair<int64_t, int64_t> Manager::Now() const { return NowTraffic(false); }

std::pair<int64_t, int64_t> Manager::Total() const { return TotalTraffic(false); }

std::pair<int64_t, int64_t> Manager::NowTraffic(bool proxied_only) const {
  Kind up = proxied_only ? kProxyUp : kUp, down = proxied_only ? kProxyDown : kDown;
  return {blip_[up].load(), blip_[down].load()};
}

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool proxied_only) const {
  Kind up = proxied_only ? kProxyUp : kUp, down = proxied_only ? kProxyDown : kDown;
  return {Sum(up) - base_[up].load(), Sum(down) - base_[down].load()};
}

uint64_t Manager::Memory() {
  if (auto m = process::GetMemoryInfo(pid_)) memory_.store(m->RSS);
  return memory_.load();
}

statistic::Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  connections_.Range([&](const std::string&, const TrackerPtr& t) {
    s.holders.push_back(t);
    s.Connections.push_back(&t->Info());
    return true;
  });
  auto [up, down] = Total();
  s.UploadTotal = up;
  s.DownloadTotal = down;
  s.Memory = memory_.load();
  return s;
}

void Manager::ResetStatistic() {
  for (Kind k : {kUp, kDown, kProxyUp, kProxyDown}) {
    int64_t now = Sum(k);
    at_tick_[k].store(now);
    blip_[k].store(0);
    base_[k].store(now);
  }
}

const ManagerPtr& DefaultManager() {
  static const ManagerPtr manager = std::make_shared<Manager>(/*start_ticker=*/true);
  return manager;
}

}  // namespace quarl::statistic
