#include "proxycore/listener/config/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <mutex>

#include "proxycore/ntp/ntp.h"

namespace quarl::listener {

namespace asio = boost::asio;

class TLSServerConfig {
 public:
  TLSServerConfig(SSL_CTX* ctx, ca::KeyPairLoaderPtr loader, ca::CertPoolPtr pool)
      : ctx_(ctx), loader_(std::move(loader)), pool_(std::move(pool)) {}
  ~TLSServerConfig() { SSL_CTX_free(ctx_); }
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
  // Referenced by the context's callbacks; live as long as the context.
  ca::KeyPairLoaderPtr loader_;
  ca::CertPoolPtr pool_;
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

// The TLS records travel through memory BIOs; this connection moves them to
// and from the inner stream. One reader and one writer at a time, as for
// every Conn; both use the one SSL object, so calls into it are locked.
class TLSServerConn final : public net::Conn {
 public:
  TLSServerConn(net::ConnPtr inner, TLSServerConfigPtr cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)) {
    ssl_ = SSL_new(cfg_->ctx());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    rbio_ = rbio;
    wbio_ = wbio;
    SSL_set_bio(ssl_, rbio, wbio);
    SSL_set_accept_state(ssl_);
  }
  ~TLSServerConn() override { SSL_free(ssl_); }

  asio::awaitable<Result<void>> Handshake() {
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, rc);
      }
      // The alert of a failed handshake is still worth sending.
      auto f = co_await Flush();
      if (rc == 1) {
        if (!f) co_return Unexpected(f.error());
        co_return Result<void>{};
      }
      if (err == SSL_ERROR_WANT_READ && f) {
        if (auto r = co_await Fill(); !r) co_return Unexpected(r.error());
        continue;
      }
      if (!f) co_return Unexpected(f.error());
      co_return Unexpected(SSLError("handshake"));
    }
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        rc = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
        err = SSL_get_error(ssl_, rc);
      }
      if (rc > 0) co_return static_cast<size_t>(rc);
      if (err == SSL_ERROR_ZERO_RETURN) co_return Unexpected(ErrEOF);
      if (err == SSL_ERROR_WANT_READ) {
        // Key updates and tickets may want an answer.
        if (auto f = co_await Flush(); !f) co_return Unexpected(f.error());
        if (auto r = co_await Fill(); !r) co_return Unexpected(r.error());
        continue;
      }
      co_return Unexpected(SSLError("read"));
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      int rc;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        rc = SSL_write(ssl_, buf.data() + done,
                       static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 30)));
      }
      if (rc <= 0) co_return Unexpected(SSLError("write"));
      done += static_cast<size_t>(rc);
      if (auto f = co_await Flush(); !f) co_return Unexpected(f.error());
    }
    co_return done;
  }

  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::Conn* Upstream() const override { return inner_.get(); }

 private:
  // Writers are serialised so that records flushed by the reader (handshake
  // answers) and by the writer do not interleave on the wire.
  asio::awaitable<Result<void>> Flush() {
    std::vector<uint8_t> out;
    {
      std::lock_guard lock(mu_);
      size_t pending = BIO_ctrl_pending(wbio_);
      if (pending == 0) co_return Result<void>{};
      out.resize(pending);
      BIO_read(wbio_, out.data(), static_cast<int>(pending));
    }
    auto w = co_await inner_->Write(out);
    if (!w) co_return Unexpected(w.error());
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> Fill() {
    std::array<uint8_t, 16384> buf;
    auto n = co_await inner_->Read(buf);
    if (!n) co_return Unexpected(n.error());
    std::lock_guard lock(mu_);
    BIO_write(rbio_, buf.data(), static_cast<int>(*n));
    co_return Result<void>{};
  }

  net::ConnPtr inner_;
  TLSServerConfigPtr cfg_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex mu_;
};

}  // namespace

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
    if (!o.EchKey.empty()) {
      // OpenSSL 3.0 has no Encrypted Client Hello; serving such a port
      // without it would silently expose the server name.
      return Unexpected(Error("ech inbound not supported yet"));
    }
  }
  auto policy = ClientAuthPolicy(o);
  ca::CertPoolPtr pool;
  bool verify = policy == ca::ClientAuthType::kVerifyClientCertIfGiven ||
                policy == ca::ClientAuthType::kRequireAndVerifyClientCert;
  if (verify) {
    auto p = ca::LoadCertificates(o.ClientAuthCert);
    if (!p) return Unexpected(p.error());
    pool = *p;
  }
  if (!loader) return TLSServerConfigPtr{};

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Unexpected(SSLError("new context"));
  auto cfg = std::make_shared<TLSServerConfig>(ctx, loader, pool);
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
  auto conn = std::make_shared<TLSServerConn>(std::move(inner), std::move(cfg));
  auto hs = co_await conn->Handshake();
  if (!hs) co_return Unexpected(hs.error());
  co_return net::ConnPtr(conn);
}

}  // namespace quarl::listener
