// A client and a server handshake wired back to back in memory, for the
// tests and the fuzzers' seeds: what one side sends at a level is what the
// other is given at that level, in order.
#pragma once

#include <deque>
#include <map>
#include <utility>

#include "proxycore/transport/quic/tls/handshake.h"

namespace quarl::quic::tls::testing {

struct Side {
  std::unique_ptr<Handshake> hs;
  std::deque<std::pair<Level, Bytes>> out;    // sent, not yet delivered
  std::vector<std::pair<Level, Bytes>> sent;  // everything sent
  std::map<std::pair<Level, Direction>, Bytes> secrets;
  std::map<std::pair<Level, Direction>, CipherSuite> suites;
  Bytes peer_params;
  bool done = false;
  std::optional<HandshakeError> error;
  // What the transport-parameters callback answers.
  Status params_answer;

  Callbacks MakeCallbacks() {
    Callbacks cb;
    cb.send = [this](Level l, View b) {
      out.emplace_back(l, Bytes(b.begin(), b.end()));
      sent.emplace_back(l, Bytes(b.begin(), b.end()));
    };
    cb.keys = [this](Level l, Direction d, CipherSuite s, View secret) {
      secrets[{l, d}] = Bytes(secret.begin(), secret.end());
      suites[{l, d}] = s;
    };
    cb.peer_transport_parameters = [this](View p) {
      peer_params.assign(p.begin(), p.end());
      return params_answer;
    };
    cb.done = [this] { done = true; };
    return cb;
  }
};

struct Pair {
  Side client, server;
  // Changes a message in flight (level, bytes) before it is delivered.
  std::function<void(bool to_client, Level, Bytes&)> tamper;

  Pair(ClientConfig ccfg, ServerConfig scfg, Bytes client_params = {1, 2, 3},
       Bytes server_params = {4, 5, 6}) {
    client.hs =
        Handshake::Client(std::move(ccfg), std::move(client_params), client.MakeCallbacks());
    server.hs =
        Handshake::Server(std::move(scfg), std::move(server_params), server.MakeCallbacks());
  }

  // Starts both and delivers until nothing moves or a side fails.
  void Run() {
    if (auto s = server.hs->Start(); !s) server.error = s.error();
    if (auto s = client.hs->Start(); !s) client.error = s.error();
    bool moved = true;
    while (moved && !client.error && !server.error) {
      moved = Deliver(client, server, false) || Deliver(server, client, true);
    }
  }

 private:
  bool Deliver(Side& from, Side& to, bool to_client) {
    if (from.out.empty()) return false;
    auto [level, bytes] = std::move(from.out.front());
    from.out.pop_front();
    if (tamper) tamper(to_client, level, bytes);
    if (auto s = to.hs->Provide(level, bytes); !s) to.error = s.error();
    return true;
  }
};

}  // namespace quarl::quic::tls::testing
