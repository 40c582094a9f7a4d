// Browser ClientHellos for the fingerprinting TLS client.
//
//   auto [id, found] = tls::GetFingerprint(proxy.client_fingerprint);
//   if (found) { ... tls::UClient(conn, cfg, id) ... }
//
// A hello identifier names one browser hello; `NewHello` builds it for one
// connection (fresh GREASE values, a fresh extension order where the browser
// permutes, fresh key shares) and can rebuild it after a HelloRetryRequest
// with the same order and values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/tls/crypto.h"

namespace quarl::tls {

// Randomisation weights of the "Randomized" hello.
struct HelloWeights {
  double TLSVersMax_Set_VersionTLS13 = 0.4;
  double FirstKeyShare_Set_CurveP256 = 0.25;
  double Extensions_Append_ALPN = 0.7;
  double CipherSuites_Remove_RandomCiphers = 0.4;
  double SigAndHashAlgos_Append_ECDSAWithSHA1 = 0.63;
  double Extensions_Shuffle = 0.5;
  double Grease = 0.5;
  friend bool operator==(const HelloWeights&, const HelloWeights&) = default;
};
// The fingerprinting client's default weights.
const HelloWeights& DefaultWeights();

struct ClientHelloID {
  std::string Client;
  std::string Version;
  std::shared_ptr<const std::array<uint8_t, 32>> Seed;
  std::shared_ptr<const HelloWeights> Weights;

  bool Empty() const { return Client.empty(); }
  friend bool operator==(const ClientHelloID& a, const ClientHelloID& b) {
    return a.Client == b.Client && a.Version == b.Version && a.Seed == b.Seed &&
           a.Weights == b.Weights;
  }
};

extern const ClientHelloID HelloChromeDefault;  // "Chrome" "133"
extern const ClientHelloID HelloChrome120;      // "Chrome" "120"

// The identifier for a `client-fingerprint` name (empty: the global default
// name); found is false when the connection is not to imitate a browser.
std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name);
// Replaces the global default name (`global-client-fingerprint`).
void SetGlobalFingerprint(std::string name);

// One connection's ClientHello.
class Hello {
 public:
  // Builds the hello of `id` for `server_name` (no SNI when it is empty or
  // an IP address).
  static Result<std::unique_ptr<Hello>> New(const ClientHelloID& id, std::string server_name);

  // Offers `protos` over ALPN instead of the profile's list, adding the
  // extension at the end when the profile has none; an empty list drops it.
  void SetALPN(std::vector<std::string> protos);
  // Offers only "http/1.1".
  void ForceHTTP11() { SetALPN({"http/1.1"}); }
  // Encrypted Client Hello: the inner hello offers only TLS 1.3 and carries
  // `ech` as its encrypted_client_hello extension data (added at the end when
  // the profile has none); the outer hello takes the inner's session id.
  void OnlyTLS13();
  void SetECH(crypto::Bytes ech);
  void SetSessionID(std::span<const uint8_t> id);
  // Writes a new 32-byte session id into the built message in place (the
  // rest of the encoding unchanged); false when the hello's id is not 32
  // bytes long.
  bool PatchSessionID(std::span<const uint8_t> id);
  // Takes `other`'s supported groups (GREASE value included) and key
  // shares (the same keys), so both hellos carry those two extensions
  // byte for byte: an outer hello whose inner one compresses them.
  void ShareKeysWith(const Hello& other);
  // Moves the extensions `run` (in that order) together at the place of
  // the first of them, for an inner hello that compresses them; the rest
  // keep their order.
  void GroupExtensions(std::span<const uint16_t> run);
  // The handshake message (with its 4-byte header), built on demand.
  const crypto::Bytes& Message();
  // Rebuilds the message for a HelloRetryRequest: one key share of `group`
  // and the server's cookie, everything else as before.
  Result<void> Retry(uint16_t group, std::span<const uint8_t> cookie);

  const crypto::Bytes& Random() const { return random_; }
  const crypto::Bytes& SessionID() const { return session_id_; }
  const std::string& ServerName() const { return sni_; }
  const std::vector<crypto::KeyShare>& KeyShares() const { return shares_; }
  const std::vector<uint16_t>& CipherSuites() const { return suites_; }
  const std::vector<uint16_t>& Groups() const { return groups_; }
  const std::vector<uint16_t>& SignatureSchemes() const { return sigalgs_; }
  const std::vector<std::string>& ALPN() const { return alpn_; }
  bool OffersTLS13() const;
  // Certificate compression algorithms offered.
  const std::vector<uint16_t>& CertCompression() const;
  // Signature schemes offered for delegated credentials (none: not offered).
  const std::vector<uint16_t>& DelegatedSchemes() const;
  // Extension types in wire order (GREASE included).
  std::vector<uint16_t> ExtensionTypes() const;

  struct Profile;

 private:
  Hello() = default;
  Result<void> Build();
  void AppendExtension(uint16_t type, crypto::Bytes& out);

  std::shared_ptr<const Profile> profile_;
  std::string sni_;
  crypto::Bytes random_, session_id_;
  uint16_t grease_[8] = {};      // per-connection GREASE values
  std::vector<uint16_t> order_;  // extension types (GREASE placeholders resolved)
  std::vector<uint16_t> suites_, groups_, sigalgs_, versions_;
  std::vector<std::string> alpn_;
  std::vector<crypto::KeyShare> shares_;
  bool grease_share_ = false;
  crypto::Bytes ech_, cookie_;
  crypto::Bytes msg_;
  bool dirty_ = true;
};

namespace internal {
// The padding extension's data length for a hello of `len` bytes (handshake
// header included) without it, or none when no padding is sent.
std::optional<size_t> PaddingLength(size_t len);
// The identifiers of the fingerprint table, by name (for tests).
std::vector<std::pair<std::string, ClientHelloID>> FingerprintTable();
}  // namespace internal

}  // namespace quarl::tls
