// A client and a server connection wired back to back in memory over a
// link with a one-way delay, an optional rate and a drop rule, driven by a
// fake clock: what each side sends arrives at the other after the delay,
// in order, unless the link drops it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <random>

#include "proxycore/component/ca/testing.h"
#include "proxycore/transport/quic/congestion/testing.h"
#include "proxycore/transport/quic/connection/connection.h"

namespace quarl::quic::testing {

inline const ca::testing::Chain& TestChain() {
  static const ca::testing::Chain c = ca::testing::MakeChain();
  return c;
}

inline tls::ClientConfig ClientTls(std::vector<std::string> alpn = {"test"}) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = "localhost";
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  cfg->RootCAs->AddCert(TestChain().root.cert.get());
  tls::ClientConfig c;
  c.TLS = std::move(cfg);
  c.ALPN = std::move(alpn);
  return c;
}

inline tls::ServerConfig ServerTls(std::vector<std::string> alpn = {"test"}) {
  const auto& c = TestChain();
  auto cert = std::make_shared<ca::Certificate>();
  cert->chain = {c.leaf.cert, c.inter.cert};
  cert->key = c.leaf.key;
  tls::ServerConfig s;
  s.Certificate = cert;
  s.ALPN = std::move(alpn);
  return s;
}

struct Link {
  Duration one_way = 10 * congestion::kMillisecond;
  // Bytes per second (0: unbounded).
  uint64_t rate = 0;
  // Drops a datagram (to_server, its bytes) when it answers true.
  std::function<bool(bool to_server, const Bytes&)> drop;
  // The largest datagram that passes (bigger ones are lost, as past a path MTU).
  size_t mtu = 65535;
};

class Pair {
 public:
  Connection::ClientOptions client_opts;
  Connection::ServerOptions server_opts;
  Link link;
  congestion::testing::FakeClock clock;
  std::unique_ptr<Connection> client, server;
  // The client's address as the server sees it (changed for NAT rebinding).
  Address client_address = "client:1";
  // The endpoint's part for a first Initial: none by default; a Retry test
  // answers with its own datagram instead of making the server.
  std::function<std::optional<Bytes>(const wire::Header&, View datagram)> before_server;
  // Delivered bytes each way, and everything the server sent.
  uint64_t to_server_bytes = 0, to_client_bytes = 0, server_sent_total = 0;

  Pair() {
    client_opts.tls = ClientTls();
    server_opts.tls = ServerTls();
  }

  Time Now() const { return clock.Now(); }

  void Start() { client = Connection::Client(client_opts, "server:1", Now()); Flush(); }

  // Runs until `done` holds or `limit` of fake time passes; false on the limit.
  bool RunUntil(const std::function<bool()>& done, Duration limit = 60 * congestion::kSecond) {
    const Time end = Now() + limit;
    while (!done()) {
      Flush();
      if (done()) return true;
      Time next = end;
      if (!wire_.empty()) next = std::min(next, wire_.front().arrival);
      for (Connection* c : {client.get(), server.get()}) {
        if (c && c->Timer() != 0) next = std::min(next, c->Timer());
      }
      if (next >= end) return done();
      if (next > Now()) clock.Advance(next - Now());
      Deliver();
      for (Connection* c : {client.get(), server.get()}) {
        if (c && c->Timer() != 0 && c->Timer() <= Now()) c->OnTimer(Now());
      }
    }
    return true;
  }

  bool Handshake() {
    Start();
    return RunUntil([&] { return client->HandshakeComplete() && server && server->HandshakeComplete(); });
  }

  // Sends what both sides have now.
  void Flush() {
    for (int guard = 0; guard < 100000; ++guard) {
      bool moved = false;
      if (client) {
        if (auto d = client->NextDatagram(Now())) {
          Put(true, std::move(d->data));
          moved = true;
        }
      }
      if (server) {
        if (auto d = server->NextDatagram(Now())) {
          Put(false, std::move(d->data));
          moved = true;
        }
      }
      if (!moved) return;
    }
  }

  // Delivers a raw datagram to the client at once.
  void InjectToClient(View d) { client->OnDatagram(d, "server:1", Now()); }

 private:
  struct InFlight {
    Time arrival;
    bool to_server;
    Bytes data;
  };

  void Put(bool to_server, Bytes data) {
    if (!to_server) server_sent_total += data.size();
    if (data.size() > link.mtu) return;
    if (link.drop && link.drop(to_server, data)) return;
    Time start = std::max(Now(), to_server ? free_up_ : free_down_);
    Time done = start;
    if (link.rate > 0) done += static_cast<Duration>(data.size() * congestion::kSecond / link.rate);
    (to_server ? free_up_ : free_down_) = done;
    (to_server ? to_server_bytes : to_client_bytes) += data.size();
    Time arrival = done + link.one_way;
    auto it = wire_.end();
    while (it != wire_.begin() && std::prev(it)->arrival > arrival) --it;
    wire_.insert(it, InFlight{arrival, to_server, std::move(data)});
  }

  void Deliver() {
    while (!wire_.empty() && wire_.front().arrival <= Now()) {
      InFlight f = std::move(wire_.front());
      wire_.pop_front();
      if (f.to_server) {
        if (!server) {
          auto h = wire::ParseHeader(f.data, kConnectionIdLen);
          if (!h || h->type != wire::PacketType::kInitial) continue;
          if (before_server) {
            if (auto answer = before_server(*h, f.data)) {
              Put(false, std::move(*answer));
              continue;
            }
          }
          auto opts = server_opts;
          if (opts.original_dcid.empty()) opts.original_dcid.assign(h->dcid.begin(), h->dcid.end());
          server = Connection::Server(std::move(opts), client_address, h->dcid, h->scid, Now());
        }
        server->OnDatagram(f.data, client_address, Now());
      } else if (client) {
        client->OnDatagram(f.data, "server:1", Now());
      }
    }
  }

  std::deque<InFlight> wire_;
  Time free_up_ = 0, free_down_ = 0;
};

// A client Initial made by hand (its keys come from the DCID alone),
// carrying `payload` as its frames, padded to 1200 bytes.
inline Bytes HandmadeInitial(const Bytes& dcid, const Bytes& scid, const Bytes& payload) {
  Bytes frames = payload;
  size_t header = 1 + 4 + 1 + dcid.size() + 1 + scid.size() + 1 + 2 + 4;
  if (header + frames.size() + crypto::kTagLen < 1200) frames.resize(1200 - header - crypto::kTagLen, 0);
  Bytes p = {0xc3, 0, 0, 0, 1};
  p.push_back(static_cast<uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(static_cast<uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  p.push_back(0);  // no token
  wire::AppendVarintWithLen(p, 4 + frames.size() + crypto::kTagLen, 2);
  size_t pn_offset = p.size();
  wire::AppendUint(p, 0, 4);
  p.insert(p.end(), frames.begin(), frames.end());
  p.resize(p.size() + crypto::kTagLen);
  auto init = crypto::InitialSecrets::Derive(dcid);
  crypto::DirectionKeys keys(crypto::kInitialSuite, init.client.view());
  keys.Protect(0, p, pn_offset, 4);
  return p;
}

// A deterministic drop rule losing about `rate` of datagrams each way.
inline std::function<bool(bool, const Bytes&)> RandomLoss(double rate, uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, rate](bool, const Bytes&) { return std::bernoulli_distribution(rate)(*rng); };
}

}  // namespace quarl::quic::testing
