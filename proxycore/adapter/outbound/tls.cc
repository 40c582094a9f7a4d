#include "proxycore/adapter/outbound/tls.h"

#include <openssl/err.h>

#include <mutex>

#include <boost/asio/use_awaitable.hpp>

namespace quarl::outbound {

namespace asio = boost::asio;

namespace {

Error SSLError(std::string_view what) {
  if (auto v = ca::TakeVerifyError()) return *v;
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("tls: {}: {}", what, e != 0 ? buf : "failed");
}

// OpenSSL runs on memory BIOs; this class moves the ciphertext between them
// and the inner connection. One reader and one writer at a time, as for every
// Conn; the SSL object is shared by both, so calls into it are locked.
class TLSConn final : public net::Conn, public std::enable_shared_from_this<TLSConn> {
 public:
  TLSConn(net::ConnPtr inner, ca::SSLCtxPtr ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {
    ssl_ = SSL_new(ctx_.get());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
  }
  ~TLSConn() override { SSL_free(ssl_); }

  SSL* ssl() { return ssl_; }

  asio::awaitable<Result<void>> Handshake() {
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(mu_);
        rc = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, rc);
      }
      if (auto f = co_await Flush(); !f) co_return Unexpected(f.error());
      if (rc == 1) co_return Result<void>{};
      if (err == SSL_ERROR_WANT_READ) {
        if (auto r = co_await Fill(); !r) co_return Unexpected(r.error());
        continue;
      }
      co_return Unexpected(SSLError("handshake"));
    }
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(mu_);
        rc = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
        err = SSL_get_error(ssl_, rc);
      }
      if (rc > 0) co_return static_cast<size_t>(rc);
      if (err == SSL_ERROR_ZERO_RETURN) co_return Unexpected(ErrEOF);
      if (err == SSL_ERROR_WANT_READ) {
        // Post-handshake messages may want an answer.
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
      int rc, err;
      {
        std::lock_guard lock(mu_);
        rc = SSL_write(ssl_, buf.data() + done,
                       static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 30)));
        err = SSL_get_error(ssl_, rc);
      }
      if (rc <= 0) {
        (void)err;
        co_return Unexpected(SSLError("write"));
      }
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
  // Sends whatever ciphertext OpenSSL has produced. Writers are serialised so
  // records from the reader's flush and the writer's flush do not interleave.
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
  ca::SSLCtxPtr ctx_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex mu_;
};

}  // namespace

asio::awaitable<Result<net::ConnPtr>> TLSClient(ContextPtr ctx, net::ConnPtr inner,
                                                ca::TLSConfigPtr cfg,
                                                std::vector<std::string> alpn) {
  auto sctx = ca::NewSSLContext(cfg);
  if (!sctx) co_return Unexpected(sctx.error());
  auto conn = std::make_shared<TLSConn>(inner, std::move(*sctx));
  if (auto r = ca::ConfigureSSL(conn->ssl(), *cfg); !r) co_return Unexpected(r.error());
  if (!alpn.empty()) {
    std::vector<uint8_t> wire;
    for (const auto& p : alpn) {
      wire.push_back(static_cast<uint8_t>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(conn->ssl(), wire.data(), static_cast<unsigned>(wire.size()));
  }
  // Closing the carrier is what unblocks a handshake stuck on the network.
  auto reg = ctx->OnDone([inner] { (void)inner->Close(); });
  auto hs = co_await conn->Handshake();
  bool stopped = reg.Stop();
  if (!hs) {
    if (!stopped && ctx->Err()) co_return Unexpected(*ctx->Err());
    co_return Unexpected(hs.error());
  }
  if (!stopped && ctx->Err()) co_return Unexpected(*ctx->Err());
  co_return net::ConnPtr(conn);
}

}  // namespace quarl::outbound
