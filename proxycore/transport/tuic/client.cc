#include "proxycore/transport/tuic/client.h"

#include <random>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxycore/log/log.h"
#include "proxycore/transport/tuic/common/stream.h"
#include "proxycore/transport/tuic/v4/protocol.h"
#include "proxycore/transport/tuic/v5/protocol.h"

namespace quarl::tuic {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t RandomU32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

// A version-4 relay stream whose Connect response is checked before the
// first read (fast open: the request's first bytes need not wait for it).
class ResponseConn final : public net::WrapperConn {
 public:
  ResponseConn(net::ConnPtr inner, std::chrono::milliseconds timeout)
      : WrapperConn(std::move(inner)), timeout_(timeout) {}

  asio::awaitable<Result<void>> Check() {
    if (checked_) co_return result_;
    checked_ = true;
    if (timeout_.count() > 0) (void)inner_->SetReadDeadline(net::Clock::now() + timeout_);
    uint8_t resp[3];
    size_t got = 0;
    while (got < sizeof resp) {
      auto n = co_await inner_->Read(std::span<uint8_t>(resp + got, sizeof resp - got));
      if (!n) {
        result_ = Unexpected(n.error().Is(ErrEOF) ? ErrUnexpectedEOF : n.error());
        (void)inner_->Close();
        co_return result_;
      }
      got += *n;
    }
    Reader r(resp);
    auto rr = v4::ReadResponse(r);
    if (!rr) {
      result_ = Unexpected(rr.error());
    } else if (!rr->ok) {
      result_ = Unexpected(ErrConnectFailed);
    }
    if (!result_) {
      (void)inner_->Close();
      co_return result_;
    }
    (void)inner_->SetReadDeadline(net::Deadline{});
    co_return result_;
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (auto c = co_await Check(); !c) co_return Unexpected(c.error());
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::chrono::milliseconds timeout_;
  bool checked_ = false;
  Result<void> result_;
};

}  // namespace

struct Client::State : std::enable_shared_from_this<Client::State> {
  ClientOptionPtr opt;
  bool udp = false;
  DialFunc dial;
  net::AsyncLock dial_lock;
  mutable std::mutex mu;
  quic::QuicConnPtr qc;
  std::atomic<int64_t> open{0};
  std::atomic<bool> closed{false};
  std::mutex map_mu;
  std::map<uint32_t, std::shared_ptr<Inbox>> inputs;
  std::atomic<int64_t> last_visited{0};

  bool V5() const { return opt->version == 5; }

  quic::QuicConnPtr Current() const {
    std::lock_guard lk(mu);
    return qc && qc->State() < quic::ConnState::kClosing ? qc : nullptr;
  }

  asio::awaitable<Result<quic::QuicConnPtr>> GetQuicConn(ContextPtr ctx) {
    if (auto c = Current()) co_return c;
    co_await dial_lock.Lock();
    net::AsyncLock::Guard g{dial_lock};
    if (auto c = Current()) co_return c;
    auto d = co_await dial(ctx);
    if (!d) co_return Unexpected(d.error());
    quic::DialOptions o;
    o.tls = opt->tls;
    o.transport = opt->quic;
    o.congestion = opt->congestion_controller;
    o.cwnd = opt->cwnd;
    if (opt->reduce_rtt) {
      o.tls.EarlyData = true;
      o.early = true;
    }
    auto pc = d->pc;
    auto c = co_await asio::co_spawn(pc->GetExecutor(), quic::Dial(pc, d->server, std::move(o)),
                                     asio::use_awaitable);
    if (!c) {
      (void)pc->Close();
      co_return Unexpected(c.error());
    }
    auto self = shared_from_this();
    auto ex = (*c)->GetExecutor();
    asio::co_spawn(ex, SendAuthentication(self, *c), asio::detached);
    if (udp) {
      if (opt->udp_relay_mode == UdpRelayMode::kQuic) asio::co_spawn(ex, HandleUniStreams(self, *c), asio::detached);
      asio::co_spawn(ex, HandleMessages(self, *c), asio::detached);
    } else if (V5()) {
      asio::co_spawn(ex, HandleMessages(self, *c), asio::detached);
    }
    {
      std::lock_guard lk(mu);
      qc = *c;
    }
    open.store(0);
    co_return *c;
  }

  void ForceClose(quic::QuicConnPtr c, const Error& err) {
    {
      std::lock_guard lk(mu);
      if (!c) c = qc;
      if (c && c == qc) qc.reset();
    }
    if (c) c->Close(kCodeClientError, err.Message());
    std::map<uint32_t, std::shared_ptr<Inbox>> gone;
    {
      std::lock_guard lk(map_mu);
      gone.swap(inputs);
    }
    for (auto& [id, in] : gone) in->close();
  }

  void DeferQuicConn(const quic::QuicConnPtr& c, const Error& err) {
    if (IsNetError(err)) ForceClose(c, err);
  }

  Result<void> Count() {
    if (open.fetch_add(1) + 1 >= opt->max_open_streams) {
      open.fetch_sub(1);
      return Unexpected(ErrTooManyOpenStreams);
    }
    return {};
  }

  // The count of a stream or association of `c` comes back after the delay;
  // one of a connection already replaced is not counted any more.
  static void Release(std::shared_ptr<State> self, quic::QuicConnPtr c) {
    auto t = std::make_shared<asio::steady_timer>(c->GetExecutor(), self->opt->release_delay);
    t->async_wait([self, c, t](boost::system::error_code) {
      {
        std::lock_guard lk(self->mu);
        if (self->qc != c) return;
      }
      if (self->open.fetch_sub(1) - 1 <= 0 && self->closed.load()) self->ForceClose(c, ErrClientClosed);
    });
  }

  static asio::awaitable<void> SendAuthentication(std::shared_ptr<State> self, quic::QuicConnPtr c) {
    Bytes b;
    if (self->V5()) {
      // The exporter needs the finished handshake (0-RTT goes ahead of it).
      if (auto h = co_await c->HandshakeComplete(); !h) {
        self->DeferQuicConn(c, h.error());
        co_return;
      }
      auto token = v5::GenToken(*c, self->opt->uuid, self->opt->password);
      if (!token) co_return;
      v5::Authenticate{.uuid = self->opt->uuid, .token = *token}.WriteTo(b);
    } else {
      v4::Authenticate{.token = self->opt->token}.WriteTo(b);
    }
    auto s = co_await c->OpenStream(false);
    if (!s) {
      self->DeferQuicConn(c, s.error());
      co_return;
    }
    auto w = co_await (*s)->Write(b);
    (void)(*s)->CloseWrite();
    if (!w) self->DeferQuicConn(c, w.error());
  }

  // A version-4 packet in the version-5 record the inboxes carry.
  static v5::Packet Widen(v4::Packet p) {
    v5::Packet out;
    out.assoc_id = static_cast<uint16_t>(p.assoc_id);
    out.addr = std::move(p.addr);
    out.data = std::move(p.data);
    return out;
  }

  std::optional<std::pair<uint32_t, v5::Packet>> Parse(std::span<const uint8_t> in) {
    Reader r(in);
    if (V5()) {
      auto h = v5::ReadCommandHead(r);
      if (!h || h->type != v5::kPacket) return std::nullopt;
      auto p = v5::ReadPacketWithHead(*h, r);
      if (!p) return std::nullopt;
      uint32_t id = p->assoc_id;
      return std::make_pair(id, std::move(*p));
    }
    auto h = v4::ReadCommandHead(r);
    if (!h || h->type != v4::kPacket) return std::nullopt;
    auto p = v4::ReadPacketWithHead(*h, r);
    if (!p) return std::nullopt;
    uint32_t id = p->assoc_id;
    auto w = Widen(std::move(*p));
    return std::make_pair(id, std::move(w));
  }

  void DispatchRaw(std::span<const uint8_t> in, UdpRelayMode from) {
    auto p = Parse(in);
    if (!p) return;
    if (!udp || opt->udp_relay_mode != from) return;
    std::shared_ptr<Inbox> box;
    {
      std::lock_guard lk(map_mu);
      auto it = inputs.find(p->first);
      if (it == inputs.end()) return;
      box = it->second;
    }
    (void)box->try_send(boost::system::error_code{}, std::move(p->second));
  }

  static asio::awaitable<void> HandleUniStreams(std::shared_ptr<State> self, quic::QuicConnPtr c) {
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) {
        self->DeferQuicConn(c, s.error());
        co_return;
      }
      asio::co_spawn(
          c->GetExecutor(),
          [self, s = *s]() -> asio::awaitable<void> {
            StreamReader r(s);
            auto all = co_await r.ReadAll(v5::kMaxCommandSize);
            (void)s->Close();
            if (all) self->DispatchRaw(r.Buffered(), UdpRelayMode::kQuic);
          },
          asio::detached);
    }
  }

  static asio::awaitable<void> HandleMessages(std::shared_ptr<State> self, quic::QuicConnPtr c) {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d) {
        self->DeferQuicConn(c, d.error());
        co_return;
      }
      self->DispatchRaw(*d, UdpRelayMode::kDatagram);
    }
  }
};

ClientPtr Client::New(ClientOptionPtr opt, bool udp, DialFunc dial) {
  ClientPtr c(new Client());
  c->s_ = std::make_shared<State>();
  c->s_->opt = std::move(opt);
  c->s_->udp = udp;
  c->s_->dial = std::move(dial);
  c->self_ = c;
  log::Debugln("New TuicV{} Client at {}", c->s_->opt->version, static_cast<const void*>(c.get()));
  return c;
}

Client::~Client() {
  log::Debugln("Close TuicV{} Client at {}", s_->opt->version, static_cast<const void*>(this));
  s_->ForceClose(nullptr, ErrClientClosed);
}

asio::awaitable<Result<net::ConnPtr>> Client::DialContext(ContextPtr ctx, const constant::Metadata& m) {
  auto s = s_;
  auto qc = co_await s->GetQuicConn(ctx);
  if (!qc) co_return Unexpected(qc.error());
  if (auto c = s->Count(); !c) co_return Unexpected(c.error());
  auto addr = NewAddress(m);
  if (!addr) {
    State::Release(s, *qc);
    co_return Unexpected(addr.error());
  }
  Bytes b;
  if (s->V5()) {
    v5::Connect{.addr = *addr}.WriteTo(b);
  } else {
    v4::Connect{.addr = *addr}.WriteTo(b);
  }
  auto c = *qc;
  // Named first: GCC 12 destroys a lambda temporary of a co_await call twice.
  auto open = [c]() { return c->OpenStream(true); };
  auto stream = co_await On<Result<net::ConnPtr>>(c->GetExecutor(), std::move(open));
  if (!stream) {
    s->DeferQuicConn(c, stream.error());
    State::Release(s, c);
    co_return Unexpected(stream.error());
  }
  auto conn = std::make_shared<StreamConn>(
      *stream, *c, [s, c] { State::Release(s, c); }, self_.lock());
  if (auto w = co_await conn->Write(b); !w) {
    s->DeferQuicConn(c, w.error());
    (void)conn->Close();
    co_return Unexpected(w.error());
  }
  if (s->V5()) co_return conn;
  auto rc = std::make_shared<ResponseConn>(conn, s->opt->request_timeout);
  if (s->opt->fast_open) co_return rc;
  if (auto r = co_await rc->Check(); !r) co_return Unexpected(r.error());
  co_return rc;
}

asio::awaitable<Result<net::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx) {
  auto s = s_;
  auto qc = co_await s->GetQuicConn(ctx);
  if (!qc) co_return Unexpected(qc.error());
  if (auto c = s->Count(); !c) co_return Unexpected(c.error());
  auto c = *qc;
  auto box = std::make_shared<Inbox>(c->GetExecutor(), kInboxDepth);
  uint32_t id = 0;
  {
    std::lock_guard lk(s->map_mu);
    do {
      id = s->V5() ? RandomU32() % 65535 : RandomU32();
    } while (s->inputs.count(id));
    s->inputs[id] = box;
  }
  std::weak_ptr<State> weak = s;
  RelayPacketConn::Params p;
  p.version = s->opt->version;
  p.assoc_id = id;
  p.conn = c;
  p.mode = s->opt->udp_relay_mode;
  p.max_packet_size = static_cast<size_t>(std::max<int64_t>(1, s->opt->max_udp_relay_packet_size));
  p.inbox = box;
  p.on_error = [weak](const quic::QuicConnPtr& qc, const Error& e) {
    if (auto st = weak.lock()) st->DeferQuicConn(qc, e);
  };
  p.on_close = [s, c, id] {
    {
      std::lock_guard lk(s->map_mu);
      s->inputs.erase(id);
    }
    State::Release(s, c);
  };
  p.keep = self_.lock();
  co_return std::make_shared<RelayPacketConn>(std::move(p));
}

int64_t Client::OpenStreams() const { return s_->open.load(); }

std::chrono::steady_clock::time_point Client::LastVisited() const {
  return Clock::time_point(Clock::duration(s_->last_visited.load()));
}

void Client::SetLastVisited(std::chrono::steady_clock::time_point t) {
  s_->last_visited.store(t.time_since_epoch().count());
}

void Client::Close() {
  s_->closed.store(true);
  if (s_->open.load() == 0) s_->ForceClose(nullptr, ErrClientClosed);
}

quic::QuicConnPtr Client::Conn() const { return s_->Current(); }

}  // namespace quarl::tuic
