#include "proxycore/listener/anytls/anytls.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/pool/pool.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/anytls/client.h"
#include "proxycore/transport/anytls/session.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::listener::anytls {

namespace asio = boost::asio;
namespace at = ::quarl::anytls;

std::string AnyTLSServer::String() const {
  nlohmann::ordered_json j{{"enable", Enable},
                           {"listen", Listen},
                           {"users", Users},
                           {"certificate", Certificate},
                           {"private-key", PrivateKey},
                           {"client-auth-type", ClientAuthType},
                           {"client-auth-cert", ClientAuthCert},
                           {"ech-key", EchKey},
                           {"padding-scheme", PaddingScheme}};
  return j.dump();
}

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  closed_->store(true);
  Result<void> out;
  for (auto& l : listeners_) {
    if (auto r = l->Close(); !r) out = r;
  }
  return out;
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->Addr().String());
  return out;
}

namespace {

// Splits `s` at every comma.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? p : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

asio::awaitable<void> ServeStream(at::StreamPtr s, ContextPtr ctx, net::Socksaddr source,
                                  handler::ListenerHandlerPtr h) {
  auto dest = co_await socks5::ReadAddr(*s);
  if (!dest) {
    (void)s->Close();
    co_return;
  }
  auto target = dest->Socksaddr();
  if (!target) {
    (void)s->Close();
    co_return;
  }
  if (auto r = co_await s->HandshakeSuccess(); !r) {
    (void)s->Close();
    co_return;
  }
  // The engine owns a stream it took and closes it when its relay ends; its
  // hand-over returns at once, so the stream is closed here only when the
  // engine refused it.
  // A named record: GCC 12 miscompiles braced temporaries in co_await calls.
  handler::InboundMetadata md;
  md.Source = source;
  md.Destination = *target;
  auto r = co_await h->NewConnection(ctx, s, std::move(md));
  if (!r) {
    log::Debugln("[AnyTLS] {} stream to {} refused: {}", source.String(), target->String(),
                 r.error().Message());
    (void)co_await s->closeWithError(at::ErrClosedPipe);
  }
}

}  // namespace

asio::awaitable<void> Listener::HandleConn(net::ConnPtr conn, handler::ListenerHandlerPtr h) {
  pool::Buffer first = pool::Get(at::kPreambleBuffer);
  // A client that cannot even send its preamble in time is not waited for.
  (void)conn->SetReadDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  auto n = co_await conn->Read(first.span());
  (void)conn->SetReadDeadline(net::Deadline{});
  if (!n || *n < 32) {
    (void)conn->Close();
    co_return;
  }
  std::span<const uint8_t> chunk(first.data(), *n);
  std::array<uint8_t, 32> key{};
  std::copy_n(chunk.begin(), 32, key.begin());
  auto user = users_.find(key);
  if (user == users_.end()) {
    (void)conn->Close();
    co_return;
  }
  chunk = chunk.subspan(32);
  if (chunk.size() < 2) {
    (void)conn->Close();
    co_return;
  }
  const size_t pad = size_t{chunk[0]} << 8 | chunk[1];
  chunk = chunk.subspan(2);
  if (chunk.size() < pad) {
    (void)conn->Close();
    co_return;
  }
  chunk = chunk.subspan(pad);
  auto ctx = Context::WithValue(Background(), std::string(handler::kUserKey), user->second);
  net::ConnPtr framed = conn;
  if (!chunk.empty()) framed = net::NewCachedConn(conn, {chunk.begin(), chunk.end()});
  const net::Socksaddr source = conn->RemoteAddr();
  auto sess = at::NewServerSession(
      framed,
      [ctx, source, h](at::StreamPtr s) { return ServeStream(std::move(s), ctx, source, h); },
      padding_);
  co_await sess->Run();
  (void)sess->Close();
  (void)conn->Close();
}

asio::awaitable<void> Listener::Serve(net::ConnPtr raw, handler::ListenerHandlerPtr h) {
  (void)raw->SetDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  auto t = co_await TLSServer(raw, tls_);
  if (!t) {
    log::Debugln("[TLS] {} handshake failed: {}", raw->RemoteAddr().String(), t.error().Message());
    (void)raw->Close();
    co_return;
  }
  (void)raw->SetDeadline(net::Deadline{});
  co_await HandleConn(*t, std::move(h));
}

asio::awaitable<void> Listener::AcceptLoop(net::ListenerPtr l, handler::ListenerHandlerPtr h) {
  std::weak_ptr<Listener> weak = weak_from_this();
  auto closed = closed_;
  for (;;) {
    net::ConnPtr conn = co_await AcceptNext(l, closed);
    if (!conn) co_return;
    auto self = weak.lock();
    if (!self) {
      (void)conn->Close();
      co_return;
    }
    inbound::ApplyAcceptedKeepAlive(conn.get());
    Spawn(conn->GetExecutor(), self->Serve(conn, h));
  }
}

Result<ListenerPtr> New(const AnyTLSServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-ANYTLS"), inbound::WithSpecialRules("")};
  }
  ListenerPtr l(new Listener());
  l->config_ = config;
  auto tls = NewTLSServerConfig({.Certificate = config.Certificate,
                                 .PrivateKey = config.PrivateKey,
                                 .ClientAuthType = config.ClientAuthType,
                                 .ClientAuthCert = config.ClientAuthCert,
                                 .EchKey = config.EchKey});
  if (!tls) return Unexpected(tls.error());
  l->tls_ = *tls;
  for (const auto& [name, password] : config.Users) {
    // The digest of an empty password is public: anyone could use the server.
    if (password.empty()) return Unexpected(Errorf("user {} has an empty password", name));
    l->users_[at::PasswordHash(password)] = name;
  }
  auto factory = config.PaddingScheme.empty() ? at::DefaultPaddingFactory()
                                              : at::NewPaddingFactory(config.PaddingScheme);
  if (!factory) return Unexpected(Error("incorrect padding scheme format"));
  l->padding_ = std::make_shared<at::PaddingSlot>(factory);
  auto h = handler::NewListenerHandler({.Tunnel = std::move(tunnel),
                                        .Type = constant::Type::kAnyTLS,
                                        .Additions = std::move(additions)});
  if (!h) return Unexpected(h.error());
  for (const auto& addr : SplitComma(config.Listen)) {
    auto tcp = inbound::ListenContext(ex, "tcp", addr, /*plain=*/false, /*spread=*/true,
                                      /*keep_alive=*/true);
    if (!tcp) {
      (void)l->Close();
      return Unexpected(tcp.error());
    }
    if (!l->tls_) {
      (void)(*tcp)->Close();
      (void)l->Close();
      return Unexpected(Error("disallow using AnyTLS without certificates config"));
    }
    l->listeners_.push_back(*tcp);
    auto shards = (*tcp)->Shards();
    if (shards.empty()) shards = {*tcp};
    for (const auto& s : shards) Spawn(s->GetExecutor(), l->AcceptLoop(s, *h));
  }
  return l;
}

}  // namespace quarl::listener::anytls
