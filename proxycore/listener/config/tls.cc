#include "proxycore/listener/config/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "proxycore/component/tls/tls.h"
#include "proxycore/listener/tls13/ech.h"
#include "proxycore/listener/tls13/tls13.h"
#include "proxycore/ntp/ntp.h"

namespace quarl::listener {

namespace asio = boost::asio;

class TLSServerConfig {
 public:
  TLSServerConfig(SSL_CTX* ctx, ca::KeyPairLoaderPtr loader, ca::CertPoolPtr pool,
                  std::vector<uint8_t> alpn)
      : ctx_(ctx), loader_(std::move(loader)), pool_(std::move(pool)), alpn_(std::move(alpn)) {}
  ~TLSServerConfig() { SSL_CTX_free(ctx_); }
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  // The ALPN list in wire form (length-prefixed names).
  const std::vector<uint8_t>& alpn() const { return alpn_; }

  // With ECH keys the port runs the core's own TLS 1.3 server, which can
  // open an encrypted hello.
  tls13::ECHKeySourcePtr ech;
  ca::KeyPairLoaderPtr Loader() const { return loader_; }
  // The client-certificate policy of an ECH port's own TLS 1.3 server.
  ca::ClientAuthType policy = ca::ClientAuthType::kNoClientCert;
  ca::CertPoolPtr pool() const { return pool_; }

 private:
  SSL_CTX* ctx_;
  // Referenced by the context's callbacks; live as long as the context.
  ca::KeyPairLoaderPtr loader_;
  ca::CertPoolPtr pool_;
  std::vector<uint8_t> alpn_;
};

namespace {

Error SSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("tls: {}: {}", what, e != 0 ? buf : "failed");
}

int CertCallback(SSL* ssl, void* arg) {
  auto* loader = static_cast<ca::KeyPairLoader*>(arg);
  auto cert = loader->Load();
  if (!cert || !*cert || (*cert)->chain.empty()) return 0;
  if (SSL_use_certificate(ssl, (*cert)->chain[0].get()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, (*cert)->key.get()) != 1) return 0;
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < (*cert)->chain.size(); ++i) {
    SSL_add1_chain_cert(ssl, (*cert)->chain[i].get());
  }
  return 1;
}

// Client certificates are judged on the corrected clock, like every other
// certificate check of the core; the modes that do not verify accept any.
int VerifyClient(X509_STORE_CTX* sctx, void* arg) {
  bool verify = arg != nullptr;
  if (!verify) return 1;
  X509_STORE_CTX_set_time(sctx, 0, std::chrono::system_clock::to_time_t(ntp::Now()));
  return X509_verify_cert(sctx);
}

// The first of the server's protocols the client offers; without a common
// one the handshake goes on without ALPN.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* cfg = static_cast<const TLSServerConfig*>(arg);
  unsigned char* sel = nullptr;
  const auto& ours = cfg->alpn();
  if (SSL_select_next_proto(&sel, outlen, ours.data(), static_cast<unsigned>(ours.size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

bool Verifies(ca::ClientAuthType policy) {
  return policy == ca::ClientAuthType::kVerifyClientCertIfGiven ||
         policy == ca::ClientAuthType::kRequireAndVerifyClientCert;
}

// The roots client chains are checked against: read from `text` for the
// policies that verify, none otherwise.
Result<ca::CertPoolPtr> ClientRoots(ca::ClientAuthType policy, const std::string& text) {
  if (!Verifies(policy)) return ca::CertPoolPtr{};
  return ca::LoadCertificates(text);
}

void SetClientAuth(quic::tls::ServerConfig& cfg, ca::ClientAuthType policy, ca::CertPoolPtr pool) {
  cfg.ClientAuth = policy;
  cfg.VerifyClientChain = nullptr;
  if (pool) {
    cfg.VerifyClientChain = [pool](const auto& chain) {
      return ca::VerifyClientCertificates(*pool, chain, [] { return ntp::Now(); });
    };
  }
}

}  // namespace

Result<void> ApplyClientAuth(const TLSServerOptions& o, quic::tls::ServerConfig& cfg) {
  const auto policy = ClientAuthPolicy(o);
  auto pool = ClientRoots(policy, o.ClientAuthCert);
  if (!pool) return Unexpected(pool.error());
  SetClientAuth(cfg, policy, std::move(*pool));
  return {};
}

Result<void> ApplyQUICServerOptions(const TLSServerOptions& o, quic::tls::ServerConfig& cfg) {
  if (auto r = ApplyClientAuth(o, cfg); !r) return r;
  auto ech = tls13::LoadECHKey(o.EchKey);
  if (!ech) return Unexpected(ech.error());
  if (*ech) (*ech)->Apply(cfg);
  return {};
}

ca::ClientAuthType ClientAuthPolicy(const TLSServerOptions& o) {
  auto t = ca::ClientAuthTypeFromString(o.ClientAuthType);
  if (t == ca::ClientAuthType::kNoClientCert && !o.ClientAuthCert.empty()) {
    t = ca::ClientAuthType::kRequireAndVerifyClientCert;
  }
  return t;
}

Result<TLSServerConfigPtr> NewTLSServerConfig(const TLSServerOptions& o) {
  ca::KeyPairLoaderPtr loader;
  if (!o.Certificate.empty() && !o.PrivateKey.empty()) {
    auto l = ca::NewTLSKeyPairLoader(o.Certificate, o.PrivateKey);
    if (!l) return Unexpected(l.error());
    loader = *l;
  }
  auto policy = ClientAuthPolicy(o);
  tls13::ECHKeySourcePtr ech;
  if (loader && !o.EchKey.empty()) {
    auto k = tls13::LoadECHKey(o.EchKey);
    if (!k) return Unexpected(k.error());
    ech = *k;
  }
  auto roots = ClientRoots(policy, o.ClientAuthCert);
  if (!roots) return Unexpected(roots.error());
  ca::CertPoolPtr pool = std::move(*roots);
  const bool verify = Verifies(policy);
  if (!loader) return TLSServerConfigPtr{};

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Unexpected(SSLError("new context"));
  std::vector<uint8_t> alpn;
  for (const auto& p : o.ALPN) {
    if (p.empty() || p.size() > 255) continue;
    alpn.push_back(static_cast<uint8_t>(p.size()));
    alpn.insert(alpn.end(), p.begin(), p.end());
  }
  auto cfg = std::make_shared<TLSServerConfig>(ctx, loader, pool, std::move(alpn));
  if (!cfg->alpn().empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, cfg.get());
  cfg->ech = std::move(ech);
  cfg->policy = policy;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(ctx, CertCallback, loader.get());
  if (pool) {
    X509_STORE* store = pool->Store();
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);
  }
  int mode = SSL_VERIFY_NONE;
  switch (policy) {
    case ca::ClientAuthType::kRequestClientCert:
    case ca::ClientAuthType::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ca::ClientAuthType::kRequireAnyClientCert:
    case ca::ClientAuthType::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    default:
      break;
  }
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyClient, verify ? ctx : nullptr);
  return cfg;
}

asio::awaitable<Result<net::ConnPtr>> TLSServer(net::ConnPtr inner, TLSServerConfigPtr cfg) {
  if (cfg->ech) {
    auto cert = cfg->Loader()->Load();
    if (!cert) co_return Unexpected(cert.error());
    quic::tls::ServerConfig scfg;
    scfg.Certificate = *cert;
    cfg->ech->Apply(scfg);
    SetClientAuth(scfg, cfg->policy, cfg->pool());
    auto c = co_await tls13::Server(std::move(inner), std::move(scfg));
    if (!c) co_return Unexpected(c.error());
    co_return net::ConnPtr(*c);
  }
  // The connection keeps the whole configuration: the context's callbacks
  // use its loader and client roots.
  std::shared_ptr<SSL_CTX> ctx(cfg, cfg->ctx());
  co_return co_await tls::Server(std::move(inner), std::move(ctx));
}

}  // namespace quarl::listener
