#include "proxycore/transport/hysteria2/server.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/transport/hysteria2/client.h"
#include "proxycore/transport/hysteria2/salamander.h"

namespace quarl::hysteria2 {

namespace http3 = quic::http3;

namespace {

// How long a new stream may take to send its whole request.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// Largest request head read before giving the stream up.
constexpr size_t kMaxRequestHead = 2 + 8 + kMaxAddressLength + 8 + kMaxPaddingLength;

uint32_t Random32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

class ServerUDPConn;

}  // namespace

struct Server::ConnState : std::enable_shared_from_this<Server::ConnState> {
  std::shared_ptr<const ServerOptions> o;
  quic::QuicConnPtr q;
  asio::any_io_executor ex;
  // Written once by the authentication, on the connection's executor.
  bool authed = false;
  std::string user;
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<ServerUDPConn>> sessions;

  asio::awaitable<http3::Response> Handle(http3::Request r);
  asio::awaitable<void> Stream(net::ConnPtr s, Bytes head);
  asio::awaitable<void> ReceiveLoop();
  asio::awaitable<void> Sweep();
  void End();
};

namespace {

class ServerUDPConn final : public net::PacketConn {
 public:
  ServerUDPConn(std::shared_ptr<Server::ConnState> st, uint32_t id)
      : st_(std::move(st)), id_(id), in_(st_->ex) {
    Touch();
  }
  ~ServerUDPConn() override { in_.Close(); }

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    auto it = co_await in_.Pop();
    if (!it) co_return Unexpected(it.error());
    const size_t n = std::min(buf.size(), it->data.size());
    std::memcpy(buf.data(), it->data.data(), n);
    co_return Packet{n, it->addr};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& from) override {
    if (in_.Closed()) co_return Unexpected(ErrClosed);
    Touch();
    UDPMessage m;
    m.session_id = id_;
    m.packet_id = static_cast<uint16_t>(pid_.fetch_add(1));
    m.address = from.String();
    m.payload.assign(buf.begin(), buf.end());
    co_return co_await asio::co_spawn(st_->ex, SendUDP(st_->q, st_->o->udp_mtu, std::move(m)), asio::use_awaitable);
  }
  Result<void> Close() override {
    if (in_.Closed()) return {};
    in_.Close();
    std::shared_ptr<ServerUDPConn> keep;
    std::lock_guard l(st_->mu);
    auto it = st_->sessions.find(id_);
    if (it != st_->sessions.end() && it->second.get() == this) {
      keep = std::move(it->second);  // released after the lock
      st_->sessions.erase(it);
    }
    return {};
  }
  net::Socksaddr LocalAddr() const override { return st_->q->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override {
    in_.SetDeadline(d);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return st_->ex; }

  void Deliver(UDPMessage m) {
    Touch();
    auto whole = defrag_.Feed(std::move(m));
    if (!whole) return;
    auto to = net::Socksaddr::Parse(whole->address);
    if (!to) return;
    in_.Push({std::move(whole->payload), *to});
  }
  void Fail() { in_.Close(); }
  bool Idle(net::Clock::time_point now, std::chrono::milliseconds idle) const {
    return now - net::Clock::time_point(net::Clock::duration(last_.load())) > idle;
  }

 private:
  void Touch() { last_ = net::Clock::now().time_since_epoch().count(); }
  std::shared_ptr<Server::ConnState> st_;
  uint32_t id_;
  DatagramQueue in_;
  Defragger defrag_;
  std::atomic<uint32_t> pid_{0};
  std::atomic<net::Clock::rep> last_{0};
};

http3::Response NotFound() {
  http3::Response r;
  r.status = 404;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}};
  const std::string_view body = "404 page not found\n";
  r.body.assign(body.begin(), body.end());
  return r;
}

}  // namespace

asio::awaitable<http3::Response> Server::ConnState::Handle(http3::Request r) {
  if (r.method == "POST" && r.path == kAuthPath) {
    auto it = o->users.find(std::string(http3::HeaderValue(r.headers, kHeaderAuth)));
    if (it != o->users.end()) {
      if (!authed) {
        authed = true;
        user = it->second;
        uint64_t rx = 0;
        auto v = http3::HeaderValue(r.headers, kHeaderCCRX);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rx);
        if (ec != std::errc{} || end != v.data() + v.size()) rx = 0;
        ApplyCongestion(*q, ServerSendCC(rx, o->send_bps, o->ignore_client_bandwidth), o->cwnd);
        asio::co_spawn(ex, shared_from_this()->ReceiveLoop(), asio::detached);
        asio::co_spawn(ex, shared_from_this()->Sweep(), asio::detached);
      }
      http3::Response ok;
      ok.status = kStatusAuthOK;
      ok.headers = {{std::string(kHeaderUDP), "true"},
                    {std::string(kHeaderCCRX), ServerRXHeader(o->recv_bps, o->ignore_client_bandwidth)},
                    {std::string(kHeaderPadding), RandomPadding(64, 512)}};
      co_return ok;
    }
  }
  // Anything else, a wrong password included, is what the site shows.
  if (o->masquerade) co_return co_await o->masquerade(std::move(r));
  co_return NotFound();
}

asio::awaitable<void> Server::ConnState::Stream(net::ConnPtr s, Bytes head) {
  (void)s->SetReadDeadline(net::Clock::now() + kRequestTimeout);
  std::vector<uint8_t> buf(4096);
  std::string addr;
  size_t used = 0;
  for (;;) {
    auto p = ParseTCPRequest(head, &addr, &used);
    if (p == Parse::kOk) break;
    if (p == Parse::kInvalid || head.size() > kMaxRequestHead) {
      (void)s->Close();
      co_return;
    }
    auto n = co_await s->Read(buf);
    if (!n) {
      (void)s->Close();
      co_return;
    }
    head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  (void)s->SetReadDeadline(net::Deadline{});
  auto dest = net::Socksaddr::Parse(addr);
  if (!dest || !dest->IsValid()) {
    (void)co_await s->Write(EncodeTCPResponse(false, "invalid address", Random32() % 64));
    (void)s->Close();
    co_return;
  }
  if (auto w = co_await s->Write(EncodeTCPResponse(true, "", Random32() % 64)); !w) {
    (void)s->Close();
    co_return;
  }
  head.erase(head.begin(), head.begin() + static_cast<ptrdiff_t>(used));
  net::ConnPtr c;
  if (auto home = OtherExecutor(o->executors, s->GetExecutor())) {
    c = NewExecutorConn(s, s->GetExecutor(), std::move(head), std::move(home));
  } else {
    c = head.empty() ? s : net::NewCachedConn(s, std::move(head));
  }
  if (!o->on_stream) {
    (void)c->Close();
    co_return;
  }
  o->on_stream(user, std::move(c), *dest, q->RemoteAddr());
}

asio::awaitable<void> Server::ConnState::ReceiveLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await q->ReceiveDatagram();
    if (!d) break;
    auto m = ParseUDPMessage(*d);
    if (!m) continue;
    std::shared_ptr<ServerUDPConn> c;
    bool fresh = false;
    {
      std::lock_guard l(mu);
      auto& slot = sessions[m->session_id];
      if (!slot) {
        slot = std::make_shared<ServerUDPConn>(self, m->session_id);
        fresh = true;
      }
      c = slot;
    }
    if (fresh) {
      if (!o->on_udp) {
        (void)c->Close();
        continue;
      }
      o->on_udp(user, c, q->RemoteAddr());
    }
    c->Deliver(std::move(*m));
  }
  End();
}

asio::awaitable<void> Server::ConnState::Sweep() {
  auto self = shared_from_this();
  asio::steady_timer t(ex);
  const auto every = std::min<std::chrono::milliseconds>(o->udp_idle, std::chrono::seconds(5));
  while (!ended) {
    t.expires_after(every);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto now = net::Clock::now();
    std::vector<std::shared_ptr<ServerUDPConn>> idle;
    {
      std::lock_guard l(mu);
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second->Idle(now, o->udp_idle)) {
          idle.push_back(std::move(it->second));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A later message with the same ID opens a new session.
    for (auto& c : idle) c->Fail();
  }
}

void Server::ConnState::End() {
  ended = true;
  std::map<uint32_t, std::shared_ptr<ServerUDPConn>> all;
  {
    std::lock_guard l(mu);
    all.swap(sessions);
  }
  for (auto& [id, c] : all) c->Fail();
}

Result<std::shared_ptr<Server>> Server::Start(net::PacketConnPtr pc, ServerOptions o) {
  if (o.udp_mtu == 0) o.udp_mtu = 1197;
  if (o.tls.ALPN.empty()) o.tls.ALPN = {std::string(http3::kALPN)};
  quic::ListenOptions lo;
  lo.tls = o.tls;
  lo.transport = o.transport;
  if (!o.salamander.empty()) {
    pc = NewSalamanderConn(pc, o.salamander);
    lo.transport.max_udp_payload -= kSalamanderSaltLength;
    lo.transport.initial_packet_size -= kSalamanderSaltLength;
  }
  auto ex = pc->GetExecutor();
  auto l = quic::Listen(pc, std::move(lo));
  if (!l) return Unexpected(l.error());
  std::shared_ptr<Server> s(new Server());
  s->o_ = std::make_shared<const ServerOptions>(std::move(o));
  s->l_ = *l;
  asio::co_spawn(ex, s->AcceptLoop(), asio::detached);
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  if (closed_.exchange(true)) return;
  l_->Close();
}

net::Socksaddr Server::Addr() const { return l_->Addr(); }

asio::awaitable<void> Server::ServeConn(std::shared_ptr<ConnState> st, http3::ServerOptions h) {
  (void)co_await http3::Serve(st->q, std::move(h));
  st->End();
  st->q->Close(0x100, "");
}

asio::awaitable<void> Server::AcceptLoop() {
  // The loop holds the listener and the options, not the server, so that
  // dropping the server closes the listener and ends the loop.
  auto l = l_;
  auto o = o_;
  for (;;) {
    auto q = co_await l->Accept();
    if (!q) co_return;
    auto st = std::make_shared<ConnState>();
    st->o = o;
    st->q = *q;
    st->ex = (*q)->GetExecutor();
    http3::ServerOptions h;
    h.handler = [st](http3::Request r) { return st->Handle(std::move(r)); };
    std::weak_ptr<ConnState> weak = st;
    h.takeover[kTCPRequestID] = [weak](net::ConnPtr s, Bytes head) {
      auto st = weak.lock();
      // Before authentication a proxy request is just a frame HTTP/3 ignores.
      if (!st || !st->authed) {
        (void)s->Close();
        return;
      }
      asio::co_spawn(st->ex, st->Stream(std::move(s), std::move(head)), asio::detached);
    };
    asio::co_spawn(st->ex, ServeConn(st, std::move(h)), asio::detached);
  }
}

}  // namespace quarl::hysteria2
