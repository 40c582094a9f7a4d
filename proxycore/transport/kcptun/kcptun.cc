#include "proxycore/transport/kcptun/kcptun.h"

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
  return o;
}

net::ConnPtr Carrier(SessionPtr s, const Config& c) {
  net::ConnPtr conn = std::move(s);
  if (!c.NoComp) conn = NewCompStream(std::move(conn));
  return conn;
}

mux::SessionPtr NewMux(net::ConnPtr carrier, const Config& c, bool client) {
  smux::Config sc;
  sc.version = static_cast<uint8_t>(c.SmuxVer);
  sc.max_frame_size = static_cast<uint32_t>(std::clamp<int64_t>(c.FrameSize, 1, 65535));
  sc.max_receive_buffer = static_cast<uint32_t>(std::max<int64_t>(c.SmuxBuf, 1));
  sc.max_stream_buffer = static_cast<uint32_t>(std::max<int64_t>(c.StreamBuf, 1));
  // NOPs every `keepalive` seconds; a session silent for the tunnel's 30 s
  // (or three intervals, when longer) ends and is replaced at the next use.
  sc.keep_alive = true;
  sc.keep_alive_interval = std::chrono::seconds(std::max<int64_t>(c.KeepAlive, 1));
  sc.keep_alive_timeout = std::max<std::chrono::milliseconds>(std::chrono::seconds(30),
                                                              3 * sc.keep_alive_interval);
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
  (void)ctx;
  // Sessions are made one at a time; the lock is a coroutine-free mutex, so
  // creation runs outside it and a racing caller's session for the same slot
  // is kept only once.
  mux::SessionPtr session;
  for (;;) {
    size_t slot;
    {
      std::lock_guard lk(mu_);
      slot = rr_ % muxes_.size();
      auto& sl = muxes_[slot];
      const bool expired = config_.AutoExpire > 0 && now_() > sl.expiry;
      if (sl.session && !sl.session->IsClosed() && sl.session->CanOpen() && !expired) {
        session = sl.session;
        ++rr_;
        break;
      }
    }
    auto made = co_await CreateConn(dial);
    if (!made) co_return Unexpected(made.error());
    std::unique_lock lk(mu_);
    auto& sl = muxes_[slot];
    const bool expired = config_.AutoExpire > 0 && now_() > sl.expiry;
    if (sl.session && !sl.session->IsClosed() && sl.session->CanOpen() && !expired) {
      lk.unlock();
      (*made)->Close();  // another caller filled the slot meanwhile
      continue;
    }
    if (sl.session && config_.AutoExpire > 0) {
      Scavenge(sl.session, sl.expiry + std::chrono::seconds(config_.ScavengeTTL));
    }
    sl.session = *made;
    sl.expiry = now_() + std::chrono::seconds(config_.AutoExpire);
    session = sl.session;
    ++rr_;
    break;
  }
  co_return co_await session->Open();
}

Server::Server(Config cfg) : config_(std::move(cfg)) {
  config_.FillDefaults();
  opts_ = config_.Options();
}

asio::awaitable<Result<void>> Server::Serve(net::PacketConnPtr pc,
                                            std::function<void(net::ConnPtr)> handler) {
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
