// The kcptun plugin: streams multiplexed with smux over (optionally
// Snappy-compressed) KCP sessions with FEC and a packet cipher.
//
//   kcptun::Client c(cfg);                        // dials nothing yet
//   auto s = co_await c.OpenStream(ctx, dial);    // one smux stream
//
//   kcptun::Server srv(cfg);
//   co_await srv.Serve(udp, [](net::ConnPtr stream) { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/kcptun/session.h"
#include "proxycore/transport/mux/session.h"
#include "proxycore/transport/mux/smux.h"

namespace quarl::kcptun {

struct Config {
  std::string Key, Crypt, Mode;
  int64_t Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0,
          RcvWnd = 0, DataShard = 0, ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int64_t NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0,
          SmuxBuf = 0, FrameSize = 0, StreamBuf = 0, KeepAlive = 0;

  // Replaces zero and empty settings by the defaults and applies the mode.
  void FillDefaults();
  // The per-session settings of the packet layer (derives the key).
  SessionOptions Options() const;
};

inline constexpr char kDefaultKey[] = "my own passkey";

// What a new KCP session needs: a packet connection and the server's address.
struct PacketDial {
  net::PacketConnPtr pc;
  net::Socksaddr server;
};
using DialFunc = std::function<asio::awaitable<Result<PacketDial>>()>;
// The time source of `autoexpire` and `scavengettl`.
using ClockFunc = std::function<net::Clock::time_point()>;

class Client {
 public:
  // `now` replaces the steady clock when given.
  explicit Client(Config cfg, ClockFunc now = nullptr);
  ~Client();

  asio::awaitable<Result<net::ConnPtr>> OpenStream(ContextPtr ctx, DialFunc dial);
  // Ends the scavenger; sessions still in use live on.
  void Close();
  // One pass of the scavenger (which makes one every 5 seconds): closes the
  // expired sessions whose `scavengettl` has run out, forgets closed ones.
  void ScavengeOnce();
  const Config& config() const { return config_; }

 private:
  struct Slot {
    mux::SessionPtr session;
    net::Clock::time_point expiry;
  };
  // Shared with the scavenger's loop, which may outlive the client.
  struct Scavenger {
    std::mutex mu;
    bool alive = true;
    bool started = false;
    ClockFunc now;
    std::vector<std::pair<mux::SessionPtr, net::Clock::time_point>> sessions;
    void Pass();
  };
  asio::awaitable<Result<mux::SessionPtr>> CreateConn(DialFunc& dial);
  void Scavenge(mux::SessionPtr s, net::Clock::time_point until);

  Config config_;
  SessionOptions opts_;
  ClockFunc now_;
  // Held while a slot is chosen and its session made (a dial may wait);
  // guards muxes_ and rr_.
  mux::AsyncMutex conn_mu_;
  std::vector<Slot> muxes_;
  uint16_t rr_ = 0;
  std::shared_ptr<Scavenger> scavenger_ = std::make_shared<Scavenger>();
};

class Server {
 public:
  explicit Server(Config cfg);
  // Accepts sessions on `pc` and hands every stream to `handler` until the
  // packet connection fails; returns that error.
  asio::awaitable<Result<void>> Serve(net::PacketConnPtr pc,
                                      std::function<void(net::ConnPtr)> handler);
  const Config& config() const { return config_; }

 private:
  Config config_;
  SessionOptions opts_;
};

// The smux carrier over a KCP session: compressed unless `nocomp`.
net::ConnPtr Carrier(SessionPtr s, const Config& c);
// The smux settings of a filled config: keep-alive NOPs every `keepalive`
// seconds, and a time-out of 30 s, or three intervals once `keepalive` is
// 30 or more.
smux::Config MuxConfig(const Config& c);
// smux over a carrier with the config's settings.
mux::SessionPtr NewMux(net::ConnPtr carrier, const Config& c, bool client);

}  // namespace quarl::kcptun
