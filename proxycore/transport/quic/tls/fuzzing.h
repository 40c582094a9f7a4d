// What the handshake fuzzers share: fixed configurations (one P-256 server
// certificate made once) and the check that a failure names a QUIC error
// the handshake may give.
#pragma once

#include "proxycore/component/ca/testing.h"
#include "proxycore/transport/quic/tls/handshake.h"

namespace quarl::quic::tls::fuzzing {

inline const ServerConfig& Server() {
  static const ServerConfig cfg = [] {
    auto leaf = ca::testing::Issue("localhost", nullptr, false);
    auto cert = std::make_shared<ca::Certificate>();
    cert->chain = {leaf.cert};
    cert->key = leaf.key;
    ServerConfig c;
    c.Certificate = cert;
    c.ALPN = {"h3", "alpn"};
    c.Tickets = std::make_shared<TicketKeys>();
    c.EarlyData = true;
    return c;
  }();
  return cfg;
}

// Any certificate taken, so a flight reaches what follows it.
inline ClientConfig Client() {
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = "localhost";
  tls->InsecureSkipVerify = true;
  ClientConfig c;
  c.TLS = tls;
  c.ALPN = {"h3"};
  c.Sessions = std::make_shared<SessionCache>();
  return c;
}

inline void CheckError(const Status& s) {
  if (s) return;
  const uint64_t c = s.error().code;
  bool ok = (c >= kCryptoErrorBase && c < kCryptoErrorBase + 256) || c == kProtocolViolation ||
            c == kCryptoBufferExceeded;
  if (!ok || s.error().reason.empty()) __builtin_trap();
}

}  // namespace quarl::quic::tls::fuzzing
