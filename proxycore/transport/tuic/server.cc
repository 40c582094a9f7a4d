#include "proxycore/transport/tuic/server.h"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/transport/tuic/common/stream.h"
#include "proxycore/transport/tuic/packet_conn.h"
#include "proxycore/transport/tuic/v4/protocol.h"
#include "proxycore/transport/tuic/v5/protocol.h"

namespace quarl::tuic {

namespace {

struct UdpInput {
  std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
  v5::Defragger defrag;
};

// One received UDP payload; replies go back on its association.
class ServerUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ServerUDPPacket(std::shared_ptr<RelayPacketConn> pc, Bytes data, net::Socksaddr from,
                  net::Socksaddr in)
      : pc_(std::move(pc)), data_(std::move(data)), from_(std::move(from)), in_(std::move(in)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { Bytes().swap(data_); }
  net::Socksaddr LocalAddr() const override { return from_; }
  net::Socksaddr InAddr() const override { return in_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr from) override {
    return pc_->WriteTo(data, from);
  }

 private:
  std::shared_ptr<RelayPacketConn> pc_;
  Bytes data_;
  net::Socksaddr from_, in_;
};

}  // namespace

struct Server::Handler : std::enable_shared_from_this<Server::Handler> {
  int version = 5;
  std::shared_ptr<const ServerOption> opt;
  quic::QuicConnPtr qc;
  std::string conn_uuid;
  net::Event auth;
  std::atomic<bool> ok{false};
  std::string auth_uuid;
  std::once_flag once;
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<UdpInput>> inputs;

  bool V5() const { return version == 5; }

  void Decide(bool good, std::string user) {
    std::call_once(once, [&] {
      if (!good) qc->Close(kCodeAuthFailed, "AuthenticationFailed");
      auth_uuid = std::move(user);
      ok.store(good);
      auth.Fire();
    });
  }

  void HandleTimeout() {
    std::call_once(once, [&] {
      qc->Close(kCodeAuthTimeout, "AuthenticationTimeout");
      ok.store(false);
      auth.Fire();
    });
  }

  // The connection ended: nothing waits for a decision any more.
  void Ended() {
    std::call_once(once, [&] { auth.Fire(); });
  }

  asio::awaitable<bool> WaitAuth() {
    co_await net::WaitAny(&auth);
    co_return ok.load();
  }

  std::string User() const { return V5() ? auth_uuid : std::string(); }

  // The association id and the Packet (version 4 in the version-5 record,
  // with one fragment).
  std::optional<std::pair<uint32_t, v5::Packet>> ReadPacket(uint8_t ver, uint8_t type, Reader& r) {
    if (V5()) {
      auto p = v5::ReadPacketWithHead({ver, type}, r);
      if (!p) return std::nullopt;
      const uint32_t id = p->assoc_id;
      return std::make_pair(id, std::move(*p));
    }
    auto p = v4::ReadPacketWithHead({ver, type}, r);
    if (!p) return std::nullopt;
    v5::Packet out;
    out.addr = std::move(p->addr);
    out.data = std::move(p->data);
    return std::make_pair(p->assoc_id, std::move(out));
  }

  void Authenticate(Reader& r, uint8_t ver) {
    if (V5()) {
      auto a = v5::ReadAuthenticateWithHead({ver, v5::kAuthenticate}, r);
      if (!a) return;
      auto it = opt->users.find(a->uuid);
      if (it == opt->users.end()) {
        Decide(false, utils::UUID{}.String());
        return;
      }
      auto token = v5::GenToken(*qc, a->uuid, it->second);
      if (!token) return;
      const bool good = CRYPTO_memcmp(token->data(), a->token.data(), token->size()) == 0;
      Decide(good, good ? utils::UUID{a->uuid}.String() : utils::UUID{}.String());
      return;
    }
    auto a = v4::ReadAuthenticateWithHead({ver, v4::kAuthenticate}, r);
    if (!a) return;
    bool good = false;
    for (const auto& t : opt->tokens) {
      if (CRYPTO_memcmp(t.data(), a->token.data(), t.size()) == 0) good = true;
    }
    Decide(good, {});
  }

  // One command on a unidirectional stream, read whole.
  asio::awaitable<void> HandleUniStream(Bytes all) {
    Reader r(all);
    auto ver = r.Byte();
    auto type = r.Byte();
    if (!ver || !type) co_return;
    switch (*type) {
      case v4::kAuthenticate:
        Authenticate(r, *ver);
        break;
      case v4::kPacket: {
        auto p = ReadPacket(*ver, *type, r);
        if (p) co_await HandlePacket(std::move(p->second), p->first, UdpRelayMode::kQuic);
        break;
      }
      case v4::kDissociate: {
        uint32_t id = 0;
        if (V5()) {
          auto d = v5::ReadDissociateWithHead({*ver, *type}, r);
          if (!d) co_return;
          id = d->assoc_id;
        } else {
          auto d = v4::ReadDissociateWithHead({*ver, *type}, r);
          if (!d) co_return;
          id = d->assoc_id;
        }
        std::shared_ptr<UdpInput> in;
        {
          std::lock_guard lk(mu);
          auto it = inputs.find(id);
          if (it == inputs.end()) co_return;
          in = it->second;
          inputs.erase(it);
        }
        in->write_closed->store(true);
        break;
      }
      default:
        break;  // heartbeats and unknown commands
    }
  }

  asio::awaitable<void> HandleMessage(Bytes d) {
    Reader r(d);
    auto ver = r.Byte();
    auto type = r.Byte();
    if (!ver || !type || *type != v4::kPacket) co_return;  // heartbeats and the rest
    auto p = ReadPacket(*ver, *type, r);
    if (!p) co_return;
    co_await HandlePacket(std::move(p->second), p->first, UdpRelayMode::kDatagram);
  }

  asio::awaitable<void> HandlePacket(v5::Packet p, uint32_t id, UdpRelayMode mode) {
    if (!co_await WaitAuth()) co_return;
    std::shared_ptr<UdpInput> in;
    {
      std::lock_guard lk(mu);
      auto& slot = inputs[id];
      if (!slot) slot = std::make_shared<UdpInput>();
      in = slot;
    }
    if (in->write_closed->load()) co_return;
    if (V5()) {
      auto whole = in->defrag.Feed(std::move(p));
      if (!whole) co_return;
      p = std::move(*whole);
    }
    RelayPacketConn::Params rp;
    rp.version = version;
    rp.assoc_id = id;
    rp.conn = qc;
    rp.mode = mode;
    rp.max_packet_size = static_cast<size_t>(std::max<int64_t>(1, opt->max_udp_relay_packet_size));
    rp.write_closed = in->write_closed;
    auto pc = std::make_shared<RelayPacketConn>(std::move(rp));
    net::Socksaddr from = net::Socksaddr::FromFqdn(fmt::format("tuic-{}-{}", conn_uuid, id), 0);
    auto target = p.addr.SocksAddr();
    auto pkt = std::make_shared<ServerUDPPacket>(pc, std::move(p.data), std::move(from), qc->LocalAddr());
    if (opt->handle_udp) (void)opt->handle_udp(std::move(target), std::move(pkt), User());
  }

  // A bidirectional stream: Connect, then the relayed bytes.
  asio::awaitable<void> HandleStream(net::ConnPtr raw) {
    StreamReader r(raw);
    auto connect = co_await ReadCommand<Address>(r, 2 + 259, [this](Reader& rd) -> Result<Address> {
      if (V5()) {
        auto c = v5::ReadConnect(rd);
        if (!c) return Unexpected(c.error());
        return std::move(c->addr);
      }
      auto c = v4::ReadConnect(rd);
      if (!c) return Unexpected(c.error());
      return std::move(c->addr);
    });
    if (!connect) {
      (void)raw->Close();
      co_return;
    }
    if (!co_await WaitAuth()) {
      (void)raw->Close();
      co_return;
    }
    auto rest = r.Buffered();
    net::ConnPtr conn = std::make_shared<StreamConn>(raw, *qc, nullptr);
    if (!rest.empty()) conn = net::NewCachedConn(conn, {rest.begin(), rest.end()});
    Result<void> handled = Unexpected(Error("no handler"));
    if (V5()) {
      if (opt->handle_tcp) handled = opt->handle_tcp(conn, connect->SocksAddr(), User());
      if (!handled) (void)conn->Close();
      co_return;
    }
    // The handler hands the stream to a task of its own, which runs only
    // after this one yields: the response written here (queued on the
    // stream before any suspension) goes out ahead of the relay's bytes.
    if (opt->handle_tcp) handled = opt->handle_tcp(conn, connect->SocksAddr(), User());
    Bytes resp;
    v4::Response{.ok = handled.has_value()}.WriteTo(resp);
    auto w = co_await raw->Write(resp);
    if (!w || !handled) (void)conn->Close();
  }
};

namespace {

// One accepted connection: the handler of each configured version.
struct ConnState {
  quic::QuicConnPtr qc;
  std::shared_ptr<Server::Handler> v4, v5;

  Server::Handler* For(uint8_t ver) const {
    if (ver == kVersion4) return v4.get();
    if (ver == kVersion5) return v5.get();
    return nullptr;
  }
  void Ended() const {
    if (v4) v4->Ended();
    if (v5) v5->Ended();
  }
};

bool IsUni(const net::Conn& s) {
  auto id = quic::StreamID(s);
  return id && (*id & 0x2);
}

asio::awaitable<void> ServeStream(std::shared_ptr<ConnState> st, net::ConnPtr s) {
  if (IsUni(*s)) {
    StreamReader r(s);
    auto all = co_await r.ReadAll(v5::kMaxCommandSize);
    (void)s->Close();
    if (!all || r.Buffered().empty()) co_return;
    auto* h = st->For(r.Buffered()[0]);
    if (!h) co_return;
    auto keep = h->shared_from_this();
    Bytes command(r.Buffered().begin(), r.Buffered().end());
    co_await h->HandleUniStream(std::move(command));
    co_return;
  }
  // Peek the version byte; the handler reads the Connect itself.
  uint8_t first = 0;
  StreamReader peek(s);
  if (auto f = co_await peek.Fill(1); !f) {
    (void)s->Close();
    co_return;
  }
  first = peek.Buffered()[0];
  auto* h = st->For(first);
  if (!h) co_return;  // left open and unread; it ends with the connection
  auto keep = h->shared_from_this();
  auto rest = peek.Buffered();
  auto conn = net::NewCachedConn(s, {rest.begin(), rest.end()});
  co_await h->HandleStream(std::move(conn));
}

asio::awaitable<void> StreamLoop(std::shared_ptr<ConnState> st) {
  for (;;) {
    auto s = co_await st->qc->AcceptStream();
    if (!s) break;
    asio::co_spawn(st->qc->GetExecutor(), ServeStream(st, *s), asio::detached);
  }
  st->Ended();
}

asio::awaitable<void> DatagramLoop(std::shared_ptr<ConnState> st) {
  for (;;) {
    auto d = co_await st->qc->ReceiveDatagram();
    if (!d) break;
    if (d->empty()) continue;
    auto* h = st->For((*d)[0]);
    if (!h) continue;
    asio::co_spawn(
        st->qc->GetExecutor(),
        [h = h->shared_from_this(), d = std::move(*d)]() mutable -> asio::awaitable<void> {
          co_await h->HandleMessage(std::move(d));
        },
        asio::detached);
  }
  st->Ended();
}

asio::awaitable<void> HandleConn(std::shared_ptr<const ServerOption> opt, std::shared_ptr<ConnState> st) {
  auto ex = st->qc->GetExecutor();
  asio::co_spawn(ex, StreamLoop(st), asio::detached);
  asio::co_spawn(ex, DatagramLoop(st), asio::detached);
  if (auto h = co_await st->qc->HandshakeComplete(); !h) {
    st->Ended();
    co_return;
  }
  asio::steady_timer t(ex, opt->authentication_timeout);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (st->v4 && st->v4->ok.load()) co_return;
  if (st->v5 && st->v5->ok.load()) co_return;
  if (st->v4) st->v4->HandleTimeout();
  if (st->v5) st->v5->HandleTimeout();
}

}  // namespace

Result<std::shared_ptr<Server>> Server::New(ServerOption opt, net::PacketConnPtr pc) {
  quic::ListenOptions lo;
  lo.tls = opt.tls;
  lo.transport = opt.quic;
  lo.early = true;
  auto l = quic::Listen(std::move(pc), std::move(lo));
  if (!l) return Unexpected(l.error());
  std::shared_ptr<Server> s(new Server());
  s->opt_ = std::make_shared<const ServerOption>(std::move(opt));
  s->listener_ = *l;
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  std::call_once(close_once_, [this] { listener_->Close(); });
}

asio::awaitable<Result<void>> Server::Serve() {
  auto opt = opt_;
  auto listener = listener_;
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) co_return Unexpected(c.error());
    (*c)->SetCongestionController(opt->congestion_controller, opt->cwnd);
    const std::string id = utils::NewV4().String();
    auto st = std::make_shared<ConnState>();
    st->qc = *c;
    auto make = [&](int version) {
      auto h = std::make_shared<Handler>();
      h->version = version;
      h->opt = opt;
      h->qc = *c;
      h->conn_uuid = id;
      return h;
    };
    if (!opt->tokens.empty()) st->v4 = make(4);
    if (!opt->users.empty()) st->v5 = make(5);
    asio::co_spawn((*c)->GetExecutor(), HandleConn(opt, st), asio::detached);
  }
}

}  // namespace quarl::tuic
