#include "proxycore/component/ca/ca.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "proxycore/common/netip/netip.h"
#include "proxycore/common/path/path.h"
#include "proxycore/ntp/ntp.h"

namespace quarl::ca {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

X509Ptr Own(X509* x) { return X509Ptr(x, X509Free{}); }
PKeyPtr Own(EVP_PKEY* k) { return PKeyPtr(k, PKeyFree{}); }

std::string OpenSSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

std::vector<X509Ptr> ParsePEMCerts(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(Own(x));
  ERR_clear_error();
  return out;
}

std::vector<uint8_t> DER(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_X509(x, &p);
  return out;
}

X509Ptr ParseDER(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x || p != der.data() + der.size()) {
    X509_free(x);
    ERR_clear_error();
    return nullptr;
  }
  return Own(x);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// --- environment and pools ---------------------------------------------------

struct Env {
  bool disable_system_ca;
  bool disable_embed_ca;
};

Env ReadEnv() {
  auto get = [](const char* n) {
    const char* v = std::getenv(n);
    return v && constant::internal::ParseBoolEnv(v);
  };
  return {get("DISABLE_SYSTEM_CA"), get("DISABLE_EMBED_CA")};
}

Env& Environment() {
  static Env env = ReadEnv();
  return env;
}

// Root certificates compiled into the core; none as shipped.
std::string& EmbeddedBundle() {
  static std::string bundle;
  return bundle;
}

std::mutex g_pool_mu;
CertPoolPtr g_pool;

}  // namespace

CertPoolPtr internal::BuildCorePool() {
  auto pool = std::make_shared<CertPool>();
  pool->core_ = true;
  if (!Environment().disable_system_ca) {
    // A missing system store is no error: the pool starts empty.
    if (X509_STORE_set_default_paths(pool->Store()) != 1) ERR_clear_error();
  }
  if (!Environment().disable_embed_ca) pool->AppendCertsFromPEM(EmbeddedBundle());
  return pool;
}

namespace {

CertPoolPtr BuildPool() { return internal::BuildCorePool(); }

// The roots a configuration trusts now: one of the core's pools stands for
// whatever the core's pool is at the time of the check.
CertPoolPtr RootsNow(const CertPoolPtr& roots) {
  if (roots && roots->IsCore()) return GetCertPool();
  return roots;
}

CertPoolPtr ZeroTrustPool() {
  static CertPoolPtr pool = [] {
    auto p = std::make_shared<CertPool>();
    return p->AppendCertsFromPEM(EmbeddedBundle()) > 0 ? p : nullptr;
  }();
  return pool;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// --- CertPool ----------------------------------------------------------------

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  size_t n = 0;
  for (auto& c : ParsePEMCerts(pem)) {
    AddCert(c.get());
    ++n;
  }
  return n;
}

void CertPool::AddCert(X509* cert) {
  // A duplicate is reported as an error by some OpenSSL versions; it is not one.
  X509_STORE_add_cert(store_, cert);
  ERR_clear_error();
}

bool CertPool::Contains(X509* cert) const {
  X509_STORE_lock(store_);
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_);
  bool found = false;
  for (int i = 0; i < sk_X509_OBJECT_num(objs) && !found; ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    found = x && X509_cmp(x, cert) == 0;
  }
  X509_STORE_unlock(store_);
  return found;
}

size_t CertPool::Size() const {
  X509_STORE_lock(store_);
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_);
  size_t n = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) ++n;
  }
  X509_STORE_unlock(store_);
  return n;
}

// --- global pool -------------------------------------------------------------

CertPoolPtr GetCertPool() {
  std::lock_guard lk(g_pool_mu);
  if (!g_pool) g_pool = BuildPool();
  return g_pool;
}

Result<void> AddCertificate(std::string_view text) {
  std::lock_guard lk(g_pool_mu);
  if (text.empty()) return Unexpected(Error("certificate is empty"));
  if (!g_pool) g_pool = BuildPool();
  if (g_pool->AppendCertsFromPEM(text) > 0) return {};
  if (auto x = ParseDER({reinterpret_cast<const uint8_t*>(text.data()), text.size()})) {
    g_pool->AddCert(x.get());
    return {};
  }
  return Unexpected(Error("add certificate failed"));
}

void ResetCertificate() {
  std::lock_guard lk(g_pool_mu);
  g_pool = BuildPool();
}

namespace internal {
void SetEnvironment(bool disable_system_ca, bool disable_embed_ca) {
  Environment() = {disable_system_ca, disable_embed_ca};
}
void SetEmbeddedBundle(std::string pem) { EmbeddedBundle() = std::move(pem); }
}  // namespace internal

// --- pinning -----------------------------------------------------------------

std::string CalculateFingerprint(std::span<const uint8_t> der) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<PeerCheck> NewFingerprintVerifier(std::string_view fingerprint, ClockFunc clock) {
  static constexpr std::string_view kBrowsers[] = {"chrome", "firefox", "safari", "ios",
                                                   "android", "edge",  "360",    "qq",
                                                   "random", "randomized"};
  for (auto b : kBrowsers) {
    if (fingerprint == b) {
      return Unexpected(
          Error("`fingerprint` is used for TLS certificate pinning. If you need to specify the "
                "browser fingerprint, use `client-fingerprint`"));
    }
  }
  std::string s;
  for (char c : fingerprint) {
    if (c != ':') s.push_back(c);
  }
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsHex(s[i])) {
      return Unexpected(Errorf("fingerprint string decode error: encoding/hex: invalid byte: "
                               "U+{:04X} at offset {}",
                               static_cast<unsigned>(static_cast<unsigned char>(s[i])), i));
    }
  }
  if (s.size() % 2 != 0) {
    return Unexpected(Error("fingerprint string decode error: encoding/hex: odd length hex string"));
  }
  if (s.size() != 64) {
    return Unexpected(Error("fingerprint string length error,need sha256 fingerprint"));
  }
  std::string pin;
  for (char c : s) pin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));

  return PeerCheck([pin, clock](const std::vector<std::vector<uint8_t>>& raw) -> Result<void> {
    for (size_t i = 0; i < raw.size(); ++i) {
      if (CalculateFingerprint(raw[i]) != pin) continue;
      if (i == 0) return {};
      // A pinned issuer: the leaf must chain to it and be valid now.
      std::vector<X509Ptr> certs;
      for (size_t j = 0; j <= i; ++j) {
        auto x = ParseDER(raw[j]);
        if (!x) return Unexpected(Error("x509: malformed certificate"));
        certs.push_back(std::move(x));
      }
      std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                     X509_STORE_free);
      X509_STORE_add_cert(store.get(), certs[i].get());
      std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> inter(
          sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
      for (size_t j = 1; j <= i; ++j) sk_X509_push(inter.get(), certs[j].get());
      std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                         X509_STORE_CTX_free);
      X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), inter.get());
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
      // The pinned certificate is the anchor even when it is not self-signed.
      X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
      auto now = clock ? clock() : std::chrono::system_clock::now();
      X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(now));
      if (X509_verify_cert(ctx.get()) != 1) {
        int err = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        return Unexpected(
            Errorf("x509: certificate verify failed: {}", X509_verify_cert_error_string(err)));
      }
      return {};
    }
    return Unexpected(Error("certificate fingerprints do not match"));
  });
}

// --- key pairs ---------------------------------------------------------------

Result<CertificatePtr> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = ParsePEMCerts(cert_pem);
  if (chain.empty()) {
    return Unexpected(Error("tls: failed to find any PEM data in certificate input"));
  }
  BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) {
    ERR_clear_error();
    return Unexpected(Error("tls: failed to find any PEM data in key input"));
  }
  auto k = Own(key);
  if (X509_check_private_key(chain[0].get(), key) != 1) {
    ERR_clear_error();
    return Unexpected(Error("tls: private key does not match public key"));
  }
  auto c = std::make_shared<Certificate>();
  c->chain = std::move(chain);
  c->key = std::move(k);
  return CertificatePtr(std::move(c));
}

namespace {

Result<CertificatePtr> LoadKeyPairFiles(const std::string& cert_path,
                                        const std::string& key_path) {
  auto cert = ReadFile(cert_path);
  if (!cert) return Unexpected(cert.error());
  auto key = ReadFile(key_path);
  if (!key) return Unexpected(key.error());
  return X509KeyPair(*cert, *key);
}

class StaticLoader final : public KeyPairLoader {
 public:
  explicit StaticLoader(CertificatePtr c) : cert_(std::move(c)) {}
  Result<CertificatePtr> Load() override { return cert_; }

 private:
  CertificatePtr cert_;
};

// Reloads the pair when either file changes. The folders are watched, not
// the files, so that editors and tools that replace a file by renaming a new
// one over it are seen too.
class FileLoader final : public KeyPairLoader {
 public:
  FileLoader(std::string cert_path, std::string key_path, CertificatePtr first)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)), cert_(std::move(first)) {
    StartWatcher();
  }
  ~FileLoader() override {
    if (watcher_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof(one));
      watcher_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
  }

  Result<CertificatePtr> Load() override {
    std::shared_lock lk(mu_);
    return cert_;
  }

  uint64_t Reloads() const { return reloads_.load(); }

 private:
  static std::pair<std::string, std::string> Split(const std::string& p) {
    auto pos = p.rfind('/');
    if (pos == std::string::npos) return {".", p};
    return {pos == 0 ? "/" : p.substr(0, pos), p.substr(pos + 1)};
  }

  void StartWatcher() {
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_fd_ < 0 || stop_fd_ < 0) return;  // works without reloading
    constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY;
    for (const auto* p : {&cert_path_, &key_path_}) {
      auto [dir, base] = Split(*p);
      int wd = inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
      if (wd < 0) return;
      names_.push_back({wd, base});
    }
    watcher_ = std::thread([this] { Watch(); });
  }

  // True when a change of one of our two files was read.
  bool Drain() {
    alignas(inotify_event) char buf[4096];
    bool hit = false;
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buf, sizeof(buf));
      if (n <= 0) return hit;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string name = ev->len ? ev->name : "";
        for (auto& [wd, base] : names_) hit |= wd == ev->wd && base == name;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  void Watch() {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    bool pending = false;
    for (;;) {
      // While a change is pending, wait for the writes to settle first.
      int timeout = pending ? static_cast<int>(internal::kWatchSettle.count()) : -1;
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (r == 0) {
        pending = false;
        Reload();
        continue;
      }
      if (fds[0].revents & POLLIN) pending |= Drain();
    }
  }

  void Reload() {
    auto c = LoadKeyPairFiles(cert_path_, key_path_);
    if (!c) return;  // keep the previous pair
    std::unique_lock lk(mu_);
    cert_ = *c;
    reloads_.fetch_add(1);
  }

  const std::string cert_path_, key_path_;
  std::shared_mutex mu_;
  CertificatePtr cert_;
  int inotify_fd_ = -1, stop_fd_ = -1;
  std::vector<std::pair<int, std::string>> names_;
  std::atomic<uint64_t> reloads_{0};
  std::thread watcher_;
};

}  // namespace

Result<KeyPairLoaderPtr> NewTLSKeyPairLoader(std::string_view certificate,
                                             std::string_view private_key) {
  std::string cert(certificate), key(private_key);
  if (cert.empty() && key.empty()) {
    auto r = NewRandomTLSKeyPair("rsa");
    if (!r) return Unexpected(r.error());
    cert = r->certificate_pem;
    key = r->private_key_pem;
  }
  auto inline_pair = X509KeyPair(cert, key);
  if (inline_pair) return KeyPairLoaderPtr(std::make_shared<StaticLoader>(*inline_pair));

  auto& paths = constant::Path();
  std::string cert_path = paths.Resolve(cert), key_path = paths.Resolve(key);
  Result<CertificatePtr> from_files = Unexpected(Error(""));
  if (!paths.IsSafePath(cert_path)) {
    from_files = Unexpected(paths.ErrNotSafePath(cert_path));
  } else if (!paths.IsSafePath(key_path)) {
    from_files = Unexpected(paths.ErrNotSafePath(key_path));
  } else {
    from_files = LoadKeyPairFiles(cert_path, key_path);
  }
  if (!from_files) {
    return Unexpected(Errorf("parse certificate failed, maybe format error:{}, or path error: {}",
                             inline_pair.error().Message(), from_files.error().Message()));
  }
  return KeyPairLoaderPtr(std::make_shared<FileLoader>(cert_path, key_path, *from_files));
}

Result<CertPoolPtr> LoadCertificates(std::string_view text) {
  auto pool = std::make_shared<CertPool>();
  if (pool->AppendCertsFromPEM(text) > 0) return pool;
  auto& paths = constant::Path();
  std::string path = paths.Resolve(text);
  Error err("");
  if (!paths.IsSafePath(path)) {
    err = paths.ErrNotSafePath(path);
  } else if (auto content = ReadFile(path); !content) {
    err = content.error();
  } else {
    // A readable file without certificates gives an empty pool.
    pool->AppendCertsFromPEM(*content);
    return pool;
  }
  return Unexpected(Errorf("parse certificate failed, maybe format error:{}, or path error: {}",
                           fmt::format("invalid certificate: {}", text), err.Message()));
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type) {
  EVP_PKEY* raw = nullptr;
  if (key_type == "ed25519") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (key_type == "p256") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (key_type == "p384") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  }
  if (!raw) return Unexpected(Error(OpenSSLError("key generation failed")));
  auto key = Own(raw);
  auto x = Own(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  constexpr long kYear = 365L * 24 * 3600;
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -kYear);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), kYear);
  X509_set_pubkey(x.get(), key.get());
  const EVP_MD* md = key_type == "ed25519" ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), key.get(), md) <= 0) {
    return Unexpected(Error(OpenSSLError("certificate signing failed")));
  }
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Unexpected(Error(OpenSSLError("pem encoding failed")));
  }
  auto text = [](BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
  };
  return RandomKeyPair{text(cb.get()), text(kb.get()), CalculateFingerprint(DER(x.get()))};
}

ClientAuthType ClientAuthTypeFromString(std::string_view s) {
  if (s == "request") return ClientAuthType::kRequestClientCert;
  if (s == "require-any") return ClientAuthType::kRequireAnyClientCert;
  if (s == "verify-if-given") return ClientAuthType::kVerifyClientCertIfGiven;
  if (s == "require-and-verify") return ClientAuthType::kRequireAndVerifyClientCert;
  return ClientAuthType::kNoClientCert;
}

// --- configurations ----------------------------------------------------------

Result<TLSConfigPtr> GetTLSConfig(const Option& opt) {
  TLSConfigPtr cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<TLSConfig>();
  cfg->Time = [] { return ntp::Now(); };
  cfg->RootCAs = opt.ZeroTrust ? ZeroTrustPool() : GetCertPool();
  if (!opt.Fingerprint.empty()) {
    auto check = NewFingerprintVerifier(opt.Fingerprint, cfg->Time);
    if (!check) return Unexpected(check.error());
    cfg->VerifyPeerCertificate = std::move(*check);
    // With a pin, the pin alone decides.
    cfg->InsecureSkipVerify = true;
  }
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader) return Unexpected(loader.error());
    cfg->GetClientCertificate = [l = *loader]() { return l->Load(); };
  }
  return cfg;
}

namespace {

thread_local std::optional<Error> t_verify_error;

int CfgIndex() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<TLSConfigPtr*>(ptr);
      });
  return idx;
}

const TLSConfig* CfgOf(SSL_CTX* ctx) {
  auto* p = static_cast<TLSConfigPtr*>(SSL_CTX_get_ex_data(ctx, CfgIndex()));
  return p ? p->get() : nullptr;
}

int VerifyCallback(X509_STORE_CTX* sctx, void* arg) {
  const TLSConfig* cfg = static_cast<const TLSConfig*>(arg);
  t_verify_error.reset();
  if (!cfg->InsecureSkipVerify) {
    if (cfg->Time) {
      X509_STORE_CTX_set_time(sctx, 0, std::chrono::system_clock::to_time_t(cfg->Time()));
    }
    if (X509_verify_cert(sctx) != 1) {
      t_verify_error = Errorf("x509: certificate verify failed: {}",
                              X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx)));
      return 0;
    }
  }
  if (cfg->VerifyPeerCertificate) {
    std::vector<std::vector<uint8_t>> raw;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) raw.push_back(DER(sk_X509_value(chain, i)));
    if (raw.empty()) raw.push_back(DER(X509_STORE_CTX_get0_cert(sctx)));
    if (auto r = cfg->VerifyPeerCertificate(raw); !r) {
      t_verify_error = r.error();
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

int ClientCertCallback(SSL* ssl, void*) {
  const TLSConfig* cfg = CfgOf(SSL_get_SSL_CTX(ssl));
  if (!cfg || !cfg->GetClientCertificate) return 1;
  auto c = cfg->GetClientCertificate();
  if (!c || !*c || (*c)->chain.empty()) return 1;  // send no certificate
  const Certificate& cert = **c;
  if (SSL_use_certificate(ssl, cert.chain[0].get()) != 1 ||
      SSL_use_PrivateKey(ssl, cert.key.get()) != 1) {
    return 0;
  }
  for (size_t i = 1; i < cert.chain.size(); ++i) SSL_add1_chain_cert(ssl, cert.chain[i].get());
  return 1;
}

}  // namespace

std::optional<Error> TakeVerifyError() {
  auto e = std::move(t_verify_error);
  t_verify_error.reset();
  return e;
}

Result<SSLCtxPtr> NewSSLContext(TLSConfigPtr cfg) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Unexpected(Error(OpenSSLError("ssl context failed")));
  if (auto roots = RootsNow(cfg->RootCAs)) {
    X509_STORE_up_ref(roots->Store());
    SSL_CTX_set_cert_store(ctx.get(), roots->Store());
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    ERR_clear_error();
  }
  const TLSConfig* raw = cfg.get();
  SSL_CTX_set_ex_data(ctx.get(), CfgIndex(), new TLSConfigPtr(std::move(cfg)));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyCallback, const_cast<TLSConfig*>(raw));
  SSL_CTX_set_cert_cb(ctx.get(), ClientCertCallback, nullptr);
  return ctx;
}

Result<void> ConfigureSSL(SSL* ssl, const TLSConfig& cfg) {
  if (cfg.ServerName.empty()) return {};
  if (SSL_set_tlsext_host_name(ssl, cfg.ServerName.c_str()) != 1 ||
      SSL_set1_host(ssl, cfg.ServerName.c_str()) != 1) {
    return Unexpected(Error(OpenSSLError("invalid server name")));
  }
  return {};
}

namespace {

// Servers send the same chain on every handshake, and OpenSSL 3 parses a
// certificate slowly (most of it finding a decoder for the public key):
// the last few certificates parsed are kept by their DER bytes and shared.
// Only the parse is kept; every handshake still checks its chain in full.
class ParsedCertificates {
 public:
  X509Ptr Parse(std::span<const uint8_t> der) {
    std::string key(reinterpret_cast<const char*>(der.data()), der.size());
    {
      std::lock_guard lk(mu_);
      if (auto it = by_der_.find(key); it != by_der_.end()) return it->second;
    }
    X509Ptr x = ParseDER(der);
    if (!x) return x;
    // Cached extension data is filled in now, not by two checks at once.
    X509_check_purpose(x.get(), -1, 0);
    std::lock_guard lk(mu_);
    if (by_der_.emplace(key, x).second) {
      order_.push_back(std::move(key));
      if (order_.size() > kKept) {
        by_der_.erase(order_.front());
        order_.pop_front();
      }
    }
    return x;
  }

 private:
  static constexpr size_t kKept = 32;
  std::mutex mu_;
  std::unordered_map<std::string, X509Ptr> by_der_;
  std::deque<std::string> order_;  // oldest first
};

ParsedCertificates& Parsed() {
  static auto* p = new ParsedCertificates;  // never destroyed: used until exit
  return *p;
}

Result<std::vector<X509Ptr>> ParseChain(const std::vector<std::vector<uint8_t>>& raw,
                                        std::string_view whose) {
  std::vector<X509Ptr> certs;
  for (const auto& der : raw) {
    auto x = Parsed().Parse(der);
    if (!x) return Unexpected(Errorf("tls: failed to parse certificate from {}", whose));
    certs.push_back(std::move(x));
  }
  return certs;
}

// The chain (leaf first) up to a root of `store` for `purpose`, with the
// host name or IP address `name` when not empty, at `time` when set.
Result<void> VerifyChain(X509_STORE* store, const std::vector<X509Ptr>& certs, const char* purpose,
                         const std::string& name,
                         const std::function<std::chrono::system_clock::time_point()>& time) {
  struct StackFree {
    void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> inter(sk_X509_new_null());
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(inter.get(), certs[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, certs[0].get(), inter.get()) != 1) {
    return Unexpected(Error(OpenSSLError("x509: certificate verify failed")));
  }
  X509_STORE_CTX_set_default(ctx.get(), purpose);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (!name.empty()) {
    int ok = netip::Addr::Parse(name).has_value()
                 ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (ok != 1) return Unexpected(Error(OpenSSLError("invalid server name")));
  }
  if (time) X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(time()));
  if (X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    return Unexpected(Errorf("x509: certificate verify failed: {}",
                             X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  return {};
}

}  // namespace

Result<X509Ptr> VerifyServerCertificates(const TLSConfig& cfg,
                                         const std::vector<std::vector<uint8_t>>& raw) {
  if (raw.empty()) return Unexpected(Error("tls: received empty certificates message"));
  auto certs = ParseChain(raw, "server");
  if (!certs) return Unexpected(certs.error());
  if (!cfg.InsecureSkipVerify) {
    X509_STORE* store = nullptr;
    // Held for the check: the core's pool may be replaced meanwhile.
    CertPoolPtr roots = RootsNow(cfg.RootCAs);
    if (roots) {
      store = roots->Store();
    } else {
      static X509_STORE* system = [] {
        X509_STORE* s = X509_STORE_new();
        if (X509_STORE_set_default_paths(s) != 1) ERR_clear_error();
        return s;
      }();
      store = system;
    }
    if (auto ok = VerifyChain(store, *certs, "ssl_server", cfg.ServerName, cfg.Time); !ok) {
      return Unexpected(ok.error());
    }
  }
  if (cfg.VerifyPeerCertificate) {
    if (auto r = cfg.VerifyPeerCertificate(raw); !r) return Unexpected(r.error());
  }
  return (*certs)[0];
}

Result<void> VerifyClientCertificates(const CertPool& roots, const std::vector<std::vector<uint8_t>>& raw,
                                      std::function<std::chrono::system_clock::time_point()> time) {
  if (raw.empty()) return Unexpected(Error("tls: received empty certificates message"));
  auto certs = ParseChain(raw, "client");
  if (!certs) return Unexpected(certs.error());
  return VerifyChain(roots.Store(), *certs, "ssl_client", "", time);
}

}  // namespace quarl::ca
