#include "proxycore/transport/kcptun/kcptun.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/kcptun/snappy_stream.h"
#include "proxycore/transport/mux/smux.h"

namespace quarl::kcptun {

void Config::FillDefaults() {
  auto def = [](auto& v, auto d) {
    if (v == 0) v = d;
  };
  if (Key.empty()) Key = kDefaultKey;
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  def(Conn, 1);
  def(ScavengeTTL, 600);
  def(MTU, 1350);
  def(SndWnd, 128);
  def(RcvWnd, 512);
  def(DataShard, 10);
  def(ParityShard, 3);
  def(Interval, 50);
  def(SockBuf, 4194304);
  def(SmuxVer, 1);
  def(SmuxBuf, 4194304);
  def(FrameSize, 8192);
  def(StreamBuf, 2097152);
  def(KeepAlive, 10);
  struct Preset {
    const char* mode;
    int nodelay, interval, resend, nc;
  };
  for (const Preset& p : {Preset{"normal", 0, 40, 2, 1}, Preset{"fast", 0, 30, 2, 1},
                          Preset{"fast2", 1, 20, 2, 1}, Preset{"fast3", 1, 10, 2, 1}}) {
    if (Mode == p.mode) {
      NoDelay = p.nodelay;
      Interval = p.interval;
      Resend = p.resend;
      NoCongestion = p.nc;
    }
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use "
                "bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
  if (!KnownCrypt(Crypt)) Crypt = "aes";
}

SessionOptions Config::Options() const {
  SessionOptions o;
  o.crypt = Crypt;
  o.key = DeriveKey(Key);
  o.data_shards = static_cast<int>(DataShard);
  o.parity_shards = static_cast<int>(ParityShard);
  if (o.data_shards + o.parity_shards > 256 || o.data_shards < 0 || o.parity_shards < 0) {
    o.data_shards = o.parity_shards = 0;
  }
  o.mtu = static_cast<int>(std::min<int64_t>(MTU, 1500));
  o.nodelay = static_cast<int>(NoDelay);
  o.interval = static_cast<int>(Interval);
  o.resend = static_cast<int>(Resend);
  o.nc = static_cast<int>(NoCongestion);
  o.snd_wnd = static_cast<uint32_t>(std::clamp<int64_t>(SndWnd, 1, 65535));
  o.rcv_wnd = static_cast<uint32_t>(std::clamp<int64_t>(RcvWnd, 1, 65535));
  o.ack_nodelay = AckNodelay;
  o.rate_limit = static_cast<uint64_t>(std::max<int64_t>(RateLimit, 0));
  return o;
}

net::ConnPtr Carrier(SessionPtr s, const Config& c) {
  net::ConnPtr conn = std::move(s);
  if (!c.NoComp) conn = NewCompStream(std::move(conn));
  return conn;
}

smux::Config MuxConfig(const Config& c) {
  smux::Config sc;
  sc.version = static_cast<uint8_t>(c.SmuxVer);
  sc.max_frame_size = static_cast<uint32_t>(std::clamp<int64_t>(c.FrameSize, 1, 65535));
  sc.max_receive_buffer = static_cast<uint32_t>(std::max<int64_t>(c.SmuxBuf, 1));
  sc.max_stream_buffer = static_cast<uint32_t>(std::max<int64_t>(c.StreamBuf, 1));
  // NOPs every `keepalive` seconds; a session silent for 30 s (three
  // intervals once the interval is 30 s or more) ends and is replaced at
  // the next use.
  sc.keep_alive = true;
  const int64_t keepalive = std::max<int64_t>(c.KeepAlive, 1);
  sc.keep_alive_interval = std::chrono::seconds(keepalive);
  sc.keep_alive_timeout = std::chrono::seconds(keepalive >= 30 ? 3 * keepalive : 30);
  return sc;
}

mux::SessionPtr NewMux(net::ConnPtr carrier, const Config& c, bool client) {
  auto sc = MuxConfig(c);
  return client ? smux::NewClient(std::move(carrier), sc) : smux::NewServer(std::move(carrier), sc);
}

namespace {

// The socket's read and write buffers to `sockbuf` bytes, when `pc` is a UDP
// socket: KCP's window of segments arrives in bursts the default buffer drops.
void SetSockBuf(const net::PacketConnPtr& pc, int64_t sockbuf) {
  auto* udp = dynamic_cast<net::EnhanceUDPConn*>(pc.get());
  if (!udp || sockbuf <= 0) return;
  const int size = static_cast<int>(std::min<int64_t>(sockbuf, INT32_MAX));
  boost::system::error_code ec;
  udp->Socket().set_option(asio::socket_base::receive_buffer_size(size), ec);
  if (ec) log::Warnln("SetReadBuffer: {}", ec.message());
  udp->Socket().set_option(asio::socket_base::send_buffer_size(size), ec);
  if (ec) log::Warnln("SetWriteBuffer: {}", ec.message());
}

// Marks the packets `pc` sends with `dscp` (the upper six bits of the IPv4
// TOS byte and of the IPv6 traffic class), when `pc` is a UDP socket.
void SetDSCP(const net::PacketConnPtr& pc, int64_t dscp) {
  auto* udp = dynamic_cast<net::EnhanceUDPConn*>(pc.get());
  if (!udp || dscp == 0) return;
  if (dscp < 0 || dscp > 63) {
    log::Warnln("SetDSCP: {} is not a DSCP value (0 to 63)", dscp);
    return;
  }
  const int tos = static_cast<int>(dscp) << 2;
  auto& sock = udp->Socket();
  boost::system::error_code ec;
  const auto local = sock.local_endpoint(ec);
  if (ec) {
    log::Warnln("SetDSCP: {}", ec.message());
    return;
  }
  const int fd = sock.native_handle();
  int r;
  if (local.address().is_v4()) {
    r = setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  } else {
    r = setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    // A dual-stack socket sends IPv4 too.
    if (r == 0 && !local.address().to_v6().is_loopback()) {
      (void)setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
  }
  if (r != 0) log::Warnln("SetDSCP: {}", std::strerror(errno));
}

}  // namespace

Client::Client(Config cfg, ClockFunc now) : config_(std::move(cfg)), now_(std::move(now)) {
  config_.FillDefaults();
  opts_ = config_.Options();
  if (!now_) now_ = [] { return net::Clock::now(); };
  scavenger_->now = now_;
  // Taken as a 16-bit count; the adapter refuses values outside 1..65535.
  uint16_t n = static_cast<uint16_t>(config_.Conn);
  muxes_.resize(n == 0 ? 1 : n);
}

Client::~Client() { Close(); }

void Client::Close() {
  std::lock_guard lk(scavenger_->mu);
  scavenger_->alive = false;
}

void Client::ScavengeOnce() { scavenger_->Pass(); }

asio::awaitable<Result<mux::SessionPtr>> Client::CreateConn(DialFunc& dial) {
  auto d = co_await dial();
  if (!d) co_return Unexpected(d.error());
  SetDSCP(d->pc, config_.DSCP);
  SetSockBuf(d->pc, config_.SockBuf);
  auto s = Dial(d->pc, d->server, opts_);
  co_return NewMux(Carrier(s, config_), config_, /*client=*/true);
}

void Client::Scavenger::Pass() {
  std::vector<mux::SessionPtr> expired;
  {
    std::lock_guard lk(mu);
    const auto t = now();
    std::erase_if(sessions, [&](auto& e) {
      if (e.first->IsClosed()) {
        log::Debugln("scavenger: session normally closed: {}",
                     e.first->Carrier()->LocalAddr().String());
        return true;
      }
      if (t > e.second) {
        expired.push_back(e.first);
        return true;
      }
      return false;
    });
  }
  // Closing wakes waiters, maybe inline: outside the lock.
  for (auto& s : expired) {
    s->Close();
    log::Debugln("scavenger: session closed due to ttl: {}", s->Carrier()->LocalAddr().String());
  }
}

void Client::Scavenge(mux::SessionPtr s, net::Clock::time_point until) {
  auto ex = s->Carrier()->GetExecutor();
  {
    std::lock_guard lk(scavenger_->mu);
    scavenger_->sessions.emplace_back(std::move(s), until);
    if (scavenger_->started) return;
    scavenger_->started = true;
  }
  auto loop = [](std::shared_ptr<Scavenger> sc) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      t.expires_after(std::chrono::seconds(5));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      {
        std::lock_guard lk(sc->mu);
        if (!sc->alive) co_return;
      }
      sc->Pass();
    }
  };
  asio::co_spawn(ex, loop(scavenger_), asio::detached);
}

asio::awaitable<Result<net::ConnPtr>> Client::OpenStream(ContextPtr ctx, DialFunc dial) {
  // One caller at a time chooses and, when needed, makes a slot's session,
  // dial included, so that parallel callers fill the slots in turn. A caller
  // whose context ends while it waits gives up.
  auto done = std::make_shared<net::Event>();
  Context::Registration reg;
  if (ctx) reg = ctx->OnDone([done] { done->Fire(); });
  const bool locked = co_await conn_mu_.Lock(done.get());
  reg.Stop();
  if (!locked) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
  mux::SessionPtr session;
  {
    // Released on every way out, a coroutine frame destroyed mid-dial too.
    struct Unlock {
      mux::AsyncMutex& mu;
      ~Unlock() { mu.Unlock(); }
    } unlock{conn_mu_};
    Slot& sl = muxes_[rr_ % muxes_.size()];
    const bool expired = config_.AutoExpire > 0 && now_() > sl.expiry;
    if (!sl.session || sl.session->IsClosed() || !sl.session->CanOpen() || expired) {
      auto made = co_await CreateConn(dial);
      // The slot is tried again by the next caller.
      if (!made) co_return Unexpected(made.error());
      // A replaced session is not closed here: its streams go on, and the
      // scavenger (with autoexpire) closes it once its ttl has run out.
      sl.session = *made;
      sl.expiry = now_() + std::chrono::seconds(config_.AutoExpire);
      if (config_.AutoExpire > 0) {
        Scavenge(sl.session, sl.expiry + std::chrono::seconds(config_.ScavengeTTL));
      }
    }
    session = sl.session;
    ++rr_;
  }
  co_return co_await session->Open();
}

Server::Server(Config cfg) : config_(std::move(cfg)) {
  config_.FillDefaults();
  opts_ = config_.Options();
}

asio::awaitable<Result<void>> Server::Serve(net::PacketConnPtr pc,
                                            std::function<void(net::ConnPtr)> handler) {
  SetDSCP(pc, config_.DSCP);
  SetSockBuf(pc, config_.SockBuf);
  auto l = std::make_shared<Listener>(pc, opts_);
  l->Start();
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      l->Close();
      co_return Unexpected(s.error());
    }
    auto m = NewMux(Carrier(*s, config_), config_, /*client=*/false);
    auto task = [](mux::SessionPtr m,
                   std::function<void(net::ConnPtr)> handler) -> asio::awaitable<void> {
      for (;;) {
        auto st = co_await m->Accept();
        if (!st) break;
        handler(*st);
      }
      m->Close();
    };
    asio::co_spawn(pc->GetExecutor(), task(m, handler), asio::detached);
  }
}

}  // namespace quarl::kcptun
