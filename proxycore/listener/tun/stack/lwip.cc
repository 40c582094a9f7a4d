#include "proxycore/listener/tun/stack/lwip.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <link.h>
#include <string>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

// glibc's <netinet/tcp.h> has a TCP_MSS of its own.
#undef TCP_MSS
extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip6.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quarl::tunstack::lwip {
namespace {

// Every lwIP entry point and global our code uses.
#define QUARL_LWIP_ENTRIES(X) \
  X(lwip_init) \
  X(sys_check_timeouts) \
  X(sys_timeouts_sleeptime) \
  X(tcp_abort) \
  X(pbuf_alloc) \
  X(pbuf_copy_partial) \
  X(pbuf_free) \
  X(tcp_arg) \
  X(tcp_recv) \
  X(tcp_sent) \
  X(tcp_err) \
  X(tcp_recved) \
  X(tcp_update_rcv_ann_wnd) \
  X(tcp_output) \
  X(tcp_rexmit) \
  X(tcp_new_ip_type) \
  X(tcp_bind_netif) \
  X(tcp_bind) \
  X(tcp_close) \
  X(tcp_listen_with_backlog_and_err) \
  X(tcp_accept) \
  X(ip4_reass) \
  X(ip6_reass) \
  X(pbuf_remove_header) \
  X(netif_add) \
  X(ip_input) \
  X(netif_ip6_addr_set) \
  X(netif_ip6_addr_set_state) \
  X(netif_set_up) \
  X(netif_set_link_up) \
  X(netif_remove) \
  X(netif_get_by_index) \
  X(tcp_write) \
  X(tcp_connect) \
  X(tcp_shutdown) \
  X(tcp_active_pcbs) \
  X(tcp_tw_pcbs) \
  X(tcp_ticks) \
  X(ip_data)

// The entry points and globals of one loaded copy of lwIP. Nothing below
// links against lwIP: every call goes through the table of the core whose
// lock (or whose data) the thread is working with, set by `Using`.
struct Api {
#define QUARL_LWIP_ENTRY(name) decltype(&::name) name = nullptr;
  QUARL_LWIP_ENTRIES(QUARL_LWIP_ENTRY)
#undef QUARL_LWIP_ENTRY
};

// Fills `api` from the loaded library `h`: the first name missing, or null.
const char* ResolveApi(void* h, Api& api) {
#define QUARL_LWIP_ENTRY(name)                                          \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(h, #name)); \
  if (!api.name) return #name;
  QUARL_LWIP_ENTRIES(QUARL_LWIP_ENTRY)
#undef QUARL_LWIP_ENTRY
  return nullptr;
}

thread_local const Api* g_api = nullptr;
inline const Api& A() { return *g_api; }

// Makes `api` the current table of this thread for the scope.
class Using {
 public:
  explicit Using(const Api& api) : prev_(std::exchange(g_api, &api)) {}
  ~Using() { g_api = prev_; }
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;

 private:
  const Api* prev_;
};

}  // namespace
}  // namespace quarl::tunstack::lwip

// From here on lwIP's names are the current core's.
#define lwip_init(...) (::quarl::tunstack::lwip::A().lwip_init(__VA_ARGS__))
#define sys_check_timeouts(...) (::quarl::tunstack::lwip::A().sys_check_timeouts(__VA_ARGS__))
#define sys_timeouts_sleeptime(...) (::quarl::tunstack::lwip::A().sys_timeouts_sleeptime(__VA_ARGS__))
#define tcp_abort(...) (::quarl::tunstack::lwip::A().tcp_abort(__VA_ARGS__))
#define pbuf_alloc(...) (::quarl::tunstack::lwip::A().pbuf_alloc(__VA_ARGS__))
#define pbuf_copy_partial(...) (::quarl::tunstack::lwip::A().pbuf_copy_partial(__VA_ARGS__))
#define pbuf_free(...) (::quarl::tunstack::lwip::A().pbuf_free(__VA_ARGS__))
#define tcp_arg(...) (::quarl::tunstack::lwip::A().tcp_arg(__VA_ARGS__))
#define tcp_recv(...) (::quarl::tunstack::lwip::A().tcp_recv(__VA_ARGS__))
#define tcp_sent(...) (::quarl::tunstack::lwip::A().tcp_sent(__VA_ARGS__))
#define tcp_err(...) (::quarl::tunstack::lwip::A().tcp_err(__VA_ARGS__))
#define tcp_recved(...) (::quarl::tunstack::lwip::A().tcp_recved(__VA_ARGS__))
#define tcp_update_rcv_ann_wnd(...) (::quarl::tunstack::lwip::A().tcp_update_rcv_ann_wnd(__VA_ARGS__))
#define tcp_output(...) (::quarl::tunstack::lwip::A().tcp_output(__VA_ARGS__))
#define tcp_rexmit(...) (::quarl::tunstack::lwip::A().tcp_rexmit(__VA_ARGS__))
#define tcp_new_ip_type(...) (::quarl::tunstack::lwip::A().tcp_new_ip_type(__VA_ARGS__))
#define tcp_bind_netif(...) (::quarl::tunstack::lwip::A().tcp_bind_netif(__VA_ARGS__))
#define tcp_bind(...) (::quarl::tunstack::lwip::A().tcp_bind(__VA_ARGS__))
#define tcp_close(...) (::quarl::tunstack::lwip::A().tcp_close(__VA_ARGS__))
#define tcp_listen_with_backlog_and_err(...) (::quarl::tunstack::lwip::A().tcp_listen_with_backlog_and_err(__VA_ARGS__))
#define tcp_accept(...) (::quarl::tunstack::lwip::A().tcp_accept(__VA_ARGS__))
#define ip4_reass(...) (::quarl::tunstack::lwip::A().ip4_reass(__VA_ARGS__))
#define ip6_reass(...) (::quarl::tunstack::lwip::A().ip6_reass(__VA_ARGS__))
#define pbuf_remove_header(...) (::quarl::tunstack::lwip::A().pbuf_remove_header(__VA_ARGS__))
#define netif_add(...) (::quarl::tunstack::lwip::A().netif_add(__VA_ARGS__))
#define netif_ip6_addr_set(...) (::quarl::tunstack::lwip::A().netif_ip6_addr_set(__VA_ARGS__))
#define netif_ip6_addr_set_state(...) (::quarl::tunstack::lwip::A().netif_ip6_addr_set_state(__VA_ARGS__))
#define netif_set_up(...) (::quarl::tunstack::lwip::A().netif_set_up(__VA_ARGS__))
#define netif_set_link_up(...) (::quarl::tunstack::lwip::A().netif_set_link_up(__VA_ARGS__))
#define netif_remove(...) (::quarl::tunstack::lwip::A().netif_remove(__VA_ARGS__))
#define netif_get_by_index(...) (::quarl::tunstack::lwip::A().netif_get_by_index(__VA_ARGS__))
#define tcp_write(...) (::quarl::tunstack::lwip::A().tcp_write(__VA_ARGS__))
#define tcp_connect(...) (::quarl::tunstack::lwip::A().tcp_connect(__VA_ARGS__))
#define tcp_shutdown(...) (::quarl::tunstack::lwip::A().tcp_shutdown(__VA_ARGS__))
#define tcp_active_pcbs (*::quarl::tunstack::lwip::A().tcp_active_pcbs)
#define tcp_tw_pcbs (*::quarl::tunstack::lwip::A().tcp_tw_pcbs)
#define tcp_ticks (*::quarl::tunstack::lwip::A().tcp_ticks)
#define ip_data (*::quarl::tunstack::lwip::A().ip_data)

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/net/event.h"
#include "proxycore/log/log.h"

namespace quarl::tunstack::lwip {

// Spins up to kSpin for the lock before it sleeps: lwIP's critical sections
// take a few microseconds and are wanted by the stacks' read threads and
// by every connection's reader and writer at once. Sleeping at once (or
// after the adaptive mutex's short spin) lined them up: each release woke
// one sleeper, which took longer to be scheduled than the section it ran
// (eight iperf3 streams through the userspace stack: 3.3-3.7 Gbit/s
// sleeping, 4.7-7.7 spinning, same machine and run). Waiters spin on a
// flag, not on the mutex's cache line.
class CoreMutex {
 public:
  static constexpr auto kSpin = std::chrono::microseconds(20);
  CoreMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  void lock() {
    if (pthread_mutex_trylock(&m_) != 0) Wait();
    held_.store(true, std::memory_order_relaxed);
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&m_);
  }

 private:
  void Wait() {
    static const bool alone = std::thread::hardware_concurrency() < 2;
    if (!alone) {
      const auto until = std::chrono::steady_clock::now() + kSpin;
      for (unsigned i = 1;; ++i) {
        if (!held_.load(std::memory_order_relaxed) && pthread_mutex_trylock(&m_) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
      }
    }
    pthread_mutex_lock(&m_);
  }
  pthread_mutex_t m_;
  std::atomic<bool> held_{false};
};

namespace {

// lwIP's timers run every TCP_SLOW_INTERVAL ms on its tick counter: 5 s of
// TIME_WAIT instead of its 2 * TCP_MSL for a pcb no endpoint took into its
// table (see TakeTimeWait).
constexpr uint32_t kTimeWaitTicks = 5000 / TCP_SLOW_INTERVAL;
// How long a closed connection's last segments are still answered (what
// lwIP's TIME_WAIT does, here kept out of its pcb lists).
constexpr auto kTimeWait = std::chrono::seconds(5);
// Read bytes credited to the window at once (a quarter window: lwIP only
// announces updates of a few segments anyway).
constexpr size_t kCreditStep = 16384;

// Packets lwIP sent while the lock was held, written into the device once
// it is released (device writes stay out of the critical section), and the
// connections' events fired meanwhile (waking a reader or writer is a
// system call and a scheduler pass: under the lock, every thread that wants
// it waited for that too).
struct Writer {
  std::function<void(std::span<const uint8_t>)> write;
  std::function<void()> flush;  // may be empty
};

// Writes packets in order, each with its endpoint's writer, and lets each
// writer flush after its run of packets.
template <typename Items, typename Skip>
void WriteRuns(Items& items, size_t n, Skip&& skip) {
  const Writer* run = nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (skip(i)) continue;
    const Writer* w = items[i].first.get();
    if (run && run != w && run->flush) run->flush();
    run = w;
    w->write(items[i].second);
  }
  if (run && run->flush) run->flush();
}
// A thread's outbox goes before the objects with static lifetime: what such
// an object's destructor makes lwIP send is written at once.
thread_local bool g_outbox_gone = false;
struct Outbox {
  ~Outbox() { g_outbox_gone = true; }
  std::vector<std::pair<std::shared_ptr<const Writer>, std::vector<uint8_t>>> items;
  size_t n = 0;
  std::vector<net::EventPtr> fire;
};
thread_local Outbox g_outbox;

// Fires `ev` once the lwIP lock is released (every holder flushes).
void FireLater(net::EventPtr ev) {
  if (g_outbox_gone) {
    ev->Fire();
    return;
  }
  g_outbox.fire.push_back(std::move(ev));
}

// A TCP segment's flow (addresses and ports) and acknowledgement number,
// when it is a bare acknowledgement: only ACK set, no data, no options
// beyond what fits a plain header's 60 bytes.
struct BareAck {
  std::array<uint8_t, 36> flow{};
  size_t flow_len = 0;
  uint32_t ack = 0;
};

std::optional<BareAck> ParseBareAck(std::span<const uint8_t> b) {
  if (b.size() < 40) return std::nullopt;
  BareAck a;
  size_t tcp = 0, len = 0;
  if ((b[0] >> 4) == 4) {
    tcp = size_t{b[0] & 0x0Fu} * 4;
    if (b[9] != IP_PROTO_TCP || tcp < 20) return std::nullopt;
    len = packet::Get16(b.data() + 2);
    std::memcpy(a.flow.data(), b.data() + 12, 8);
    a.flow_len = 8;
  } else {
    tcp = IP6_HLEN;
    if (b[6] != IP_PROTO_TCP) return std::nullopt;
    len = IP6_HLEN + packet::Get16(b.data() + 4);
    std::memcpy(a.flow.data(), b.data() + 8, 32);
    a.flow_len = 32;
  }
  if (b.size() < tcp + 20 || len > b.size()) return std::nullopt;
  if (b[tcp + 13] != TCP_ACK || len != tcp + static_cast<size_t>(b[tcp + 12] >> 4) * 4)
    return std::nullopt;
  std::memcpy(a.flow.data() + a.flow_len, b.data() + tcp, 4);
  a.flow_len += 4;
  a.ack = packet::Get32(b.data() + tcp + 8);
  return a;
}

// Marks the bare acknowledgements of the outbox that a later one of the
// same flow acknowledges more than: lwIP acknowledges every second segment,
// and of a batch handed in at once only the newest acknowledgement (with
// the newest window) needs to travel. Duplicates (the same number, which
// ask for a retransmission) all go.
void ThinAcks(Outbox& o, std::vector<bool>& skip) {
  skip.assign(o.n, false);
  if (o.n < 2) return;
  std::vector<std::pair<BareAck, const Writer*>> newest;
  for (size_t i = o.n; i-- > 0;) {
    auto a = ParseBareAck(o.items[i].second);
    if (!a) continue;
    const Writer* w = o.items[i].first.get();
    auto it = std::find_if(newest.begin(), newest.end(), [&](const auto& e) {
      return e.second == w && e.first.flow_len == a->flow_len &&
             std::memcmp(e.first.flow.data(), a->flow.data(), a->flow_len) == 0;
    });
    if (it == newest.end()) {
      newest.emplace_back(*a, w);
    } else if (static_cast<int32_t>(it->first.ack - a->ack) > 0) {
      skip[i] = true;
    }
  }
}

// A private core's packets on their way to its tunnel, in the order lwIP
// sent them. A thread's outbox joins the line before the lwIP lock is
// released, and one thread at a time writes the line out: two threads that
// each wrote what they had in hand after the lock (the read loop its
// acknowledgements' answers, a writer its new segments) sent a flow's
// segments out of order, which the peer took for losses (duplicate
// acknowledgements, and lwIP, without SACK, halved its window for each).
// The shared core's threads still write their own outboxes: with one line,
// eight streams through a TUN stack measured 15-20% slower (its device
// writes no longer in parallel), and the kernel on the other side sorts a
// few segments out of order with SACK.
struct OutLine {
  bool used = false;
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<const Writer>, std::vector<uint8_t>>> items;
  // Buffers written out, kept for the outboxes to fill again.
  std::vector<std::vector<uint8_t>> spare;
  bool writing = false;
};

// Under the lwIP lock: the outbox's packets (acknowledgements thinned) go
// to the end of the line.
void StageOutbox(OutLine& line) {
  if (g_outbox_gone || !line.used) return;
  Outbox& o = g_outbox;
  if (o.n == 0) return;
  std::vector<bool> skip;
  ThinAcks(o, skip);
  std::lock_guard lk(line.mu);
  for (size_t i = 0; i < o.n; ++i) {
    auto& [w, bytes] = o.items[i];
    if (i >= skip.size() || !skip[i]) {
      line.items.emplace_back(std::move(w), std::move(bytes));
      bytes.clear();
      if (!line.spare.empty()) {
        bytes = std::move(line.spare.back());
        line.spare.pop_back();
      }
    }
    w.reset();
  }
  o.n = 0;
}

// After the lock: wakes who the pass woke, then writes the line unless
// another thread is at it (which writes what was added meanwhile too); on
// the shared core, the thread's own outbox.
void FlushOutbox(OutLine& line) {
  if (g_outbox_gone) return;
  Outbox& o = g_outbox;
  // Woken first: the device writes below run the client's side inline.
  for (auto& ev : o.fire) ev->Fire();
  o.fire.clear();
  if (!line.used) {
    std::vector<bool> skip;
    ThinAcks(o, skip);
    WriteRuns(o.items, o.n, [&](size_t i) { return i < skip.size() && skip[i]; });
    for (size_t i = 0; i < o.n; ++i) o.items[i].first.reset();
    o.n = 0;
    return;
  }
  std::vector<std::pair<std::shared_ptr<const Writer>, std::vector<uint8_t>>> batch;
  std::unique_lock lk(line.mu);
  if (line.writing) return;
  line.writing = true;
  while (!line.items.empty()) {
    batch.swap(line.items);
    lk.unlock();
    // A write may hand lwIP more (a test's loopback): that joins the line
    // and is written by this loop.
    WriteRuns(batch, batch.size(), [](size_t) { return false; });
    lk.lock();
    for (auto& [w, bytes] : batch) {
      if (line.spare.size() < 256) {
        bytes.clear();
        line.spare.push_back(std::move(bytes));
      }
    }
    batch.clear();
  }
  line.writing = false;
}

void CutTimeWait() {
  for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr;) {
    tcp_pcb* next = p->next;
    if (static_cast<uint32_t>(tcp_ticks - p->tmr) > kTimeWaitTicks) tcp_abort(p);
    p = next;
  }
}

}  // namespace

// One loaded copy of lwIP: its table, its lock and the thread of ours that
// drives its timers (woken at lwIP's next timeout, at least every 50 ms).
class Core : public std::enable_shared_from_this<Core> {
 public:
  // The system's library itself (`copy` false) or a private copy of it.
  static Result<std::shared_ptr<Core>> Load(bool copy);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Api api;
  CoreMutex mu;
  OutLine out;

 private:
  Core() = default;
  struct Ticker {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
  };
  void* handle_ = nullptr;
  int fd_ = -1;
  bool private_ = false;
  std::shared_ptr<Ticker> ticker_ = std::make_shared<Ticker>();
  std::thread timer_;
};

namespace {

std::mutex g_load_mu;
size_t g_private_cores = 0;  // under g_load_mu

// Where the system's lwIP was loaded from (set with the shared core).
std::string g_library_path;

// A private copy of the library at `path`: a sealed-off memory file of its
// bytes, loaded under a name of its own (the dynamic loader takes a file it
// already has, by name or by inode, for the same object). The file stays
// open while the copy is loaded, so no later copy gets the same name.
Result<std::pair<void*, int>> LoadCopy(const std::string& path) {
  const int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return Unexpected(Error("lwip: open " + path + ": " + std::strerror(errno)));
  const int fd = ::memfd_create("quarl-lwip", MFD_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    ::close(src);
    return Unexpected(Error(std::string("lwip: memfd_create: ") + std::strerror(e)));
  }
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(src, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    bool ok = n > 0;
    for (ssize_t off = 0; ok && off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      off += w > 0 ? w : 0;
    }
    if (!ok) {
      ::close(src);
      ::close(fd);
      return Unexpected(Error("lwip: cannot copy " + path));
    }
  }
  ::close(src);
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    ::close(fd);
    return Unexpected(Error(std::string("lwip: load copy: ") + (e ? e : "unknown error")));
  }
  return std::pair{h, fd};
}

}  // namespace

Result<std::shared_ptr<Core>> Core::Load(bool copy) {
  std::shared_ptr<Core> c(new Core());
  {
    std::lock_guard lk(g_load_mu);
    if (!copy) {
      c->handle_ = ::dlopen("liblwip.so.0", RTLD_NOW | RTLD_LOCAL);
      if (!c->handle_) {
        const char* e = ::dlerror();
        return Unexpected(Error(std::string("lwip: ") + (e ? e : "cannot load liblwip.so.0")));
      }
      link_map* lm = nullptr;
      if (::dlinfo(c->handle_, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name)
        g_library_path = lm->l_name;
    } else {
      // A copy's references to lwIP's globals bind to the first definition
      // in the process's global scope: with lwIP linked in there, the copies
      // would share its state under locks of their own.
      if (g_library_path.empty() || ::dlsym(RTLD_DEFAULT, "tcp_active_pcbs") != nullptr)
        return Unexpected(Error("lwip: no private copy (lwIP is linked into the process)"));
      auto h = LoadCopy(g_library_path);
      if (!h) return Unexpected(h.error());
      std::tie(c->handle_, c->fd_) = *h;
      c->private_ = true;
      c->out.used = true;
      ++g_private_cores;
    }
  }
  const char* missing = ResolveApi(c->handle_, c->api);
  if (missing) return Unexpected(Error(std::string("lwip: no symbol ") + missing));
  {
    Using use(c->api);
    std::lock_guard lk(c->mu);
    lwip_init();
  }
  std::weak_ptr<Core> weak = c;
  c->timer_ = std::thread([weak, ticker = c->ticker_] {
    for (;;) {
      uint32_t sleep = 0;
      {
        auto self = weak.lock();
        if (!self) return;
        Using use(self->api);
        {
          std::lock_guard lk(self->mu);
          sys_check_timeouts();
          CutTimeWait();
          sleep = sys_timeouts_sleeptime();
          StageOutbox(self->out);
        }
        FlushOutbox(self->out);
        // The last reference may go here: the destructor then leaves this
        // thread to end alone, touching nothing of the core.
      }
      std::unique_lock lk(ticker->m);
      if (ticker->cv.wait_for(lk, std::chrono::milliseconds(std::clamp<uint32_t>(sleep, 1, 50)),
                              [&] { return ticker->stop; }))
        return;
    }
  });
  return c;
}

Core::~Core() {
  {
    std::lock_guard lk(ticker_->m);
    ticker_->stop = true;
  }
  ticker_->cv.notify_all();
  if (timer_.joinable()) {
    if (timer_.get_id() == std::this_thread::get_id()) {
      timer_.detach();
    } else {
      timer_.join();
    }
  }
  if (private_) {
    // (Private instances go back to their pool instead, see PrivateCore.)
    std::lock_guard lk(g_load_mu);
    ::dlclose(handle_);
    ::close(fd_);
    --g_private_cores;
  }
}

std::shared_ptr<Core> SharedCore() {
  static const std::shared_ptr<Core> core = [] {
    auto c = Core::Load(false);
    if (!c) {
      log::Errorln("[lwIP] {}", c.error().Message());
      return std::shared_ptr<Core>();
    }
    return *c;
  }();
  return core;
}

namespace {

// Private instances nobody uses, kept for the next one asked for: lwIP's
// cyclic timers stay allocated for as long as it runs (its timeout list
// lives in the copy's globals), so unloading a copy would lose them. A
// returned instance has nothing else left: its endpoints' pcbs, pbufs and
// interfaces went when they closed. Never destroyed (nor its instances).
struct Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<Core>> idle;
  size_t in_use = 0;
};

Pool& ThePool() {
  static auto* pool = new Pool();
  return *pool;
}

}  // namespace

std::shared_ptr<Core> PrivateCore() {
  auto shared = SharedCore();
  if (!shared) return nullptr;
  Pool& pool = ThePool();
  std::shared_ptr<Core> real;
  {
    std::lock_guard lk(pool.mu);
    if (!pool.idle.empty()) {
      real = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (!real) {
    auto c = Core::Load(true);
    if (!c) {
      static std::once_flag once;
      std::call_once(once, [&] { log::Warnln("[lwIP] {}; stacks share one instance", c.error().Message()); });
      return shared;
    }
    real = *c;
  }
  Core* raw = real.get();
  std::lock_guard lk(pool.mu);
  ++pool.in_use;
  // The last user's release puts the instance back.
  return std::shared_ptr<Core>(raw, [real = std::move(real)](Core*) mutable {
    Pool& p = ThePool();
    std::lock_guard lk(p.mu);
    --p.in_use;
    p.idle.push_back(std::move(real));
  });
}

bool Distinct(const Core& a, const Core& b) { return a.api.lwip_init != b.api.lwip_init; }

size_t PrivateCores() {
  Pool& p = ThePool();
  std::lock_guard lk(p.mu);
  return p.in_use;
}

size_t LoadedCores() {
  std::lock_guard lk(g_load_mu);
  return g_private_cores;
}

namespace {

// A core's lock; what lwIP sent under it is written out on release.
class Locked {
 public:
  explicit Locked(Core& c) : c_(c), use_(c.api) { c_.mu.lock(); }
  ~Locked() { unlock(); }
  void unlock() {
    if (!held_) return;
    held_ = false;
    StageOutbox(c_.out);
    c_.mu.unlock();
    FlushOutbox(c_.out);
  }

 private:
  Core& c_;
  Using use_;
  bool held_ = true;
};

// An event that can be waited on again and again: Notify (under the lwIP
// lock) arms a fresh one and wakes everyone waiting on the current one once
// the lock is released.
class Signal {
 public:
  net::EventPtr Current() {
    std::lock_guard lk(mu_);
    return ev_;
  }
  void Notify() {
    net::EventPtr old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(ev_, std::make_shared<net::Event>());
    }
    FireLater(std::move(old));
  }

 private:
  std::mutex mu_;
  net::EventPtr ev_ = std::make_shared<net::Event>();
};

void PutAddr(ip_addr_t& out, const netip::Addr& a) {
  std::memset(&out, 0, sizeof out);
  if (a.Is4()) {
    auto b = a.As4();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  } else {
    auto b = a.As16();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
}

pbuf* Copy(std::span<const uint8_t> b) {
  if (b.size() > 0xFFFF) return nullptr;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(b.size()), PBUF_RAM);
  if (p) std::memcpy(p->payload, b.data(), b.size());
  return p;
}

std::vector<uint8_t> Bytes(pbuf* p) {
  std::vector<uint8_t> out(p->tot_len);
  pbuf_copy_partial(p, out.data(), p->tot_len, 0);
  return out;
}

std::atomic<size_t> g_live{0};

// A connection of an endpoint by its peer's family and port (the NAT in
// front gives every flow a port of its own).
uint32_t PeerKey(bool v6, uint16_t peer_port) { return (v6 ? 0x10000u : 0u) | peer_port; }

// The length an IP packet's header gives (IPv4 total, IPv6 header + payload).
size_t IPLength(std::span<const uint8_t> b, bool v6) {
  return v6 ? IP6_HLEN + packet::Get16(b.data() + 4) : packet::Get16(b.data() + 2);
}

}  // namespace

struct ConnState {
  explicit ConnState(std::shared_ptr<Core> c) : core(std::move(c)) { ++g_live; }
  ~ConnState() {
    Using use(core->api);
    for (pbuf* p : rx) pbuf_free(p);
    --g_live;
  }
  // The lwIP instance of the pcb and the pbufs (kept while they are).
  const std::shared_ptr<Core> core;
  // All below under the lwIP lock; the flags a reader needs (eof, err,
  // closed, detached, read_waiting) are written under rx_mu as well.
  tcp_pcb* pcb = nullptr;
  TCPEndpoint::Impl* ep = nullptr;
  uint32_t key = 0;  // in ep->by_port
  // The received data, under rx_mu too: readers take it without the lwIP
  // lock and credit the window in steps (lwIP announces no smaller ones).
  CoreMutex rx_mu;
  std::deque<pbuf*> rx;
  size_t rx_off = 0;
  size_t uncredited = 0;
  bool eof = false, wr_shut = false, closed = false;
  bool detached = false;
  bool connected = false;  // a connection of our own, once established
  bool read_waiting = false, write_waiting = false;
  // The receive window this connection may open up to (lwIP's own unless
  // its endpoint asks for more).
  uint32_t max_window = TCP_WND;
  // Fast recovery: whether lwIP retransmitted for duplicate
  // acknowledgements and what had been sent by then (see Recover).
  bool recovering = false;
  uint32_t recover = 0;
  std::optional<Error> err;
  // Keeps the state alive while lwIP holds it as its callback argument.
  std::shared_ptr<ConnState> self;
  Signal readable, writable;
};

struct TCPEndpoint::Impl {
  std::shared_ptr<Core> core;
  Callbacks cb;
  // The window of connections opened here (0: lwIP's) and its scale shift.
  uint32_t window = 0;
  // Their send buffer (0: lwIP's).
  uint32_t send_buffer = 0;
  uint8_t window_scale = 0;
  std::shared_ptr<const Writer> writer;
  netif nif{};
  bool added = false, closing = false, closed = false;
  tcp_pcb* listen4 = nullptr;
  tcp_pcb* listen6 = nullptr;
  std::set<ConnState*> conns;
  struct Accepted {
    std::shared_ptr<ConnState> state;
    uint16_t port;
    bool v6;
  };
  std::vector<Accepted> accepted;
  // Connections lwIP took to TIME_WAIT, by the peer's port and family: their
  // pcbs are freed at once (lwIP walks its TIME_WAIT pcbs for every segment
  // it does not find among the open ones, such as each SYN), and a
  // retransmitted FIN or data segment of one is acknowledged from here. A
  // new connection from the same client never reuses the peer port while
  // the entry lives: the NAT in front hands it a port of its own.
  struct TimeWait {
    uint32_t snd_nxt, rcv_nxt;
    uint16_t wnd;
    std::chrono::steady_clock::time_point until;
  };
  std::unordered_map<uint32_t, TimeWait> time_wait;
  std::deque<std::pair<uint32_t, std::chrono::steady_clock::time_point>> time_wait_order;
  // The accepted connections by the peer's port and family (as time_wait):
  // an acknowledgement that changes nothing for an idle one (the answer to
  // a keep-alive probe) is taken here, since lwIP looks for its pcb along
  // the list of every open one (with 10,000 idle flows, their probes' answers
  // alone kept two cores busy).
  std::unordered_map<uint32_t, ConnState*> by_port;
  // TCP timestamps, which this lwIP is built without, added from outside
  // for connections whose SYN offered them: by peer key, whether the
  // connection has them and the client's latest timestamp, echoed in every
  // segment lwIP sends it. Without them a client's TIME_WAIT sockets cannot
  // be reused early (`tcp_tw_reuse` needs their timestamps): a client that
  // opens thousands of connections to one server a second ran out of ports
  // and slowed from ~8,000 to under 1,000 connections a second. Allocated on
  // the first SYN that offers them (a slot per peer key, overwritten by the
  // next SYN on it).
  std::vector<uint32_t> ts_recent;
  std::vector<bool> ts_on;
};

namespace {

// The pcb stops calling back; lwIP finishes what remains of it alone. The
// state may be freed when the caller's reference is the last one.
std::shared_ptr<ConnState> Detach(ConnState* s) {
  if (s->pcb) {
    tcp_arg(s->pcb, nullptr);
    tcp_recv(s->pcb, nullptr);
    tcp_sent(s->pcb, nullptr);
    tcp_err(s->pcb, nullptr);
    s->pcb = nullptr;
  }
  {
    std::lock_guard rl(s->rx_mu);
    s->detached = true;
  }
  if (s->ep) {
    s->ep->conns.erase(s);
    auto it = s->ep->by_port.find(s->key);
    if (it != s->ep->by_port.end() && it->second == s) s->ep->by_port.erase(it);
  }
  s->ep = nullptr;
  s->readable.Notify();
  s->writable.Notify();
  return std::move(s->self);
}

// tcp_recved, without its cap at lwIP's built-in window for a connection
// with a larger one.
void Credit(ConnState* s, size_t n) {
  tcp_pcb* pcb = s->pcb;
  if (!pcb || n == 0) return;
  if (s->max_window <= TCP_WND) {
    tcp_recved(pcb, static_cast<tcpwnd_size_t>(n));
    return;
  }
  pcb->rcv_wnd = static_cast<tcpwnd_size_t>(
      std::min<uint64_t>(uint64_t{pcb->rcv_wnd} + n, s->max_window));
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* s = static_cast<ConnState*>(arg);
  if (!s) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    {
      std::lock_guard rl(s->rx_mu);
      s->eof = true;
    }
    s->readable.Notify();
    // Both directions are closed: nothing more to do with the pcb.
    if (s->wr_shut) auto keep = Detach(s);
    return ERR_OK;
  }
  bool waiting = false;
  {
    std::lock_guard rl(s->rx_mu);
    s->rx.push_back(p);
    waiting = std::exchange(s->read_waiting, false);
  }
  if (waiting) s->readable.Notify();
  return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb*, u16_t) {
  auto* s = static_cast<ConnState*>(arg);
  if (s && std::exchange(s->write_waiting, false)) s->writable.Notify();
  return ERR_OK;
}

// The pcb is already freed.
void OnErr(void* arg, err_t err) {
  auto* s = static_cast<ConnState*>(arg);
  if (!s) return;
  s->pcb = nullptr;
  {
    std::lock_guard rl(s->rx_mu);
    if (err == ERR_RST) {
      s->err = Error("connection reset by peer");
    } else if (err != ERR_CLSD) {
      s->err = Error("connection aborted");
    }
  }
  auto keep = Detach(s);
}

err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* ep = static_cast<TCPEndpoint::Impl*>(arg);
  if (err != ERR_OK || pcb == nullptr || ep == nullptr) return ERR_VAL;
  auto s = std::make_shared<ConnState>(ep->core);
  s->pcb = pcb;
  s->ep = ep;
  s->self = s;
  ep->conns.insert(s.get());
  s->key = PeerKey(IP_IS_V6_VAL(pcb->remote_ip), pcb->remote_port);
  ep->by_port[s->key] = s.get();
  tcp_arg(pcb, s.get());
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_nagle_disable(pcb);
  // Keep-alive probes also keep the flow's NAT entry fresh.
  ip_set_option(pcb, SOF_KEEPALIVE);
  pcb->keep_idle = 15000;
  pcb->keep_intvl = 15000;
  ep->accepted.push_back({std::move(s), pcb->remote_port, IP_IS_V6_VAL(pcb->remote_ip)});
  return ERR_OK;
}

// The TCP header of an IP packet lwIP sends or takes (no extension
// headers): its offset, or 0.
size_t TCPOffset(std::span<const uint8_t> b) {
  if (b.size() < 40) return 0;
  if ((b[0] >> 4) == 4) {
    const size_t h = size_t{b[0] & 0x0Fu} * 4;
    return b[9] == IP_PROTO_TCP && h >= 20 && b.size() >= h + 20 ? h : 0;
  }
  return b[6] == IP_PROTO_TCP && b.size() >= IP6_HLEN + 20 ? IP6_HLEN : 0;
}

// The option `kind` of length `len` in the TCP header at `tcp`: the offset
// of its value, or 0.
size_t OptionAt(std::span<const uint8_t> b, size_t tcp, uint8_t want, uint8_t len) {
  const size_t end = std::min(b.size(), tcp + static_cast<size_t>(b[tcp + 12] >> 4) * 4);
  for (size_t i = tcp + 20; i < end;) {
    const uint8_t kind = b[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= end || b[i + 1] < 2) break;
    if (kind == want && b[i + 1] == len && i + len <= end) return i + 2;
    i += b[i + 1];
  }
  return 0;
}

size_t MssOption(std::span<const uint8_t> b, size_t tcp) { return OptionAt(b, tcp, 2, 4); }
size_t TimestampOption(std::span<const uint8_t> b, size_t tcp) { return OptionAt(b, tcp, 8, 10); }

// The largest segment the interface carries for the family.
uint16_t InterfaceMss(const netif* nif, bool v6) {
  return static_cast<uint16_t>(std::max<int>(nif->mtu - (v6 ? 60 : 40), 536));
}

// lwIP announces no larger MSS than it was built with (a small one for an
// interface of a 9000-byte MTU); it takes larger segments all the same, so
// its SYN-ACK announces what the interface carries: a sixth of the segments
// for a bulk upload.
void RaiseMss(const netif* nif, std::vector<uint8_t>& b) {
  const size_t tcp = TCPOffset(b);
  if (!tcp || !(b[tcp + 13] & TCP_SYN)) return;
  const size_t at = MssOption(b, tcp);
  const uint16_t mss = InterfaceMss(nif, (b[0] >> 4) == 6);
  if (!at || packet::Get16(b.data() + at) >= mss) return;
  packet::Put16(b.data() + at, mss);
  if (auto ip = packet::Parse(b)) ip->FixChecksums();
}

// Hands one packet lwIP sent (filled in by `fill`) to the stack's rewrite
// and queues it for the device, written once the lock is released.
template <typename Fill>
void Emit(TCPEndpoint::Impl* ep, Fill&& fill) {
  if (g_outbox_gone) {
    std::vector<uint8_t> buf;
    fill(buf);
    if (ep->cb.output(buf)) {
      ep->writer->write(buf);
      if (ep->writer->flush) ep->writer->flush();
    }
    return;
  }
  Outbox& o = g_outbox;
  if (o.n == o.items.size()) o.items.emplace_back();
  auto& [w, buf] = o.items[o.n];
  fill(buf);
  if (!ep->cb.output(buf)) return;
  w = ep->writer;
  ++o.n;
}

// The timestamp option added to what lwIP sends: two NOPs for alignment,
// then kind 8, length 10, TSval, TSecr.
constexpr size_t kTimestampLen = 12;

uint32_t TimestampNow() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Takes the timestamp of a segment from the peer (before lwIP sees it): a
// SYN opens or closes the slot of its peer key, a later segment of a
// connection with timestamps moves its latest timestamp forward.
void NoteTimestamp(TCPEndpoint::Impl* impl, std::span<const uint8_t> packet, size_t tcp,
                   uint8_t flags) {
  const bool syn = (flags & (TCP_SYN | TCP_ACK)) == TCP_SYN;
  if (!syn && impl->ts_on.empty()) return;
  const uint32_t key = PeerKey((packet[0] >> 4) == 6, packet::Get16(packet.data() + tcp));
  const size_t at = TimestampOption(packet, tcp);
  if (syn) {
    if (!at && impl->ts_on.empty()) return;
    if (impl->ts_on.empty()) {
      impl->ts_on.resize(0x20000);
      impl->ts_recent.resize(0x20000);
    }
    impl->ts_on[key] = at != 0;
    if (at) impl->ts_recent[key] = packet::Get32(packet.data() + at);
    return;
  }
  if (!at || !impl->ts_on[key] || (flags & TCP_RST)) return;
  const uint32_t v = packet::Get32(packet.data() + at);
  if (static_cast<int32_t>(v - impl->ts_recent[key]) > 0) impl->ts_recent[key] = v;
}

// Copies what lwIP sends into `buf`, with the timestamp option after the TCP
// options when its connection has timestamps (lengths and checksums
// updated; lwIP's segments leave room for it, see Input).
void CopyOut(TCPEndpoint::Impl* ep, pbuf* p, std::vector<uint8_t>& buf) {
  std::array<uint8_t, 120> head;
  const size_t n = pbuf_copy_partial(p, head.data(), static_cast<u16_t>(std::min<size_t>(p->tot_len, head.size())), 0);
  const std::span<const uint8_t> h(head.data(), n);
  const size_t tcp = ep->ts_on.empty() ? 0 : TCPOffset(h);
  const bool v6 = (h[0] >> 4) == 6;
  const size_t hl = tcp ? static_cast<size_t>(h[tcp + 12] >> 4) * 4 : 0;
  if (!tcp || (h[tcp + 13] & TCP_RST) || hl < 20 || hl + kTimestampLen > 60 || tcp + hl > n ||
      !ep->ts_on[PeerKey(v6, packet::Get16(h.data() + tcp + 2))]) {
    buf.resize(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    return;
  }
  const size_t at = tcp + hl;
  buf.resize(p->tot_len + kTimestampLen);
  std::memcpy(buf.data(), head.data(), at);
  pbuf_copy_partial(p, buf.data() + at + kTimestampLen, static_cast<u16_t>(p->tot_len - at),
                    static_cast<u16_t>(at));
  uint8_t* opt = buf.data() + at;
  const uint32_t key = PeerKey(v6, packet::Get16(h.data() + tcp + 2));
  const uint32_t val = TimestampNow(), ecr = ep->ts_recent[key];
  const uint8_t o[kTimestampLen] = {1, 1, 8, 10,
                                    static_cast<uint8_t>(val >> 24), static_cast<uint8_t>(val >> 16),
                                    static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val),
                                    static_cast<uint8_t>(ecr >> 24), static_cast<uint8_t>(ecr >> 16),
                                    static_cast<uint8_t>(ecr >> 8), static_cast<uint8_t>(ecr)};
  std::memcpy(opt, o, kTimestampLen);
  uint8_t* b = buf.data();
  if (v6) {
    packet::Put16(b + 4, static_cast<uint16_t>(packet::Get16(b + 4) + kTimestampLen));
  } else {
    packet::Put16(b + 2, static_cast<uint16_t>(packet::Get16(b + 2) + kTimestampLen));
    packet::Put16(b + 10, 0);
    packet::Put16(b + 10, static_cast<uint16_t>(~packet::Checksum({b, tcp})));
  }
  // The checksum takes the option's words, the longer header's offset word
  // and the longer segment in the pseudo header (RFC 1624's update).
  const uint16_t old_word = packet::Get16(b + tcp + 12);
  b[tcp + 12] = static_cast<uint8_t>(b[tcp + 12] + ((kTimestampLen / 4) << 4));
  const uint16_t new_word = packet::Get16(b + tcp + 12);
  uint16_t sum = static_cast<uint16_t>(~packet::Get16(b + tcp + 16));
  sum = packet::Combine(sum, static_cast<uint16_t>(~old_word));
  sum = packet::Combine(sum, new_word);
  sum = packet::Combine(sum, packet::Checksum({opt, kTimestampLen}));
  sum = packet::Combine(sum, static_cast<uint16_t>(kTimestampLen));
  packet::Put16(b + tcp + 16, static_cast<uint16_t>(~sum));
}

// lwIP's SYN (not its SYN-ACK) announces the endpoint's window scale
// rather than the one it was built with; the connection takes it on once
// established (OnConnected).
void RaiseWindowScale(const TCPEndpoint::Impl* ep, std::vector<uint8_t>& b) {
  if (ep->window <= TCP_WND) return;
  const size_t tcp = TCPOffset(b);
  if (!tcp || (b[tcp + 13] & (TCP_SYN | TCP_ACK)) != TCP_SYN) return;
  const size_t at = OptionAt(b, tcp, 3, 3);
  if (!at || b[at] == ep->window_scale) return;
  b[at] = ep->window_scale;
  if (auto ip = packet::Parse(b)) ip->FixChecksums();
}

err_t Output(netif* nif, pbuf* p) {
  auto* ep = static_cast<TCPEndpoint::Impl*>(nif->state);
  if (!ep || ep->closed || !ep->cb.output || !ep->writer) return ERR_OK;
  Emit(ep, [&](std::vector<uint8_t>& buf) {
    CopyOut(ep, p, buf);
    RaiseMss(nif, buf);
    RaiseWindowScale(ep, buf);
  });
  return ERR_OK;
}

err_t Output4(netif* nif, pbuf* p, const ip4_addr_t*) { return Output(nif, p); }
err_t Output6(netif* nif, pbuf* p, const ip6_addr_t*) { return Output(nif, p); }

err_t InitNetif(netif* nif) {
  nif->name[0] = 'q';
  nif->name[1] = 't';
  nif->output = Output4;
  nif->output_ip6 = Output6;
  nif->flags = 0;
  return ERR_OK;
}

tcp_pcb* Listen(TCPEndpoint::Impl* impl, const netip::Addr& local, uint16_t& port) {
  tcp_pcb* pcb = tcp_new_ip_type(local.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return nullptr;
  ip_addr_t a;
  PutAddr(a, local);
  tcp_bind_netif(pcb, &impl->nif);
  if (tcp_bind(pcb, &a, 0) != ERR_OK) {
    tcp_close(pcb);
    return nullptr;
  }
  port = pcb->local_port;
  err_t err = ERR_OK;
  tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (!l) {
    tcp_close(pcb);
    return nullptr;
  }
  tcp_arg(l, impl);
  tcp_accept(l, OnAccept);
  return l;
}

// Internal addresses of the n-th endpoint, pairs from the reserved
// 240.0.0.0/4 and the discard-only 100::/64, which no packet from the device
// may carry (lwIP would send to its own address through a loop that needs
// its tcpip thread); distinct for every endpoint alive (lwIP drops the
// connections of an address when an interface with it goes).
std::pair<netip::Addr, netip::Addr> Internal(uint32_t n, bool v6) {
  const uint32_t host = (n % (1u << 21)) * 2;
  if (!v6) {
    const uint32_t v = (240u << 24) + host + 2;
    auto mk = [](uint32_t x) {
      return netip::Addr::From4({static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                                 static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)});
    };
    return {mk(v), mk(v + 1)};
  }
  std::array<uint8_t, 16> b = {0x01, 0x00};
  auto mk = [&](uint32_t x) {
    b[12] = static_cast<uint8_t>(x >> 24);
    b[13] = static_cast<uint8_t>(x >> 16);
    b[14] = static_cast<uint8_t>(x >> 8);
    b[15] = static_cast<uint8_t>(x);
    return netip::Addr::From16(b);
  };
  return {mk(host + 2), mk(host + 3)};
}

std::atomic<uint32_t> g_endpoints{0};

}  // namespace

bool IsInternal(const netip::Addr& a) {
  if (a.Is4()) return (a.As4()[0] & 0xF0) == 240;
  auto b = a.As16();
  return b[0] == 0x01 && std::all_of(b.begin() + 1, b.begin() + 8, [](uint8_t x) { return x == 0; });
}

bool IsFragment(const packet::IP& ip) {
  if (ip.version() == 4) return ip.more_fragments() || ip.fragment_offset() != 0;
  return ip.protocol() == IP6_NEXTH_FRAGMENT;
}

std::optional<std::vector<uint8_t>> Reassemble(std::span<const uint8_t> fragment) {
  if (fragment.size() < 20) return std::nullopt;
  const bool v6 = (fragment[0] >> 4) == 6;
  if (v6 && (fragment.size() < 48 || fragment[6] != IP6_NEXTH_FRAGMENT)) return std::nullopt;
  if (!v6 && (fragment[0] & 0x0F) != 5) return std::nullopt;  // lwIP takes no options
  // lwIP answers a datagram it gives up on to its source: one of its own or
  // a loopback address would go through a loop that needs its tcpip thread.
  std::vector<uint8_t> copy(fragment.begin(), fragment.end());
  auto ip = packet::Parse(copy);
  if (!ip || !ip->source().IsGlobalUnicast() || IsInternal(ip->source())) return std::nullopt;
  auto core = SharedCore();
  if (!core) return std::nullopt;
  Locked lk(*core);
  pbuf* p = Copy(fragment);
  if (!p) return std::nullopt;
  if (!v6) {
    pbuf* whole = ip4_reass(p);
    if (!whole) return std::nullopt;
    auto out = Bytes(whole);
    pbuf_free(whole);
    return out;
  }
  // What ip6_input sets up before it hands a fragment on.
  auto* hdr = static_cast<ip6_hdr*>(p->payload);
  ip_data.current_ip6_header = hdr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip_header_tot_len = IP6_HLEN;
  ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_dest, hdr->dest);
  ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, hdr->src);
  pbuf_remove_header(p, IP6_HLEN);
  pbuf* whole = ip6_reass(p);
  ip_data.current_ip6_header = nullptr;
  ip_addr_set_zero(&ip_data.current_iphdr_dest);
  ip_addr_set_zero(&ip_data.current_iphdr_src);
  if (!whole) return std::nullopt;
  auto b = Bytes(whole);
  pbuf_free(whole);
  if (b.size() < IP6_HLEN) return std::nullopt;
  // This build (IPV6_FRAG_COPYHEADER) gives the fixed header with the
  // fragment's next header and the payload; others keep the fragment header
  // as an empty one, which goes. The payload length is the bytes' own.
  if (b[6] == IP6_NEXTH_FRAGMENT && b.size() >= IP6_HLEN + 8) {
    b[6] = b[IP6_HLEN];
    b.erase(b.begin() + IP6_HLEN, b.begin() + IP6_HLEN + 8);
  }
  packet::Put16(b.data() + 4, static_cast<uint16_t>(b.size() - IP6_HLEN));
  return b;
}

Result<std::shared_ptr<TCPEndpoint>> TCPEndpoint::Open(uint32_t mtu, Callbacks cb,
                                                       uint32_t window,
                                                       std::shared_ptr<Core> core,
                                                       uint32_t send_buffer) {
  if (!core) core = SharedCore();
  if (!core) return Unexpected(Error("lwip: cannot load liblwip.so.0"));
  std::shared_ptr<TCPEndpoint> ep(new TCPEndpoint());
  ep->impl_ = std::make_unique<Impl>();
  Impl* impl = ep->impl_.get();
  impl->core = std::move(core);
  impl->cb = std::move(cb);
  impl->send_buffer = send_buffer;
  if (window > TCP_WND) {
    // The smallest shift whose 16-bit field still covers the window (at most
    // RFC 7323's 14).
    impl->window = std::min<uint32_t>(window, 0xFFFFu << 14);
    while ((0xFFFFu << impl->window_scale) < impl->window) ++impl->window_scale;
  }
  impl->writer = std::make_shared<const Writer>(Writer{impl->cb.write, impl->cb.flush});
  const uint32_t n = g_endpoints.fetch_add(1);
  std::tie(ep->local4_, ep->peer4_) = Internal(n, false);
  std::tie(ep->local6_, ep->peer6_) = Internal(n, true);
  Locked lk(*impl->core);
  ip_addr_t a4, mask, gw;
  PutAddr(a4, ep->local4_);
  PutAddr(mask, *netip::Addr::Parse("255.255.255.255"));
  PutAddr(gw, netip::Addr::IPv4Unspecified());
  if (!netif_add(&impl->nif, ip_2_ip4(&a4), ip_2_ip4(&mask), ip_2_ip4(&gw), impl, InitNetif,
                 A().ip_input)) {
    lk.unlock();
    return Unexpected(Error("lwip: cannot add interface"));
  }
  impl->added = true;
  impl->nif.mtu = static_cast<u16_t>(std::min<uint32_t>(mtu, 65535));
#if LWIP_ND6_ALLOW_RA_UPDATES
  impl->nif.mtu6 = impl->nif.mtu;
#endif
  ip_addr_t a6;
  PutAddr(a6, ep->local6_);
  // Slot 0 (link-local) stays empty: no router solicitations.
  netif_ip6_addr_set(&impl->nif, 1, ip_2_ip6(&a6));
  netif_ip6_addr_set_state(&impl->nif, 1, IP6_ADDR_PREFERRED);
  netif_set_up(&impl->nif);
  netif_set_link_up(&impl->nif);
  impl->nif.rs_count = 0;
  impl->listen4 = Listen(impl, ep->local4_, ep->port4_);
  impl->listen6 = Listen(impl, ep->local6_, ep->port6_);
  lk.unlock();
  // A failed start leaves nothing: the endpoint's Close undoes it.
  if (!impl->listen4 || !impl->listen6) return Unexpected(Error("lwip: cannot listen"));
  return ep;
}

TCPEndpoint::~TCPEndpoint() { Close(); }

void TCPEndpoint::Close() {
  if (!impl_) return;
  std::vector<std::shared_ptr<ConnState>> gone;
  {
    Locked lk(*impl_->core);
    Impl* impl = impl_.get();
    if (impl->closing) return;
    impl->closing = true;
    for (auto& a : impl->accepted) gone.push_back(a.state);
    impl->accepted.clear();
    while (!impl->conns.empty()) {
      ConnState* s = *impl->conns.begin();
      tcp_pcb* pcb = s->pcb;
      {
        std::lock_guard rl(s->rx_mu);
        s->err = ErrClosed;
      }
      gone.push_back(Detach(s));
      if (pcb) tcp_abort(pcb);
    }
    // What lwIP still finishes alone (closing, TIME_WAIT) goes too.
    const u8_t idx = impl->added ? netif_get_index(&impl->nif) : NETIF_NO_INDEX;
    for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
      if (idx == NETIF_NO_INDEX) break;
      for (bool again = true; again;) {
        again = false;
        for (tcp_pcb* p = *list; p; p = p->next) {
          if (p->netif_idx == idx) {
            tcp_arg(p, nullptr);
            tcp_err(p, nullptr);
            tcp_abort(p);
            again = true;
            break;
          }
        }
      }
    }
    impl->time_wait.clear();
    impl->time_wait_order.clear();
    // The resets above went out; nothing more leaves.
    impl->closed = true;
    if (impl->listen4) tcp_close(impl->listen4);
    if (impl->listen6) tcp_close(impl->listen6);
    impl->listen4 = impl->listen6 = nullptr;
    if (impl->added) netif_remove(&impl->nif);
    impl->added = false;
    gone.clear();  // states freed under the lock (their pbufs)
  }
}

namespace {

// Moves the TIME_WAIT pcbs of live endpoints to their endpoints' tables.
void TakeTimeWait() {
  const auto until = std::chrono::steady_clock::now() + kTimeWait;
  for (tcp_pcb* p = tcp_tw_pcbs; p;) {
    tcp_pcb* next = p->next;
    netif* nif = netif_get_by_index(p->netif_idx);
    auto* impl = nif ? static_cast<TCPEndpoint::Impl*>(nif->state) : nullptr;
    // Only the pcbs of live endpoints (of this library's interfaces).
    if (impl && nif == &impl->nif && !impl->closing) {
      const uint32_t key = PeerKey(IP_IS_V6_VAL(p->remote_ip), p->remote_port);
      const auto wnd = std::min<uint32_t>(RCV_WND_SCALE(p, p->rcv_ann_wnd), 0xFFFF);
      impl->time_wait[key] = {p->snd_nxt, p->rcv_nxt, static_cast<uint16_t>(wnd), until};
      impl->time_wait_order.emplace_back(key, until);
      tcp_arg(p, nullptr);
      tcp_err(p, nullptr);
      // Frees a TIME_WAIT pcb without a segment to the peer.
      tcp_abort(p);
    }
    p = next;
  }
}

}  // namespace

bool TCPEndpoint::AnswerTimeWait(std::span<const uint8_t> packet, size_t tcp) {
  Impl* impl = impl_.get();
  const auto now = std::chrono::steady_clock::now();
  auto& order = impl->time_wait_order;
  while (!order.empty() && order.front().second <= now) {
    auto it = impl->time_wait.find(order.front().first);
    if (it != impl->time_wait.end() && it->second.until == order.front().second) {
      impl->time_wait.erase(it);
    }
    order.pop_front();
  }
  const bool v6 = (packet[0] >> 4) == 6;
  const uint16_t peer_port = packet::Get16(packet.data() + tcp);
  auto it = impl->time_wait.find(PeerKey(v6, peer_port));
  if (it == impl->time_wait.end()) return false;
  const uint8_t flags = packet[tcp + 13];
  if (flags & TCP_SYN) {
    // A new connection on the port: lwIP's to take.
    impl->time_wait.erase(it);
    return false;
  }
  if (flags & TCP_RST) return true;
  const size_t ip_len = IPLength(packet, v6);
  const size_t data_at = tcp + static_cast<size_t>(packet[tcp + 12] >> 4) * 4;
  const bool has_data = ip_len > data_at && ip_len <= packet.size();
  if (!has_data && !(flags & TCP_FIN)) return true;
  Impl::TimeWait& tw = it->second;
  if (flags & TCP_FIN) {
    // Its retransmission: the last ACK was lost; the wait starts again.
    tw.until = now + kTimeWait;
    order.emplace_back(it->first, tw.until);
  }
  Emit(impl, [&](std::vector<uint8_t>& b) {
    b = packet::BuildTCPAck({Local(v6), Port(v6)}, {Peer(v6), peer_port}, tw.snd_nxt, tw.rcv_nxt,
                            tw.wnd, 64);
  });
  return true;
}

namespace {

// A bare ACK of an established connection with nothing in flight, nothing
// queued and nothing out of order, that acknowledges what was sent, carries
// the next sequence number expected and leaves the window as it was: all
// lwIP would do with it is note that the peer is alive, done here.
bool TakeIdleAck(TCPEndpoint::Impl* impl, std::span<const uint8_t> packet, size_t tcp) {
  const bool v6 = (packet[0] >> 4) == 6;
  auto it = impl->by_port.find(PeerKey(v6, packet::Get16(packet.data() + tcp)));
  if (it == impl->by_port.end()) return false;
  tcp_pcb* pcb = it->second->pcb;
  if (!pcb || pcb->state != ESTABLISHED || pcb->unsent || pcb->unacked || pcb->ooseq ||
      pcb->persist_backoff != 0 || pcb->snd_wnd == 0 || pcb->lastack != pcb->snd_nxt) {
    return false;
  }
  const size_t ip_len = IPLength(packet, v6);
  const size_t data_at = tcp + static_cast<size_t>(packet[tcp + 12] >> 4) * 4;
  if (ip_len != data_at || ip_len > packet.size()) return false;
  const uint8_t* t = packet.data() + tcp;
  if (packet::Get32(t + 4) != pcb->rcv_nxt || packet::Get32(t + 8) != pcb->snd_nxt ||
      static_cast<tcpwnd_size_t>(SND_WND_SCALE(pcb, packet::Get16(t + 14))) != pcb->snd_wnd) {
    return false;
  }
  // lwIP drops a segment with a bad checksum; so does this.
  std::array<uint8_t, 128> copy;
  if (ip_len > copy.size()) return false;
  std::memcpy(copy.data(), packet.data(), ip_len);
  auto ip = packet::Parse(std::span<uint8_t>(copy.data(), ip_len));
  if (!ip || !ip->FixChecksums() || std::memcmp(copy.data(), packet.data(), ip_len) != 0) return true;
  pcb->tmr = tcp_ticks;
  pcb->keep_cnt_sent = 0;
  pcb->persist_probe = 0;
  return true;
}

}  // namespace

namespace {

// The established connection of ours a segment from the peer belongs to.
ConnState* Flow(TCPEndpoint::Impl* impl, std::span<const uint8_t> packet, size_t tcp) {
  auto it = impl->by_port.find(PeerKey((packet[0] >> 4) == 6, packet::Get16(packet.data() + tcp)));
  if (it == impl->by_port.end() || !it->second->pcb || it->second->pcb->state != ESTABLISHED)
    return nullptr;
  return it->second;
}

// After lwIP took an acknowledgement: lwIP leaves fast recovery on the
// first new acknowledgement, even one that stops short of what was in
// flight when the loss was found (the next segment lost too, as when a
// burst overflowed the peer's socket), and then waits for its
// retransmission timer (1.5 s or more, in steps of 500 ms) to send the next
// hole. A partial acknowledgement retransmits the segment it asks for at
// once (RFC 6582), until everything sent before the loss is acknowledged.
void Recover(ConnState* s, uint32_t lastack_before, bool in_recovery_before) {
  tcp_pcb* pcb = s->pcb;
  if (!in_recovery_before && (pcb->flags & TF_INFR)) {
    s->recovering = true;
    s->recover = pcb->snd_nxt;
    return;
  }
  if (!s->recovering || !TCP_SEQ_GT(pcb->lastack, lastack_before)) return;
  if (!TCP_SEQ_LT(pcb->lastack, s->recover) || !pcb->unacked) {
    s->recovering = false;
    return;
  }
  if (tcp_rexmit(pcb) == ERR_OK) tcp_output(pcb);
}

}  // namespace

void TCPEndpoint::InputLocked(std::span<const uint8_t> packet) {
  Impl* impl = impl_.get();
  if (impl->closing) return;
  const size_t tcp = TCPOffset(packet);
  const bool v6 = tcp && (packet[0] >> 4) == 6;
  const uint8_t flags = tcp ? packet[tcp + 13] : 0;
  if (tcp) NoteTimestamp(impl, packet, tcp, flags);
  if (tcp && flags == TCP_ACK && TakeIdleAck(impl, packet, tcp)) return;
  if (tcp && !impl->time_wait.empty() && AnswerTimeWait(packet, tcp)) return;
  ConnState* flow = tcp && (flags & TCP_ACK) && !(flags & (TCP_SYN | TCP_RST)) ? Flow(impl, packet, tcp)
                                                                              : nullptr;
  const uint32_t lastack = flow ? flow->pcb->lastack : 0;
  const bool in_recovery = flow && (flow->pcb->flags & TF_INFR);
  pbuf* p = Copy(packet);
  if (!p) return;
  if (impl->nif.input(p, &impl->nif) != ERR_OK) pbuf_free(p);
  // The segment may have closed or reset the connection (its state then
  // detached or freed: looked up again).
  if (flow && (flow = Flow(impl, packet, tcp))) Recover(flow, lastack, in_recovery);
  if (tcp && (flags & (TCP_SYN | TCP_ACK)) == TCP_SYN) {
    // The connection it opened is the newest pcb: it sends segments as
    // large as the peer takes and the interface carries, not only as
    // large as lwIP's own MSS.
    // With timestamps every segment carries 12 bytes of options more,
    // which lwIP leaves out of its count.
    tcp_pcb* pcb = tcp_active_pcbs;
    const size_t at = MssOption(packet, tcp);
    if (pcb && pcb->state == SYN_RCVD && pcb->netif_idx == netif_get_index(&impl->nif) &&
        pcb->remote_port == packet::Get16(packet.data() + tcp) &&
        IP_IS_V6_VAL(pcb->remote_ip) == v6) {
      if (at) {
        const uint16_t peer = packet::Get16(packet.data() + at);
        if (peer > pcb->mss) pcb->mss = std::min(peer, InterfaceMss(&impl->nif, v6));
      }
      if (!impl->ts_on.empty() && impl->ts_on[PeerKey(v6, pcb->remote_port)]) {
        pcb->mss = static_cast<u16_t>(pcb->mss - kTimestampLen);
      }
    }
  }
  if (tcp_tw_pcbs) TakeTimeWait();
}

void TCPEndpoint::Input(std::span<const uint8_t> packet) {
  Input(std::span<const std::span<const uint8_t>>(&packet, 1));
}

void TCPEndpoint::Input(std::span<const std::span<const uint8_t>> packets) {
  std::vector<Impl::Accepted> accepted;
  {
    Locked lk(*impl_->core);
    for (auto packet : packets) InputLocked(packet);
    accepted.swap(impl_->accepted);
  }
  for (auto& a : accepted) {
    if (impl_->cb.accept) {
      impl_->cb.accept(a.state, a.port, a.v6);
    } else {
      Refuse(a.state);
    }
    Locked lk(*impl_->core);
    a.state.reset();
  }
}

namespace {

// lwIP takes the peer's MSS as it is when it finds no route of its own to
// the peer (our interface has none), so a connection of ours is capped by
// the interface here: a larger segment would leave lwIP in fragments.
err_t OnConnected(void* arg, tcp_pcb* pcb, err_t) {
  auto* s = static_cast<ConnState*>(arg);
  if (!s) return ERR_OK;
  if (s->ep) pcb->mss = std::min(pcb->mss, InterfaceMss(&s->ep->nif, IP_IS_V6_VAL(pcb->remote_ip)));
  // Our SYN announced the endpoint's scale (see Output); lwIP set its own
  // from the answer. Without scaling on both sides lwIP's window stays.
  if (s->ep && s->ep->window > TCP_WND && (pcb->flags & TF_WND_SCALE)) {
    pcb->rcv_scale = s->ep->window_scale;
    s->max_window = s->ep->window;
    pcb->rcv_wnd = pcb->rcv_ann_wnd = s->ep->window;
  }
  // lwIP grows the send buffer back by what is acknowledged, so raising it
  // once holds; beyond TCP_SND_QUEUELEN segments tcp_write refuses anyway.
  if (s->ep && s->ep->send_buffer > pcb->snd_buf) {
    pcb->snd_buf = static_cast<tcpwnd_size_t>(
        std::min<uint32_t>(s->ep->send_buffer, uint32_t{TCP_SND_QUEUELEN} * pcb->mss));
  }
  {
    std::lock_guard rl(s->rx_mu);
    s->connected = true;
  }
  s->writable.Notify();
  return ERR_OK;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TCPConn>>> TCPEndpoint::Connect(
    bool v6, uint16_t port, netip::AddrPort local, netip::AddrPort remote,
    std::chrono::milliseconds timeout, std::function<void()> on_close) {
  auto s = std::make_shared<ConnState>(impl_->core);
  {
    Locked lk(*impl_->core);
    Impl* impl = impl_.get();
    if (impl->closing) co_return Unexpected(ErrClosed);
    tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) co_return Unexpected(Error("lwip: out of memory"));
    ip_addr_t la, ra;
    PutAddr(la, Local(v6));
    PutAddr(ra, Peer(v6));
    tcp_bind_netif(pcb, &impl->nif);
    if (tcp_bind(pcb, &la, port) != ERR_OK) {
      tcp_close(pcb);
      co_return Unexpected(Error("lwip: local port in use"));
    }
    s->pcb = pcb;
    s->ep = impl;
    s->self = s;
    impl->conns.insert(s.get());
    s->key = PeerKey(v6, port);
    impl->by_port[s->key] = s.get();
    tcp_arg(pcb, s.get());
    tcp_recv(pcb, OnRecv);
    tcp_sent(pcb, OnSent);
    tcp_err(pcb, OnErr);
    tcp_nagle_disable(pcb);
    ip_set_option(pcb, SOF_KEEPALIVE);
    pcb->keep_idle = 15000;
    pcb->keep_intvl = 15000;
    if (tcp_connect(pcb, &ra, port, OnConnected) != ERR_OK) {
      auto keep = Detach(s.get());
      tcp_abort(pcb);
      co_return Unexpected(Error("lwip: cannot connect"));
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto expired = std::make_shared<net::Event>();
  timer.expires_after(timeout);
  timer.async_wait([expired](const boost::system::error_code& ec) {
    if (!ec) expired->Fire();
  });
  for (;;) {
    net::EventPtr ev;
    {
      std::lock_guard rl(s->rx_mu);
      if (s->connected) break;
      if (s->err) {
        bool reset = s->err->Message() == "connection reset by peer";
        co_return Unexpected(reset ? Error("connection refused") : *s->err);
      }
      if (s->detached) co_return Unexpected(ErrClosed);
      ev = s->writable.Current();
    }
    if (co_await net::WaitAny(ev.get(), expired.get()) == 1) {
      Refuse(s);
      co_return Unexpected(ErrDeadlineExceeded);
    }
  }
  timer.cancel();
  co_return std::make_shared<TCPConn>(std::move(s), local, remote, std::move(on_close));
}

void Refuse(const std::shared_ptr<ConnState>& state) {
  Locked lk(*state->core);
  tcp_pcb* pcb = state->pcb;
  auto keep = Detach(state.get());
  std::lock_guard rl(state->rx_mu);
  state->closed = true;
  if (pcb) tcp_abort(pcb);
}

size_t LiveConnections() { return g_live.load(); }

// ---- the connection ----

TCPConn::TCPConn(std::shared_ptr<ConnState> state, netip::AddrPort local, netip::AddrPort remote,
                 std::function<void()> on_close)
    : s_(std::move(state)), local_(local), remote_(remote), on_close_(std::move(on_close)) {
  ex_ = inbound::NextConnExecutor();
  if (!ex_) ex_ = inbound::DefaultExecutor();
  rd_ = net::MakePipeDeadline(ex_);
  wd_ = net::MakePipeDeadline(ex_);
}

TCPConn::~TCPConn() {
  bool now = false;
  {
    auto core = s_->core;
    Locked lk(*core);
    now = CloseLocked();
    s_.reset();
  }
  if (now) Finish();
}

void TCPConn::Finish() {
  if (finished_.exchange(true)) return;
  if (on_close_) on_close_();
}

asio::awaitable<Result<size_t>> TCPConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  ConnState* s = s_.get();
  for (;;) {
    // Data first, without the lwIP lock.
    size_t n = 0;
    bool credit = false;
    std::vector<pbuf*> done;
    {
      // Scoped: a coroutine may resume on another thread.
      Using use(s->core->api);
      std::lock_guard rl(s->rx_mu);
      while (n < buf.size() && !s->rx.empty()) {
        pbuf* p = s->rx.front();
        const size_t want = std::min<size_t>(buf.size() - n, p->tot_len - s->rx_off);
        n += pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(want),
                               static_cast<u16_t>(s->rx_off));
        s->rx_off += want;
        if (s->rx_off >= p->tot_len) {
          done.push_back(p);
          s->rx.pop_front();
          s->rx_off = 0;
        }
      }
      s->uncredited += n;
      credit = s->uncredited >= kCreditStep;
    }
    if (!done.empty()) {
      Using use(s->core->api);
      for (pbuf* p : done) pbuf_free(p);
    }
    if (credit) {
      // The window opens as the reader takes the data.
      Locked lk(*s->core);
      std::lock_guard rl(s->rx_mu);
      Credit(s, s->uncredited);
      s->uncredited = 0;
    }
    if (n > 0) co_return n;
    net::EventPtr ev;
    {
      std::lock_guard rl(s->rx_mu);
      if (s->closed) co_return Unexpected(ErrClosed);
      if (!s->rx.empty()) continue;
      if (s->err) co_return Unexpected(*s->err);
      if (s->eof) co_return Unexpected(ErrEOF);
      if (s->detached) co_return Unexpected(ErrClosed);
      s->read_waiting = true;
      ev = s->readable.Current();
    }
    auto dl = rd_->Wait();
    if (co_await net::WaitAny(ev.get(), dl.get()) == 1) co_return Unexpected(ErrDeadlineExceeded);
  }
}

asio::awaitable<void> TCPConn::WaitReadable() {
  ConnState* s = s_.get();
  for (;;) {
    net::EventPtr ev;
    {
      std::lock_guard rl(s->rx_mu);
      if (s->closed || !s->rx.empty() || s->err || s->eof || s->detached) co_return;
      s->read_waiting = true;
      ev = s->readable.Current();
    }
    auto dl = rd_->Wait();
    // A passed deadline is the Read's to report.
    if (co_await net::WaitAny(ev.get(), dl.get()) == 1) co_return;
  }
}

asio::awaitable<Result<size_t>> TCPConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    net::EventPtr ev;
    {
      Locked lk(*s_->core);
      ConnState* s = s_.get();
      if (s->closed) co_return Unexpected(ErrClosed);
      if (s->err) co_return Unexpected(*s->err);
      if (s->wr_shut || !s->pcb) co_return Unexpected(ErrClosed);
      bool wrote = false;
      const size_t room = tcp_sndbuf(s->pcb);
      if (room > 0 && tcp_sndqueuelen(s->pcb) < TCP_SND_QUEUELEN) {
        const size_t n = std::min({room, buf.size() - done, size_t{0xFFFF}});
        err_t e = tcp_write(s->pcb, buf.data() + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
        if (e == ERR_OK) {
          done += n;
          wrote = true;
        } else if (e != ERR_MEM) {
          co_return Unexpected(Error("tcp write: " + std::to_string(e)));
        }
      }
      tcp_output(s->pcb);
      if (wrote) continue;
      s->write_waiting = true;
      ev = s->writable.Current();
    }
    auto dl = wd_->Wait();
    if (co_await net::WaitAny(ev.get(), dl.get()) == 1) co_return Unexpected(ErrDeadlineExceeded);
  }
  co_return done;
}

Result<void> TCPConn::CloseWrite() {
  Locked lk(*s_->core);
  ConnState* s = s_.get();
  if (s->closed) return Unexpected(ErrClosed);
  if (s->wr_shut) return {};
  s->wr_shut = true;
  if (!s->pcb) return {};
  err_t e = tcp_shutdown(s->pcb, 0, 1);
  if (e != ERR_OK) {
    tcp_pcb* pcb = s->pcb;
    auto keep = Detach(s);
    tcp_abort(pcb);
    return Unexpected(Error("tcp shutdown: " + std::to_string(e)));
  }
  if (s->eof) auto keep = Detach(s);
  return {};
}

Result<void> TCPConn::Close() {
  bool now = false;
  {
    Locked lk(*s_->core);
    now = CloseLocked();
  }
  if (now) Finish();
  return {};
}

bool TCPConn::CloseLocked() {
  ConnState* s = s_.get();
  if (s->closed) return false;
  size_t read = 0;
  {
    std::lock_guard rl(s->rx_mu);
    s->closed = true;
    for (pbuf* p : s->rx) pbuf_free(p);
    s->rx.clear();
    s->rx_off = 0;
    read = std::exchange(s->uncredited, 0);
  }
  if (tcp_pcb* pcb = s->pcb) {
    // What was read is credited: only data left unread resets.
    Credit(s, read);
    auto keep = Detach(s);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  s->readable.Notify();
  s->writable.Notify();
  return true;
}

void TCPConn::Abort() {
  {
    Locked lk(*s_->core);
    ConnState* s = s_.get();
    {
      std::lock_guard rl(s->rx_mu);
      s->closed = true;
    }
    if (tcp_pcb* pcb = s->pcb) {
      auto keep = Detach(s);
      tcp_abort(pcb);
    }
  }
  Finish();
}

Result<void> TCPConn::SetReadDeadline(net::Deadline d) {
  rd_->Set(d);
  return {};
}

Result<void> TCPConn::SetWriteDeadline(net::Deadline d) {
  wd_->Set(d);
  return {};
}

}  // namespace quarl::tunstack::lwip
