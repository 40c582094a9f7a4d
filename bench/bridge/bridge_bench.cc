// The core as a library (libquarl.so, driven through its C interface as a
// host does) against the core as a program (pandro) and its controller, in
// one run:
//   - action round trip ("getIsInit": invokeAction to the release) from 1 and
//     8 host threads, against GET /version on a kept-alive controller
//     connection from as many threads;
//   - quickSetup to the first proxied request, against starting pandro to
//     its first proxied request (median of the runs);
//   - connections/s through the mixed port (one request per connection) with
//     an event listener set, against none;
//   - threads, descriptors and RSS before the first set-up and after 1, 10
//     and 50 set-up/shutdown cycles.
//
//   bench_bridge [actions-per-thread] [connections]   (defaults 2000, 4000)
//   bench_bridge --pandro PATH ...                     (default: the built one)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/quarl.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- host objects ----

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool released = false;
  std::string text;
};
char g_event_tag;
std::atomic<long> g_events{0};

void OnResult(void* o, const char* text) {
  if (o == &g_event_tag) {
    g_events.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto* w = static_cast<Waiter*>(o);
  std::lock_guard l(w->mu);
  w->answered = true;
  w->text = text;
  w->cv.notify_all();
}
void OnRelease(void* o) {
  if (o == &g_event_tag) return;
  auto* w = static_cast<Waiter*>(o);
  std::lock_guard l(w->mu);
  w->released = true;
  w->cv.notify_all();
}
void OnFree(char* t) { std::free(t); }

std::string Action(const std::string& text) {
  Waiter w;
  invokeAction(&w, ::strdup(text.c_str()));
  std::unique_lock l(w.mu);
  w.cv.wait(l, [&] { return w.released; });
  return w.text;
}

std::string QuickSetup(const std::string& home) {
  Waiter w;
  quickSetup(&w, ::strdup(fmt::format(R"({{"home-dir":"{}","version":1}})", home).c_str()),
             ::strdup("{}"));
  std::unique_lock l(w.mu);
  w.cv.wait(l, [&] { return w.answered; });
  return w.text;
}

// ---- sockets ----

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t sl = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  ::close(fd);
  return ntohs(sa.sin_port);
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request on a fresh connection through the mixed port; true on a 204.
bool ProxiedRequest(uint16_t mixed, uint16_t origin) {
  int fd = Connect(mixed);
  if (fd < 0) return false;
  std::string req = fmt::format(
      "GET http://127.0.0.1:{0}/ HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: close\r\n\r\n",
      origin);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out.find(" 204 ") != std::string::npos;
}

// GET /version on a kept-alive connection.
bool Version(int fd) {
  static const std::string req =
      "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  std::string buf;
  char chunk[4096];
  size_t header_end = std::string::npos, length = 0;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      auto pos = buf.find("Content-Length: ");
      if (pos == std::string::npos || pos > header_end) return false;
      length = std::stoul(buf.substr(pos + 16));
      header_end += 4;
    }
    if (buf.size() >= header_end + length) return true;
  }
}

// A loopback origin answering every request with 204 and closing.
class Origin {
 public:
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 1024);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string in;
      ssize_t n;
      while (in.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0) {
        in.append(buf, static_cast<size_t>(n));
      }
      static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      ::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_;
  uint16_t port_;
  std::vector<std::thread> threads_;
};

// ---- process figures ----

int CountDir(const char* path) {
  DIR* d = ::opendir(path);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - (std::strcmp(path, "/proc/self/fd") == 0 ? 1 : 0);
}
long RssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// ---- figures ----

struct Stats {
  double p50, p99, mean;
  size_t n;
};
Stats Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  auto pct = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; };
  return {pct(0.50), pct(0.99), sum / v.size(), v.size()};
}

// Runs `op` `per_thread` times on each of `threads` threads; the latency of
// each call in microseconds.
template <typename Op>
std::vector<double> Latencies(int threads, int per_thread, Op make_op) {
  std::vector<std::vector<double>> parts(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      auto op = make_op();
      op();  // warm-up
      parts[t].reserve(per_thread);
      for (int i = 0; i < per_thread; ++i) {
        auto t0 = Clock::now();
        op();
        parts[t].push_back(Us(Clock::now() - t0));
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

double ConnectionsPerSecond(uint16_t mixed, uint16_t origin, int total, int threads) {
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        if (!ProxiedRequest(mixed, origin)) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) fmt::print(stderr, "{} of {} proxied requests failed\n", failed.load(), total);
  return total / secs;
}

// Polls the mixed port until a proxied request succeeds (10 s at most);
// false on time-out.
bool WaitFirstRequest(uint16_t mixed, uint16_t origin) {
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    if (ProxiedRequest(mixed, origin)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::string Config(uint16_t mixed, uint16_t controller) {
  std::string options = fmt::format(
      R"({{"mixed-port":{},"external-controller":"127.0.0.1:{}","secret":"s3cret","mode":"rule"}})",
      mixed, controller);
  const char* profile =
      "proxies:\n"
      "  - {name: n1, type: socks5, server: 127.0.0.1, port: 9}\n"
      "proxy-groups:\n"
      "  - {name: Main, type: select, proxies: [DIRECT, n1]}\n"
      "rules:\n"
      "  - MATCH,Main\n";
  char* patched = patchConfig(profile, options.c_str());
  std::string out = patched;
  freeCString(patched);
  return out;
}

void WriteFile(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Milliseconds from spawning pandro to its first proxied request.
double PandroStart(const std::string& pandro, const std::string& home, uint16_t mixed,
                   uint16_t origin) {
  std::string d = home;
  char* argv[] = {const_cast<char*>(pandro.c_str()), const_cast<char*>("-d"), d.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto t0 = Clock::now();
  if (posix_spawn(&pid, pandro.c_str(), &fa, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  bool ok = WaitFirstRequest(mixed, origin);
  double ms = Ms(Clock::now() - t0);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (!ok) {
    fmt::print(stderr, "pandro served no request\n");
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pandro = QUARL_PANDRO;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pandro") == 0 && i + 1 < argc) {
      pandro = argv[++i];
    } else {
      args.emplace_back(argv[i]);
    }
  }
  const int per_thread = args.size() > 0 ? std::atoi(args[0].c_str()) : 2000;
  const int connections = args.size() > 1 ? std::atoi(args[1].c_str()) : 4000;
  constexpr int kCycles = 50;
  constexpr int kPandroRuns = 5;

  resultFunc = OnResult;
  releaseObjectFunc = OnRelease;
  freeStringFunc = OnFree;

  Origin origin;
  const int threads0 = CountDir("/proc/self/task");
  const int fds0 = CountDir("/proc/self/fd");
  const long rss0 = RssKiB();

  char tmpl[] = "/tmp/bench-bridge-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path base = tmpl;
  const std::filesystem::path home = base / "lib", phome = base / "pandro";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(phome);
  const uint16_t mixed = FreePort(), controller = FreePort();
  WriteFile(home / "config.yaml", Config(mixed, controller));
  const uint16_t pmixed = FreePort(), pcontroller = FreePort();
  WriteFile(phome / "config.yaml", Config(pmixed, pcontroller));

  // pandro first, while this process has no engine.
  std::vector<double> pandro_ms;
  for (int i = 0; i < kPandroRuns; ++i) {
    pandro_ms.push_back(PandroStart(pandro, phome.string(), pmixed, origin.Port()));
  }

  std::vector<double> setup_ms;
  struct Figures {
    int cycle, threads, fds;
    long rss;
  };
  std::vector<Figures> figures;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    auto t0 = Clock::now();
    std::string answer = QuickSetup(home.string());
    if (!answer.empty()) {
      fmt::print(stderr, "quickSetup: {}\n", answer);
      return 1;
    }
    if (!WaitFirstRequest(mixed, origin.Port())) {
      fmt::print(stderr, "no proxied request after quickSetup\n");
      return 1;
    }
    setup_ms.push_back(Ms(Clock::now() - t0));

    if (cycle == 1) {
      const std::string get = R"({"id":"b","method":"getIsInit"})";
      const int engine_threads = CountDir("/proc/self/task");
      for (int threads : {1, 8}) {
        auto a = Summarize(Latencies(threads, per_thread, [&] { return [&] { Action(get); }; }));
        const int task_threads = CountDir("/proc/self/task");
        std::vector<int> kept;  // one kept-alive controller connection per host thread
        std::mutex kept_mu;
        auto v = Summarize(Latencies(threads, per_thread, [&] {
          int fd = Connect(controller);
          {
            std::lock_guard l(kept_mu);
            kept.push_back(fd);
          }
          return [fd] {
            if (!Version(fd)) {
              fmt::print(stderr, "GET /version failed\n");
              std::exit(1);
            }
          };
        }));
        for (int fd : kept) ::close(fd);
        fmt::print("round trip, {} host thread(s): action p50 {:.1f} us p99 {:.1f} us | "
                   "GET /version p50 {:.1f} us p99 {:.1f} us | ratio p50 {:.2f} p99 {:.2f} "
                   "(process threads: {} before, {} after the actions)\n",
                   threads, a.p50, a.p99, v.p50, v.p99, a.p50 / v.p50, a.p99 / v.p99, engine_threads,
                   task_threads);
      }
      const int conn_threads = 8;
      double none = ConnectionsPerSecond(mixed, origin.Port(), connections, conn_threads);
      setEventListener(&g_event_tag);
      g_events = 0;
      double with = ConnectionsPerSecond(mixed, origin.Port(), connections, conn_threads);
      long events = g_events.load();
      setEventListener(nullptr);
      double none2 = ConnectionsPerSecond(mixed, origin.Port(), connections, conn_threads);
      double base_rate = (none + none2) / 2;
      fmt::print("connections/s through the mixed port ({} connections, {} client threads): "
                 "no listener {:.0f} (runs {:.0f}, {:.0f}), event listener {:.0f} ({} events) | "
                 "ratio {:.2f}\n",
                 connections, conn_threads, base_rate, none, none2, with, events,
                 with / base_rate);
    }

    stopProxyProviders();
    std::string r = Action(R"({"id":"s","method":"shutdown"})");
    if (r.find("\"data\":true") == std::string::npos) {
      fmt::print(stderr, "shutdown: {}\n", r);
      return 1;
    }
    if (cycle == 1 || cycle == 10 || cycle == 50) {
      // Task threads leave on their own after the answer; give them a moment.
      int threads = CountDir("/proc/self/task");
      for (int i = 0; i < 2000 && threads > threads0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        threads = CountDir("/proc/self/task");
      }
      figures.push_back({cycle, threads, CountDir("/proc/self/fd"), RssKiB()});
    }
  }

  auto s = Summarize(setup_ms);
  auto p = Summarize(pandro_ms);
  fmt::print("start to first proxied request: quickSetup p50 {:.1f} ms (n={}, min {:.1f}) | "
             "pandro p50 {:.1f} ms (n={}, min {:.1f}) | ratio {:.2f}\n",
             s.p50, s.n, *std::min_element(setup_ms.begin(), setup_ms.end()), p.p50, p.n,
             *std::min_element(pandro_ms.begin(), pandro_ms.end()), s.p50 / p.p50);
  fmt::print("before set-up: threads {}, descriptors {}, RSS {} KiB\n", threads0, fds0, rss0);
  for (const auto& f : figures) {
    fmt::print("after {:>2} cycle(s): threads {}, descriptors {}, RSS {} KiB\n", f.cycle,
               f.threads, f.fds, f.rss);
  }
  std::filesystem::remove_all(base);
  return 0;
}
