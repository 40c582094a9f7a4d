// The REALITY client: a browser-like TLS 1.3 connection whose session id
// carries a token sealed for the server's X25519 key. A REALITY server that
// opens it answers with an Ed25519 certificate whose signature is an HMAC of
// its public key under the shared key; any other server gets a short decoy
// request and the connection is closed.
//
//   auto c = co_await tls::GetRealityConn(ctx, conn, id, "www.example.com", cfg);
//   if (!c) ...  // "REALITY authentication failed": conn now belongs to the decoy
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/uclient.h"

namespace quarl::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

// Handshakes `conn` as a REALITY client. After "REALITY authentication
// failed" the connection belongs to the decoy task, which closes it; after
// any other error it is left to the caller.
boost::asio::awaitable<Result<std::shared_ptr<UConn>>> GetRealityConn(
    ContextPtr ctx, net::ConnPtr conn, ClientHelloID id, std::string server_name,
    const RealityConfig& cfg);

namespace internal {
// The decoy's timing: how long it waits for the answer head, and how long
// it then keeps the connection open (5 to 14 whole seconds by default).
struct RealityDecoyTiming {
  std::chrono::milliseconds head_limit{15000};
  std::function<std::chrono::milliseconds()> hold;
};
RealityDecoyTiming& DecoyTiming();
// The roots a non-REALITY certificate is checked against (nullptr: the
// system's).
void SetRealityRoots(ca::CertPoolPtr roots);
// The plaintext session id before sealing, for a time and short id.
std::array<uint8_t, 16> RealityToken(uint64_t unix_seconds, const std::array<uint8_t, 8>& short_id);
}  // namespace internal

}  // namespace quarl::tls
