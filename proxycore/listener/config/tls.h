// TLS for the proxy listeners: the server settings built from a listener's
// certificate texts, and the server side of TLS over any accepted stream.
//
//   auto cfg = listener::NewTLSServerConfig({.Certificate = pem, .PrivateKey = key});
//   if (!cfg) return Unexpected(cfg.error());
//   if (*cfg) {                                           // nullptr: serve in the clear
//     auto tls = co_await listener::TLSServer(conn, *cfg);  // runs the handshake
//   }
//
// The certificate is asked from its loader at every handshake, so renewed
// certificate files are served without reopening the listener. Client
// certificates are verified on the corrected clock of package ntp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/transport/quic/tls/handshake.h"

namespace quarl::listener {

struct TLSServerOptions {
  std::string Certificate;     // inline PEM or a file under the home directory
  std::string PrivateKey;      // inline PEM or a file under the home directory
  std::string ClientAuthType;  // "request", "require-any", "verify-if-given", "require-and-verify"
  std::string ClientAuthCert;  // inline PEM or a file: roots for client certificates
  std::string EchKey;
  // Protocols offered by ALPN, in order of preference; empty: no ALPN.
  std::vector<std::string> ALPN{};
};

class TLSServerConfig;
using TLSServerConfigPtr = std::shared_ptr<TLSServerConfig>;

// The client-certificate policy: by name, and "require-and-verify" when no
// known name is given but verification roots are.
ca::ClientAuthType ClientAuthPolicy(const TLSServerOptions& o);

// nullptr when the certificate or the key is missing (the listener stays
// plain). Fails on an unreadable certificate, key, client root or ECH key
// text. With ECH keys (LoadECHKey of tls13/ech.h) the port speaks TLS 1.3
// only.
Result<TLSServerConfigPtr> NewTLSServerConfig(const TLSServerOptions& o);

// The client-certificate policy of `o` on the core's own TLS 1.3 server
// (QUIC listeners, ECH ports): its roots are read now (an unreadable
// client-auth-cert fails), chains are checked on the corrected clock.
Result<void> ApplyClientAuth(const TLSServerOptions& o, quic::tls::ServerConfig& cfg);

// What a QUIC listener takes of `o` beside its certificate: the
// client-certificate policy (ApplyClientAuth) and the ECH keys of
// `EchKey` (none when empty); an unreadable one fails.
Result<void> ApplyQUICServerOptions(const TLSServerOptions& o, quic::tls::ServerConfig& cfg);

// Runs the server handshake over `inner` (bounded only by the deadlines set
// on `inner`); returns the decrypted stream. `inner` is left to the caller
// on failure.
boost::asio::awaitable<Result<net::ConnPtr>> TLSServer(net::ConnPtr inner, TLSServerConfigPtr cfg);

}  // namespace quarl::listener
