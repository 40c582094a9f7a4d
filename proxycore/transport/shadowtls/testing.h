// A ShadowTLS server for tests (versions 1, 2 and 3, strict checks) on a
// loopback port. It relays the TLS handshake to a real TLS server (the
// handshake server) and then relays the data to the data server.
//
// Version 3: a first record that is not a ClientHello with a valid
// session-id tag is a probe, relayed to the handshake server for good. The
// handshake server's ApplicationData records are masked and tagged; the
// client's records go to the handshake server until one carries the client
// tag, then the handshake server is dropped and every record in either
// direction is checked and tagged (a bad client record gets bad_record_mac).
// Version 2: the handshake server's records are relayed unchanged and
// hashed (HMAC-SHA1 keyed with the password, record headers included); the
// client's records go to the handshake server until an ApplicationData
// record starts with the first 8 bytes of the hash at some record boundary
// so far. The rest of that record goes to the data server, and from then on
// records in either direction are bare `17 03 03 len data` (any other client
// record is refused). Handshake records relayed after that boundary are
// counted as `leftovers`; `switch_delay` keeps relaying them for that long
// after the proof, so the client meets the decoy's late records (TLS 1.3
// session tickets) before the data.
// Version 1: after both sides sent ChangeCipherSpec and their Finished, the
// bytes are relayed raw to the data server.
//
//   shadowtls::testing::Server srv(io, hs_port, data_port, "pw", 3);
//   ... dial 127.0.0.1:srv.port() ...
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowtls/shadowtls.h"

namespace quarl::shadowtls::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using internal::Bytes;
using internal::Record;

inline asio::awaitable<std::optional<net::ConnPtr>> DialLoopback(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return net::NewTCPConn(std::move(sock));
}

class Server {
 public:
  struct Stats {
    std::atomic<int> probes{0};        // connections relayed to the handshake server only
    std::atomic<int> switched{0};      // connections that reached the data server
    std::atomic<int> bad_records{0};   // data-phase client records refused
    std::atomic<int> leftovers{0};     // version 2: handshake records past the client's proof
  };

  Server(asio::io_context& io, uint16_t handshake_port, uint16_t data_port, std::string password,
         int version, uint16_t port = 0, std::chrono::milliseconds switch_delay = {})
      : port_(port ? port : net::testing::FreeLoopbackPort()),
        acc_(io, {asio::ip::make_address("127.0.0.1"), port_}),
        stats_(std::make_shared<Stats>()) {
    Cfg cfg{handshake_port, data_port, Bytes(password.begin(), password.end()), version,
            switch_delay};
    asio::co_spawn(io, Accept(acc_, cfg, stats_), asio::detached);
  }
  ~Server() {
    boost::system::error_code ec;
    acc_.close(ec);
  }
  uint16_t port() const { return port_; }
  const Stats& stats() const { return *stats_; }

 private:
  struct Cfg {
    uint16_t hs_port, data_port;
    Bytes password;
    int version;
    std::chrono::milliseconds switch_delay;
  };
  using StatsPtr = std::shared_ptr<Stats>;

  static asio::awaitable<void> Accept(tcp::acceptor& acc, Cfg cfg, StatsPtr st) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto c = net::NewTCPConn(std::move(s));
      asio::co_spawn(acc.get_executor(), Serve(c, cfg, st), asio::detached);
    }
  }

  // Copies `from` to `to` until either fails, then closes both.
  static asio::awaitable<void> Pipe(net::ConnPtr from, net::ConnPtr to, Bytes first = {}) {
    if (!first.empty() && !co_await to->Write(first)) {
      (void)from->Close(), (void)to->Close();
      co_return;
    }
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await from->Read(buf);
      if (!n || !co_await to->Write(std::span(buf).first(*n))) break;
    }
    (void)from->Close(), (void)to->Close();
  }

  static void Relay(net::ConnPtr a, net::ConnPtr b, Bytes a_ahead, Bytes b_ahead) {
    asio::co_spawn(a->GetExecutor(), Pipe(a, b, std::move(a_ahead)), asio::detached);
    asio::co_spawn(a->GetExecutor(), Pipe(b, a, std::move(b_ahead)), asio::detached);
  }

  static asio::awaitable<void> Serve(net::ConnPtr client, Cfg cfg, StatsPtr st) {
    auto hs = co_await DialLoopback(cfg.hs_port);
    if (!hs) {
      (void)client->Close();
      co_return;
    }
    if (cfg.version == 1) {
      co_await ServeV1(client, *hs, cfg, st);
    } else if (cfg.version == 2) {
      co_await ServeV2(client, *hs, cfg, st);
    } else {
      co_await ServeV3(client, *hs, cfg, st);
    }
  }

  // Relays records from `from` to `to` until the sender's ChangeCipherSpec
  // and the handshake record after it (its Finished) went through. On a
  // failure both ends are closed, which ends the other direction too.
  static asio::awaitable<bool> RelayUntilFinished(net::ConnPtr from, net::ConnPtr to,
                                                  Bytes& ahead) {
    bool ccs = false;
    for (;;) {
      auto rec = co_await internal::ReadRecord(*from, ahead);
      if (!rec || !co_await to->Write(rec->Encode())) {
        (void)from->Close(), (void)to->Close();
        co_return false;
      }
      if (rec->type == internal::kChangeCipherSpec) ccs = true;
      if (ccs && rec->type == internal::kHandshake) co_return true;
    }
  }

  static asio::awaitable<void> ServeV1(net::ConnPtr client, net::ConnPtr hs, Cfg cfg,
                                       StatsPtr st) {
    using namespace asio::experimental::awaitable_operators;
    Bytes client_ahead, hs_ahead;
    auto [up, down] = co_await (RelayUntilFinished(client, hs, client_ahead) &&
                                RelayUntilFinished(hs, client, hs_ahead));
    (void)hs->Close();
    if (!up || !down) {
      (void)client->Close();
      co_return;
    }
    auto data = co_await DialLoopback(cfg.data_port);
    if (!data) {
      (void)client->Close();
      co_return;
    }
    ++st->switched;
    Relay(client, *data, std::move(client_ahead), {});
  }

  struct V2State {
    std::unique_ptr<internal::RunningMAC> mac;
    std::vector<internal::Tag8> boundaries;  // the hash after each relayed record
    bool switched = false;
    size_t matched = 0;  // records relayed before the client's proof
    Bytes first_data;
  };

  // Handshake server → client, hashed; stops at the switch.
  static asio::awaitable<void> DownV2(net::ConnPtr hs, net::ConnPtr client, V2State& s) {
    Bytes ahead;
    for (;;) {
      auto rec = co_await internal::ReadRecord(*hs, ahead);
      if (s.switched) co_return;
      if (!rec) {
        // The handshake server ended before any proof: so does the client.
        (void)client->Close();
        co_return;
      }
      Bytes enc = rec->Encode();
      s.mac->Update(enc);
      s.boundaries.push_back(s.mac->Peek8());
      if (!co_await client->Write(enc)) co_return;
    }
  }

  // Client → handshake server until a record carries the proof.
  static asio::awaitable<void> UpV2(net::ConnPtr client, net::ConnPtr hs, V2State& s,
                                    Bytes& ahead, std::chrono::milliseconds delay) {
    for (;;) {
      auto rec = co_await internal::ReadRecord(*client, ahead);
      if (!rec) break;
      if (rec->type == internal::kApplicationData && rec->body.size() >= 8) {
        auto it = std::find_if(s.boundaries.begin(), s.boundaries.end(), [&](const auto& t) {
          return std::equal(t.begin(), t.end(), rec->body.begin());
        });
        if (it != s.boundaries.end()) {
          s.matched = static_cast<size_t>(it - s.boundaries.begin()) + 1;
          s.first_data.assign(rec->body.begin() + 8, rec->body.end());
          if (delay.count() > 0) {
            asio::steady_timer t(client->GetExecutor(), delay);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          s.switched = true;
          break;
        }
      }
      if (!co_await hs->Write(rec->Encode())) break;
    }
    (void)hs->Close();
  }

  static asio::awaitable<void> ServeV2(net::ConnPtr client, net::ConnPtr hs, Cfg cfg,
                                       StatsPtr st) {
    using namespace asio::experimental::awaitable_operators;
    Bytes ahead;
    auto s = std::make_shared<V2State>();
    s->mac = std::make_unique<internal::RunningMAC>(cfg.password, std::span<const uint8_t>());
    co_await (DownV2(hs, client, *s) && UpV2(client, hs, *s, ahead, cfg.switch_delay));
    if (!s->switched) {
      ++st->probes;
      (void)client->Close();
      co_return;
    }
    st->leftovers += static_cast<int>(s->boundaries.size() - s->matched);
    auto data = co_await DialLoopback(cfg.data_port);
    if (!data || (!s->first_data.empty() && !co_await (*data)->Write(s->first_data))) {
      (void)client->Close();
      co_return;
    }
    ++st->switched;
    asio::co_spawn(client->GetExecutor(), DataUpV2(client, *data, std::move(ahead), st),
                   asio::detached);
    asio::co_spawn(client->GetExecutor(), DataDownV2(*data, client), asio::detached);
  }

  static asio::awaitable<void> DataUpV2(net::ConnPtr client, net::ConnPtr data, Bytes ahead,
                                        StatsPtr st) {
    for (;;) {
      auto rec = co_await internal::ReadRecord(*client, ahead);
      if (!rec) break;
      if (rec->type != internal::kApplicationData) {
        ++st->bad_records;
        break;
      }
      if (!rec->body.empty() && !co_await data->Write(rec->body)) break;
    }
    (void)client->Close(), (void)data->Close();
  }

  static asio::awaitable<void> DataDownV2(net::ConnPtr data, net::ConnPtr client) {
    std::vector<uint8_t> buf(internal::kMaxV2Record * 2);
    for (;;) {
      auto n = co_await data->Read(buf);
      if (!n) break;
      if (*n == 0) continue;
      if (!co_await client->Write(internal::FrameV2(std::span(buf).first(*n)))) break;
    }
    (void)client->Close(), (void)data->Close();
  }

  struct V3State {
    Bytes server_random, mask;
    std::unique_ptr<internal::RunningMAC> h_sr, h_c, h_s;
    bool switched = false;
    Bytes first_data;
  };

  // Handshake server → client: ApplicationData masked and tagged.
  static asio::awaitable<void> Down(net::ConnPtr hs, net::ConnPtr client, const Cfg& cfg,
                                    V3State& s) {
    Bytes ahead;
    for (;;) {
      auto rec = co_await internal::ReadRecord(*hs, ahead);
      if (!rec || s.switched) co_return;
      if (rec->type == internal::kHandshake && s.server_random.empty()) {
        if (auto r = internal::ServerRandomOf(rec->body)) {
          s.server_random = *r;
          s.mask = internal::MaskKey(cfg.password, s.server_random);
          s.h_sr = std::make_unique<internal::RunningMAC>(cfg.password, s.server_random);
          Bytes c = s.server_random, sv = s.server_random;
          c.push_back('C');
          sv.push_back('S');
          s.h_c = std::make_unique<internal::RunningMAC>(cfg.password, c);
          s.h_s = std::make_unique<internal::RunningMAC>(cfg.password, sv);
        }
      } else if (rec->type == internal::kApplicationData && s.h_sr) {
        internal::XorMask(rec->body, s.mask);
        s.h_sr->Update(rec->body);
        auto tag = s.h_sr->Peek();
        rec->body.insert(rec->body.begin(), tag.begin(), tag.end());
      }
      if (!co_await client->Write(rec->Encode())) co_return;
    }
  }

  // Client → handshake server until a record carries the client tag.
  static asio::awaitable<void> Up(net::ConnPtr client, net::ConnPtr hs, V3State& s,
                                  Bytes& ahead) {
    for (;;) {
      auto rec = co_await internal::ReadRecord(*client, ahead);
      if (!rec) break;
      if (rec->type == internal::kApplicationData && s.h_c &&
          internal::OpenRecord(*s.h_c, rec->body)) {
        s.switched = true;
        s.first_data.assign(rec->body.begin() + internal::kTagSize, rec->body.end());
        break;
      }
      if (!co_await hs->Write(rec->Encode())) break;
    }
    (void)hs->Close();
  }

  static asio::awaitable<void> ServeV3(net::ConnPtr client, net::ConnPtr hs, Cfg cfg,
                                       StatsPtr st) {
    using namespace asio::experimental::awaitable_operators;
    Bytes ahead;
    auto first = co_await internal::ReadRecord(*client, ahead);
    if (!first) {
      (void)client->Close(), (void)hs->Close();
      co_return;
    }
    if (first->type != internal::kHandshake ||
        !internal::CheckClientHello(cfg.password, first->body)) {
      ++st->probes;
      Relay(client, hs, first->Encode(), {});
      co_return;
    }
    if (!co_await hs->Write(first->Encode())) {
      (void)client->Close(), (void)hs->Close();
      co_return;
    }
    auto s = std::make_shared<V3State>();
    co_await (Down(hs, client, cfg, *s) && Up(client, hs, *s, ahead));
    if (!s->switched) {
      (void)client->Close();
      co_return;
    }
    auto data = co_await DialLoopback(cfg.data_port);
    if (!data || !co_await (*data)->Write(s->first_data)) {
      (void)client->Close();
      co_return;
    }
    ++st->switched;
    asio::co_spawn(client->GetExecutor(), DataUp(client, *data, s, std::move(ahead), st),
                   asio::detached);
    asio::co_spawn(client->GetExecutor(), DataDown(*data, client, s), asio::detached);
  }

  static asio::awaitable<void> DataUp(net::ConnPtr client, net::ConnPtr data,
                                      std::shared_ptr<V3State> s, Bytes ahead, StatsPtr st) {
    for (;;) {
      auto rec = co_await internal::ReadRecord(*client, ahead);
      if (!rec) break;
      if (rec->type != internal::kApplicationData || !internal::OpenRecord(*s->h_c, rec->body)) {
        ++st->bad_records;
        (void)co_await client->Write(internal::kBadRecordMACAlert);
        break;
      }
      auto payload = std::span(rec->body).subspan(internal::kTagSize);
      if (!payload.empty() && !co_await data->Write(payload)) break;
    }
    (void)client->Close(), (void)data->Close();
  }

  static asio::awaitable<void> DataDown(net::ConnPtr data, net::ConnPtr client,
                                        std::shared_ptr<V3State> s) {
    std::vector<uint8_t> buf(internal::kMaxDataPerRecord);
    for (;;) {
      auto n = co_await data->Read(buf);
      if (!n) break;
      if (*n == 0) continue;
      auto out = internal::SealRecords(*s->h_s, std::span(buf).first(*n));
      if (!co_await client->Write(out)) break;
    }
    (void)client->Close(), (void)data->Close();
  }

  uint16_t port_;
  tcp::acceptor acc_;
  StatsPtr stats_;
};

}  // namespace quarl::shadowtls::testing
