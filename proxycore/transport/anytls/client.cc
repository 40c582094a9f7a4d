#include "proxycore/transport/anytls/client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "proxycore/common/pool/pool.h"

namespace quarl::anytls {

namespace {

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds d) {
  return d <= kIdleFloor ? std::chrono::nanoseconds(kIdleDefault) : d;
}

}  // namespace

std::array<uint8_t, 32> PasswordHash(std::string_view password) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), out.data());
  return out;
}

namespace session {

std::shared_ptr<Client> Client::New(ContextPtr ctx, DialOutFunc dial_out, PaddingSlotPtr padding,
                                    std::chrono::nanoseconds idle_session_check_interval,
                                    std::chrono::nanoseconds idle_session_timeout,
                                    int64_t min_idle_session, asio::any_io_executor ex) {
  std::shared_ptr<Client> c(new Client());
  c->dialOut_ = std::move(dial_out);
  c->padding_ = std::move(padding);
  c->idleSessionTimeout_ = OrDefault(idle_session_timeout);
  c->checkInterval_ = OrDefault(idle_session_check_interval);
  c->minIdleSession_ = min_idle_session;
  std::tie(c->die_, c->dieCancel_) = WithCancel(ctx ? std::move(ctx) : Background());
  if (ex) c->StartCleanup(ex);
  return c;
}

Client::~Client() {
  if (dieCancel_) dieCancel_();
}

void Client::StartCleanup(asio::any_io_executor ex) {
  std::call_once(cleanupOnce_, [&] {
    std::weak_ptr<Client> weak = weak_from_this();
    StartRoutine(ex, die_, checkInterval_, [weak] {
      if (auto self = weak.lock()) self->idleCleanup();
    });
  });
}

size_t Client::SessionCount() const {
  std::lock_guard lk(sessionsLock_);
  return sessions_.size();
}

size_t Client::IdleCount() const {
  std::lock_guard lk(idleSessionLock_);
  return idleSession_.Len();
}

SessionPtr Client::getIdleSession() {
  std::lock_guard lk(idleSessionLock_);
  auto it = idleSession_.Iterate();
  if (!it.IsNotEnd()) return nullptr;
  SessionPtr s = it.Value();
  const uint64_t key = it.Key();
  idleSession_.Remove(key);
  return s;
}

asio::awaitable<Result<SessionPtr>> Client::createSession(ContextPtr ctx) {
  auto conn = co_await dialOut_(ctx);
  if (!conn) co_return Unexpected(conn.error());
  StartCleanup((*conn)->GetExecutor());
  SessionPtr s = NewClientSession(*conn, padding_);
  s->seq = ++sessionCounter_;
  const uint64_t seq = s->seq;
  std::weak_ptr<Client> weak = weak_from_this();
  s->SetDieHook([weak, seq] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->idleSessionLock_);
      self->idleSession_.Remove(~seq);
    }
    std::lock_guard lk(self->sessionsLock_);
    self->sessions_.erase(seq);
  });
  {
    std::lock_guard lk(sessionsLock_);
    sessions_[seq] = s;
  }
  co_await s->Run();
  co_return s;
}

void Client::ReturnToPool(const SessionPtr& s) {
  if (s->IsClosed()) return;
  if (die_->Done()) {
    // The close may run the stream's own hooks again: not from inside one.
    asio::post(s->Executor(), [s] { (void)s->Close(); });
    return;
  }
  std::lock_guard lk(idleSessionLock_);
  s->idleSince = std::chrono::steady_clock::now();
  idleSession_.Insert(~s->seq, s);
}

asio::awaitable<Result<StreamPtr>> Client::CreateStream(ContextPtr ctx) {
  if (die_->Done()) co_return Unexpected(ErrClosedPipe);
  SessionPtr s = getIdleSession();
  if (!s) {
    auto made = co_await createSession(ctx);
    if (!made) {
      co_return Unexpected(
          Wrapf(made.error(), "failed to create session: {}", made.error().Message()));
    }
    s = *made;
  }
  auto st = co_await s->OpenStream();
  if (!st) {
    (void)s->Close();
    co_return Unexpected(Wrapf(st.error(), "failed to create stream: {}", st.error().Message()));
  }
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  (*st)->SetDieHook([weak, ws] {
    auto self = weak.lock();
    auto sess = ws.lock();
    if (sess && self) self->ReturnToPool(sess);
  });
  co_return *st;
}

void Client::idleCleanup() { idleCleanupExpTime(std::chrono::steady_clock::now() - idleSessionTimeout_); }

void Client::idleCleanupExpTime(std::chrono::steady_clock::time_point exp_time) {
  std::vector<SessionPtr> close;
  {
    std::lock_guard lk(idleSessionLock_);
    const auto now = std::chrono::steady_clock::now();
    int64_t kept = 0;
    std::vector<uint64_t> drop;
    for (auto it = idleSession_.Iterate(); it.IsNotEnd(); it.MoveToNext()) {
      SessionPtr& s = it.Value();
      if (s->idleSince >= exp_time) {
        ++kept;
      } else if (kept < minIdleSession_) {
        s->idleSince = now;
        ++kept;
      } else {
        drop.push_back(it.Key());
        close.push_back(s);
      }
    }
    for (uint64_t k : drop) idleSession_.Remove(k);
  }
  for (auto& s : close) (void)s->Close();
}

Result<void> Client::Close() {
  dieCancel_();
  std::map<uint64_t, SessionPtr> all;
  {
    std::lock_guard lk(sessionsLock_);
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) (void)s->Close();
  return {};
}

}  // namespace session

Client::Client(ContextPtr ctx, ClientConfig cfg)
    : passwordSha256_(PasswordHash(cfg.Password)),
      tlsConfig_(std::move(cfg.TLSConfig)),
      dialer_(std::move(cfg.Dialer)),
      server_(std::move(cfg.Server)),
      padding_(std::make_shared<PaddingSlot>(DefaultPaddingFactory())) {
  sessionClient_ = session::Client::New(
      std::move(ctx),
      [this](ContextPtr c) { return createOutboundTLSConnection(std::move(c)); }, padding_,
      cfg.IdleSessionCheckInterval, cfg.IdleSessionTimeout, cfg.MinIdleSession, cfg.Executor);
}

ClientPtr NewClient(ContextPtr ctx, ClientConfig cfg) {
  return std::make_shared<Client>(std::move(ctx), std::move(cfg));
}

asio::awaitable<Result<net::ConnPtr>> Client::createOutboundTLSConnection(ContextPtr ctx) {
  auto raw = co_await dialer_(ctx, "tcp", server_);
  if (!raw) co_return Unexpected(raw.error());
  pool::Buffer buf = pool::Get(kPreambleBuffer);
  std::copy(passwordSha256_.begin(), passwordSha256_.end(), buf.data());
  size_t n = 0;
  const auto sizes = padding_->Load()->GenerateRecordPayloadSizes(0);
  // A check mark first means no padding; a size beyond the buffer is cut
  // to what fits in it.
  if (!sizes.empty() && sizes[0] > 0) {
    n = std::min<size_t>(static_cast<size_t>(sizes[0]), kPreambleBuffer - 34);
  }
  buf.data()[32] = static_cast<uint8_t>(n >> 8);
  buf.data()[33] = static_cast<uint8_t>(n);
  std::fill_n(buf.data() + 34, n, 0);
  auto tls = co_await vmess::StreamTLSConn(ctx, *raw, tlsConfig_);
  if (!tls) {
    (void)(*raw)->Close();
    co_return Unexpected(tls.error());
  }
  if (auto w = co_await (*tls)->Write(std::span<const uint8_t>(buf.data(), 34 + n)); !w) {
    (void)(*tls)->Close();
    co_return Unexpected(w.error());
  }
  co_return *tls;
}

asio::awaitable<Result<net::ConnPtr>> Client::CreateProxy(ContextPtr ctx,
                                                          const socks5::Addr& destination) {
  auto st = co_await sessionClient_->CreateStream(ctx);
  if (!st) co_return Unexpected(st.error());
  if (auto w = co_await (*st)->Write(destination); !w) {
    (void)(*st)->Close();
    co_return Unexpected(w.error());
  }
  co_return net::ConnPtr(*st);
}

Result<void> Client::Close() { return sessionClient_->Close(); }

}  // namespace quarl::anytls
