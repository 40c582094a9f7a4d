// TLS 1.3 as QUIC carries it (RFC 9001): the handshake of either role
// without a record layer. The connection feeds in the bytes of CRYPTO
// frames per encryption level and gets back the bytes to send at each
// level and the traffic secrets as they become known.
//
//   tls::Callbacks cb;
//   cb.send = [&](Level l, View b) { crypto_stream[l].Append(b); };
//   cb.keys = [&](Level l, Direction d, CipherSuite s, View secret) { Install(l, d, s, secret); };
//   cb.peer_transport_parameters = [&](View b) { return TakeParameters(b); };
//   cb.done = [&] { ... };
//   auto hs = tls::Handshake::Client(cfg, my_params, std::move(cb));
//   if (auto s = hs->Start(); !s) Close(s.error().code, s.error().reason);
//   ... on CRYPTO data: if (auto s = hs->Provide(level, data); !s) Close(...);
//
// A failure carries the QUIC error code to close the connection with:
// CRYPTO_ERROR (0x100 + the TLS alert) for what TLS would have alerted,
// or the transport error the transport-parameters callback gave. TLS
// alerts are never sent: QUIC says them in CONNECTION_CLOSE.
//
// Both roles offer and take X25519 and P-256 key shares and the three AEAD
// suites; the server answers a ClientHello without a share it takes with a
// HelloRetryRequest. ALPN is required both ways. The client checks the
// server's certificate as its ca::TLSConfig says (roots, host name from
// ServerName, InsecureSkipVerify, a pinned fingerprint through
// VerifyPeerCertificate) and sends ServerName as SNI when it is a host name.
// Resumption: a client with a SessionCache keeps the server's tickets and
// offers one (once) on the next handshake to the same name, sending 0-RTT
// under it when EarlyData is on and the ticket allows it; a server with
// TicketKeys issues one ticket after each handshake and takes 0-RTT (with
// EarlyData on) at most once per ticket, for the same ALPN and its own
// transport parameters unchanged. Resumed handshakes still run (EC)DHE.
// Encrypted Client Hello: a client with an ECHConfigList seals its hello
// into an outer one (ClientConfig); a server with OpenECH opens it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/component/ca/ca.h"
#include "proxycore/transport/quic/crypto/keys.h"

namespace quarl::ech {
struct Config;
}  // namespace quarl::ech

namespace quarl::quic::tls {

using crypto::Bytes;
using crypto::CipherSuite;
using crypto::Level;
using crypto::View;

enum class Direction : uint8_t { kRead, kWrite };

// QUIC's CRYPTO_ERROR range: 0x100 + a TLS alert.
inline constexpr uint64_t kCryptoErrorBase = 0x100;
inline constexpr uint64_t kCryptoBufferExceeded = 0x0d;
inline constexpr uint64_t kProtocolViolation = 0x0a;
inline constexpr uint64_t kTransportParameterError = 0x08;

// Why a handshake failed, as the connection error to close with.
struct HandshakeError {
  uint64_t code = kCryptoErrorBase + 80;  // internal_error
  std::string reason;
};
using Status = std::expected<void, HandshakeError>;

struct Callbacks {
  // Handshake bytes to carry in CRYPTO frames at `level`, in order.
  std::function<void(Level level, View bytes)> send;
  // A traffic secret: packet protection at `level` for `direction`. The
  // secret is only valid during the call.
  std::function<void(Level level, Direction direction, CipherSuite suite, View secret)> keys;
  // The peer's quic_transport_parameters extension content; an error fails
  // the handshake with its code (TRANSPORT_PARAMETER_ERROR for a bad one).
  std::function<Status(View params)> peer_transport_parameters;
  // The handshake finished: the peer's Finished checked, every key given.
  std::function<void()> done;
};

// The default key-share groups and suites, in preference order.
inline const std::vector<uint16_t> kDefaultGroups = {0x001d, 0x0017};  // X25519, P-256
inline const std::vector<uint16_t> kDefaultSuites = {0x1301, 0x1302, 0x1303};

// What a client keeps from a server's NewSessionTicket to resume with.
struct Session {
  uint16_t suite = 0;
  Bytes ticket;
  crypto::Secret psk;
  uint32_t age_add = 0;
  uint32_t lifetime_s = 0;
  uint32_t max_early_data = 0;  // 0: no 0-RTT under this ticket
  std::chrono::steady_clock::time_point received;
  std::string alpn;
  // The server's transport parameters of the connection that got the
  // ticket: what 0-RTT may rely on.
  Bytes transport_parameters;
};

// Sessions by server name, a few per name, each taken once.
class SessionCache {
 public:
  explicit SessionCache(size_t per_name = 4, size_t names = 256)
      : per_name_(per_name), names_(names) {}
  void Put(const std::string& name, std::shared_ptr<Session> s);
  // The newest unexpired session for `name`, removed from the cache.
  std::shared_ptr<Session> Take(const std::string& name);

 private:
  std::mutex mu_;
  size_t per_name_, names_;
  std::map<std::string, std::deque<std::shared_ptr<Session>>> by_name_;
  std::deque<std::string> order_;  // names, oldest first
};

// A server's ticket sealing key, and the tickets whose 0-RTT it took.
class TicketKeys {
 public:
  TicketKeys();  // a fresh random key
  Bytes Seal(View state);
  std::optional<Bytes> Open(View ticket);
  // False when 0-RTT under `ticket` was taken before (remembered for the
  // last kRemembered tickets).
  bool FirstEarlyUse(View ticket);
  static constexpr size_t kRemembered = 1 << 16;

 private:
  std::mutex mu_;
  Bytes key_;
  std::set<Bytes> used_;
  std::deque<Bytes> used_order_;
};

struct ClientConfig {
  // Server name (SNI and the host name checked), trust, pins, clock, a
  // client certificate for a server that asks.
  ca::TLSConfigPtr TLS;
  // Encrypted Client Hello: an ECHConfigList. With one, the hello for the
  // server name travels only sealed inside an outer hello for the list's
  // public name. A server that does not open it must prove the public name
  // (whatever InsecureSkipVerify says), and the handshake then fails with
  // "tls: server rejected ECH", keeping the server's retry configurations
  // (ECHRetryConfigs). No ticket is offered with ECH.
  Bytes EncryptedClientHelloConfigList;
  // Where quic::Dial takes that list from for the server name right before
  // each handshake (ech::ClientHandle); none: the list above as it is.
  std::shared_ptr<const ech::Config> ECH;
  std::vector<std::string> ALPN;  // offered, in order; at least one
  // Groups offered; the hello carries a key share of the first only.
  std::vector<uint16_t> Groups = kDefaultGroups;
  std::vector<uint16_t> Suites = kDefaultSuites;
  std::shared_ptr<SessionCache> Sessions;  // none: no resumption
  bool EarlyData = false;                  // send 0-RTT when a ticket allows it
  // False: the hello names no server; the certificate is still checked
  // against TLS->ServerName.
  bool SendServerName = true;
};

// A second outer hello (after a HelloRetryRequest) opened under the HPKE
// context of the first: its inner hello, or (alert != 0) the alert that
// ends the handshake and why.
struct ECHReopened {
  Bytes inner;
  uint8_t alert = 0;
  std::string reason;
};
// An outer hello opened: its inner hello (header included), and the opener
// of the second outer hello, which keeps the first one's HPKE context; or
// (alert != 0) a payload that opened but holds no inner hello, which ends
// the handshake with that alert and why.
struct ECHOpened {
  Bytes inner;
  std::function<ECHReopened(View second_outer)> Reopen;
  uint8_t alert = 0;
  std::string reason;
};

struct ServerConfig {
  ca::CertificatePtr Certificate;  // chain (leaf first) and key: ECDSA, RSA or Ed25519
  std::vector<std::string> ALPN;   // accepted, in the server's preference order
  // Groups taken, in preference order: a share of one of them in the hello,
  // else a HelloRetryRequest for the first the client supports.
  std::vector<uint16_t> Groups = kDefaultGroups;
  std::vector<uint16_t> Suites = kDefaultSuites;  // in preference order
  std::shared_ptr<TicketKeys> Tickets;            // none: no tickets issued
  bool EarlyData = false;                         // take 0-RTT under a ticket
  // What 0-RTT depends on, sealed into each ticket and compared when a
  // client sends 0-RTT under one (the transport's limits, without the
  // connection IDs that change every time); empty: the transport
  // parameters whole.
  Bytes EarlyDataContext;
  uint32_t TicketLifetime = 86400;                // seconds
  // TLS over a stream rather than QUIC: the client's legacy session id is
  // echoed, no transport parameters are asked for or sent, and ALPN is
  // agreed only when the two sides have a protocol in common (a client that
  // offers none gets none; one whose list misses all of ours is refused).
  bool Stream = false;
  // Encrypted Client Hello: what one of the server's keys opens from the
  // outer hello `hello`, or nothing to go on with the hello as it came.
  // When it opens, the handshake runs on the inner hello and confirms that
  // in the ServerHello random (or, when it asks for another key share, in
  // the HelloRetryRequest, and then opens the second outer hello with
  // ECHOpened::Reopen).
  std::function<std::optional<ECHOpened>(View hello)> OpenECH;
  // The ECHConfigList sent (in EncryptedExtensions) to a client whose ECH
  // offer OpenECH did not open, so that it can retry with current keys.
  std::function<Bytes()> ECHRetryConfigs;
  // The order of the ServerHello's extensions by type (those it leaves out
  // follow in the engine's order); empty: the engine's order
  // (supported_versions, key_share, pre_shared_key).
  std::vector<uint16_t> ServerHelloExtensions;
  // Sign with the key's own scheme when the client listed none for it (a
  // client that takes an Ed25519 certificate it did not ask for).
  bool SignUnoffered = false;
  // Client certificates, asked for in every full handshake unless
  // kNoClientCert (a resumed one rests on the handshake that earned its
  // ticket). The "require" policies refuse a client that sends none; the
  // "verify" policies check a chain it sends with VerifyClientChain (DER,
  // leaf first), which must then be set.
  ca::ClientAuthType ClientAuth = ca::ClientAuthType::kNoClientCert;
  std::function<Result<void>(const std::vector<Bytes>& chain)> VerifyClientChain;
};
// A server configuration with the certificate chain and key of two PEM
// texts (ca::X509KeyPair).
Result<ServerConfig> ServerConfigFromPEM(std::string_view cert_pem, std::string_view key_pem,
                                         std::vector<std::string> alpn);

// Largest handshake message taken (a certificate chain fits easily).
inline constexpr size_t kMaxMessage = 1 << 16;

class Handshake {
 public:
  static std::unique_ptr<Handshake> Client(ClientConfig cfg, Bytes transport_parameters,
                                           Callbacks cb);
  static std::unique_ptr<Handshake> Server(ServerConfig cfg, Bytes transport_parameters,
                                           Callbacks cb);
  virtual ~Handshake();

  // The client sends its hello; the server waits for one.
  virtual Status Start() = 0;
  // CRYPTO frame bytes received at `level`, in stream order without gaps
  // or repeats. After a failure every call answers that failure again.
  Status Provide(Level level, View bytes);

  bool Complete() const { return complete_; }
  // After the handshake (the server: from the ClientHello on).
  const std::string& ALPN() const { return alpn_; }
  // The client's SNI as the server saw it (empty: none); the client's own.
  const std::string& ServerName() const { return server_name_; }
  CipherSuite Suite() const { return suite_; }
  uint16_t Group() const { return group_; }
  bool SawHelloRetryRequest() const { return hrr_; }
  // The server handshake runs on an inner hello that OpenECH opened; the
  // client's sealed hello was taken.
  bool ECHAccepted() const { return ech_accepted_; }
  // The client: the ECHConfigList a server that rejected ECH sent back.
  const Bytes& ECHRetryConfigs() const { return ech_retry_configs_; }
  // A ticket's PSK was taken.
  bool Resumed() const { return resumed_; }
  // 0-RTT offered (the client, from Start on) and taken (known with the
  // server's EncryptedExtensions; 0-RTT a server did not take is lost and
  // is sent again under 1-RTT).
  bool EarlyDataOffered() const { return early_offered_; }
  bool EarlyDataAccepted() const { return early_accepted_; }
  // The client offering 0-RTT: the server's transport parameters it
  // remembered with the ticket, the limits 0-RTT keeps to.
  const Bytes* RememberedTransportParameters() const {
    return early_offered_ && session_ ? &session_->transport_parameters : nullptr;
  }
  // The TLS exporter (RFC 8446 section 7.5) once the handshake is complete.
  Result<Bytes> ExportKeyingMaterial(std::string_view label, View context, size_t length) const;

 protected:
  Handshake(Bytes transport_parameters, Callbacks cb);
  // One whole handshake message (header included) at `level`.
  virtual Status OnMessage(Level level, View msg) = 0;
  // The level the next message must arrive at.
  Level read_level_ = Level::kInitial;

  Status Fail(uint8_t alert, std::string reason);
  Status FailWith(HandshakeError e);
  void Send(Level level, View msg, bool add_to_transcript = true);
  // The peer's Finished under its handshake secret; taken into the
  // transcript when right.
  Status CheckFinished(View msg, const crypto::Secret& secret, std::string_view who);
  // A CertificateVerify of the peer (`who`: "server" or "client") by `key`
  // over the transcript so far, signed for `context`; then it joins the
  // transcript.
  Status CheckCertificateVerify(View msg, EVP_PKEY* key, std::string_view context,
                                std::string_view who);
  void InstallHandshakeKeys(View shared, bool server, View psk = {});
  // Derive-Secret of the early secret of `psk` (the binder key, the 0-RTT
  // secret) over `transcript`.
  Bytes EarlyDerived(View psk, std::string_view label, View transcript) const;
  void InstallApplicationKeys(bool server);
  // The peer's Finished checked: the last key out, then done.
  void Finish(bool server);
  // Just before done: the server's ticket.
  virtual void OnComplete() {}
  void AppendTranscript(View msg) { transcript_.insert(transcript_.end(), msg.begin(), msg.end()); }
  Bytes TranscriptHash() const;
  const EVP_MD* md() const { return crypto::SuiteHash(suite_); }
  size_t HashLen() const;

  Bytes tp_;
  Callbacks cb_;
  bool complete_ = false;
  std::optional<HandshakeError> failed_;
  std::string alpn_, server_name_;
  CipherSuite suite_ = crypto::kInitialSuite;
  uint16_t group_ = 0;
  bool hrr_ = false;
  bool resumed_ = false, early_offered_ = false, early_accepted_ = false;
  bool ech_accepted_ = false;
  Bytes ech_retry_configs_;
  std::shared_ptr<Session> session_;  // the client's offered ticket
  Bytes transcript_;
  crypto::Secret hs_secret_, master_, c_hs_, s_hs_, c_ap_, s_ap_, exporter_, res_master_;

 private:
  Bytes in_;  // bytes of a message not yet whole
};

}  // namespace quarl::quic::tls
