#include "proxycore/dns/doq.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/component/ca/ca.h"
#include "proxycore/dns/util.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"

namespace quarl::dns {

namespace {

using quic::Bytes;

constexpr size_t kMaxTokens = 10;

// Whether a fresh connection may cure what ended `c`: the peer closed it
// without error, it timed out idle, or the peer lost its state.
bool isQUICRetryError(const quic::QuicConn& c) {
  auto why = c.CloseError();
  if (!why) return false;
  return why->idle || why->stateless_reset || why->code == 0;
}

class DoQClient final : public dnsClient {
 public:
  DoQClient(std::string addr, std::string host, uint16_t port, bool skip_verify, DialerPtr dialer,
            resolver::ResolverPtr r)
      : addr_(std::move(addr)),
        host_(std::move(host)),
        port_(port),
        skip_verify_(skip_verify),
        dialer_(std::move(dialer)),
        r_(std::move(r)),
        sessions_(std::make_shared<quic::tls::SessionCache>()) {}
  ~DoQClient() override { Close(); }

  std::string Address() const override { return addr_; }

  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
    Msg q = m;
    const uint16_t id = m.header.id;
    q.header.id = 0;
    bool had_conn;
    {
      std::lock_guard lk(mu_);
      had_conn = conn_ != nullptr;
    }
    quic::QuicConnPtr used;
    auto r = co_await exchangeQUIC(ctx, q, used);
    for (int i = 0; !r && had_conn && used && isQUICRetryError(*used) && i < 2; ++i) {
      log::Debugln("re-creating the QUIC connection and retrying due to {}", r.error().Message());
      closeConnWithError(true);
      r = co_await exchangeQUIC(ctx, q, used);
    }
    if (!r) closeConnWithError(true);
    if (r) r->header.id = id;
    co_return r;
  }

  void ResetConnection() override { closeConnWithError(false); }

  void Close() { closeConnWithError(false); }

 private:
  asio::awaitable<Result<Msg>> exchangeQUIC(ContextPtr ctx, const Msg& q, quic::QuicConnPtr& used) {
    auto conn = co_await getConnection(ctx, true);
    if (!conn) co_return Unexpected(conn.error());
    used = *conn;
    auto wire = Pack(q);
    if (!wire) {
      co_return Unexpected(Wrapf(wire.error(), "failed to pack DNS message for DoQ: {}", wire.error().Message()));
    }
    Bytes msg;
    msg.reserve(wire->size() + 2);
    msg.push_back(static_cast<uint8_t>(wire->size() >> 8));
    msg.push_back(static_cast<uint8_t>(wire->size()));
    msg.insert(msg.end(), wire->begin(), wire->end());
    auto stream = co_await openStream(ctx, used);
    if (!stream) co_return Unexpected(stream.error());
    net::ConnPtr s = *stream;
    // The time-out or the end of ctx closes the stream, which ends the wait.
    auto [tctx, cancel] = WithTimeout(ctx, DefaultDNSTimeout);
    auto reg = tctx->OnDone([s] { (void)s->Close(); });
    auto r = co_await asio::co_spawn(used->GetExecutor(), StreamExchange(used, s, std::move(msg)),
                                     asio::use_awaitable);
    reg.Stop();
    auto err = tctx->Err();
    cancel();
    (void)s->Close();
    if (err) co_return Unexpected(*err);
    co_return r;
  }

  // Runs on the connection's executor.
  asio::awaitable<Result<Msg>> StreamExchange(quic::QuicConnPtr c, net::ConnPtr s, Bytes msg) {
    if (auto w = co_await s->Write(msg); !w) {
      co_return Unexpected(Wrapf(w.error(), "failed to write to a QUIC stream: {}", w.error().Message()));
    }
    (void)s->CloseWrite();
    auto r = co_await readMsg(*s);
    KeepToken(*c);
    co_return r;
  }

  // The reply: its length, then that many bytes, however the transport
  // splits them.
  asio::awaitable<Result<Msg>> readMsg(net::Conn& s) {
    Bytes buf(2);
    size_t have = 0;
    size_t want = 2;
    while (have < want) {
      auto n = co_await s.Read(std::span(buf).subspan(have, want - have));
      if (!n) co_return Unexpected(Wrapf(n.error(), "reading response from {}: {}", addr_, n.error().Message()));
      have += *n;
      if (have == 2 && want == 2) {
        want = 2 + ((size_t{buf[0]} << 8) | buf[1]);
        buf.resize(want);
      }
    }
    auto reply = Unpack(std::span(buf).subspan(2));
    if (!reply) {
      co_return Unexpected(Wrapf(reply.error(), "unpacking response from {}: {}", addr_, reply.error().Message()));
    }
    co_return std::move(*reply);
  }

  asio::awaitable<Result<net::ConnPtr>> openStream(ContextPtr ctx, quic::QuicConnPtr c) {
    auto open = [](quic::QuicConnPtr c) -> asio::awaitable<Result<net::ConnPtr>> {
      co_return co_await c->OpenStream(true);
    };
    auto s = co_await asio::co_spawn(c->GetExecutor(), open(c), asio::use_awaitable);
    if (s) co_return s;
    auto fresh = co_await getConnection(ctx, false);
    if (!fresh) co_return Unexpected(fresh.error());
    co_return co_await asio::co_spawn((*fresh)->GetExecutor(), open(*fresh), asio::use_awaitable);
  }

  asio::awaitable<Result<quic::QuicConnPtr>> getConnection(ContextPtr ctx, bool reuse) {
    {
      std::lock_guard lk(mu_);
      if (conn_ && reuse && conn_->State() < quic::ConnState::kClosing) co_return conn_;
      if (conn_) {
        conn_->Close(0, "");
        conn_.reset();
      }
    }
    auto c = co_await openConnection(ctx);
    if (!c) co_return c;
    std::lock_guard lk(mu_);
    conn_ = *c;
    co_return c;
  }

  asio::awaitable<Result<quic::QuicConnPtr>> openConnection(ContextPtr ctx) {
    auto server = co_await ServerAddr(ctx);
    if (!server) {
      co_return Unexpected(Wrapf(server.error(), "failed to open a QUIC connection: {}", server.error().Message()));
    }
    const std::string network = "udp";
    const std::string local;
    auto pc = co_await dialer_->ListenPacket(ctx, network, local, *server);
    if (!pc) co_return Unexpected(pc.error());
    auto base = ca::GetTLSConfig({});
    if (!base) co_return Unexpected(base.error());
    auto cfg = std::make_shared<ca::TLSConfig>(**base);
    cfg->ServerName = host_;
    cfg->InsecureSkipVerify = skip_verify_;
    quic::DialOptions opts;
    opts.tls.TLS = std::move(cfg);
    opts.tls.ALPN = {"doq"};
    opts.tls.Sessions = sessions_;
    opts.transport.keep_alive = 20 * quic::congestion::kSecond;
    {
      std::lock_guard lk(mu_);
      if (!tokens_.empty()) {
        opts.token = std::move(tokens_.front());
        tokens_.pop_front();
      }
    }
    // The handshake ends by the query's deadline at the latest.
    opts.handshake_timeout = DefaultDNSTimeout;
    if (auto d = ctx->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
      opts.handshake_timeout = std::clamp(left, std::chrono::milliseconds(1), opts.handshake_timeout);
    }
    auto to = net::Socksaddr::FromAddrPort(*server);
    auto c = co_await asio::co_spawn((*pc)->GetExecutor(), quic::Dial(*pc, to, std::move(opts)),
                                     asio::use_awaitable);
    if (!c) co_return Unexpected(Wrapf(c.error(), "opening quic connection to {}: {}", addr_, c.error().Message()));
    co_return c;
  }

  asio::awaitable<Result<netip::AddrPort>> ServerAddr(ContextPtr ctx) {
    if (auto ip = netip::Addr::Parse(host_)) co_return netip::AddrPort(ip->Unmap(), port_);
    auto ips = co_await resolver::LookupIPWithResolver(ctx, host_, r_);
    if (!ips) co_return Unexpected(ips.error());
    if (ips->empty()) co_return Unexpected(Wrapf(resolver::ErrCouldNotFindIP, "couldn't find ip: {}", host_));
    co_return netip::AddrPort(ips->front().Unmap(), port_);
  }

  void KeepToken(quic::QuicConn& c) {
    auto t = c.TakeNewToken();
    if (!t) return;
    std::lock_guard lk(mu_);
    tokens_.push_back(std::move(*t));
    while (tokens_.size() > kMaxTokens) tokens_.pop_front();
  }

  // Closes the current connection (code 1 after a failure, 0 otherwise) and
  // forgets it.
  void closeConnWithError(bool failed) {
    std::lock_guard lk(mu_);
    if (!conn_) return;
    conn_->Close(failed ? 1 : 0, "");
    conn_.reset();
  }

  const std::string addr_, host_;
  const uint16_t port_;
  const bool skip_verify_;
  const DialerPtr dialer_;
  const resolver::ResolverPtr r_;
  const std::shared_ptr<quic::tls::SessionCache> sessions_;
  std::mutex mu_;
  quic::QuicConnPtr conn_;
  std::deque<Bytes> tokens_;  // the server's, oldest first
};

}  // namespace

ClientPtr newDoQ(std::string addr, resolver::ResolverPtr r, const std::map<std::string, std::string>& params,
                 constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name) {
  auto hp = netip::SplitHostPort(addr).value_or(netip::HostPort{addr, "853"});
  const std::string& port = hp.port;
  uint16_t p = 0;
  auto [ptr, e] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (e != std::errc() || ptr != port.data() + port.size()) p = 0;
  auto it = params.find("skip-cert-verify");
  bool skip = it != params.end() && it->second == "true";
  return std::make_shared<DoQClient>(std::move(addr), std::move(hp.host), p, skip,
                                     NewDNSDialer(r, std::move(proxy_adapter), std::move(proxy_name)), r);
}

}  // namespace quarl::dns
