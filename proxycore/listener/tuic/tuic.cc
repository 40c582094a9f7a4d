#include "proxycore/listener/tuic/tuic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "proxycore/common/utils/uuid.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/dialer/sockopt.h"
#include "proxycore/listener/config/tls.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/tuic/v4/protocol.h"
#include "proxycore/transport/tuic/v5/protocol.h"

namespace quarl::listener::tuic {

namespace asio = boost::asio;
namespace tt = ::quarl::tuic;

std::string TuicServer::String() const {
  nlohmann::ordered_json j{{"enable", Enable},
                           {"listen", Listen},
                           {"token", Token},
                           {"users", Users},
                           {"certificate", Certificate},
                           {"private-key", PrivateKey},
                           {"client-auth-type", ClientAuthType},
                           {"client-auth-cert", ClientAuthCert},
                           {"ech-key", EchKey},
                           {"congestion-controller", CongestionController},
                           {"max-idle-time", MaxIdleTime},
                           {"authentication-timeout", AuthenticationTimeout},
                           {"alpn", ALPN},
                           {"max-udp-relay-packet-size", MaxUdpRelayPacketSize},
                           {"max-datagram-frame-size", MaxDatagramFrameSize},
                           {"cwnd", CWND}};
  return j.dump();
}

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  closed_.store(true);
  for (auto& s : servers_) s->Close();
  Result<void> out;
  for (auto& pc : sockets_) {
    if (auto r = pc->Close(); !r) out = r;
  }
  return out;
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& s : servers_) out.push_back(s->Addr().String());
  return out;
}

namespace {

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

Result<ListenerPtr> New(const TuicServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  auto ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-TUIC"), inbound::WithSpecialRules("")};
  }
  auto h = handler::NewListenerHandler(
      {.Tunnel = tunnel, .Type = constant::Type::kTuic, .Additions = additions});
  if (!h) return Unexpected(h.error());
  auto loader = ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
  if (!loader) return Unexpected(loader.error());
  auto cert = (*loader)->Load();
  if (!cert) return Unexpected(cert.error());

  tt::ServerOption o;
  o.tls.Certificate = *cert;
  o.tls.ALPN = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;
  o.tls.Tickets = std::make_shared<quic::tls::TicketKeys>();
  o.tls.EarlyData = true;
  if (auto r = ApplyQUICServerOptions({.Certificate = {},
                                        .PrivateKey = {},
                                        .ClientAuthType = config.ClientAuthType,
                                        .ClientAuthCert = config.ClientAuthCert,
                                        .EchKey = config.EchKey},
                                       o.tls);
      !r) {
    return Unexpected(r.error());
  }
  const int64_t idle = config.MaxIdleTime > 0 ? config.MaxIdleTime : 15000;
  const int64_t auth = config.AuthenticationTimeout > 0 ? config.AuthenticationTimeout : 1000;
  o.cwnd = config.CWND > 0 ? config.CWND : 32;
  const int64_t relay = config.MaxUdpRelayPacketSize > 0 ? config.MaxUdpRelayPacketSize : 1500;
  o.quic.idle_timeout = idle * quic::congestion::kMillisecond;
  o.quic.max_streams_bidi = o.quic.max_streams_uni = 4294967295ull;
  o.quic.max_stream_data = 1572864;
  o.quic.max_window_stream = 15728640;
  o.quic.max_data = 6710886;
  o.quic.max_window_data = 67108864;
  const int64_t overhead = static_cast<int64_t>(config.Token.empty() ? tt::v5::kPacketOverhead
                                                                     : tt::v4::kPacketOverhead);
  const int64_t frame = std::min<int64_t>(overhead + relay, 1400);
  o.quic.max_datagram_frame_size = static_cast<uint64_t>(frame);
  o.max_udp_relay_packet_size = frame - overhead;
  for (const auto& t : config.Token) o.tokens.push_back(tt::v4::GenTKN(t));
  for (const auto& [id, password] : config.Users) {
    o.users[utils::UUID::Parse(id).value_or(utils::UUID{}).bytes] = password;
  }
  o.congestion_controller = config.CongestionController;
  o.authentication_timeout = std::chrono::milliseconds(auth);

  // Streams and datagrams go to the engine with the listener's additions,
  // and in version 5 the user's UUID.
  auto handler = *h;
  o.handle_tcp = [handler, additions](net::ConnPtr conn, socks5::Addr target, std::string user) -> Result<void> {
    inbound::Additions add;
    if (!user.empty()) add.push_back(inbound::WithInUser(user));
    auto ex = conn->GetExecutor();
    asio::co_spawn(
        ex,
        [handler, target = std::move(target), conn = std::move(conn),
         add = std::move(add)]() mutable -> asio::awaitable<void> {
          co_await handler->HandleSocket(std::move(target), std::move(conn), std::move(add));
        },
        asio::detached);
    return {};
  };
  o.handle_udp = [tunnel, additions](socks5::Addr target, constant::UDPPacketPtr pkt,
                                     std::string user) -> Result<void> {
    inbound::Additions add = additions;
    if (!user.empty()) add.push_back(inbound::WithInUser(user));
    auto m = inbound::NewPacket(target, *pkt, constant::Type::kTuic, add);
    tunnel->HandleUDPPacket(std::move(pkt), std::move(m));
    return {};
  };

  ListenerPtr l(new Listener());
  l->config_ = config;
  for (const auto& addr : SplitComma(config.Listen)) {
    auto pc = inbound::ListenPacketContext(ex, "udp", addr);
    if (!pc) {
      (void)l->Close();
      return Unexpected(pc.error());
    }
    if (auto r = sockopt::UDPReuseaddr(pc->get()); !r) {
      log::Warnln("Failed to Reuse UDP Address: {}", r.error().Message());
    }
    l->sockets_.push_back(*pc);
    auto s = tt::Server::New(o, *pc);
    if (!s) {
      (void)l->Close();
      return Unexpected(s.error());
    }
    l->servers_.push_back(*s);
    asio::co_spawn((*pc)->GetExecutor(), [s = *s]() -> asio::awaitable<void> { (void)co_await s->Serve(); },
                   asio::detached);
  }
  return l;
}

}  // namespace quarl::listener::tuic
