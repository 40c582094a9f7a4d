// Trust, pinning and client certificates for the core's standard TLS clients.
//
// One process-wide trust pool (system roots + the embedded bundle + whatever
// `AddCertificate` adds) is shared by every configuration; a pin replaces
// chain and host-name checks; certificate validity is judged on the
// NTP-corrected clock.
//
//   ca::Option opt;
//   opt.Fingerprint = "AB:CD:...";                 // SHA-256 of leaf or a chain cert
//   auto cfg = ca::GetTLSConfig(opt);              // Result<TLSConfigPtr>
//   auto ctx = ca::NewSSLContext(**cfg);           // an OpenSSL client SSL_CTX
//
// Thread rules: every function may be called from any thread. A pool may be
// read by handshakes while `AddCertificate` grows it (X509_STORE locks itself).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "proxycore/common/error/error.h"

namespace quarl::ca {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

class CertPool;
namespace internal {
// Makes a trust pool of the core's own (system roots and embedded bundle).
std::shared_ptr<CertPool> BuildCorePool();
}  // namespace internal

// A set of trusted certificates over one X509_STORE. A configuration that
// holds one of the core's own pools (GetCertPool) trusts whatever the core's
// pool is when a peer is checked, so roots added by a profile applied later
// (its custom certificates) reach entries built before it.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every CERTIFICATE block of `pem`; returns how many were added.
  size_t AppendCertsFromPEM(std::string_view pem);
  void AddCert(X509* cert);
  // True when a certificate with the same DER bytes is in the pool.
  bool Contains(X509* cert) const;
  size_t Size() const;
  X509_STORE* Store() const { return store_; }
  // True for a pool the core built as its own trust pool.
  bool IsCore() const { return core_; }

 private:
  friend std::shared_ptr<CertPool> internal::BuildCorePool();
  X509_STORE* store_;
  bool core_ = false;
};
using CertPoolPtr = std::shared_ptr<CertPool>;

// A client or server certificate: the chain (leaf first) and its key.
struct Certificate {
  std::vector<X509Ptr> chain;
  PKeyPtr key;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Checks the certificates a peer presented (DER, leaf first).
using PeerCheck = std::function<Result<void>(const std::vector<std::vector<uint8_t>>& raw)>;
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

// The parts of a TLS client configuration this package fills in; the TLS
// clients of the core read it when they make a connection.
struct TLSConfig {
  std::string ServerName;
  // nullptr: the system roots.
  CertPoolPtr RootCAs;
  bool InsecureSkipVerify = false;
  // Runs after (or, with InsecureSkipVerify, instead of) standard checks.
  PeerCheck VerifyPeerCertificate;
  // Sent when a server asks for a client certificate.
  std::function<Result<CertificatePtr>()> GetClientCertificate;
  // Verification time; nullptr: the system time.
  ClockFunc Time;
};
using TLSConfigPtr = std::shared_ptr<TLSConfig>;

// Every member has an initializer, so designated initializers may leave any out.
struct Option {
  TLSConfigPtr TLSConfig{};
  std::string Fingerprint{};
  bool ZeroTrust = false;
  std::string Certificate{};  // PEM text or a file path
  std::string PrivateKey{};   // PEM text or a file path
};

// The global trust pool (shared, not a copy), built on first use.
CertPoolPtr GetCertPool();
// Adds PEM blocks (or one DER certificate) to the global pool in place.
Result<void> AddCertificate(std::string_view text);
// Replaces the global pool by a freshly built one.
void ResetCertificate();

Result<TLSConfigPtr> GetTLSConfig(const Option& opt);

// `fingerprint`: 64 hex digits, either case, colons anywhere, blanks at the
// ends. The check accepts a leaf match outright; a match further up the chain
// must verify the leaf up to that certificate at `clock`'s time.
Result<PeerCheck> NewFingerprintVerifier(std::string_view fingerprint, ClockFunc clock);
// 64 lower-case hex digits of the SHA-256 of `der`.
std::string CalculateFingerprint(std::span<const uint8_t> der);

// Gives the current key pair; a file-based loader reloads it when the files
// change and stops watching when released.
class KeyPairLoader {
 public:
  virtual ~KeyPairLoader() = default;
  virtual Result<CertificatePtr> Load() = 0;
};
using KeyPairLoaderPtr = std::shared_ptr<KeyPairLoader>;

// Inline PEM, else files (safe paths under the home directory), else an
// error; both texts empty make a random RSA pair.
Result<KeyPairLoaderPtr> NewTLSKeyPairLoader(std::string_view certificate,
                                             std::string_view private_key);
Result<CertPoolPtr> LoadCertificates(std::string_view text);

struct RandomKeyPair {
  std::string certificate_pem;
  std::string private_key_pem;
  std::string fingerprint;
};
// "rsa", "ed25519", "p256", "p384"; anything else RSA 2048.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type);

enum class ClientAuthType {
  kNoClientCert = 0,
  kRequestClientCert = 1,
  kRequireAnyClientCert = 2,
  kVerifyClientCertIfGiven = 3,
  kRequireAndVerifyClientCert = 4,
};
ClientAuthType ClientAuthTypeFromString(std::string_view s);

// An OpenSSL client context that applies `cfg`: roots, standard verification
// at the configured time (host name from ServerName), the peer check and the
// client certificate. The context keeps `cfg` alive.
Result<SSLCtxPtr> NewSSLContext(TLSConfigPtr cfg);
// Why the last handshake's peer check on this thread failed, once.
std::optional<Error> TakeVerifyError();
// Per connection: sets SNI and the host name to verify from ServerName.
Result<void> ConfigureSSL(SSL* ssl, const TLSConfig& cfg);

// The same checks as a context of `NewSSLContext` makes of a server's
// certificates, for TLS clients that do not run on OpenSSL's SSL layer:
// the chain `raw` (DER, leaf first) up to the roots at the configured time
// with the host name (or IP address) of ServerName, unless InsecureSkipVerify,
// then VerifyPeerCertificate. On success answers the leaf.
Result<X509Ptr> VerifyServerCertificates(const TLSConfig& cfg,
                                         const std::vector<std::vector<uint8_t>>& raw);
// A client's chain (DER, leaf first) up to `roots` for client
// authentication, at `time` when set (else now).
Result<void> VerifyClientCertificates(const CertPool& roots, const std::vector<std::vector<uint8_t>>& raw,
                                      std::function<std::chrono::system_clock::time_point()> time);

// Parses an inline PEM pair: certificate chain and matching private key.
Result<CertificatePtr> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

namespace internal {
// Test hooks: the start-up values of DISABLE_SYSTEM_CA / DISABLE_EMBED_CA
// and the embedded bundle.
void SetEnvironment(bool disable_system_ca, bool disable_embed_ca);
void SetEmbeddedBundle(std::string pem);
// Settle time of the key-pair file watcher.
inline constexpr std::chrono::milliseconds kWatchSettle{100};
}  // namespace internal

}  // namespace quarl::ca
