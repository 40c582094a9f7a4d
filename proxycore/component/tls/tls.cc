#include "proxycore/component/tls/tls.h"

#include <openssl/err.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/outer.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/pool/pool.h"

namespace quarl::tls {

namespace asio = boost::asio;

namespace {

// Must run on the thread of the failed OpenSSL call, before any suspension:
// both the OpenSSL error queue and the peer-check verdict are per thread.
Error SSLError(std::string_view what, bool peer_checked) {
  if (peer_checked) {
    if (auto v = ca::TakeVerifyError()) {
      ERR_clear_error();
      return *v;
    }
  }
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("tls: {}: {}", what, e != 0 ? buf : "failed");
}

int Chunk(size_t n) { return static_cast<int>(std::min<size_t>(n, 1 << 30)); }

// What the carrier delivered and OpenSSL has not taken yet: [off, end) of
// `buf`. The engine's read BIO serves OpenSSL straight from here, so a
// received byte is copied once on its way to the record it belongs to; a
// memory BIO would copy it in first, zeroing and moving its own storage as
// it grows.
struct Received {
  pool::Buffer buf;
  size_t off = 0, end = 0;
  size_t held() const { return end - off; }
};

int ReceivedRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto* r = static_cast<Received*>(BIO_get_data(b));
  size_t n = std::min(r->held(), static_cast<size_t>(std::max(len, 0)));
  if (n == 0) {
    // Nothing yet: OpenSSL reports SSL_ERROR_WANT_READ and the engine fills.
    BIO_set_retry_read(b);
    return -1;
  }
  std::memcpy(out, r->buf.data() + r->off, n);
  r->off += n;
  if (r->off == r->end) r->off = r->end = 0;
  return static_cast<int>(n);
}

// The controls OpenSSL asks of both BIOs: how much waits, and a flush
// (a no-op: the engine sends on its own).
long PendingCtrl(int cmd, size_t pending) {
  switch (cmd) {
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(pending);
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

long ReceivedCtrl(BIO* b, int cmd, long, void*) {
  return PendingCtrl(cmd, static_cast<Received*>(BIO_get_data(b))->held());
}

// What OpenSSL sealed and the engine has not sent yet: the engine's write
// BIO appends to it, and a flush takes it whole, with no copy out.
int SealedWrite(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(b));
  // As bytes, so the copy is one memmove.
  const auto* p = reinterpret_cast<const uint8_t*>(in);
  out->insert(out->end(), p, p + len);
  return len;
}

long SealedCtrl(BIO* b, int cmd, long, void*) {
  return PendingCtrl(cmd, static_cast<std::vector<uint8_t>*>(BIO_get_data(b))->size());
}

int StartBIO(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// A BIO type of this engine's (made once per process, never freed).
BIO_METHOD* NewMethod(const char* name, int (*read)(BIO*, char*, int),
                      int (*write)(BIO*, const char*, int), long (*ctrl)(BIO*, int, long, void*)) {
  BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (!bm) std::abort();
  if (read) BIO_meth_set_read(bm, read);
  if (write) BIO_meth_set_write(bm, write);
  BIO_meth_set_ctrl(bm, ctrl);
  BIO_meth_set_create(bm, StartBIO);
  return bm;
}

const BIO_METHOD* ReceivedMethod() {
  static BIO_METHOD* m = NewMethod("quarl received", ReceivedRead, nullptr, ReceivedCtrl);
  return m;
}

const BIO_METHOD* SealedMethod() {
  static BIO_METHOD* m = NewMethod("quarl sealed", nullptr, SealedWrite, SealedCtrl);
  return m;
}

// OpenSSL runs on BIOs in memory (the received bytes, a memory BIO for what
// it sends); this connection moves the records between them and the inner
// connection, so TLS works the same over a socket, a
// proxied stream or a pipe. Reader and writer share the SSL object, so calls
// into it are locked; a lock is never held across a suspension.
//
// Read-ahead stays off: OpenSSL then takes from the read BIO only the record
// it opens, so what follows that record is still in the BIO for a flow that
// switches to the raw connection (`OuterLayer`).
class Engine final : public net::WrapperConn, public net::OuterLayer {
 public:
  Engine(net::ConnPtr inner, std::shared_ptr<SSL_CTX> ctx, bool server)
      : WrapperConn(std::move(inner)), ctx_(std::move(ctx)), server_(server) {
    ssl_ = SSL_new(ctx_.get());
    if (!ssl_) return;
    SSL_set_read_ahead(ssl_, 0);
    rbio_ = BIO_new(ReceivedMethod());
    if (rbio_) BIO_set_data(rbio_, &in_);
    wbio_ = BIO_new(SealedMethod());
    if (wbio_) BIO_set_data(wbio_, &sealed_);
    SSL_set_bio(ssl_, rbio_, wbio_);
    if (server_) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  ~Engine() override { SSL_free(ssl_); }

  SSL* ssl() { return ssl_; }

  // OuterLayer.
  net::ConnPtr RawConn() const override { return inner_; }
  size_t DrainDecrypted(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    int pending = SSL_pending(ssl_);
    if (pending <= 0 || buf.empty()) return 0;
    ERR_clear_error();
    int rc = SSL_read(ssl_, buf.data(), std::min(pending, Chunk(buf.size())));
    ERR_clear_error();
    return rc > 0 ? static_cast<size_t>(rc) : 0;
  }
  size_t DrainUndecrypted(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (buf.empty() || BIO_ctrl_pending(rbio_) == 0) return 0;
    int rc = BIO_read(rbio_, buf.data(), Chunk(buf.size()));
    return rc > 0 ? static_cast<size_t>(rc) : 0;
  }
  uint16_t OuterVersion() const override {
    std::lock_guard lock(mu_);
    int v = SSL_version(ssl_);
    return v > 0 ? static_cast<uint16_t>(v) : 0;
  }
  bool OuterHandshakeComplete() const override {
    std::lock_guard lock(mu_);
    return SSL_is_init_finished(ssl_) == 1;
  }

  asio::awaitable<Result<void>> Handshake() {
    for (;;) {
      int rc;
      std::optional<Error> failed;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        if (!server_) (void)ca::TakeVerifyError();  // a verdict left by an earlier handshake
        rc = SSL_do_handshake(ssl_);
        if (rc != 1 && SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) {
          failed = SSLError("handshake", !server_);
        }
      }
      // The alert of a failed handshake is still worth sending.
      if (auto f = co_await Flush(); !f) co_return Unexpected(f.error());
      if (rc == 1) co_return Result<void>{};
      if (failed) co_return Unexpected(std::move(*failed));
      if (auto r = co_await Fill(); !r) co_return Unexpected(r.error());
    }
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      int rc, err;
      std::optional<Error> failed;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        rc = SSL_read(ssl_, buf.data(), Chunk(buf.size()));
        err = SSL_get_error(ssl_, rc);
        if (rc <= 0 && err != SSL_ERROR_ZERO_RETURN && err != SSL_ERROR_WANT_READ) {
          failed = SSLError("read", false);
        }
        // Records already received fill the rest of the buffer: a peer that
        // writes small records costs one pass, not one per record. It stops
        // at the buffer's end, so a reader that asks no more than the TLS
        // stream still carries leaves what follows it in the read BIO.
        if (rc > 0) {
          size_t got = static_cast<size_t>(rc);
          while (got < buf.size()) {
            int more = SSL_read(ssl_, buf.data() + got, Chunk(buf.size() - got));
            if (more <= 0) {
              ERR_clear_error();
              break;
            }
            got += static_cast<size_t>(more);
          }
          rc = static_cast<int>(got);
        }
      }
      if (rc > 0) {
        ReleaseIdle();
        co_return static_cast<size_t>(rc);
      }
      if (err == SSL_ERROR_ZERO_RETURN) co_return Unexpected(ErrEOF);
      if (failed) co_return Unexpected(std::move(*failed));
      // Post-handshake messages (tickets, key updates) may want an answer.
      if (auto f = co_await Flush(); !f) co_return Unexpected(f.error());
      if (auto r = co_await Fill(); !r) co_return Unexpected(r.error());
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    wrote_.store(true, std::memory_order_relaxed);
    size_t done = 0;
    while (done < buf.size()) {
      int rc;
      std::optional<Error> failed;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        rc = SSL_write(ssl_, buf.data() + done, Chunk(buf.size() - done));
        if (rc <= 0) failed = SSLError("write", false);
      }
      if (failed) co_return Unexpected(std::move(*failed));
      done += static_cast<size_t>(rc);
      if (auto f = co_await Flush(); !f) co_return Unexpected(f.error());
    }
    co_return done;
  }

 private:
  // Sends whatever records OpenSSL has produced, in the order it produced
  // them. The reader (post-handshake answers) and the writer both flush, so
  // one of them at a time is the sender: it keeps taking records out under
  // the lock until none are left, so a record sealed later never leaves
  // before one sealed earlier, and one carrier write is in flight at most.
  // A flush with records to send that finds a sender waits for it: they go
  // out with the sender's. One with nothing to send returns at once, so a
  // reader never waits on a writer held up by the peer. Once a carrier write
  // fails, records after it can no longer be read by the peer: the failure
  // stays, and is what the waiting flushes and any later one with records
  // to send report.
  asio::awaitable<Result<void>> Flush() {
    auto ex = co_await asio::this_coro::executor;
    bool waited = false;
    for (;;) {
      std::shared_ptr<asio::steady_timer> signal;
      std::vector<uint8_t> out;
      {
        std::lock_guard lock(mu_);
        size_t pending = sealed_.size();
        if (broken_ && (pending > 0 || waited)) co_return Unexpected(*broken_);
        if (pending == 0) co_return Result<void>{};
        if (sending_) {
          signal = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
          waiters_.push_back(signal);
        } else {
          sending_ = true;
          out.swap(spare_);
          out.swap(sealed_);
        }
      }
      if (!signal) {
        auto sent = co_await Send(std::move(out));
        co_return sent;
      }
      boost::system::error_code ec;
      co_await signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waited = true;
    }
  }

  // The sender's part of `Flush`, entered with `sending_` set.
  asio::awaitable<Result<void>> Send(std::vector<uint8_t> out) {
    for (;;) {
      auto w = co_await inner_->Write(out);
      std::vector<std::shared_ptr<asio::steady_timer>> wake;
      {
        std::lock_guard lock(mu_);
        size_t pending = w ? sealed_.size() : 0;
        // The sent storage takes the next records (the sealed ones keep
        // theirs), so a busy connection reuses two buffers.
        out.clear();
        if (pending > 0) {
          out.swap(sealed_);
          continue;
        }
        if (out.capacity() > spare_.capacity() && out.capacity() <= kKeptSealed) spare_.swap(out);
        if (!w) broken_ = w.error();
        sending_ = false;
        wake.swap(waiters_);
      }
      // Each waiter's timer is touched on its own executor only. An expiry
      // in the past also wakes a waiter that has not started its wait yet.
      for (auto& t : wake) {
        asio::post(t->get_executor(),
                   [t] { t->expires_at(asio::steady_timer::time_point::min()); });
      }
      if (!w) co_return Unexpected(w.error());
      co_return Result<void>{};
    }
  }

  // One carrier read into the received bytes. After a read that filled
  // its room more is likely queued, so the next one takes what fits (up to
  // 64 KiB): a download then costs a quarter of the reads, and the relay
  // gets whole 32 KiB pieces to send instead of 16 KiB ones. A read that
  // comes back short goes back to 16 KiB.
  // The read goes in behind what is held; OpenSSL only takes from before
  // it, and only this reader moves or replaces the storage (under the lock,
  // before the read), so nothing is locked while the carrier is read.
  asio::awaitable<Result<void>> Fill() {
    std::span<uint8_t> into;
    {
      std::lock_guard lock(mu_);
      if (in_.buf.empty()) {
        in_.buf = pool::Get(kLargeFill);
        in_.off = in_.end = 0;
      }
      // What is held is less than a record: moved to the front when the
      // room behind it falls short of a small read.
      if (in_.buf.size() - in_.end < kSmallFill) {
        std::memmove(in_.buf.data(), in_.buf.data() + in_.off, in_.held());
        in_.end = in_.held();
        in_.off = 0;
      }
      size_t room = in_.buf.size() - in_.end;
      into = {in_.buf.data() + in_.end,
              last_fill_full_ || streak_ >= kBulkStreak ? room : std::min(room, kSmallFill)};
    }
    if (wrote_.exchange(false, std::memory_order_relaxed)) streak_ = 0;
    auto* tcp = streak_ >= kBulkStreak ? dynamic_cast<net::TCPConn*>(inner_.get()) : nullptr;
    bool bounded = false;
    // Not one ?: with a co_await in each arm: GCC 12 miscompiles that (the
    // handshake tests crash on it).
    Result<size_t> n = size_t{0};
    if (tcp) {
      n = co_await tcp->ReadGathered(into, kGatherFill, kGatherBound, &bounded);
    } else {
      n = co_await inner_->Read(into);
    }
    if (!n) co_return Unexpected(n.error());
    last_fill_full_ = *n == into.size();
    streak_ = bounded ? 0 : streak_ + *n;
    std::lock_guard lock(mu_);
    in_.end += *n;
    co_return Result<void>{};
  }

  // An idle connection holds no receive storage: it goes back to the pool
  // once everything received was taken and the last read came back short.
  void ReleaseIdle() {
    std::lock_guard lock(mu_);
    if (in_.held() == 0 && !last_fill_full_ && !in_.buf.empty()) in_.buf = pool::Buffer();
  }

  static constexpr size_t kKeptSealed = 256 * 1024;  // larger storage is freed when sent
  static constexpr size_t kSmallFill = 16 * 1024;
  static constexpr size_t kLargeFill = 64 * 1024;
  // A download: a reader that drains the socket at every segment keeps the
  // sender's queue empty, so each of the sender's writes (a record of a few
  // KiB) leaves as a segment of its own, and each costs the sender a
  // transmission and a wake-up of this reader. Once kBulkStreak bytes came
  // in with nothing written meanwhile, an empty socket is waited on until
  // kGatherFill bytes are queued, for at most kGatherBound; a read that
  // reaches the bound (a pause, or the tail) ends the streak. A request and
  // its answer never get there: the request's write starts a new streak.
  static constexpr size_t kBulkStreak = 256 * 1024;
  static constexpr size_t kGatherFill = 64 * 1024;
  static constexpr net::Clock::duration kGatherBound = std::chrono::microseconds(500);
  size_t streak_ = 0;  // the reader's alone
  std::atomic<bool> wrote_{false};
  bool last_fill_full_ = false;  // the reader's alone
  Received in_;  // under `mu_`, but for the carrier read into its free room
  // Sealed records waiting for the sender, and storage for the next ones
  // (both under `mu_`).
  std::vector<uint8_t> sealed_, spare_;

  std::shared_ptr<SSL_CTX> ctx_;
  const bool server_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  mutable std::mutex mu_;
  // The flush in progress, the flushes waiting for it, and the failure
  // that ended the record stream (all under `mu_`).
  bool sending_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
  std::optional<Error> broken_;
};

// ALPN's wire form: each name behind its one-byte length.
Result<std::vector<uint8_t>> ALPNWire(const std::vector<std::string>& alpn) {
  std::vector<uint8_t> wire;
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) return Unexpected(Errorf("tls: invalid alpn \"{}\"", p));
    wire.push_back(static_cast<uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Client(ContextPtr ctx, net::ConnPtr inner,
                                             ca::TLSConfigPtr cfg, std::vector<std::string> alpn) {
  auto sctx = ca::NewSSLContext(cfg);
  if (!sctx) co_return Unexpected(sctx.error());
  auto conn = std::make_shared<Engine>(inner, std::shared_ptr<SSL_CTX>(std::move(*sctx)), false);
  if (!conn->ssl()) co_return Unexpected(SSLError("new connection", false));
  if (auto r = ca::ConfigureSSL(conn->ssl(), *cfg); !r) co_return Unexpected(r.error());
  if (!alpn.empty()) {
    auto wire = ALPNWire(alpn);
    if (!wire) co_return Unexpected(wire.error());
    // Zero is success here.
    if (SSL_set_alpn_protos(conn->ssl(), wire->data(), static_cast<unsigned>(wire->size())) != 0) {
      co_return Unexpected(SSLError("alpn", false));
    }
  }
  // Closing the carrier is what unblocks a handshake stuck on the network.
  auto reg = ctx->OnDone([inner] { (void)inner->Close(); });
  auto hs = co_await conn->Handshake();
  bool stopped = reg.Stop();
  if (!stopped && ctx->Err()) co_return Unexpected(*ctx->Err());
  if (!hs) co_return Unexpected(hs.error());
  co_return net::ConnPtr(conn);
}

asio::awaitable<Result<net::ConnPtr>> Server(net::ConnPtr inner, std::shared_ptr<SSL_CTX> ctx) {
  auto conn = std::make_shared<Engine>(std::move(inner), std::move(ctx), true);
  if (!conn->ssl()) co_return Unexpected(SSLError("new connection", false));
  auto hs = co_await conn->Handshake();
  if (!hs) co_return Unexpected(hs.error());
  co_return net::ConnPtr(conn);
}

std::string NegotiatedProtocol(net::Conn* c) {
  auto* e = net::Cast<Engine>(c);
  if (!e || !e->ssl()) return {};
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(e->ssl(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

}  // namespace quarl::tls
