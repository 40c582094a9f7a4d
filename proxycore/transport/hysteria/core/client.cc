#include "proxycore/transport/hysteria/core/client.h"

#include <openssl/rand.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/transport/hysteria2/common.h"

namespace quarl::hysteria {

namespace {

constexpr uint64_t kCloseOK = 0, kCloseProtocolError = 1, kCloseAuthError = 2;
constexpr size_t kUDPQueue = 1024;

uint16_t RandomMsgID() {
  for (;;) {
    uint16_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (v != 0) return v;
  }
}

// Reads a whole response head from `c`; what came after it is left in `rest`.
asio::awaitable<Result<ServerResponse>> ReadResponse(net::ConnPtr c, Bytes* rest) {
  Bytes head;
  std::vector<uint8_t> buf(512);
  for (;;) {
    ServerResponse r;
    size_t used = 0;
    if (ParseServerResponse(head, &r, &used) == Parse::kOk) {
      rest->assign(head.begin() + static_cast<ptrdiff_t>(used), head.end());
      co_return r;
    }
    auto n = co_await c->Read(buf);
    if (!n) co_return Unexpected(n.error());
    head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

Error Rejected(const std::string& msg) { return Wrapf(ErrRejected, "connection rejected: {}", msg); }

// The server's response on `c`, which must accept; on anything else `c` is
// closed and the error returned.
asio::awaitable<Result<ServerResponse>> AcceptedResponse(net::ConnPtr c, Bytes* rest) {
  auto r = co_await ReadResponse(c, rest);
  if (r && !r->OK) r = Unexpected(Rejected(r->Message));
  if (!r) (void)c->Close();
  co_return r;
}

// A TCP connection on its stream: the server's response is read before the
// first byte of data (at once, or at the first Read under fast open).
class TCPConn final : public net::WrapperConn {
 public:
  TCPConn(net::ConnPtr stream, bool established, Bytes rest, net::Socksaddr local, net::Socksaddr remote)
      : WrapperConn(std::move(stream)), established_(established), rest_(std::move(rest)),
        local_(std::move(local)), remote_(std::move(remote)) {}
  ~TCPConn() override { (void)inner_->Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!established_) {
      auto r = co_await AcceptedResponse(inner_, &rest_);
      if (!r) co_return Unexpected(r.error());
      established_ = true;
    }
    if (!rest_.empty() && !buf.empty()) {
      const size_t n = std::min(buf.size(), rest_.size());
      std::memcpy(buf.data(), rest_.data(), n);
      rest_.erase(rest_.begin(), rest_.begin() + static_cast<ptrdiff_t>(n));
      co_return n;
    }
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  net::Socksaddr LocalAddr() const override { return local_; }
  net::Socksaddr RemoteAddr() const override { return remote_; }

 private:
  bool established_;
  Bytes rest_;
  net::Socksaddr local_, remote_;
};

class UDPSession;

}  // namespace

struct Client::Session : std::enable_shared_from_this<Client::Session> {
  asio::any_io_executor ex;
  quic::QuicConnPtr q;
  net::ConnPtr control;  // open for the connection's life
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<hysteria2::DatagramQueue>> udp;
  Defragger defrag;  // the datagram task's alone

  asio::awaitable<void> HandleMessages();
  void End(uint64_t code, std::string reason) {
    asio::dispatch(ex, [q = q, code, r = std::move(reason)] { q->Close(code, r); });
  }
};

asio::awaitable<void> Client::Session::HandleMessages() {
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await q->ReceiveDatagram();
    if (!d) break;
    auto m = UnpackUDPMessage(*d);
    if (!m) continue;
    auto whole = defrag.Feed(std::move(*m));
    if (!whole) continue;
    std::shared_ptr<hysteria2::DatagramQueue> queue;
    {
      std::lock_guard l(mu);
      auto it = udp.find(whole->SessionID);
      if (it != udp.end()) queue = it->second;
    }
    if (!queue) continue;
    net::Socksaddr from;
    if (auto ip = netip::Addr::Parse(whole->Host)) {
      from = net::Socksaddr::FromAddrPort({*ip, whole->Port});
    } else {
      from = net::Socksaddr::FromFqdn(whole->Host, whole->Port);
    }
    queue->Push({std::move(whole->Data), std::move(from)});
  }
  // The connection is gone: its UDP sessions end with it.
  std::map<uint32_t, std::shared_ptr<hysteria2::DatagramQueue>> all;
  {
    std::lock_guard l(mu);
    all.swap(udp);
  }
  for (auto& [id, queue] : all) queue->Close();
}

namespace {

class UDPSession final : public net::PacketConn, public std::enable_shared_from_this<UDPSession> {
 public:
  UDPSession(std::shared_ptr<Client::Session> s, net::ConnPtr stream, uint32_t id,
             std::shared_ptr<hysteria2::DatagramQueue> queue)
      : s_(std::move(s)), stream_(std::move(stream)), id_(id), queue_(std::move(queue)) {}
  ~UDPSession() override { (void)Close(); }

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    auto it = co_await queue_->Pop();
    if (!it) co_return Unexpected(it.error().Is(ErrClosed) ? ErrClientClosed : it.error());
    const size_t n = std::min(buf.size(), it->data.size());
    if (n) std::memcpy(buf.data(), it->data.data(), n);
    co_return Packet{n, it->addr};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& to) override {
    if (queue_->Closed()) co_return Unexpected(ErrClientClosed);
    if (to.fqdn.size() > 0xffff) co_return Unexpected(Errorf("host too long: {} bytes", to.fqdn.size()));
    UDPMessage m;
    m.SessionID = id_;
    m.Host = to.IsFqdn() ? to.fqdn : to.addr.String();
    m.Port = to.port;
    m.Data.assign(buf.begin(), buf.end());
    auto send = Send(s_->q, std::move(m));
    co_return co_await asio::co_spawn(s_->ex, std::move(send), asio::use_awaitable);
  }
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    {
      std::lock_guard l(s_->mu);
      auto it = s_->udp.find(id_);
      if (it != s_->udp.end() && it->second == queue_) s_->udp.erase(it);
    }
    queue_->Close();
    return stream_->Close();
  }
  net::Socksaddr LocalAddr() const override { return s_->q->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override {
    queue_->SetDeadline(d);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return s_->ex; }

  // Reads the session's stream until it ends (the server closed it or the
  // connection broke), then ends the session.
  static asio::awaitable<void> Hold(std::weak_ptr<UDPSession> weak, net::ConnPtr stream) {
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto n = co_await stream->Read(buf);
      if (!n) break;
    }
    if (auto self = weak.lock()) (void)self->Close();
  }

 private:
  // On the connection's executor: whole, or in fragments of one random
  // message id when the datagram is too large.
  static asio::awaitable<Result<size_t>> Send(quic::QuicConnPtr q, UDPMessage m) {
    const size_t n = m.Data.size();
    auto r = q->SendDatagram(m.Pack());
    if (r) co_return n;
    if (!r.error().Is(quic::ErrDatagramTooLarge)) co_return Unexpected(r.error());
    m.MsgID = RandomMsgID();
    auto frags = FragUDPMessage(m, q->MaxDatagramPayload());
    if (frags.empty()) co_return Unexpected(r.error());
    for (const auto& f : frags) {
      if (auto s = q->SendDatagram(f.Pack()); !s) co_return Unexpected(s.error());
    }
    co_return n;
  }

  std::shared_ptr<Client::Session> s_;
  net::ConnPtr stream_;
  uint32_t id_;
  std::shared_ptr<hysteria2::DatagramQueue> queue_;
  std::atomic<bool> closed_{false};
};

// The control stream's hello exchange, on the connection's executor, within
// 10 s. Closes the connection on every failure.
asio::awaitable<Result<void>> Hello(std::shared_ptr<Client::Session> s, uint64_t send, uint64_t recv, std::string auth,
                                    CongestionFactory factory) {
  auto q = s->q;
  auto timer = std::make_shared<asio::steady_timer>(s->ex, std::chrono::seconds(10));
  timer->async_wait([q, timer](const boost::system::error_code& ec) {
    if (!ec) q->Close(kCloseProtocolError, "protocol error");
  });
  struct Cancel {
    std::shared_ptr<asio::steady_timer> t;
    ~Cancel() { t->cancel(); }
  } cancel{timer};

  auto st = co_await q->OpenStream(true);
  if (!st) {
    q->Close(kCloseProtocolError, "protocol error");
    co_return Unexpected(st.error());
  }
  s->control = *st;
  const Bytes hello = EncodeClientHello(send, recv, auth);
  if (auto w = co_await (*st)->Write(hello); !w) {
    q->Close(kCloseProtocolError, "protocol error");
    co_return Unexpected(w.error());
  }
  Bytes head;
  std::vector<uint8_t> buf(512);
  ServerHello h;
  for (;;) {
    size_t used = 0;
    if (ParseServerHello(head, &h, &used) == Parse::kOk) break;
    auto n = co_await (*st)->Read(buf);
    if (!n) {
      q->Close(kCloseProtocolError, "protocol error");
      co_return Unexpected(n.error());
    }
    head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  if (!h.OK) {
    q->Close(kCloseAuthError, "auth error");
    co_return Unexpected(Wrapf(ErrAuth, "auth error: {}", h.Message));
  }
  // A rate of 0 would let Brutal send nothing: the transport's own
  // controller stays then.
  if (factory && h.RecvBPS > 0) q->SetCongestionController(factory(h.RecvBPS));
  asio::co_spawn(s->ex, s->HandleMessages(), asio::detached);
  co_return Result<void>{};
}

// A stream of `q`, for use from `home` (the caller's executor) when given.
asio::awaitable<Result<net::ConnPtr>> TryOpen(quic::QuicConnPtr q, asio::any_io_executor home) {
  auto st = q->TryOpenStream(true);
  if (!st) co_return st;
  co_return hysteria2::NewExecutorConn(*st, q->GetExecutor(), {}, std::move(home));
}

}  // namespace

Client::~Client() { (void)Close(); }

Result<void> Client::Close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    s = std::move(s_);
  }
  if (s) s->End(kCloseOK, "");
  return {};
}

asio::awaitable<Result<std::shared_ptr<Client::Session>>> Client::ConnectToServer(PacketDialer dialer) {
  DialParams p;
  p.protocol = o_.protocol;
  p.server = o_.server_addr;
  p.ports = o_.server_ports;
  p.quic.tls = o_.tls;
  p.quic.transport = o_.quic;
  p.obfs = o_.obfuscator;
  p.hop_interval = o_.hop_interval;
  // The connection's socket is made on the executor it then runs on.
  const auto caller = co_await asio::this_coro::executor;
  auto ex = hysteria2::OtherExecutor(o_.executors, caller);
  Result<quic::QuicConnPtr> q = Unexpected(ErrClientClosed);
  if (ex) {
    q = co_await asio::co_spawn(ex, QUICDial(std::move(p), std::move(dialer)), asio::use_awaitable);
  } else {
    q = co_await QUICDial(std::move(p), std::move(dialer));
  }
  if (!q) co_return Unexpected(q.error());
  auto s = std::make_shared<Session>();
  s->ex = (*q)->GetExecutor();
  s->q = *q;
  auto hello = Hello(s, o_.send_bps, o_.recv_bps, o_.auth, o_.congestion_factory);
  auto r = co_await asio::co_spawn(s->ex, std::move(hello), asio::use_awaitable);
  if (!r) co_return Unexpected(r.error());
  co_return s;
}

Result<void> Client::Adopt(const std::shared_ptr<Session>& s) {
  std::lock_guard l(mu_);
  if (closed_) {
    s->End(kCloseOK, "");
    return Unexpected(ErrClientClosed);
  }
  s_ = s;
  return {};
}

asio::awaitable<Result<Client::Opened>> Client::OpenStreamWithReconnect(PacketDialer dialer) {
  // With executors to pick from, the stream's relay stays on the caller's.
  asio::any_io_executor home;
  if (o_.executors) home = co_await asio::this_coro::executor;
  co_await reconnect_mu_.Lock();
  net::AsyncLock::Guard g{reconnect_mu_};
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Unexpected(ErrClientClosed);
    s = s_;
  }
  if (!s) {
    auto c = co_await ConnectToServer(dialer);
    if (!c) co_return Unexpected(c.error());
    s = *c;
    if (auto a = Adopt(s); !a) co_return Unexpected(a.error());
  }
  {
    auto open = TryOpen(s->q, home);
    auto st = co_await asio::co_spawn(s->ex, std::move(open), asio::use_awaitable);
    if (st) co_return Opened{s, *st};
    if (st.error().Is(quic::ErrStreamLimit)) co_return Unexpected(st.error());
  }
  // The connection is broken: once more on a new one.
  auto c = co_await ConnectToServer(dialer);
  if (!c) co_return Unexpected(c.error());
  s = *c;
  if (auto a = Adopt(s); !a) co_return Unexpected(a.error());
  auto open = TryOpen(s->q, home);
  auto st = co_await asio::co_spawn(s->ex, std::move(open), asio::use_awaitable);
  if (!st) co_return Unexpected(st.error());
  co_return Opened{s, *st};
}

asio::awaitable<Result<net::ConnPtr>> Client::DialTCP(std::string host, uint16_t port, PacketDialer dialer) {
  // The request carries the host's length in 16 bits.
  if (host.size() > 0xffff) co_return Unexpected(Errorf("host too long: {} bytes", host.size()));
  auto o = co_await OpenStreamWithReconnect(std::move(dialer));
  if (!o) co_return Unexpected(o.error());
  auto stream = o->stream;  // used from this executor
  const Bytes req = EncodeClientRequest(false, host, port);
  if (auto w = co_await stream->Write(req); !w) {
    (void)stream->Close();
    co_return Unexpected(w.error());
  }
  Bytes rest;
  if (!o_.fast_open) {
    auto r = co_await AcceptedResponse(stream, &rest);
    if (!r) co_return Unexpected(r.error());
  }
  co_return std::make_shared<TCPConn>(stream, !o_.fast_open, std::move(rest), stream->LocalAddr(),
                                      stream->RemoteAddr());
}

asio::awaitable<Result<net::PacketConnPtr>> Client::DialUDP(PacketDialer dialer) {
  auto o = co_await OpenStreamWithReconnect(std::move(dialer));
  if (!o) co_return Unexpected(o.error());
  auto stream = o->stream;  // used from this executor
  const Bytes req = EncodeClientRequest(true, "", 0);
  if (auto w = co_await stream->Write(req); !w) {
    (void)stream->Close();
    co_return Unexpected(w.error());
  }
  Bytes rest;
  auto r = co_await AcceptedResponse(stream, &rest);
  if (!r) co_return Unexpected(r.error());
  auto queue = std::make_shared<hysteria2::DatagramQueue>(o->s->ex, kUDPQueue);
  {
    std::lock_guard l(o->s->mu);
    o->s->udp[r->UDPSessionID] = queue;  // a repeated id replaces the entry
  }
  auto u = std::make_shared<UDPSession>(o->s, stream, r->UDPSessionID, queue);
  asio::co_spawn(o->s->ex, UDPSession::Hold(u, stream), asio::detached);
  co_return u;
}

}  // namespace quarl::hysteria
