#include "proxycore/transport/mieru/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/log/log.h"

namespace quarl::mieru {

namespace {

// Retransmission: the first wait, the longest, and how many sends a segment
// gets before the session counts as lost.
constexpr std::chrono::milliseconds kInitialRTO{200};
constexpr std::chrono::milliseconds kMinRTO{100};
constexpr std::chrono::milliseconds kMaxRTO{3000};
constexpr int kMaxTries = 12;
constexpr std::chrono::milliseconds kTick{50};
// A server forgets a UDP session it has heard nothing of for this long.
constexpr std::chrono::minutes kUDPIdle{5};

const Error ErrPeerGone = Error::Sentinel("mieru: peer stopped answering");
const Error ErrWrongDirection = Error::Sentinel("mieru: segment of the wrong direction");

Type DataType(bool client) { return client ? Type::kDataClientToServer : Type::kDataServerToClient; }
Type AckType(bool client) { return client ? Type::kAckClientToServer : Type::kAckServerToClient; }

bool IsData(Type t) { return t == Type::kDataClientToServer || t == Type::kDataServerToClient; }
bool IsAck(Type t) { return t == Type::kAckClientToServer || t == Type::kAckServerToClient; }

}  // namespace

uint32_t NewSessionID() {
  uint32_t id = 0;
  while (id == 0) crypto::RandomBytes({reinterpret_cast<uint8_t*>(&id), sizeof id});
  return id;
}

net::EventPtr Signal::Wait() const {
  std::lock_guard lk(mu_);
  return ev_;
}

void Signal::Raise() {
  net::EventPtr old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(ev_, std::make_shared<net::Event>());
  }
  old->Fire();
}

// ---- Session ----

Session::Session(uint32_t id, std::string user, asio::any_io_executor ex)
    : id_(id), user_(std::move(user)), ex_(ex), readDeadline_(ex), writeDeadline_(ex) {}

Session::~Session() {
  if (!closed_.load() && link_) link_->Close();
}

void Session::Attach(std::shared_ptr<Link> link) { link_ = std::move(link); }

asio::awaitable<Result<size_t>> Session::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    net::EventPtr ev = arrived_.Wait();
    {
      std::unique_lock lk(mu_);
      if (closed_.load()) co_return Unexpected(ErrClosed);
      if (!inbox_.empty()) {
        size_t n = 0;
        while (n < buf.size() && !inbox_.empty()) {
          auto& front = inbox_.front();
          const size_t k = std::min(buf.size() - n, front.size() - head_);
          std::memcpy(buf.data() + n, front.data() + head_, k);
          n += k;
          head_ += k;
          if (head_ == front.size()) {
            inbox_.pop_front();
            head_ = 0;
          }
        }
        buffered_ -= n;
        lk.unlock();
        drained_.Raise();
        co_return n;
      }
      if (err_) co_return Unexpected(*err_);
      if (eof_) co_return Unexpected(ErrEOF);
    }
    auto dl = readDeadline_.Wait();
    if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
    co_await net::WaitAny(ev.get(), dl.get(), closedEv_.get());
  }
}

asio::awaitable<Result<size_t>> Session::Write(std::span<const uint8_t> buf) {
  if (closed_.load()) co_return Unexpected(ErrClosed);
  {
    std::lock_guard lk(mu_);
    if (err_) co_return Unexpected(*err_);
    if (eof_) co_return Unexpected(ErrClosed);
  }
  if (writeDeadline_.Wait()->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  if (!link_) co_return Unexpected(ErrClosed);
  if (buf.empty()) co_return size_t{0};
  if (auto r = co_await link_->Send(buf); !r) co_return Unexpected(r.error());
  co_return buf.size();
}

asio::awaitable<Result<void>> Session::Open(std::span<const uint8_t> payload) {
  if (closed_.load() || !link_) co_return Unexpected(ErrClosed);
  co_return co_await link_->Open(payload);
}

Result<void> Session::Close() {
  if (closed_.exchange(true)) return {};
  closedEv_->Fire();
  arrived_.Raise();
  drained_.Raise();
  if (link_) link_->Close();
  return {};
}

net::Socksaddr Session::LocalAddr() const { return link_ ? link_->LocalAddr() : net::Socksaddr{}; }
net::Socksaddr Session::RemoteAddr() const {
  return link_ ? link_->RemoteAddr() : net::Socksaddr{};
}

Result<void> Session::SetReadDeadline(net::Deadline d) {
  readDeadline_.Set(d);
  return {};
}

Result<void> Session::SetWriteDeadline(net::Deadline d) {
  writeDeadline_.Set(d);
  return {};
}

void Session::Deliver(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lk(mu_);
    if (closed_.load() || eof_) return;
    inbox_.emplace_back(bytes.begin(), bytes.end());
    buffered_ += bytes.size();
  }
  arrived_.Raise();
}

void Session::PeerClosed() {
  {
    std::lock_guard lk(mu_);
    eof_ = true;
  }
  arrived_.Raise();
}

void Session::Fail(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!err_ && !eof_) err_ = err;
  }
  arrived_.Raise();
  drained_.Raise();
}

size_t Session::Buffered() const {
  std::lock_guard lk(mu_);
  return buffered_;
}

// ---- TCP ----

class TCPUnderlay::StreamLink final : public Link {
 public:
  StreamLink(std::weak_ptr<TCPUnderlay> u, uint32_t id, bool client, net::Socksaddr local,
             net::Socksaddr remote)
      : u_(std::move(u)), id_(id), client_(client), local_(std::move(local)),
        remote_(std::move(remote)) {}

  asio::awaitable<Result<void>> Send(std::span<const uint8_t> data) override {
    auto u = u_.lock();
    if (!u) co_return Unexpected(ErrClosed);
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kTCPFragment);
      Metadata m{.type = DataType(client_), .timestamp = CurrentMinutes(), .sessionID = id_,
                 .seq = seq_++, .window = static_cast<uint16_t>(kUDPWindow)};
      PickPadding(m, kTCPMaxPadding);
      if (auto r = co_await u->Send(m, data.first(n)); !r) co_return r;
      data = data.subspan(n);
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> Open(std::span<const uint8_t> payload) override {
    auto u = u_.lock();
    if (!u) co_return Unexpected(ErrClosed);
    if (payload.size() > kMaxSessionPayload) co_return Unexpected(Error("mieru: open payload too long"));
    Metadata m{.type = Type::kOpenSessionRequest, .timestamp = CurrentMinutes(), .sessionID = id_,
               .seq = seq_++};
    PickPadding(m, kTCPMaxPadding);
    co_return co_await u->Send(m, payload);
  }

  void Close() override {
    auto u = u_.lock();
    if (!u) return;
    u->Forget(id_);
    u->SendLater({.type = Type::kCloseSessionRequest, .timestamp = CurrentMinutes(), .sessionID = id_, .seq = seq_++});
  }

  net::Socksaddr LocalAddr() const override { return local_; }
  net::Socksaddr RemoteAddr() const override { return remote_; }

 private:
  const std::weak_ptr<TCPUnderlay> u_;
  const uint32_t id_;
  const bool client_;
  const net::Socksaddr local_, remote_;
  std::atomic<uint32_t> seq_{0};
};

TCPUnderlay::TCPUnderlay(net::ConnPtr conn, bool client, KeyFinder finder)
    : conn_(std::move(conn)), client_(client), opener_(std::move(finder)) {}

TCPUnderlay::~TCPUnderlay() { (void)conn_->Close(); }

std::shared_ptr<TCPUnderlay> TCPUnderlay::NewClient(net::ConnPtr conn,
                                                    std::shared_ptr<UserKeys> keys) {
  auto u = std::shared_ptr<TCPUnderlay>(new TCPUnderlay(std::move(conn), true, FinderFor({keys})));
  u->user_ = keys->Username();
  u->sealer_.emplace(keys->At(UnixNow()), keys->Username());
  u->keys_ = std::move(keys);
  return u;
}

std::shared_ptr<TCPUnderlay> TCPUnderlay::NewServer(net::ConnPtr conn, KeyFinder finder,
                                                    std::shared_ptr<ReplayCache> replay,
                                                    OnSession on_session) {
  auto u = std::shared_ptr<TCPUnderlay>(new TCPUnderlay(std::move(conn), false, std::move(finder)));
  u->replay_ = std::move(replay);
  u->onSession_ = std::move(on_session);
  return u;
}

void TCPUnderlay::Start() {
  asio::co_spawn(conn_->GetExecutor(), ReadLoop(shared_from_this()), asio::detached);
}

size_t TCPUnderlay::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

Result<SessionPtr> TCPUnderlay::NewSession() {
  SessionPtr s;
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) return Unexpected(ErrClosed);
    do {
      id = NewSessionID();
    } while (sessions_.contains(id));
    s = std::make_shared<Session>(id, user_, conn_->GetExecutor());
    sessions_.emplace(id, s);
  }
  s->Attach(std::make_shared<StreamLink>(weak_from_this(), id, true, conn_->LocalAddr(),
                                         conn_->RemoteAddr()));
  return s;
}

SessionPtr TCPUnderlay::Find(uint32_t id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void TCPUnderlay::Forget(uint32_t id) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
}

void TCPUnderlay::Fail(const Error& err) {
  if (closed_.exchange(true)) return;
  Teardown(err);
}

void TCPUnderlay::Teardown(const Error& err) {
  (void)conn_->Close();
  std::map<uint32_t, SessionPtr> gone;
  {
    std::lock_guard lk(mu_);
    gone.swap(sessions_);
  }
  for (auto& [id, s] : gone) s->Fail(err);
  done_->Fire();
}

void TCPUnderlay::Close() { Fail(ErrClosed); }

asio::awaitable<Result<void>> TCPUnderlay::Send(Metadata m, std::span<const uint8_t> payload) {
  co_await writeMu_.Lock();
  net::AsyncLock::Guard g{writeMu_};
  if (closed_.load()) co_return Unexpected(ErrClosed);
  if (!sealer_) co_return Unexpected(Error("mieru: nothing to seal with yet"));
  std::vector<uint8_t> out;
  out.reserve(kNonceSize + kSealedMetadataSize + payload.size() + kTagSize + 2 * kTCPMaxPadding);
  sealer_->Seal(m, payload, out);
  if (auto w = co_await conn_->Write(out); !w) {
    Fail(w.error());
    co_return Unexpected(w.error());
  }
  co_return Result<void>{};
}

void TCPUnderlay::SendLater(Metadata m) {
  asio::co_spawn(
      conn_->GetExecutor(),
      [self = shared_from_this(), m]() -> asio::awaitable<void> {
        (void)co_await self->Send(m, {});
        // A client's connection goes once its last session has.
        if (self->client_) {
          {
            std::lock_guard lk(self->mu_);
            if (!self->sessions_.empty() || self->closed_.exchange(true)) co_return;
          }
          self->Teardown(ErrClosed);
        }
      },
      asio::detached);
}

asio::awaitable<void> TCPUnderlay::ReadLoop(std::shared_ptr<TCPUnderlay> self) {
  std::vector<uint8_t> buf(64 << 10);
  std::vector<Segment> segs;
  for (;;) {
    auto n = co_await self->conn_->Read(buf);
    if (!n) {
      self->Fail(n.error().Is(ErrEOF) ? ErrUnexpectedEOF : n.error());
      co_return;
    }
    segs.clear();
    const bool opened = self->opener_.Peer().has_value();
    if (auto r = self->opener_.Feed(std::span(buf).first(*n), segs); !r) {
      // Nothing goes back to a peer whose bytes do not open.
      log::Debugln("[Mieru] {}: {}", self->conn_->RemoteAddr().String(), r.error().Message());
      self->Fail(r.error());
      co_return;
    }
    if (!opened && self->opener_.Peer() && !self->client_) {
      if (self->replay_ && self->replay_->Seen(self->opener_.FirstNonce())) {
        log::Warnln("[Mieru] replayed stream from {} dropped", self->conn_->RemoteAddr().String());
        self->Fail(Error("mieru: replayed stream"));
        co_return;
      }
      self->user_ = self->opener_.Peer()->user;
      self->sealer_.emplace(self->opener_.Peer()->key, self->user_);
    }
    for (auto& s : segs) {
      if (auto r = co_await self->Handle(std::move(s)); !r) {
        self->Fail(r.error());
        co_return;
      }
    }
  }
}

asio::awaitable<Result<void>> TCPUnderlay::Handle(Segment seg) {
  const Metadata& m = seg.meta;
  if (SentByClient(m.type) == client_) co_return Unexpected(ErrWrongDirection);
  switch (m.type) {
    case Type::kOpenSessionRequest: {
      if (Find(m.sessionID)) co_return Result<void>{};
      auto s = std::make_shared<Session>(m.sessionID, user_, conn_->GetExecutor());
      s->Attach(std::make_shared<StreamLink>(weak_from_this(), m.sessionID, false,
                                             conn_->LocalAddr(), conn_->RemoteAddr()));
      {
        std::lock_guard lk(mu_);
        sessions_.emplace(m.sessionID, s);
      }
      Metadata r{.type = Type::kOpenSessionResponse, .timestamp = CurrentMinutes(),
                 .sessionID = m.sessionID};
      PickPadding(r, kTCPMaxPadding);
      if (auto w = co_await Send(r, {}); !w) co_return w;
      s->Deliver(seg.payload);
      if (onSession_) onSession_(s);
      co_return Result<void>{};
    }
    case Type::kDataClientToServer:
    case Type::kDataServerToClient: {
      auto s = Find(m.sessionID);
      if (!s) co_return Result<void>{};
      s->Deliver(seg.payload);
      // One session's slow reader holds back the whole connection.
      for (;;) {
        auto ev = s->Drained().Wait();
        if (s->Buffered() <= kSessionBuffer || s->IsClosed() || closed_.load()) break;
        co_await net::WaitAny(ev.get(), done_.get());
      }
      co_return Result<void>{};
    }
    case Type::kCloseSessionRequest: {
      auto s = Find(m.sessionID);
      if (!s) co_return Result<void>{};
      Forget(m.sessionID);
      s->PeerClosed();
      SendLater({.type = Type::kCloseSessionResponse, .timestamp = CurrentMinutes(),
                 .sessionID = m.sessionID});
      co_return Result<void>{};
    }
    default:  // open responses, close responses, acks: TCP needs nothing of them
      co_return Result<void>{};
  }
}

// ---- UDP ----

struct UDPEndpoint::Flow {
  struct Pending {
    Metadata meta;
    std::vector<uint8_t> payload;
    Clock::time_point sent{};
    int tries = 0;
  };
  std::string user;
  uint32_t id = 0;
  net::Socksaddr peer;
  Key key{};  // server: the key the client's last datagram opened with
  std::weak_ptr<Session> session;
  // Sending.
  uint32_t nextSeq = 0;
  std::map<uint32_t, Pending> inflight;
  uint32_t peerWindow = kUDPWindow;
  Signal room;
  std::chrono::milliseconds rto = kInitialRTO;
  bool closing = false;
  bool finished = false;
  // Receiving.
  uint32_t nextExpected = 0;
  std::map<uint32_t, Segment> ooo;
  Clock::time_point lastHeard = Clock::now();
};

class UDPEndpoint::FlowLink final : public Link {
 public:
  FlowLink(std::weak_ptr<UDPEndpoint> ep, std::shared_ptr<Flow> f, net::Socksaddr local)
      : ep_(std::move(ep)), f_(std::move(f)), local_(std::move(local)) {}

  asio::awaitable<Result<void>> Send(std::span<const uint8_t> data) override {
    auto ep = ep_.lock();
    if (!ep) co_return Unexpected(ErrClosed);
    co_return co_await ep->SendData(f_, data);
  }

  asio::awaitable<Result<void>> Open(std::span<const uint8_t> payload) override {
    auto ep = ep_.lock();
    if (!ep) co_return Unexpected(ErrClosed);
    if (payload.size() > kMaxSessionPayload) co_return Unexpected(Error("mieru: open payload too long"));
    std::lock_guard lk(ep->mu_);
    if (f_->finished) co_return Unexpected(ErrClosed);
    ep->Queue(f_, {.type = Type::kOpenSessionRequest, .sessionID = f_->id},
              {payload.begin(), payload.end()});
    co_return Result<void>{};
  }

  void Close() override {
    auto ep = ep_.lock();
    if (!ep) return;
    std::lock_guard lk(ep->mu_);
    if (f_->closing || f_->finished) return;
    f_->closing = true;
    f_->room.Raise();
    ep->Queue(f_, {.type = Type::kCloseSessionRequest, .sessionID = f_->id}, {});
  }

  net::Socksaddr LocalAddr() const override { return local_; }
  net::Socksaddr RemoteAddr() const override {
    auto ep = ep_.lock();
    if (!ep) return {};
    std::lock_guard lk(ep->mu_);
    return f_->peer;
  }

 private:
  const std::weak_ptr<UDPEndpoint> ep_;
  const std::shared_ptr<Flow> f_;
  const net::Socksaddr local_;
};

UDPEndpoint::UDPEndpoint(net::PacketConnPtr pc, bool client, KeyFinder finder)
    : pc_(std::move(pc)), client_(client), finder_(std::move(finder)) {}

UDPEndpoint::~UDPEndpoint() { (void)pc_->Close(); }

std::shared_ptr<UDPEndpoint> UDPEndpoint::NewClient(net::PacketConnPtr pc, net::Socksaddr server,
                                                    std::shared_ptr<UserKeys> keys) {
  auto e = std::shared_ptr<UDPEndpoint>(new UDPEndpoint(std::move(pc), true, FinderFor({keys})));
  e->server_ = std::move(server);
  e->keys_ = std::move(keys);
  e->replay_ = std::make_shared<ReplayCache>();
  return e;
}

std::shared_ptr<UDPEndpoint> UDPEndpoint::NewServer(net::PacketConnPtr pc, KeyFinder finder,
                                                    std::shared_ptr<ReplayCache> replay,
                                                    OnSession on_session) {
  auto e = std::shared_ptr<UDPEndpoint>(new UDPEndpoint(std::move(pc), false, std::move(finder)));
  e->replay_ = std::move(replay);
  e->onSession_ = std::move(on_session);
  return e;
}

void UDPEndpoint::Start() {
  asio::co_spawn(pc_->GetExecutor(), ReadLoop(shared_from_this()), asio::detached);
  asio::co_spawn(pc_->GetExecutor(), TimerLoop(shared_from_this()), asio::detached);
}

size_t UDPEndpoint::SessionCount() const {
  std::lock_guard lk(mu_);
  return flows_.size();
}

Result<SessionPtr> UDPEndpoint::NewSession() {
  auto f = std::make_shared<Flow>();
  f->user = keys_ ? keys_->Username() : "";
  f->peer = server_;
  {
    std::lock_guard lk(mu_);
    if (closed_.load() || !client_) return Unexpected(ErrClosed);
    do {
      f->id = NewSessionID();
    } while (flows_.contains({f->user, f->id}));
    flows_.emplace(std::pair{f->user, f->id}, f);
  }
  auto s = std::make_shared<Session>(f->id, f->user, pc_->GetExecutor());
  s->Attach(std::make_shared<FlowLink>(weak_from_this(), f, pc_->LocalAddr()));
  f->session = s;
  return s;
}

void UDPEndpoint::Close() {
  if (closed_.exchange(true)) return;
  Shutdown();
}

void UDPEndpoint::Shutdown() {
  (void)pc_->Close();
  std::vector<std::shared_ptr<Flow>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, f] : flows_) gone.push_back(f);
    flows_.clear();
    for (auto& f : gone) {
      f->finished = true;
      f->room.Raise();
    }
  }
  for (auto& f : gone) {
    if (auto s = f->session.lock()) s->Fail(ErrClosed);
  }
  done_->Fire();
}

void UDPEndpoint::Emit(std::vector<uint8_t> datagram, net::Socksaddr to) {
  if (closed_.load()) return;
  asio::co_spawn(
      pc_->GetExecutor(),
      [self = shared_from_this(), d = std::move(datagram), to = std::move(to)]() -> asio::awaitable<void> {
        co_await self->writeMu_.Lock();
        net::AsyncLock::Guard g{self->writeMu_};
        if (!self->closed_.load()) (void)co_await self->pc_->WriteTo(d, to);
      },
      asio::detached);
}

void UDPEndpoint::SendNow(const std::shared_ptr<Flow>& f, Metadata m,
                          std::span<const uint8_t> payload) {
  m.timestamp = CurrentMinutes();
  if (IsData(m.type) || IsAck(m.type)) {
    m.unackSeq = f->nextExpected;
    m.window = static_cast<uint16_t>(kUDPWindow - std::min<size_t>(f->ooo.size(), kUDPWindow - 1));
  }
  PickPadding(m, kUDPMaxPadding);
  const Key key = client_ ? keys_->At(UnixNow()) : f->key;
  Emit(SealDatagram(key, f->user, m, payload), f->peer);
}

void UDPEndpoint::Queue(const std::shared_ptr<Flow>& f, Metadata m, std::vector<uint8_t> payload) {
  m.seq = f->nextSeq++;
  auto& p = f->inflight[m.seq];
  p.meta = m;
  p.payload = std::move(payload);
  p.sent = Clock::now();
  SendNow(f, p.meta, p.payload);
}

void UDPEndpoint::SendAck(const std::shared_ptr<Flow>& f) {
  SendNow(f, {.type = AckType(client_), .sessionID = f->id}, {});
}

asio::awaitable<Result<void>> UDPEndpoint::SendData(std::shared_ptr<Flow> f,
                                                    std::span<const uint8_t> data) {
  while (!data.empty()) {
    net::EventPtr ev;
    {
      std::lock_guard lk(mu_);
      if (f->finished || f->closing || closed_.load()) co_return Unexpected(ErrClosed);
      if (f->inflight.size() < std::clamp<uint32_t>(f->peerWindow, 1, kUDPWindow)) {
        const size_t n = std::min(data.size(), kUDPFragment);
        Queue(f, {.type = DataType(client_), .sessionID = f->id},
              {data.begin(), data.begin() + static_cast<long>(n)});
        data = data.subspan(n);
        continue;
      }
      ev = f->room.Wait();
    }
    co_await net::WaitAny(ev.get(), done_.get());
  }
  co_return Result<void>{};
}

void UDPEndpoint::Acked(Flow& f, uint32_t unack, uint16_t window) {
  const auto now = Clock::now();
  for (auto it = f.inflight.begin(); it != f.inflight.end() && it->first < unack;) {
    if (it->second.tries == 0) {
      // One sample is enough of an estimate for the next waits.
      auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.sent);
      f.rto = std::clamp(rtt * 2 + std::chrono::milliseconds(20), kMinRTO, kMaxRTO);
    }
    it = f.inflight.erase(it);
  }
  f.peerWindow = window;
  f.room.Raise();
}

void UDPEndpoint::Finish(const std::shared_ptr<Flow>& f, std::optional<Error> err) {
  if (f->finished) return;
  f->finished = true;
  flows_.erase({f->user, f->id});
  f->room.Raise();
  if (auto s = f->session.lock()) {
    if (err) {
      s->Fail(*err);
    } else {
      s->PeerClosed();
    }
  }
  // A client's socket goes with its last session.
  if (client_ && flows_.empty() && !closed_.load()) {
    asio::post(pc_->GetExecutor(), [self = shared_from_this()] {
      {
        std::lock_guard lk(self->mu_);
        if (!self->flows_.empty() || self->closed_.exchange(true)) return;
      }
      self->Shutdown();
    });
  }
}

void UDPEndpoint::Advance(const std::shared_ptr<Flow>& f, std::vector<Segment>& ready) {
  for (auto it = f->ooo.find(f->nextExpected); it != f->ooo.end();
       it = f->ooo.find(f->nextExpected)) {
    ready.push_back(std::move(it->second));
    f->ooo.erase(it);
    ++f->nextExpected;
  }
}

void UDPEndpoint::Handle(OpenedDatagram d, const net::Socksaddr& from) {
  Metadata& m = d.segment.meta;
  if (SentByClient(m.type) == client_) return;
  if (replay_ && replay_->Seen(d.nonce)) {
    log::Debugln("[Mieru] replayed datagram from {} dropped", from.String());
    return;
  }
  std::shared_ptr<Flow> f;
  std::vector<Segment> ready;
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) return;
    auto it = flows_.find({d.peer.user, m.sessionID});
    if (it == flows_.end()) {
      if (m.type == Type::kCloseSessionRequest) {
        // The answer to a close request was lost: give it again.
        auto g = std::make_shared<Flow>();
        g->user = d.peer.user;
        g->id = m.sessionID;
        g->peer = from;
        g->key = d.peer.key;
        SendNow(g, {.type = Type::kCloseSessionResponse, .sessionID = m.sessionID}, {});
        return;
      }
      if (client_ || m.type != Type::kOpenSessionRequest) return;
      f = std::make_shared<Flow>();
      f->user = d.peer.user;
      f->id = m.sessionID;
      flows_.emplace(std::pair{f->user, f->id}, f);
    } else {
      f = it->second;
    }
    f->peer = from;
    f->lastHeard = Clock::now();
    if (!client_) f->key = d.peer.key;
    if (IsAck(m.type) || IsData(m.type)) Acked(*f, m.unackSeq, m.window);
    if (m.type == Type::kOpenSessionResponse) Acked(*f, 1, static_cast<uint16_t>(f->peerWindow));
    if (m.type == Type::kCloseSessionResponse) {
      Finish(f, std::nullopt);
      return;
    }
    if (f->closing && f->inflight.empty()) {
      Finish(f, std::nullopt);
      return;
    }
    if (IsAck(m.type)) return;
    // Open requests and responses, data and close requests are numbered.
    const uint32_t seq = m.seq;
    bool take = seq >= f->nextExpected && seq - f->nextExpected < kUDPWindow;
    if (take && IsData(m.type)) {
      auto s = f->session.lock();
      if (s && s->Buffered() > kSessionBuffer) take = false;  // comes again later
    }
    if (take) f->ooo.emplace(seq, std::move(d.segment));
    Advance(f, ready);
    SendAck(f);
  }
  for (auto& s : ready) {
    switch (s.meta.type) {
      case Type::kOpenSessionRequest: {
        auto sess = std::make_shared<Session>(f->id, f->user, pc_->GetExecutor());
        sess->Attach(std::make_shared<FlowLink>(weak_from_this(), f, pc_->LocalAddr()));
        {
          std::lock_guard lk(mu_);
          f->session = sess;
          Queue(f, {.type = Type::kOpenSessionResponse, .sessionID = f->id}, {});
        }
        sess->Deliver(s.payload);
        if (onSession_) onSession_(sess);
        break;
      }
      case Type::kDataClientToServer:
      case Type::kDataServerToClient:
        if (auto sess = f->session.lock()) sess->Deliver(s.payload);
        break;
      case Type::kCloseSessionRequest: {
        std::lock_guard lk(mu_);
        SendNow(f, {.type = Type::kCloseSessionResponse, .sessionID = f->id}, {});
        Finish(f, std::nullopt);
        break;
      }
      default:
        break;
    }
  }
}

void UDPEndpoint::Tick(Clock::time_point now) {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Flow>> all;
  for (auto& [k, f] : flows_) all.push_back(f);
  for (auto& f : all) {
    if (!client_ && f->inflight.empty() && now - f->lastHeard > kUDPIdle) {
      Finish(f, ErrPeerGone);
      continue;
    }
    for (auto& [seq, p] : f->inflight) {
      const auto wait = std::min<std::chrono::milliseconds>(f->rto * (1 << std::min(p.tries, 5)), kMaxRTO);
      if (now - p.sent < wait) continue;
      if (p.tries >= kMaxTries) {
        Finish(f, ErrPeerGone);
        break;
      }
      ++p.tries;
      p.sent = now;
      resent_.fetch_add(1);
      SendNow(f, p.meta, p.payload);
    }
  }
}

asio::awaitable<void> UDPEndpoint::ReadLoop(std::shared_ptr<UDPEndpoint> self) {
  std::vector<uint8_t> buf(4096);
  int failures = 0;
  while (!self->closed_.load()) {
    auto r = co_await self->pc_->ReadFrom(buf);
    if (!r) {
      // A socket that fails on every read is done.
      if (self->closed_.load() || ++failures > 100) break;
      continue;
    }
    failures = 0;
    auto d = OpenDatagram(std::span(buf).first(r->n), self->finder_);
    if (!d) continue;  // never answered
    self->Handle(std::move(*d), r->from);
  }
  self->Close();
}

asio::awaitable<void> UDPEndpoint::TimerLoop(std::shared_ptr<UDPEndpoint> self) {
  asio::steady_timer t(self->pc_->GetExecutor());
  while (!self->closed_.load()) {
    t.expires_after(kTick);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (self->closed_.load()) break;
    self->Tick(Clock::now());
  }
}

}  // namespace quarl::mieru
