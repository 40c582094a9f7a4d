#include "core/bridge/proxy_actions.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/bridge/memory.h"
#include "core/bridge/profile.pb.h"
#include "proxycore/adapter/outboundgroup/groupbase.h"
#include "proxycore/common/alloc/alloc.h"
#include "proxycore/common/batch/batch.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/loop/loop.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/component/mmdb/mmdb.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/config/config.h"
#include "proxycore/constant/version.h"
#include "proxycore/dns/resolver.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/statistic/statistic.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::bridge {

namespace asio = boost::asio;

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J>
std::string Encode(const J& j) {
  return j.dump(-1, ' ', false, kReplace);
}

// A text member: absent or null is "", another kind an error.
Result<std::string> TextMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Unexpected(Error(fmt::format("{}: cannot decode a text from a JSON {}", key,
                                        it->type_name())));
  }
  return it->get<std::string>();
}

constant::ProxyPtr FindProxy(const std::string& name) {
  auto table = tunnel::ProxiesWithProviders();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

bool IsGroup(constant::AdapterType t) {
  using constant::AdapterType;
  return t == AdapterType::kRelay || t == AdapterType::kSelector ||
         t == AdapterType::kFallback || t == AdapterType::kURLTest ||
         t == AdapterType::kLoadBalance;
}

// ---- proxies ----

nlohmann::ordered_json Proxies() {
  auto table = tunnel::ProxiesWithProviders();
  nlohmann::json proxies = nlohmann::json::object();
  for (const auto& [name, p] : table) {
    auto j = p->MarshalJSON();
    proxies[name] = j ? nlohmann::json(*j) : nlohmann::json::object();
  }
  nlohmann::json all = nlohmann::json::array();
  bool global_named = false;
  if (auto names = config::GetProxyNameList()) {
    for (const auto& name : *names) {
      if (name == "GLOBAL") global_named = true;
      auto it = table.find(name);
      if (it != table.end() && IsGroup(it->second->Type())) all.push_back(name);
    }
  }
  if (!global_named && table.contains("GLOBAL")) all.insert(all.begin(), "GLOBAL");
  return nlohmann::ordered_json{{"proxies", std::move(proxies)}, {"all", std::move(all)}};
}

std::string ChangeProxy(const std::string& text) {
  auto j = DecodeObject(text);
  if (!j) return j.error().Message();
  auto group = TextMember(*j, "group-name");
  if (!group) return group.error().Message();
  auto proxy = TextMember(*j, "proxy-name");
  if (!proxy) return proxy.error().Message();
  auto found = FindProxy(*group);
  if (!found) return "Not found group";
  auto selectable = std::dynamic_pointer_cast<outboundgroup::SelectAble>(found->Adapter());
  if (!selectable) return "Group is not selectable";
  if (proxy->empty()) {
    selectable->ForceSet("");
    return "";
  }
  if (auto r = selectable->Set(*proxy); !r) return r.error().Message();
  return "";
}

// ---- delay tests ----

constexpr int kDelayBatch = 50;

// The delay tests' loop: registered with the engine's loops, so a stopped
// engine leaves none of its threads.
Loop& DelayLoop() {
  static auto* loop = new Loop(2);
  return *loop;
}

batch::Places& DelayPlaces() {
  static auto* places = new batch::Places(kDelayBatch);
  return *places;
}

struct DelayTest {
  std::string data;
  ActionResult result;
  ContextPtr parent;  // ended when the engine stops
};

// The tests not yet answered, queued or running, and the context they all
// descend from; the engine's stop ends it and waits for their answers.
struct DelayTests {
  std::mutex mu;
  std::condition_variable cv;
  int64_t pending = 0;
  ContextPtr parent;
  CancelFunc cancel;
};
DelayTests& Delays() {
  static auto* d = new DelayTests();
  return *d;
}

ContextPtr DelayParent() {
  DelayTests& d = Delays();
  std::lock_guard l(d.mu);
  if (!d.parent) std::tie(d.parent, d.cancel) = WithCancel(Background());
  ++d.pending;
  return d.parent;
}

void DelayAnswered() {
  DelayTests& d = Delays();
  std::lock_guard l(d.mu);
  --d.pending;
  d.cv.notify_all();
}

// The answer text of one test; "" when the parameters do not decode.
asio::awaitable<std::string> RunDelayTest(std::string data, ContextPtr parent) {
  auto j = DecodeObject(data);
  if (!j) co_return "";
  std::string name, url;
  int64_t timeout = 0;
  try {
    if (auto it = j->find("proxy-name"); it != j->end() && !it->is_null()) name = it->get<std::string>();
    if (auto it = j->find("test-url"); it != j->end() && !it->is_null()) url = it->get<std::string>();
    if (auto it = j->find("timeout"); it != j->end() && !it->is_null()) {
      if (!it->is_number_integer()) co_return "";
      timeout = it->get<int64_t>();
    }
  } catch (const nlohmann::json::exception&) {
    co_return "";
  }
  auto [ctx, cancel] = WithTimeout(std::move(parent), std::chrono::milliseconds(timeout));
  nlohmann::ordered_json delay;
  delay["url"] = url.empty() ? constant::DefaultTestURL() : url;
  delay["name"] = name;
  int32_t value = -1;
  if (auto proxy = FindProxy(name)) {
    auto r = co_await proxy->URLTest(ctx, delay["url"].get<std::string>(), {});
    if (r && *r != 0) value = *r;
  }
  cancel();
  delay["value"] = value;
  co_return Encode(delay);
}

asio::awaitable<void> RunDelay(std::shared_ptr<DelayTest> test) {
  auto& places = DelayPlaces();
  if (auto w = places.Take()) {
    struct Leave {
      ~Leave() {
        if (!got) places.Drop(w);
      }
      batch::Places& places;
      std::shared_ptr<batch::Places::Waiter>& w;
      bool got = false;
    } leave{places, w};
    co_await Wait(w->ctx);
    leave.got = true;
  }
  struct Give {
    ~Give() { places.Give(); }
    batch::Places& places;
  } give{places};
  std::string answer;
  try {
    answer = co_await RunDelayTest(test->data, test->parent);
  } catch (const std::exception& e) {
    log::Errorln("delay test: {}", e.what());
  }
  // The host's callback runs on a task, not on the loop.
  Go([test, answer = std::move(answer)]() mutable {
    test->result.success(answer);
    DelayAnswered();
  });
}

// ---- connections ----

statistic::ManagerPtr Stats() { return statistic::DefaultManager(); }

std::string Connections() {
  try {
    return Encode(Stats()->Snapshot().ToJSON());
  } catch (const std::exception& e) {
    log::Errorln("Error: {}", e.what());
    return "";
  }
}

bool CloseConnection(const std::string& id) {
  auto t = Stats()->Get(id);
  if (!t) return false;
  (void)t->Close();
  return true;
}

// Every tracked connection is closed; one whose close reports an error does
// not keep the others open.
void CloseConnections() {
  std::vector<statistic::TrackerPtr> all;
  Stats()->Range([&](const statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (auto& t : all) {
    if (auto r = t->Close(); !r) log::Debugln("close connection {}: {}", t->ID(), r.error().Message());
  }
}

struct TrimBaseline {
  std::mutex mu;  // trimLock, taken after bridgeLock
  std::unordered_map<std::string, int64_t> totals;
  std::optional<std::chrono::system_clock::time_point> at;
};
TrimBaseline& Baseline() {
  static auto* b = new TrimBaseline();
  return *b;
}

std::string TrimConnections(int64_t keep) {
  TrimBaseline& b = Baseline();
  std::lock_guard l(b.mu);
  auto previous = std::move(b.totals);
  auto previous_at = b.at;
  std::unordered_map<std::string, int64_t> now_totals;
  std::vector<statistic::TrackerPtr> idle, active;
  Stats()->Range([&](const statistic::TrackerPtr& t) {
    const auto& info = t->Info();
    int64_t total = info.UploadTotal.load() + info.DownloadTotal.load();
    now_totals[t->ID()] = total;
    auto it = previous.find(t->ID());
    if (it != previous.end() && it->second == total && previous_at && info.Start < *previous_at) {
      idle.push_back(t);
    } else {
      active.push_back(t);
    }
    return true;
  });
  const int64_t total = static_cast<int64_t>(now_totals.size());
  const int64_t idle_count = static_cast<int64_t>(idle.size());
  b.at = std::chrono::system_clock::now();
  auto answer = [&](int64_t closed) {
    nlohmann::ordered_json j;
    j["total"] = total;
    j["idle"] = idle_count;
    j["closed"] = closed;
    j["left"] = total - closed;
    return Encode(j);
  };
  if (keep < 0) {
    b.totals = std::move(now_totals);
    return answer(0);
  }
  int64_t closed = 0;
  auto close = [&](const statistic::TrackerPtr& t) {
    now_totals.erase(t->ID());
    (void)t->Close();
    ++closed;
  };
  for (auto& t : idle) close(t);
  if (static_cast<int64_t>(active.size()) > keep) {
    std::stable_sort(active.begin(), active.end(), [](const auto& x, const auto& y) {
      return x->Info().Start < y->Info().Start;
    });
    const auto n = static_cast<int64_t>(active.size()) - keep;
    for (int64_t i = 0; i < n; ++i) close(active[i]);
  }
  b.totals = std::move(now_totals);
  if (closed > 0) {
    log::Warnln("[mem] trimmed {} of {} connections ({} idle), keep={}", closed, total, idle_count,
                keep);
  }
  ReclaimMemory();
  return answer(closed);
}

std::string TrafficJSON(std::pair<int64_t, int64_t> up_down) {
  nlohmann::ordered_json j;
  j["up"] = up_down.first;
  j["down"] = up_down.second;
  return Encode(j);
}

// ---- logs ----

struct LogState {
  std::mutex mu;
  std::optional<log::Subscription> sub;
};
LogState& Logs() {
  static auto* s = new LogState();
  return *s;
}

void LogPump(log::Subscription sub) {
  while (auto ev = sub->Recv()) {
    if (ev->level < log::Level() || !hasEventListener()) continue;
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["LogLevel"] = std::string(log::String(ev->level));
    data["Payload"] = std::move(ev->payload);
    sendMessage({std::string(kMessageLog), std::move(data)});
  }
}

void StartLog() {
  auto sub = log::Subscribe();
  std::optional<log::Subscription> old;
  {
    std::lock_guard l(Logs().mu);
    old = std::move(Logs().sub);
    Logs().sub.reset();
    if (sub) Logs().sub = *sub;
  }
  if (old) log::UnSubscribe(*old);
  if (sub) Go([s = *sub] { LogPump(s); });
}

// ---- memory ----

double MiB(uint64_t bytes) { return static_cast<double>(bytes / 1024) / 1024.0; }

struct Statm {
  uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
};
Statm ReadStatm() {
  Statm s;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long v[7] = {};
    if (std::fscanf(f, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6]) == 7) {
      const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
      s = {v[0] * page, v[1] * page, v[2] * page, v[3] * page, v[4] * page, v[5] * page};
    }
    std::fclose(f);
  }
  return s;
}

std::vector<std::string> ThreadIds() {
  std::vector<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return ids;
}

// The main thread's stack (VmStk) plus every other thread's stack size.
uint64_t StackBytes() {
  uint64_t main_stack = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmStk:", 0) == 0) main_stack = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  size_t per_thread = 0;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &per_thread);
    ::pthread_attr_destroy(&attr);
  }
  auto threads = ThreadIds().size();
  return main_stack + (threads > 1 ? (threads - 1) * per_thread : 0);
}

int64_t ProcessNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string ReadLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// ---- handlers ----

void HandleGetProxies(Action&, ActionResult& r) {
  std::lock_guard l(bridgeLock);
  r.success(Proxies());
}

void HandleChangeProxy(Action& a, ActionResult& r) {
  std::unique_lock l(bridgeLock);
  Go([l = std::move(l), data = TextData(a), r = std::move(r)]() mutable {
    std::string answer = ChangeProxy(data);
    l.unlock();
    r.success(answer);
  });
}

void HandleAsyncTestDelay(Action& a, ActionResult& r) {
  auto test = std::make_shared<DelayTest>(DelayTest{TextData(a), std::move(r), DelayParent()});
  asio::co_spawn(DelayLoop().Executor(), RunDelay(std::move(test)), asio::detached);
}

void HandleGetConnections(Action&, ActionResult& r) {
  std::lock_guard l(bridgeLock);
  r.success(Connections());
}

void HandleCloseConnection(Action& a, ActionResult& r) {
  std::lock_guard l(bridgeLock);
  r.success(CloseConnection(TextData(a)));
}

void HandleCloseConnections(Action&, ActionResult& r) {
  std::lock_guard l(bridgeLock);
  CloseConnections();
  r.success(true);
}

void HandleTrimConnections(Action& a, ActionResult& r) {
  int64_t keep = -1;
  if (auto n = NumberData(a); n && std::isfinite(*n)) {
    keep = *n <= -1 ? -1 : *n >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(*n);
  }
  std::lock_guard l(bridgeLock);
  r.success(TrimConnections(keep));
}

void HandleResetConnections(Action&, ActionResult& r) {
  std::lock_guard l(bridgeLock);
  ResetConnections();
  r.success(true);
}

void HandleHeapProfile(Action& a, ActionResult& r) {
  std::string path = TextData(a);
  std::string err = WriteHeapProfile(path);
  r.success(err.empty() ? path : "error: " + err);
}

void HandleTaskProfile(Action& a, ActionResult& r) {
  std::string path = TextData(a);
  std::string err = WriteTaskProfile(path);
  r.success(err.empty() ? path : "error: " + err);
}

void HandleGetCountryCode(Action& a, ActionResult& r) {
  Go([text = TextData(a), r = std::move(r)]() mutable {
    std::string code;
    {
      std::lock_guard l(bridgeLock);
      if (auto addr = netip::Addr::Parse(text)) {
        auto codes = mmdb::LookupCode(*addr);
        if (!codes.empty()) code = codes.front();
      }
    }
    r.success(code);
  });
}

// Creates or truncates `path` for writing (0666 before the mask).
Result<int> Create(const std::string& path) {
  if (path.empty()) return Unexpected(Error("empty path"));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  return fd;
}

}  // namespace

std::string TrafficText(bool proxy_only) {
  return TrafficJSON(Stats()->NowTraffic(proxy_only));
}

std::string TotalTrafficText(bool proxy_only) {
  return TrafficJSON(Stats()->TotalTraffic(proxy_only));
}

void ResetConnections() {
  if (auto r = resolver::DefaultResolver()) r->ResetConnection();
  dns::SystemDNSResolver()->ResetConnection();
}

void StopLog() {
  std::optional<log::Subscription> old;
  {
    std::lock_guard l(Logs().mu);
    old = std::move(Logs().sub);
    Logs().sub.reset();
  }
  if (old) log::UnSubscribe(*old);
}

void StopProxyActions() {
  StopLog();
  DelayTests& d = Delays();
  std::unique_lock l(d.mu);
  if (d.cancel) d.cancel();
  d.parent = nullptr;
  d.cancel = nullptr;
  // Ended tests fail at once; a test that still does not answer keeps its
  // place in the loop's queue and answers when an engine runs again.
  if (!d.cv.wait_for(l, std::chrono::seconds(10), [&] { return d.pending == 0; })) {
    log::Warnln("[APP] {} delay tests still running at stop", d.pending);
  }
}

nlohmann::ordered_json MemStats() {
  alloc::Heap heap = alloc::Read();
  Statm statm = ReadStatm();
  int64_t cpu = ProcessNanos();
  double gc_cpu = cpu > 0 ? static_cast<double>(CollectionNanos()) / static_cast<double>(cpu) : 0;
  gc_cpu = std::clamp(std::floor(gc_cpu * 1000) / 1000, 0.0, 1.0);
  nlohmann::ordered_json j;
  j["heapLive"] = MiB(heap.live);
  j["heapInuse"] = MiB(heap.in_use);
  j["heapFree"] = MiB(heap.idle);
  j["stack"] = MiB(StackBytes());
  // Data and stack mappings of the process.
  j["sys"] = MiB(statm.data);
  j["goroutines"] = std::max<int64_t>(1, LiveTasks());
  j["numGC"] = Collections();
  j["gcCPU"] = gc_cpu;
  return j;
}

std::string WriteHeapProfile(const std::string& path) {
  auto fd = Create(path);
  if (!fd) return fd.error().Message();
  ReclaimMemory();
  alloc::Heap heap = alloc::Read();

  namespace pp = perftools::profiles;
  pp::Profile prof;
  std::vector<std::string> strings{""};
  auto str = [&](const std::string& s) -> int64_t {
    auto it = std::find(strings.begin(), strings.end(), s);
    if (it != strings.end()) return it - strings.begin();
    strings.push_back(s);
    return static_cast<int64_t>(strings.size() - 1);
  };
  auto* objects = prof.add_sample_type();
  objects->set_type(str("inuse_objects"));
  objects->set_unit(str("count"));
  auto* space = prof.add_sample_type();
  space->set_type(str("inuse_space"));
  space->set_unit(str("bytes"));
  prof.mutable_period_type()->set_type(str("space"));
  prof.mutable_period_type()->set_unit(str("bytes"));
  prof.set_period(1);
  prof.set_default_sample_type(str("inuse_space"));
  prof.set_time_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  // One sample per kind of allocator memory, each under a frame of its own.
  uint64_t id = 1;
  for (const alloc::Part& part : heap.parts) {
    auto* fn = prof.add_function();
    fn->set_id(id);
    fn->set_name(str(part.name));
    fn->set_system_name(str(part.name));
    auto* loc = prof.add_location();
    loc->set_id(id);
    loc->add_line()->set_function_id(id);
    auto* s = prof.add_sample();
    s->add_location_id(id);
    s->add_value(static_cast<int64_t>(part.objects));
    s->add_value(static_cast<int64_t>(part.bytes));
    ++id;
  }
  for (const auto& s : strings) prof.add_string_table(s);
  std::string raw;
  if (!prof.SerializeToString(&raw)) {
    ::close(*fd);
    return "encode heap profile";
  }
  gzFile gz = ::gzdopen(*fd, "wb");
  if (gz == nullptr) {
    ::close(*fd);
    return "gzip: out of memory";
  }
  bool ok = raw.empty() || ::gzwrite(gz, raw.data(), static_cast<unsigned>(raw.size())) > 0;
  int closed = ::gzclose(gz);  // closes the descriptor
  if (!ok || closed != Z_OK) return fmt::format("write {}: {}", path, std::strerror(errno));
  return "";
}

std::string WriteTaskProfile(const std::string& path) {
  auto fd = Create(path);
  if (!fd) return fd.error().Message();
  // Every thread of the process, grouped by what it runs and where it waits.
  std::map<std::string, int64_t> stacks;
  int64_t total = 0;
  for (const auto& tid : ThreadIds()) {
    std::string base = "/proc/self/task/" + tid;
    std::string name = ReadLine(base + "/comm");
    std::string wchan = ReadLine(base + "/wchan");
    if (wchan.empty() || wchan == "0") wchan = "running";
    ++stacks[fmt::format("#\t0x0\t{}\n#\t0x0\t{}\n", wchan, name)];
    ++total;
  }
  std::vector<std::pair<int64_t, std::string>> sorted;
  for (auto& [stack, n] : stacks) sorted.emplace_back(n, stack);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  std::string out = fmt::format("goroutine profile: total {}\n", total);
  for (const auto& [n, stack] : sorted) out += fmt::format("{} @ 0x0 0x0\n{}\n", n, stack);
  out += fmt::format("# core tasks: {}\n", LiveTasks());
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(*fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = fmt::format("write {}: {}", path, std::strerror(errno));
      ::close(*fd);
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(*fd) != 0) return fmt::format("close {}: {}", path, std::strerror(errno));
  return "";
}

void RegisterProxyActions(HandlerTable& t) {
  t.Add("getProxies", HandleGetProxies);
  t.Add("changeProxy", HandleChangeProxy);
  t.Add("asyncTestDelay", HandleAsyncTestDelay);
  t.Add("getConnections", HandleGetConnections);
  t.Add("closeConnection", HandleCloseConnection);
  t.Add("closeConnections", HandleCloseConnections);
  t.Add("trimConnections", HandleTrimConnections);
  t.Add("resetConnectionsMethod", HandleResetConnections);
  t.Add("getTraffic", [](Action& a, ActionResult& r) { r.success(TrafficText(BoolData(a))); });
  t.Add("getTotalTraffic",
        [](Action& a, ActionResult& r) { r.success(TotalTrafficText(BoolData(a))); });
  t.Add("resetTraffic", [](Action&, ActionResult& r) {
    Stats()->ResetStatistic();
    r.success(true);
  });
  t.Add("memStats", [](Action&, ActionResult& r) { r.success(Encode(MemStats())); });
  t.Add("heapProfile", HandleHeapProfile);
  t.Add("goroutineProfile", HandleTaskProfile);
  t.Add("startLog", [](Action&, ActionResult& r) {
    StartLog();
    r.success(true);
  });
  t.Add("stopLog", [](Action&, ActionResult& r) {
    StopLog();
    r.success(true);
  });
  t.Add("getMemory", [](Action&, ActionResult& r) {
    Go([r = std::move(r)]() mutable { r.success(std::to_string(Stats()->Memory())); });
  });
  t.Add("getCountryCode", HandleGetCountryCode);
  t.Add("forceGc", [](Action&, ActionResult& r) {
    ForceGC();
    r.success(true);
  });
  t.Add("crash", [](Action&, ActionResult& r) {
    r.success(true);
    log::Fatalln("handle invoke crash");
  });
}

}  // namespace quarl::bridge
