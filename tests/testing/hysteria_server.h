// A Hysteria (version 1) server for tests, on our QUIC server role: the
// control stream's hellos (auth checked, rates answered), TCP requests
// relayed to their destination, UDP sessions relayed through one local
// socket each over datagrams (fragmented when large). Everything runs on
// the packet connection's executor.
//
//   hysteria::testing::ServerOptions o{.auth = "pw"};
//   auto s = hysteria::testing::Server::Start(pc, quic::testing::ServerTls({"hysteria"}), o);
#pragma once

#include <openssl/rand.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/transport/hysteria/congestion/brutal.h"
#include "proxycore/transport/hysteria/core/protocol.h"
#include "proxycore/transport/hysteria2/common.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"

namespace quarl::hysteria::testing {

namespace asio = boost::asio;

struct ServerOptions {
  std::string auth;
  // Rates the hello answers with: the server's send rate, and the receive
  // rate (0: the client's send rate as it is, else at most this).
  uint64_t send_bps = 0;
  uint64_t max_recv_bps = 0;
  std::string refuse_message = "wrong password";
  // Destinations refused with this message ("" refuses none).
  std::string refuse_host;
  // Sends with Brutal at the client's receive rate, as a Hysteria server
  // does (and answers that rate as its own send rate); else with the
  // transport's own controller.
  bool brutal = false;
  quic::TransportConfig transport;
  // Where the TCP legs (the origin's socket and the relay) run, beside the
  // QUIC connection's thread; none: on it.
  asio::any_io_executor relay;
};

struct ServerStats {
  std::atomic<int> connections{0}, accepted{0}, refused{0}, tcp{0}, udp{0};
  std::atomic<uint64_t> last_client_send{0}, last_client_recv{0};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> Start(net::PacketConnPtr pc, quic::tls::ServerConfig tls, ServerOptions o) {
    quic::ListenOptions lo;
    lo.tls = std::move(tls);
    lo.transport = o.transport;
    auto l = quic::Listen(pc, lo);
    if (!l) return Unexpected(l.error());
    auto s = std::shared_ptr<Server>(new Server(*l, pc->GetExecutor(), std::move(o)));
    asio::co_spawn(s->ex_, AcceptLoop(s), asio::detached);
    return s;
  }
  void Close() { l_->Close(); }
  // Ends every connection as a server restart would.
  void DropConnections() {
    for (auto& w : conns_) {
      if (auto q = w.lock()) q->Close(0, "restart");
    }
    conns_.clear();
  }
  // Ends the stream of every UDP session, the connections staying.
  void CloseUDPStreams() {
    for (auto& w : live_) {
      auto c = w.lock();
      if (!c) continue;
      for (auto& [id, st] : c->udp_streams) (void)st->Close();
      c->udp_streams.clear();
    }
  }
  net::Socksaddr Addr() const { return l_->Addr(); }
  ServerStats& stats() { return stats_; }

 private:
  Server(quic::QuicListenerPtr l, asio::any_io_executor ex, ServerOptions o)
      : l_(std::move(l)), ex_(std::move(ex)), o_(std::move(o)) {}

  struct Conn {
    quic::QuicConnPtr q;
    Defragger defrag;
    std::map<uint32_t, std::shared_ptr<asio::ip::udp::socket>> udp;
    std::map<uint32_t, net::ConnPtr> udp_streams;
    uint32_t next_id = 1;
  };

  static asio::awaitable<bool> ReadFull(net::ConnPtr s, std::span<uint8_t> b) {
    for (size_t got = 0; got < b.size();) {
      auto n = co_await s->Read(b.subspan(got));
      if (!n) co_return false;
      got += *n;
    }
    co_return true;
  }
  static uint64_t BE(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
  }
  static void Put(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static Bytes Answer(bool ok, uint64_t a, int alen, uint64_t b, int blen, const std::string& msg) {
    Bytes out{static_cast<uint8_t>(ok ? 1 : 0)};
    Put(out, a, alen);
    if (blen) Put(out, b, blen);
    Put(out, msg.size(), 2);
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> self) {
    for (;;) {
      auto c = co_await self->l_->Accept();
      if (!c) co_return;
      ++self->stats_.connections;
      self->conns_.push_back(*c);
      asio::co_spawn(self->ex_, ServeConn(self, *c), asio::detached);
    }
  }

  static asio::awaitable<void> ServeConn(std::shared_ptr<Server> self, quic::QuicConnPtr q) {
    auto control = co_await q->AcceptStream();
    if (!control) co_return;
    uint8_t head[19];
    if (!co_await ReadFull(*control, head) || head[0] != kProtocolVersion) {
      q->Close(1, "protocol error");
      co_return;
    }
    const uint64_t send = BE({head + 1, 8}), recv = BE({head + 9, 8});
    std::string auth(BE({head + 17, 2}), '\0');
    if (!co_await ReadFull(*control, std::span(reinterpret_cast<uint8_t*>(auth.data()), auth.size()))) co_return;
    self->stats_.last_client_send = send;
    self->stats_.last_client_recv = recv;
    if (auth != self->o_.auth) {
      ++self->stats_.refused;
      (void)co_await (*control)->Write(Answer(false, 0, 8, 0, 8, self->o_.refuse_message));
      // The client closes the connection with "auth error".
      std::vector<uint8_t> sink(64);
      while (co_await (*control)->Read(sink)) {
      }
      co_return;
    }
    ++self->stats_.accepted;
    const uint64_t accept = self->o_.max_recv_bps ? std::min(send, self->o_.max_recv_bps) : send;
    uint64_t send_bps = self->o_.send_bps;
    if (self->o_.brutal && recv > 0) {
      send_bps = recv;
      q->SetCongestionController(std::make_shared<BrutalSender>(recv));
    }
    (void)co_await (*control)->Write(Answer(true, send_bps, 8, accept, 8, ""));
    auto conn = std::make_shared<Conn>();
    conn->q = q;
    self->live_.push_back(conn);
    asio::co_spawn(self->ex_, Datagrams(self, conn), asio::detached);
    for (;;) {
      auto st = co_await q->AcceptStream();
      if (!st) break;
      asio::co_spawn(self->ex_, ServeStream(self, conn, *st), asio::detached);
    }
  }

  static asio::awaitable<void> ServeStream(std::shared_ptr<Server> self, std::shared_ptr<Conn> conn,
                                           net::ConnPtr st) {
    uint8_t h[3];
    if (!co_await ReadFull(st, h)) co_return;
    std::string host(BE({h + 1, 2}), '\0');
    uint8_t port[2];
    if (!co_await ReadFull(st, std::span(reinterpret_cast<uint8_t*>(host.data()), host.size())) ||
        !co_await ReadFull(st, port)) {
      co_return;
    }
    if (h[0] == 1) {
      co_await ServeUDP(self, conn, st);
      co_return;
    }
    ++self->stats_.tcp;
    if (!self->o_.refuse_host.empty() && host == self->o_.refuse_host) {
      (void)co_await st->Write(Answer(false, 0, 4, 0, 0, "blocked"));
      (void)st->Close();
      co_return;
    }
    if (self->o_.relay) {
      auto beside = hysteria2::NewExecutorConn(st, self->ex_, {}, self->o_.relay);
      co_await asio::co_spawn(self->o_.relay, ConnectAndRelay(beside, std::move(host), BE(port)), asio::use_awaitable);
      co_return;
    }
    co_await ConnectAndRelay(st, std::move(host), BE(port));
  }

  // On the executor the origin's socket is to live on.
  static asio::awaitable<void> ConnectAndRelay(net::ConnPtr st, std::string host, uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    boost::system::error_code ec;
    asio::ip::tcp::resolver res(ex);
    auto eps = co_await res.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_connect(sock, eps, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      (void)co_await st->Write(Answer(false, 0, 4, 0, 0, ec.message()));
      (void)st->Close();
      co_return;
    }
    if (!co_await st->Write(Answer(true, 0, 4, 0, 0, ""))) co_return;
    co_await net::Relay(st, net::NewTCPConn(std::move(sock)));
  }

  static asio::awaitable<void> ServeUDP(std::shared_ptr<Server> self, std::shared_ptr<Conn> conn, net::ConnPtr st) {
    ++self->stats_.udp;
    auto sock = std::make_shared<asio::ip::udp::socket>(self->ex_, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
    const uint32_t id = conn->next_id++;
    conn->udp[id] = sock;
    conn->udp_streams[id] = st;
    if (!co_await st->Write(Answer(true, id, 4, 0, 0, ""))) co_return;
    asio::co_spawn(self->ex_, Replies(conn, sock, id), asio::detached);
    std::vector<uint8_t> sink(1024);
    while (co_await st->Read(sink)) {
    }
    conn->udp.erase(id);
    conn->udp_streams.erase(id);
    boost::system::error_code ec;
    sock->close(ec);
    (void)st->Close();
  }

  // Replies of one session's socket, back as datagrams with their source.
  static asio::awaitable<void> Replies(std::shared_ptr<Conn> conn, std::shared_ptr<asio::ip::udp::socket> sock,
                                       uint32_t id) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const size_t n =
          co_await sock->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      UDPMessage m;
      m.SessionID = id;
      auto a = from.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      m.Host = a.to_string();
      m.Port = from.port();
      m.Data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      if (conn->q->SendDatagram(m.Pack())) continue;
      uint16_t mid = 0;
      while (mid == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&mid), sizeof mid);
      m.MsgID = mid;
      for (const auto& f : FragUDPMessage(m, conn->q->MaxDatagramPayload())) (void)conn->q->SendDatagram(f.Pack());
    }
  }

  static asio::awaitable<void> Datagrams(std::shared_ptr<Server> self, std::shared_ptr<Conn> conn) {
    for (;;) {
      auto d = co_await conn->q->ReceiveDatagram();
      if (!d) break;
      auto m = UnpackUDPMessage(*d);
      if (!m) continue;
      auto whole = conn->defrag.Feed(std::move(*m));
      if (!whole) continue;
      auto it = conn->udp.find(whole->SessionID);
      if (it == conn->udp.end()) continue;
      auto sock = it->second;
      boost::system::error_code ec;
      asio::ip::udp::resolver res(self->ex_);
      auto eps = co_await res.async_resolve(whole->Host, std::to_string(whole->Port),
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec || eps.empty()) continue;
      auto to = eps.begin()->endpoint();
      if (to.address().is_v4()) to = {asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port()};
      co_await sock->async_send_to(asio::buffer(whole->Data), to, asio::redirect_error(asio::use_awaitable, ec));
    }
    for (auto& [id, s] : conn->udp) {
      boost::system::error_code ec;
      s->close(ec);
    }
    conn->udp.clear();
  }

  quic::QuicListenerPtr l_;
  asio::any_io_executor ex_;
  ServerOptions o_;
  ServerStats stats_;
  std::vector<std::weak_ptr<quic::QuicConn>> conns_;
  std::vector<std::weak_ptr<Conn>> live_;
};

}  // namespace quarl::hysteria::testing
