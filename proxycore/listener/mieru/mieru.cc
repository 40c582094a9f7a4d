#include "proxycore/listener/mieru/mieru.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "proxycore/common/net/async_lock.h"
#include "proxycore/log/log.h"

namespace quarl::listener::mieru {

namespace asio = boost::asio;
namespace mi = ::quarl::mieru;

namespace {

// One datagram of a UDP association; replies go back framed on its stream.
class mieruPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  struct Writer {
    net::ConnPtr conn;
    net::AsyncLock mu;
  };
  mieruPacket(std::vector<uint8_t> datagram, size_t offset, std::shared_ptr<Writer> w)
      : datagram_(std::move(datagram)), offset_(offset), w_(std::move(w)) {}
  std::span<const uint8_t> Data() const override {
    return std::span(datagram_).subspan(std::min(offset_, datagram_.size()));
  }
  void Drop() override {
    std::vector<uint8_t>().swap(datagram_);
    offset_ = 0;
  }
  net::Socksaddr LocalAddr() const override { return w_->conn->RemoteAddr(); }
  net::Socksaddr InAddr() const override { return w_->conn->LocalAddr(); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr from) override {
    auto a = socks5::ParseAddrToSocksAddr(from);
    if (!a) co_return Unexpected(Errorf("invalid address {}", from.String()));
    auto d = socks5::EncodeUDPPacket(*a, data);
    if (!d) co_return Unexpected(d.error());
    co_await w_->mu.Lock();
    net::AsyncLock::Guard g{w_->mu};
    if (auto r = co_await mi::WriteFrame(*w_->conn, *d); !r) co_return Unexpected(r.error());
    co_return data.size();
  }

 private:
  std::vector<uint8_t> datagram_;
  size_t offset_;
  const std::shared_ptr<Writer> w_;
};

}  // namespace

std::string MieruServer::String() const {
  auto ports = nlohmann::ordered_json::array();
  for (auto [a, b] : Ports) ports.push_back({a, b});
  return nlohmann::ordered_json{
      {"Listen", Listen}, {"Ports", ports}, {"Transport", Transport}, {"Users", Users}}
      .dump();
}

Result<void> validateMieruOption(const MieruServer& s) {
  if (s.Transport != "TCP" && s.Transport != "UDP") {
    return Unexpected(Error("transport must be TCP or UDP"));
  }
  if (s.Users.empty()) return Unexpected(Error("users is empty"));
  for (const auto& [name, password] : s.Users) {
    if (name.empty()) return Unexpected(Error("username is empty"));
    if (password.empty()) return Unexpected(Error("password is empty"));
  }
  return {};
}

Result<mi::ServerConfig> buildMieruServerConfig(const MieruServer& s, asio::any_io_executor ex) {
  if (auto r = validateMieruOption(s); !r) {
    return Unexpected(Wrapf(r.error(), "failed to validate mieru option: {}", r.error().Message()));
  }
  if (s.Ports.empty()) return Unexpected(Error("port is not set"));
  mi::ServerConfig c;
  const auto proto = s.Transport == "TCP" ? mi::TransportProtocol::kTCP : mi::TransportProtocol::kUDP;
  for (auto [first, last] : s.Ports) {
    mi::PortBinding b{.protocol = proto};
    if (first == last) {
      b.port = first;
    } else {
      b.portRange = fmt::format("{}-{}", first, last);
    }
    c.portBindings.push_back(std::move(b));
  }
  for (const auto& [name, password] : s.Users) c.users.push_back({name, password});
  c.listenHost = s.Listen;
  c.listen = [ex](std::string network, std::string address) {
    return inbound::ListenContext(ex, network, address);
  };
  c.listenPacket = [ex](std::string network, std::string address) -> Result<net::PacketConnPtr> {
    auto pc = inbound::ListenPacketContext(ex, network, address);
    if (!pc) return Unexpected(pc.error());
    return net::PacketConnPtr(*pc);
  };
  return c;
}

asio::awaitable<void> Handle(mi::Accepted a, constant::TunnelPtr tunnel,
                             inbound::Additions additions) {
  net::ConnPtr conn = a.conn;
  const uint8_t ok[10] = {0x05, 0x00, 0x00, 0x01};
  if (auto w = co_await conn->Write(ok); !w) {
    (void)conn->Close();
    co_return;
  }
  inbound::Additions add = {inbound::WithInUser(a.conn->User())};
  add.insert(add.end(), additions.begin(), additions.end());
  switch (a.request.command) {
    case socks5::kCmdConnect: {
      auto m = inbound::NewSocket(a.request.target, *conn, constant::Type::kMieru, add);
      tunnel->HandleTCPConn(conn, m);
      co_return;
    }
    case socks5::kCmdUDPAssociate: {
      auto w = std::make_shared<mieruPacket::Writer>();
      w->conn = conn;
      for (;;) {
        auto f = co_await mi::ReadFrame(*conn);
        if (!f) {
          if (!f.error().Is(ErrEOF) && !f.error().Is(ErrUnexpectedEOF) && !f.error().Is(ErrClosed)) {
            log::Debugln("[Mieru] association of {} ended: {}", a.conn->User(), f.error().Message());
          }
          break;
        }
        auto p = socks5::DecodeUDPPacket(*f);
        if (!p) break;
        const size_t offset = static_cast<size_t>(p->payload.data() - f->data());
        auto target = p->addr;
        auto pkt = std::make_shared<mieruPacket>(std::move(*f), offset, w);
        auto m = inbound::NewPacket(target, *pkt, constant::Type::kMieru, add);
        tunnel->HandleUDPPacket(pkt, m);
      }
      co_return;
    }
    default:
      (void)conn->Close();
      co_return;
  }
}

struct Listener::State {
  mi::Server server;
  std::mutex mu;
};

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  if (!st_) return {};
  std::lock_guard lk(st_->mu);
  if (!st_->server.IsRunning()) return {};
  return st_->server.Stop();
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  if (!st_) return out;
  for (const auto& a : st_->server.Addrs()) out.push_back(a.String());
  return out;
}

Result<ListenerPtr> New(const MieruServer& s, constant::TunnelPtr tunnel,
                        inbound::Additions additions, asio::any_io_executor ex) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-MIERU"), inbound::WithSpecialRules("")};
  }
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  auto cfg = buildMieruServerConfig(s, ex);
  if (!cfg) {
    return Unexpected(
        Wrapf(cfg.error(), "failed to build mieru server config: {}", cfg.error().Message()));
  }
  auto l = ListenerPtr(new Listener());
  l->st_ = std::make_shared<Listener::State>();
  if (auto r = l->st_->server.Store(std::move(*cfg)); !r) {
    return Unexpected(
        Wrapf(r.error(), "failed to store mieru server config: {}", r.error().Message()));
  }
  {
    std::lock_guard lk(l->st_->mu);
    if (auto r = l->st_->server.Start(ex); !r) {
      return Unexpected(Wrapf(r.error(), "failed to start mieru server: {}", r.error().Message()));
    }
  }
  std::weak_ptr<Listener::State> weak = l->st_;
  asio::co_spawn(
      ex,
      [weak, tunnel, additions]() -> asio::awaitable<void> {
        for (;;) {
          auto st = weak.lock();
          if (!st) co_return;
          auto a = co_await st->server.Accept();
          if (!a) {
            if (!st->server.IsRunning()) co_return;
            continue;
          }
          st.reset();
          auto c = a->conn;
          asio::co_spawn(c->GetExecutor(), Handle(std::move(*a), tunnel, additions), asio::detached);
        }
      },
      asio::detached);
  return l;
}

}  // namespace quarl::listener::mieru
