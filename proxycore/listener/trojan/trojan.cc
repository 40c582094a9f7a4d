#include "proxycore/listener/trojan/trojan.h"

#include <nlohmann/json.hpp>

#include "proxycore/listener/config/config.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/mux/smux.h"
#include "proxycore/transport/socks5/socks5.h"
#include "proxycore/transport/trojan/trojan.h"

namespace quarl::listener::trojan {

namespace asio = boost::asio;
namespace tj = ::quarl::trojan;

namespace {

nlohmann::ordered_json Mux(const MuxOption& m) {
  return {{"Padding", m.Padding},
          {"Brutal", {{"Enabled", m.Brutal.Enabled}, {"Up", m.Brutal.Up}, {"Down", m.Brutal.Down}}}};
}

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

}  // namespace

std::string TrojanServer::String() const {
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : Users) users.push_back({{"Username", u.Username}, {"Password", u.Password}});
  nlohmann::ordered_json j{{"Enable", Enable},
                           {"Listen", Listen},
                           {"Users", users},
                           {"WsPath", WsPath},
                           {"GrpcServiceName", GrpcServiceName},
                           {"Certificate", Certificate},
                           {"PrivateKey", PrivateKey},
                           {"ClientAuthType", ClientAuthType},
                           {"ClientAuthCert", ClientAuthCert},
                           {"EchKey", EchKey},
                           {"RealityConfig", RealityConfigJson(RealityConfig)},
                           {"MuxOption", Mux(MuxOption)},
                           {"TrojanSSOption",
                            {{"Enabled", TrojanSSOption.Enabled},
                             {"Method", TrojanSSOption.Method},
                             {"Password", TrojanSSOption.Password}}}};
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

asio::awaitable<void> Listener::HandleConn(net::ConnPtr conn) {
  if (cipher_) conn = cipher_->StreamConn(conn);
  // A client that does not prove itself in time is not waited for.
  (void)conn->SetReadDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  std::array<uint8_t, tj::kKeyLength + 2> key{};
  if (!co_await socks5::ReadFull(*conn, key)) {
    (void)conn->Close();
    co_return;
  }
  auto it = keys_.find(std::string_view(reinterpret_cast<const char*>(key.data()), tj::kKeyLength));
  if (it == keys_.end()) {
    // No answer at all: a prober learns nothing but that the stream closed.
    (void)conn->Close();
    co_return;
  }
  co_await Request(conn, it->second, /*in_mux=*/false);
}

asio::awaitable<void> Listener::Request(net::ConnPtr conn, std::string user, bool in_mux) {
  auto keep = shared_from_this();  // multiplexed streams may outlive the carrier
  uint8_t cmd = 0;
  if (!co_await socks5::ReadFull(*conn, {&cmd, 1}) ||
      (cmd != tj::kCommandTCP && cmd != tj::kCommandUDP && cmd != tj::kCommandMux)) {
    (void)conn->Close();
    co_return;
  }
  auto target = co_await socks5::ReadAddr(*conn);
  if (!target || !target->Socksaddr()) {
    (void)conn->Close();
    co_return;
  }
  if (!in_mux) {
    uint8_t crlf[2];
    if (!co_await socks5::ReadFull(*conn, crlf)) {
      (void)conn->Close();
      co_return;
    }
  }
  (void)conn->SetReadDeadline(net::Deadline{});
  inbound::Additions adds;
  if (!user.empty()) adds.push_back(inbound::WithInUser(user));

  if (cmd == tj::kCommandTCP) {
    co_await handler_->HandleSocket(std::move(*target), std::move(conn), std::move(adds));
    co_return;
  }
  if (cmd == tj::kCommandUDP) {
    // Every frame names its own destination; the request's address is only
    // where the association began.
    auto ctx = Context::WithValue(Background(), std::string(handler::kAdditionsKey), adds);
    handler::InboundMetadata md;
    md.Protocol = "trojan";
    md.Source = conn->RemoteAddr();
    md.Destination = *target->Socksaddr();
    net::PacketConnPtr pc = tj::NewPacketConn(conn);
    auto r = co_await handler_->NewPacketConnection(ctx, pc, std::move(md));
    if (!r) log::Debugln("[Trojan] association from {} ended: {}", conn->RemoteAddr().String(),
                         r.error().Message());
    (void)conn->Close();
    co_return;
  }
  if (in_mux) {
    (void)conn->Close();
    co_return;
  }
  auto session = smux::NewServer(conn, {.version = 1,
                                        .max_frame_size = 32768,
                                        .max_receive_buffer = 4194304,
                                        .max_stream_buffer = 65536,
                                        .keep_alive = false});
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) break;
    Spawn(conn->GetExecutor(), self->Request(*s, user, /*in_mux=*/true));
  }
  session->Close();
  (void)conn->Close();
}

// A named coroutine rather than a lambda one, like the rest of the listeners.
asio::awaitable<void> Listener::ServeAccepted(ListenerPtr self, net::ConnPtr c) {
  const auto& front = self->front_;
  // Named: a temporary handler in a co_await call is destroyed twice by GCC 12.
  front::StreamHandler next = [self](net::ConnPtr s) { return self->HandleConn(s); };
  co_await front->Serve(std::move(c), next);
}

Result<ListenerPtr> New(const TrojanServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-TROJAN"), inbound::WithSpecialRules("")};
  }
  auto h = handler::NewListenerHandler({.Tunnel = tunnel,
                                        .Type = constant::Type::kTrojan,
                                        .Additions = std::move(additions),
                                        .MuxOption = config.MuxOption});
  if (!h) return Unexpected(h.error());
  ListenerPtr l(new Listener());
  l->config_ = config;
  l->handler_ = *h;
  for (const auto& u : config.Users) {
    auto k = tj::Key(u.Password);
    l->keys_[std::string(k.begin(), k.end())] = u.Username;
  }
  if (config.TrojanSSOption.Enabled) {
    if (config.TrojanSSOption.Password.empty()) return Unexpected(Error("empty password"));
    std::string method = config.TrojanSSOption.Method.empty() ? "AES-128-GCM"
                                                              : config.TrojanSSOption.Method;
    auto c = core::PickCipher(method, {}, config.TrojanSSOption.Password);
    if (!c) return Unexpected(c.error());
    l->cipher_ = *c;
  }
  auto f = front::New({.Tls = {.Certificate = config.Certificate,
                               .PrivateKey = config.PrivateKey,
                               .ClientAuthType = config.ClientAuthType,
                               .ClientAuthCert = config.ClientAuthCert,
                               .EchKey = config.EchKey},
                       .WsPath = config.WsPath,
                       .GrpcServiceName = config.GrpcServiceName,
                       .Reality = config.RealityConfig},
                      "disallow using Trojan without both certificates/reality/ss config",
                      l->cipher_ != nullptr, std::move(tunnel));
  if (!f) return Unexpected(f.error());
  l->front_ = *f;
  // The loops hold the server weakly: a connection accepted after it is
  // gone is closed.
  AcceptedHandler serve = [weak = std::weak_ptr<Listener>(l)](net::ConnPtr c) {
    auto self = weak.lock();
    if (!self) return false;
    auto ex = c->GetExecutor();
    Spawn(ex, Listener::ServeAccepted(std::move(self), std::move(c)));
    return true;
  };
  for (const auto& addr : SplitComma(config.Listen)) {
    auto tcp = inbound::ListenContext(ex, "tcp", addr, /*plain=*/false, /*spread=*/true,
                                      /*keep_alive=*/true);
    if (!tcp) {
      (void)l->Close();
      return Unexpected(tcp.error());
    }
    l->listeners_.push_back(*tcp);
    StartAcceptLoops(*tcp, l->closed_, serve);
  }
  return l;
}

}  // namespace quarl::listener::trojan
