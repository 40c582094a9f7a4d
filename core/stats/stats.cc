#include "core/stats/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <shared_mutex>
#include <unordered_set>

#include <libpsl.h>

#include "proxycore/log/log.h"
#include "proxycore/tunnel/tunnel.h"
#include "proxycore/common/utils/utils.h"

namespace quarl::stats {

namespace fs = std::filesystem;

namespace {

constexpr int kFlushEveryTicks = 3;
constexpr size_t kMaxDomains = 10000;
constexpr size_t kDomainsKept = 3750;
constexpr int kDaysKept = 30;
constexpr size_t kMaxLearned = 512;
constexpr int64_t kNodeServersMaxAge = 30;  // seconds

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

using utils::TrimSpace;

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view DropTrailingDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// An IP literal's canonical text (IPv4-mapped written as IPv4), else nullopt.
std::optional<std::string> CanonicalIP(std::string_view text) {
  auto ip = netip::Addr::Parse(text);
  if (!ip) return std::nullopt;
  return ip->Unmap().String();
}

const psl_ctx_t* Psl() {
  // The system's list when installed, else the one built into libpsl.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c != nullptr ? c : psl_builtin();
  }();
  return ctx;
}

bool IsReject(const constant::Chain& chain) {
  return !chain.empty() && chain.front().starts_with("REJECT");
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Growth of a running total; a total that dropped (the engine's counters were
// reset) grew by nothing.
int64_t Delta(int64_t now, int64_t last) { return now < last ? 0 : now - last; }

void Book(EntryMap& map, const std::string& name, int64_t count, int64_t up, int64_t down) {
  if (name.empty()) return;
  auto [it, inserted] = map.try_emplace(name);
  if (inserted) it->second.Name = name;
  it->second.Count = AddCount(it->second.Count, count);
  it->second.Up = AddCount(it->second.Up, up);
  it->second.Down = AddCount(it->second.Down, down);
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Node servers: process-wide, shared by whichever store runs.
std::atomic<std::shared_ptr<const std::unordered_set<std::string>>> g_node_servers;
std::atomic<int64_t> g_node_servers_built{0};
std::shared_mutex g_learned_mu;
std::unordered_set<std::string> g_learned;

std::atomic<std::shared_ptr<const Zone>> g_zone;

std::mutex g_installed_mu;
trafficStatsPtr g_installed;

}  // namespace

Totals managerTotals() {
  const auto& m = statistic::DefaultManager();
  auto [up, down] = m->TotalTraffic(false);
  auto [pup, pdown] = m->TotalTraffic(true);
  return Totals{up, down, pup, pdown};
}

std::vector<std::string> engineProxyAddresses() {
  std::vector<std::string> out;
  for (const auto& [name, proxy] : tunnel::ProxiesWithProviders()) {
    if (proxy) out.push_back(proxy->Addr());
  }
  return out;
}

ZonePtr statsZone() {
  if (auto z = g_zone.load()) return z;
  return LocalZone();
}

// --- sites, applications and proxy servers ---

std::string statsHost(std::string_view host, std::string_view sniff_host,
                      const netip::Addr& dst_ip) {
  std::string name = Lower(DropTrailingDot(TrimSpace(host)));
  if (name.empty()) name = Lower(DropTrailingDot(TrimSpace(sniff_host)));
  if (!name.empty()) {
    if (netip::Addr::Parse(name)) return name;
    if (const psl_ctx_t* psl = Psl()) {
      if (const char* d = psl_registrable_domain(psl, name.c_str())) return d;
    }
    return name;
  }
  if (!dst_ip.IsValid()) return "";
  if (auto e = tunnel::DefaultEnhancer(); e && e->IsFakeIP(dst_ip)) return "";
  return dst_ip.Unmap().String();
}

std::string statsApp(const constant::Metadata& metadata) {
  std::string_view path = metadata.ProcessPath;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part.size() > 4 && part.ends_with(".app")) {
      return std::string(part.substr(0, part.size() - 4));
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return metadata.Process;
}

void buildNodeServers(const AddressSource& source) {
  auto set = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& addr : source ? source() : engineProxyAddresses()) {
    if (addr.empty()) continue;
    std::string_view host = addr;
    auto hp = netip::SplitHostPort(addr);
    if (hp) host = hp->host;
    std::string name = Lower(TrimChars(host, "[]."));
    if (name.empty()) continue;
    set->insert(CanonicalIP(name).value_or(name));
  }
  g_node_servers.store(std::move(set));
  g_node_servers_built.store(UnixNow());
}

bool learnedNodeIP(const constant::Metadata& metadata) {
  std::shared_lock lock(g_learned_mu);
  if (g_learned.empty()) return false;
  if (metadata.DstIP.IsValid() && g_learned.contains(metadata.DstIP.Unmap().String())) {
    return true;
  }
  std::string host = Lower(metadata.Host);
  return !host.empty() && g_learned.contains(host);
}

bool isNodeServer(const constant::Metadata& metadata, const AddressSource& source) {
  if (learnedNodeIP(metadata)) return true;
  auto set = g_node_servers.load();
  if (!set || UnixNow() - g_node_servers_built.load() > kNodeServersMaxAge) {
    buildNodeServers(source);
    set = g_node_servers.load();
  }
  if (!set || set->empty()) return false;
  for (std::string_view h :
       {std::string_view(metadata.Host), std::string_view(metadata.SniffHost)}) {
    std::string name = Lower(DropTrailingDot(h));
    if (!name.empty() && set->contains(name)) return true;
  }
  return metadata.DstIP.IsValid() && set->contains(metadata.DstIP.Unmap().String());
}

std::optional<std::string> learnNodeAddr(const statistic::Tracker& tracker) {
  const auto& info = tracker.Info();
  if (!info.Metadata || info.Chain.empty()) return std::nullopt;
  const std::string& first = info.Chain.front();
  if (first.empty() || first == "DIRECT" || first.starts_with("REJECT")) return std::nullopt;
  std::string addr = Lower(TrimChars(info.Metadata->RemoteDst, "[]"));
  if (addr.empty()) return std::nullopt;
  addr = CanonicalIP(addr).value_or(addr);
  std::unique_lock lock(g_learned_mu);
  if (g_learned.contains(addr)) return std::nullopt;
  // Starting over keeps the set small; addresses still in use come back with
  // their next connection.
  if (g_learned.size() >= kMaxLearned) g_learned.clear();
  g_learned.insert(addr);
  return addr;
}

void forgetNodeServers() {
  g_node_servers.store(nullptr);
  g_node_servers_built.store(0);
  std::unique_lock lock(g_learned_mu);
  g_learned = {};
}

// --- the store ---

void trafficStats::Memory::clear() {
  hours = {};
  net.clear();
  conns = 0;
  rejects = 0;
  domains.clear();
  apps.clear();
}

trafficStats::trafficStats(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.zone) options_.zone = statsZone;
  if (!options_.totals) options_.totals = managerTotals;
  if (!options_.proxy_addresses) options_.proxy_addresses = engineProxyAddresses;
  dir_ = options_.dir;
}

trafficStats::~trafficStats() { stopLoop(); }

CivilTime trafficStats::localNow() const {
  ZonePtr zone = options_.zone();
  if (!zone) zone = FixedZone("UTC", 0);
  return CivilTime::At(options_.clock(), *zone);
}

std::string trafficStats::today() const { return localNow().DateText(); }

bool trafficStats::open() {
  std::error_code ec;
  bool created = fs::create_directories(dir_, ec);
  if (ec || !fs::is_directory(dir_, ec)) {
    log::Warnln("[Stats] create {}: {}", dir_, ec ? ec.message() : "not a directory");
    return false;
  }
  // Readers of another user list the folder; a strict umask must not stop them.
  if (created) ::chmod(dir_.c_str(), 0755);
  std::lock_guard files(files_mu_);
  std::string date = today();
  {
    std::lock_guard lock(mu_);
    mem_.clear();
    mem_.day = date;
    last_ = options_.totals();
  }
  loadDay(date);
  prune();
  return true;
}

void trafficStats::startLoop() {
  std::lock_guard lock(loop_mu_);
  if (loop_.joinable()) return;
  stop_ = false;
  loop_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now() + options_.interval;
    std::unique_lock lock(loop_mu_);
    while (true) {
      if (loop_cv_.wait_until(lock, next, [this] { return stop_; })) break;
      // After a stall (a slow disk, a suspended machine) tick once, not once
      // per missed interval.
      next = std::max(next + options_.interval, std::chrono::steady_clock::now());
      lock.unlock();
      tick();
      if (options_.on_tick) options_.on_tick();
      lock.lock();
    }
    lock.unlock();
    sample();
    flush();
  });
}

void trafficStats::stopLoop() {
  {
    std::lock_guard lock(loop_mu_);
    stop_ = true;
  }
  loop_cv_.notify_all();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void trafficStats::tick() {
  sample();
  if (ticks_.fetch_add(1) % kFlushEveryTicks == kFlushEveryTicks - 1) flush();
}

void trafficStats::sample() {
  std::lock_guard files(files_mu_);
  // The zone may have to be read from disk (/etc/localtime): not under mu_.
  CivilTime local = localNow();
  std::string date = local.DateText();
  std::optional<Memory> previous;
  {
    std::lock_guard lock(mu_);
    Totals now = options_.totals();
    statsBucket delta{Delta(now.up, last_.up), Delta(now.down, last_.down),
                      Delta(now.proxy_up, last_.proxy_up), Delta(now.proxy_down, last_.proxy_down)};
    last_ = now;
    if (date != mem_.day) {
      if (!mem_.day.empty()) previous = std::move(mem_);
      mem_ = Memory{};
      mem_.day = date;
    }
    mem_.hours[static_cast<size_t>(local.hour) % kHoursPerDay].Add(delta);
    mem_.net[net_type_].Add(delta);
  }
  if (previous) {
    writeDay(build(*previous));
    loadDay(date);
    prune();
  }
}

void trafficStats::flush() {
  std::lock_guard files(files_mu_);
  Memory copy;
  {
    // Copying is quick; ordering the lists happens after the hooks' lock.
    std::lock_guard lock(mu_);
    if (mem_.day.empty()) return;
    copy = mem_;
  }
  writeDay(build(copy));
}

statsDay trafficStats::current() const {
  Memory copy;
  {
    std::lock_guard lock(mu_);
    copy = mem_;
  }
  return build(copy);
}

statsDay trafficStats::build(const Memory& m) const {
  statsDay day;
  day.Date = m.day;
  day.Hours = m.hours;
  day.Net = m.net;
  day.Conns = m.conns;
  day.Rejects = m.rejects;
  day.Domains = topUnion(m.domains, std::numeric_limits<size_t>::max());
  day.Apps = topUnion(m.apps, std::numeric_limits<size_t>::max());
  day.Updated =
      std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
  return day;
}

void trafficStats::writeDay(const statsDay& day) {
  std::string path = (fs::path(dir_) / (day.Date + ".json")).string();
  std::string tmp = path + ".tmp";
  std::string text = encodeStatsDay(day);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log::Debugln("[Stats] write {}: {}", tmp, std::strerror(errno));
    return;
  }
  // The umask must not narrow what a reader of another user may open.
  ::fchmod(fd, 0644);
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    log::Debugln("[Stats] write {}: {}", path, std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

void trafficStats::loadDay(const std::string& date) {
  auto text = ReadWholeFile(fs::path(dir_) / (date + ".json"));
  if (!text) return;
  auto file = decodeStatsDay(*text);
  if (!file || file->Date != date) {
    log::Debugln("[Stats] ignoring damaged or foreign day file {}.json", date);
    return;
  }
  // Later entries of one name replace earlier ones, as a map would keep them.
  auto keyed = [](std::vector<statsEntry>& list) {
    EntryMap map;
    for (auto& e : list) {
      if (!e.Name.empty()) map[e.Name] = std::move(e);
    }
    return map;
  };
  EntryMap domains = keyed(file->Domains), apps = keyed(file->Apps);
  std::lock_guard lock(mu_);
  if (mem_.day != date) return;
  // Hooks may have counted into the fresh day while the file was read;
  // adding the file keeps both.
  for (size_t h = 0; h < kHoursPerDay; ++h) mem_.hours[h].Add(file->Hours[h]);
  for (const auto& [name, b] : file->Net) mem_.net[name].Add(b);
  mem_.conns = AddCount(mem_.conns, file->Conns);
  mem_.rejects = AddCount(mem_.rejects, file->Rejects);
  for (const auto& [name, e] : domains) Book(mem_.domains, name, e.Count, e.Up, e.Down);
  for (const auto& [name, e] : apps) Book(mem_.apps, name, e.Count, e.Up, e.Down);
}

void trafficStats::prune() {
  std::string cutoff = localNow().DateTextDaysBefore(kDaysKept - 1);
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == 15 && name.ends_with(".json") && name.substr(0, 10) < cutoff) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

void trafficStats::reset() {
  std::lock_guard files(files_mu_);
  {
    std::lock_guard lock(mu_);
    mem_.clear();
  }
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".json")) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    std::error_code rm;
    fs::remove(p, rm);
  }
}

void trafficStats::setNetwork(std::string name) {
  sample();
  std::lock_guard lock(mu_);
  net_type_ = std::move(name);
}

bool trafficStats::skipped(const statistic::TrackerPtr& tracker) const {
  const auto& m = tracker->Info().Metadata;
  return !m || m->Type == constant::Type::kInner || isNodeServer(*m, options_.proxy_addresses);
}

void trafficStats::onJoin(const statistic::TrackerPtr& tracker) {
  if (!tracker) return;
  if (auto learned = learnNodeAddr(*tracker)) {
    // Counts booked under a proxy server's address before it was known go.
    std::lock_guard lock(mu_);
    mem_.domains.erase(*learned);
  }
  if (skipped(tracker)) return;
  const auto& info = tracker->Info();
  const auto& m = *info.Metadata;
  std::string site = statsHost(m.Host, m.SniffHost, m.DstIP);
  std::string app = statsApp(m);
  bool reject = IsReject(info.Chain);
  std::lock_guard lock(mu_);
  mem_.conns = AddCount(mem_.conns, 1);
  if (reject) {
    mem_.rejects = AddCount(mem_.rejects, 1);
    return;
  }
  Book(mem_.domains, site, 1, 0, 0);
  Book(mem_.apps, app, 1, 0, 0);
  if (mem_.domains.size() > kMaxDomains) {
    EntryMap kept;
    for (auto& e : topUnion(mem_.domains, kDomainsKept)) {
      std::string name = e.Name;
      kept.emplace(std::move(name), std::move(e));
    }
    mem_.domains = std::move(kept);
  }
}

void trafficStats::onLeave(const statistic::TrackerPtr& tracker) {
  if (!tracker || skipped(tracker)) return;
  const auto& info = tracker->Info();
  if (IsReject(info.Chain)) return;
  int64_t up = info.UploadTotal.load(std::memory_order_relaxed);
  int64_t down = info.DownloadTotal.load(std::memory_order_relaxed);
  if (up == 0 && down == 0) return;
  const auto& m = *info.Metadata;
  std::string site = statsHost(m.Host, m.SniffHost, m.DstIP);
  std::string app = statsApp(m);
  std::lock_guard lock(mu_);
  Book(mem_.domains, site, 0, up, down);
  Book(mem_.apps, app, 0, up, down);
}

// --- the process-wide store ---

trafficStatsPtr installedStats() {
  std::lock_guard lock(g_installed_mu);
  return g_installed;
}

void startStats(std::string_view folder) {
  std::lock_guard lock(g_installed_mu);
  if (g_installed) return;
  trafficStats::Options options;
  options.dir = (fs::path(folder) / "stats").string();
  auto store = std::make_shared<trafficStats>(std::move(options));
  if (!store->open()) return;
  // The hooks hold the store, so a connection still inside one when the
  // store stops touches live memory.
  statistic::SetStatsHooks(
      statistic::StatsHooks{[store](const statistic::TrackerPtr& t) { store->onJoin(t); },
                            [store](const statistic::TrackerPtr& t) { store->onLeave(t); }});
  g_installed = store;
  store->startLoop();
}

void stopStats() {
  trafficStatsPtr store;
  {
    std::lock_guard lock(g_installed_mu);
    store = std::move(g_installed);
    g_installed = nullptr;
    if (store) statistic::SetStatsHooks(std::nullopt);
  }
  if (store) store->stopLoop();
}

void flushStats() {
  if (auto store = installedStats()) {
    store->sample();
    store->flush();
  }
}

void resetStats() {
  if (auto store = installedStats()) store->reset();
}

void setStatsTimeZone(std::string_view name, int32_t offset) {
  ZonePtr zone = LocateZone(name);
  if (!zone) zone = FixedZone(std::string(name), offset);
  g_zone.store(std::move(zone));
}

void setStatsNetwork(std::string_view name) {
  if (auto store = installedStats()) store->setNetwork(std::string(name));
}

}  // namespace quarl::stats
