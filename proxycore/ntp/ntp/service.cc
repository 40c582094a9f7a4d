#include "proxycore/ntp/ntp/service.h"

#include <time.h>

#include <array>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/log/log.h"

namespace quarl::ntp {

namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Seconds from 1900-01-01 (NTP era 0) to the Unix epoch.
constexpr uint64_t kNTPEpochOffset = 2208988800ULL;

uint64_t ToNTP(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + kNTPEpochOffset;
  uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000;
  return (secs << 32) | frac;
}

TimePoint FromNTP(uint64_t v) {
  uint64_t secs = v >> 32;
  uint64_t frac = v & 0xffffffffULL;
  // Era 1 starts in 2036: small second counts belong to it.
  int64_t unix_secs = secs >= 0x80000000ULL
                          ? static_cast<int64_t>(secs) - static_cast<int64_t>(kNTPEpochOffset)
                          : static_cast<int64_t>(secs + (1ULL << 32) - kNTPEpochOffset);
  int64_t ns = static_cast<int64_t>((frac * 1000000000ULL) >> 32);
  return TimePoint(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(unix_secs) + std::chrono::nanoseconds(ns)));
}

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Opens a plain UDP socket for the remote's family.
class SocketDialer final : public constant::Dialer {
 public:
  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override {
    co_return Unexpected(ErrNoSupport);
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string,
                                                           netip::AddrPort remote) override {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    bool v6 = remote.addr().IsValid() && !remote.addr().Unmap().Is4();
    s.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) co_return Unexpected(Error::FromErrorCode(ec));
    co_return net::PacketConnPtr(net::NewEnhanceUDPConn(std::move(s)));
  }
};

std::mutex g_mu;
std::shared_ptr<Service> g_current;
proxydialer::DialerPtr g_direct;
std::function<int(const timeval&)> g_settimeofday = [](const timeval& tv) {
  return ::settimeofday(&tv, nullptr);
};

proxydialer::DialerPtr DirectDialer() {
  if (!g_direct) g_direct = std::make_shared<SocketDialer>();
  return g_direct;
}

std::string LocalTimeText(TimePoint t) {
  time_t tt = SysClock::to_time_t(t);
  tm local{};
  localtime_r(&tt, &local);
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %z", &local);
  return buf;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      std::string f = std::to_string(rest);
      f = std::string(std::to_string(unit).size() - 1 - f.size(), '0') + f;
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string out = sign;
  if (mins >= 60) out += std::to_string(mins / 60) + "h";
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  return out + frac(secs_ns, 1000000000) + "s";
}

asio::awaitable<Result<Response>> Exchange(ContextPtr ctx, proxydialer::ToolkitDialer& dialer,
                                           net::Socksaddr server, bool resolve_locally,
                                           std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto [tctx, cancel] = WithTimeout(ctx, timeout);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};

  if (server.IsFqdn() && resolve_locally) {
    asio::ip::udp::resolver resolver(ex);
    auto res = co_await Race(tctx, resolver.async_resolve(server.fqdn, std::to_string(server.port),
                                                          asio::as_tuple(asio::use_awaitable)));
    if (!res) co_return Unexpected(res.error());
    auto& [ec, results] = *res;
    if (ec) co_return Unexpected(Error::FromErrorCode(ec));
    if (results.empty()) co_return Unexpected(Errorf("lookup {}: no such host", server.fqdn));
    auto addr = results.begin()->endpoint().address();
    netip::Addr a = addr.is_v4() ? netip::Addr::From4(addr.to_v4().to_bytes())
                                 : netip::Addr::From16(addr.to_v6().to_bytes());
    server = net::Socksaddr{a, {}, server.port};
  }

  auto pc = co_await dialer.ListenPacket(tctx, server);
  if (!pc) co_return Unexpected(pc.error());
  auto conn = net::NewEnhancePacketConn(*pc);
  struct Closer {
    net::EnhancePacketConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};
  // The context's end (or the time limit) closes the socket, which ends the
  // read; the deadline alone covers sockets that ignore Close.
  auto reg = tctx->OnDone([conn] { (void)conn->Close(); });
  (void)conn->SetReadDeadline(net::Clock::now() + timeout);

  std::array<uint8_t, 48> req{};
  req[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  TimePoint t1 = SysClock::now();
  uint64_t xmit = ToNTP(t1);
  Put64(&req[40], xmit);
  if (auto w = co_await conn->WriteTo(req, server); !w) {
    reg.Stop();
    if (auto e = tctx->Err()) co_return Unexpected(*e);
    co_return Unexpected(w.error());
  }
  for (;;) {
    auto r = co_await conn->WaitReadFrom();
    TimePoint t4 = SysClock::now();
    if (!r) {
      reg.Stop();
      if (auto e = tctx->Err()) co_return Unexpected(*e);
      co_return Unexpected(r.error());
    }
    std::vector<uint8_t> data(r->data.begin(), r->data.end());
    if (r->put) r->put();
    // Answers to other requests (or forged ones) do not echo our time stamp.
    if (data.size() < 48 || Get64(&data[24]) != xmit) continue;
    reg.Stop();
    int mode = data[0] & 7;
    int leap = data[0] >> 6;
    int stratum = data[1];
    if (mode != 4) co_return Unexpected(Errorf("invalid mode in response: {}", mode));
    if (stratum == 0) co_return Unexpected(Error("kiss of death received"));
    if (leap == 3) co_return Unexpected(Error("server clock not synchronized"));
    uint64_t rx = Get64(&data[32]), tx = Get64(&data[40]);
    if (tx == 0) co_return Unexpected(Error("invalid transmit time in response"));
    TimePoint t2 = FromNTP(rx), t3 = FromNTP(tx);
    auto offset = std::chrono::duration_cast<Offset>(((t2 - t1) + (t3 - t4)) / 2);
    co_return Response{t3, offset};
  }
}

// ---------------------------------------------------------------------------

Service::Service(net::Socksaddr server, proxydialer::ToolkitDialerPtr dialer, bool direct,
                 std::chrono::nanoseconds interval, bool sync_system_time)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      direct_(direct),
      interval_(interval),
      sync_system_time_(sync_system_time) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

Service::~Service() {
  cancel_();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Service::Start() {
  log::Infoln("NTP service start, sync system time is {}", sync_system_time_ ? "true" : "false");
  asio::co_spawn(io_, Loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  cancel_();
}

asio::awaitable<void> Service::Loop() {
  asio::steady_timer ticker(io_);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (auto r = co_await Update(); !r) log::Warnln("Sync time failed: {}", r.error().Message());
    next += interval_;
    ticker.expires_at(next);
    auto w = co_await Race(ctx_, ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (!w) break;
  }
  // Reset only an offset this service stored; a successor may already have
  // stored its own.
  if (has_stored_) CompareAndSwapOffset(stored_, Offset(0));
}

asio::awaitable<Result<void>> Service::Update() {
  Result<Response> resp = Unexpected(Error("no attempt"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    resp = co_await Exchange(ctx_, *dialer_, server_, direct_, 5s);
    if (resp) break;
    if (ctx_->Done()) co_return Result<void>{};
  }
  if (!resp) co_return Unexpected(resp.error());
  Offset off = resp->clock_offset;
  if (off > Offset(0)) {
    log::Infoln("System clock is behind NTP time by {}", FormatDuration(off));
  } else if (off < Offset(0)) {
    log::Infoln("System clock is ahead of NTP time by {}", FormatDuration(-off));
  }
  SetOffset(off);
  stored_ = off;
  has_stored_ = true;
  if (sync_system_time_) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(resp->time.time_since_epoch());
    int64_t us = (ns.count() + 999) / 1000;  // rounded up to the next microsecond
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    std::function<int(const timeval&)> set;
    {
      std::lock_guard lk(g_mu);
      set = g_settimeofday;
    }
    if (set(tv) == 0) {
      log::Infoln("Sync system time success: {}", LocalTimeText(resp->time));
    } else {
      log::Errorln("Write time to system: {}", Error::FromErrno(errno).Message());
      sync_system_time_ = false;
    }
  }
  co_return Result<void>{};
}

void ReCreateNTPService(std::string server, int64_t interval_minutes, std::string dialer_proxy,
                        bool write_to_system) {
  // The replaced service is released after the lock: its destructor waits for
  // its loop, which may itself need the lock.
  std::shared_ptr<Service> replaced;
  std::lock_guard lk(g_mu);
  // The stopped service stays the current one, so a later call stops (and
  // logs) it again.
  if (g_current) g_current->Stop();
  if (server.empty() || interval_minutes <= 0) return;
  bool direct = dialer_proxy.empty();
  auto dialer = proxydialer::NewToolkitDialer(direct ? DirectDialer()
                                                     : proxydialer::NewByName(dialer_proxy));
  auto addr = net::Socksaddr::Parse(server);
  if (!addr) {
    log::Warnln("Sync time failed: invalid server address {}", server);
    return;
  }
  auto svc = std::make_shared<Service>(*addr, std::move(dialer), direct,
                                       std::chrono::minutes(interval_minutes), write_to_system);
  replaced = std::exchange(g_current, svc);
  svc->Start();
}

namespace internal {
void SetDirectDialer(proxydialer::DialerPtr dialer) {
  std::lock_guard lk(g_mu);
  g_direct = std::move(dialer);
}
void SetSetTimeOfDay(std::function<int(const timeval&)> fn) {
  std::lock_guard lk(g_mu);
  g_settimeofday = std::move(fn);
}
}  // namespace internal

}  // namespace quarl::ntp
