#include "proxycore/transport/hysteria2/client.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/transport/hysteria2/salamander.h"
#include "proxycore/transport/quic/http3/http3.h"

namespace quarl::hysteria2 {

namespace http3 = quic::http3;

namespace {

uint32_t Random32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

class ClientUDPConn;

}  // namespace

// Sends `m`, in fragments when it needs them, on the connection's executor.
// A packet that cannot be cut small enough is dropped, as the network would.
asio::awaitable<Result<size_t>> SendUDP(quic::QuicConnPtr q, size_t mtu, UDPMessage m) {
  const size_t limit = std::min(q->MaxDatagramPayload(), mtu);
  for (const auto& f : FragmentUDPMessage(m, limit)) {
    if (auto r = q->SendDatagram(EncodeUDPMessage(f)); !r) co_return Unexpected(r.error());
  }
  co_return m.payload.size();
}

struct Client::Session : std::enable_shared_from_this<Client::Session> {
  asio::any_io_executor ex;
  quic::QuicConnPtr q;
  http3::ClientConnPtr h3;
  net::PacketConnPtr pc;
  bool udp = false;
  size_t udp_mtu = 1197;
  std::atomic<bool> dead{false};
  std::mutex mu;
  std::map<uint32_t, std::weak_ptr<ClientUDPConn>> sessions;
  uint32_t next_id = 1;

  asio::awaitable<void> ReceiveLoop();
  void End(uint64_t code, std::string_view reason) {
    dead = true;
    asio::dispatch(ex, [q = q, code, r = std::string(reason)] { q->Close(code, r); });
  }
};

namespace {

class ClientUDPConn final : public net::PacketConn, public std::enable_shared_from_this<ClientUDPConn> {
 public:
  ClientUDPConn(std::shared_ptr<Client::Session> s, uint32_t id) : s_(std::move(s)), id_(id), in_(s_->ex) {}
  ~ClientUDPConn() override { (void)Close(); }

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    auto it = co_await in_.Pop();
    if (!it) co_return Unexpected(it.error());
    const size_t n = std::min(buf.size(), it->data.size());
    std::memcpy(buf.data(), it->data.data(), n);
    co_return Packet{n, it->addr};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& to) override {
    if (in_.Closed()) co_return Unexpected(ErrClosed);
    UDPMessage m;
    m.session_id = id_;
    m.packet_id = static_cast<uint16_t>(pid_.fetch_add(1));
    m.address = to.String();
    m.payload.assign(buf.begin(), buf.end());
    co_return co_await asio::co_spawn(s_->ex, SendUDP(s_->q, s_->udp_mtu, std::move(m)), asio::use_awaitable);
  }
  Result<void> Close() override {
    if (in_.Closed()) return {};
    in_.Close();
    std::lock_guard l(s_->mu);
    s_->sessions.erase(id_);
    return {};
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline d) override {
    in_.SetDeadline(d);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return s_->ex; }

  // On the connection's executor.
  void Deliver(UDPMessage m) {
    auto whole = defrag_.Feed(std::move(m));
    if (!whole) return;
    auto from = net::Socksaddr::Parse(whole->address);
    if (!from) return;
    in_.Push({std::move(whole->payload), *from});
  }
  void Fail() { in_.Close(); }

 private:
  std::shared_ptr<Client::Session> s_;
  uint32_t id_;
  DatagramQueue in_;
  Defragger defrag_;
  std::atomic<uint32_t> pid_{0};
};

}  // namespace

asio::awaitable<void> Client::Session::ReceiveLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await q->ReceiveDatagram();
    if (!d) break;
    auto m = ParseUDPMessage(*d);
    if (!m) continue;
    std::shared_ptr<ClientUDPConn> c;
    {
      std::lock_guard l(mu);
      auto it = sessions.find(m->session_id);
      if (it != sessions.end()) c = it->second.lock();
    }
    if (c) c->Deliver(std::move(*m));
  }
  dead = true;
  std::vector<std::shared_ptr<ClientUDPConn>> all;
  {
    std::lock_guard l(mu);
    for (auto& [id, w] : sessions) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
    sessions.clear();
  }
  for (auto& c : all) c->Fail();
}

namespace {

// The QUIC handshake and the authentication, on the connection's executor.
asio::awaitable<Result<void>> Handshake(std::shared_ptr<Client::Session> s, net::PacketConnPtr pc,
                                        net::Socksaddr dialed, quic::DialOptions d, std::string password,
                                        uint64_t recv, uint64_t send, int64_t cwnd) {
  auto q = co_await quic::Dial(pc, dialed, std::move(d));
  if (!q) {
    (void)pc->Close();
    co_return Unexpected(q.error());
  }
  s->q = *q;
  auto h3 = co_await http3::ClientConn::Start(*q);
  if (!h3) {
    (*q)->Close(0x100, "");
    co_return Unexpected(h3.error());
  }
  s->h3 = *h3;
  http3::Request req;
  req.method = "POST";
  req.authority = std::string(kAuthAuthority);
  req.path = std::string(kAuthPath);
  req.headers = {{std::string(kHeaderAuth), password},
                 {std::string(kHeaderCCRX), std::to_string(recv)},
                 {std::string(kHeaderPadding), RandomPadding(64, 512)}};
  auto resp = co_await (*h3)->RoundTrip(std::move(req));
  if (!resp) {
    (*q)->Close(0x100, "");
    co_return Unexpected(resp.error());
  }
  if (resp->status != kStatusAuthOK) {
    (*q)->Close(0x100, "");
    co_return Unexpected(Wrapf(ErrAuth, "authentication failed, status code: {}", resp->status));
  }
  s->udp = http3::HeaderValue(resp->headers, kHeaderUDP) == "true";
  ApplyCongestion(**q, ClientSendCC(http3::HeaderValue(resp->headers, kHeaderCCRX), send), cwnd);
  asio::co_spawn(s->ex, s->ReceiveLoop(), asio::detached);
  co_return Result<void>{};
}

}  // namespace

std::shared_ptr<Client> Client::New(ClientOptions o) {
  if (o.udp_mtu == 0) o.udp_mtu = 1197;
  if (o.tls.ALPN.empty()) o.tls.ALPN = {std::string(http3::kALPN)};
  return std::shared_ptr<Client>(new Client(std::move(o)));
}

Client::~Client() { (void)Close(ErrClosed); }

Result<void> Client::Close(const Error& why) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    s = std::move(s_);
  }
  if (s) s->End(0x100, why.Message());
  return {};
}

asio::awaitable<Result<std::shared_ptr<Client::Session>>> Client::Get() {
  {
    std::lock_guard l(mu_);
    if (s_ && !s_->dead) co_return s_;
  }
  co_await connect_mu_.Lock();
  net::AsyncLock::Guard g{connect_mu_};
  {
    std::lock_guard l(mu_);
    if (s_ && !s_->dead) co_return s_;
  }
  const auto caller = co_await asio::this_coro::executor;
  auto ex = OtherExecutor(o_.executors, caller);
  Result<std::shared_ptr<Session>> s = Unexpected(ErrClosed);
  if (ex) {
    s = co_await asio::co_spawn(ex, Connect(ex), asio::use_awaitable);
  } else {
    s = co_await Connect(caller);
  }
  if (!s) co_return Unexpected(s.error());
  std::lock_guard l(mu_);
  s_ = *s;
  co_return *s;
}

asio::awaitable<Result<std::shared_ptr<Client::Session>>> Client::Connect(asio::any_io_executor) {
  auto server = co_await o_.server();
  if (!server) co_return Unexpected(server.error());
  const std::string obfs = o_.salamander;
  auto open = [open = o_.open, obfs](netip::AddrPort to) -> asio::awaitable<Result<net::PacketConnPtr>> {
    auto pc = co_await open(to);
    if (!pc) co_return Unexpected(pc.error());
    if (obfs.empty()) co_return *pc;
    co_return NewSalamanderConn(*pc, obfs);
  };
  net::PacketConnPtr pc;
  net::Socksaddr dialed = net::Socksaddr::FromAddrPort(*server);
  if (o_.ports.empty()) {
    auto p = co_await open(*server);
    if (!p) co_return Unexpected(p.error());
    pc = *p;
  } else {
    HopOptions h;
    const netip::AddrPort first{server->addr(), o_.ports[0]};
    h.open = [open, first]() { return open(first); };
    h.server = server->addr();
    h.ports = o_.ports;
    h.interval = o_.hop_interval;
    auto hc = co_await NewHopConn(std::move(h));
    if (!hc) co_return Unexpected(hc.error());
    dialed = (*hc)->Dialed();
    pc = *hc;
  }

  quic::DialOptions d;
  d.tls = o_.tls;
  d.transport = o_.transport;
  if (!o_.salamander.empty()) {
    d.transport.max_udp_payload -= kSalamanderSaltLength;
    d.transport.initial_packet_size -= kSalamanderSaltLength;
  }
  auto ex = pc->GetExecutor();
  auto s = std::make_shared<Session>();
  s->ex = ex;
  s->pc = pc;
  s->udp_mtu = o_.udp_mtu;
  auto r = co_await asio::co_spawn(ex, Handshake(s, pc, dialed, std::move(d), o_.password, o_.recv_bps, o_.send_bps, o_.cwnd),
                                   asio::use_awaitable);
  if (!r) co_return Unexpected(r.error());
  co_return s;
}

namespace {

// A stream to `address`, once the server answered its request.
asio::awaitable<Result<net::ConnPtr>> OpenTCP(std::shared_ptr<Client::Session> sess, std::string address,
                                              std::shared_ptr<bool> retry, asio::any_io_executor home) {
  auto st = co_await sess->q->OpenStream(true);
  if (!st) {
    sess->dead = true;
    *retry = true;
    co_return Unexpected(st.error());
  }
  auto req = EncodeTCPRequest(address, 16 + Random32() % 240);
  if (auto w = co_await (*st)->Write(req); !w) {
    (void)(*st)->Close();
    co_return Unexpected(w.error());
  }
  Bytes head;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await (*st)->Read(buf);
    if (!n) {
      (void)(*st)->Close();
      co_return Unexpected(n.error());
    }
    head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    bool ok = false;
    std::string msg;
    size_t used = 0;
    auto p = ParseTCPResponse(head, &ok, &msg, &used);
    if (p == Parse::kNeedMore) continue;
    if (p == Parse::kInvalid) {
      (void)(*st)->Close();
      co_return Unexpected(Error("invalid response from the server"));
    }
    if (!ok) {
      (void)(*st)->Close();
      co_return Unexpected(Errorf("the server refused {}: {}", address, msg));
    }
    head.erase(head.begin(), head.begin() + static_cast<ptrdiff_t>(used));
    co_return NewExecutorConn(*st, sess->ex, std::move(head), std::move(home));
  }
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Client::DialTCP(std::string address) {
  for (int attempt = 0;; ++attempt) {
    auto s = co_await Get();
    if (!s) co_return Unexpected(s.error());
    auto sess = *s;
    auto retry = std::make_shared<bool>(false);
    // With executors to pick from, the stream's relay stays on the caller's.
    asio::any_io_executor home;
    if (o_.executors) home = co_await asio::this_coro::executor;
    auto r = co_await asio::co_spawn(sess->ex, OpenTCP(sess, address, retry, home), asio::use_awaitable);
    if (r || !*retry || attempt > 0) co_return r;
  }
}

asio::awaitable<Result<net::PacketConnPtr>> Client::ListenUDP() {
  auto s = co_await Get();
  if (!s) co_return Unexpected(s.error());
  auto sess = *s;
  if (!sess->udp) co_return Unexpected(Error("the server does not relay UDP"));
  std::shared_ptr<ClientUDPConn> c;
  {
    std::lock_guard l(sess->mu);
    uint32_t id = sess->next_id++;
    c = std::make_shared<ClientUDPConn>(sess, id);
    sess->sessions[id] = c;
  }
  co_return c;
}

}  // namespace quarl::hysteria2
