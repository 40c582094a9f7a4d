#include "proxycore/listener/vless/vless.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "proxycore/listener/config/config.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/socks5/socks5.h"
#include "proxycore/transport/vless/vision/vision.h"
#include "proxycore/transport/vless/vless.h"

namespace quarl::listener::vless {

namespace asio = boost::asio;
namespace vl = ::quarl::vless;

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

// The client's stream after its request: the first write carries the
// response header (version 0, no addons) in front of the payload.
class ServerConn final : public net::WrapperConn {
 public:
  explicit ServerConn(net::ConnPtr inner) : WrapperConn(std::move(inner)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (sent_) co_return co_await inner_->Write(b);
    std::vector<uint8_t> out(b.size() + 2);
    std::memcpy(out.data() + 2, b.data(), b.size());
    auto w = co_await inner_->Write(out);
    if (!w) co_return Result<size_t>(Unexpected(w.error()));
    sent_ = true;
    co_return b.size();
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return sent_; }
  bool WriterPossiblyReplaceable() const override { return !sent_; }

 private:
  bool sent_ = false;
};

// Protocol Buffers: field 1 (flow, text) and field 2 (seed, bytes); other
// fields are skipped.
Result<vl::Addons> DecodeAddons(std::span<const uint8_t> b) {
  vl::Addons a;
  size_t i = 0;
  auto varint = [&](uint64_t& v) -> bool {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i >= b.size()) return false;
      uint8_t c = b[i++];
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  while (i < b.size()) {
    uint64_t key = 0;
    if (!varint(key)) return Unexpected(Error("invalid addons"));
    const uint64_t wire = key & 7;
    if (wire == 0) {
      uint64_t v;
      if (!varint(v)) return Unexpected(Error("invalid addons"));
      continue;
    }
    if (wire != 2) return Unexpected(Error("invalid addons"));
    uint64_t len = 0;
    if (!varint(len) || len > b.size() - i) return Unexpected(Error("invalid addons"));
    auto field = b.subspan(i, len);
    i += len;
    if ((key >> 3) == 1) a.Flow.assign(field.begin(), field.end());
    if ((key >> 3) == 2) a.Seed.assign(field.begin(), field.end());
  }
  return a;
}

}  // namespace

std::string VlessServer::String() const {
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : Users) {
    users.push_back({{"Username", u.Username}, {"UUID", u.UUID}, {"Flow", u.Flow}});
  }
  nlohmann::ordered_json j{
      {"Enable", Enable},
      {"Listen", Listen},
      {"Users", users},
      {"Decryption", Decryption},
      {"WsPath", WsPath},
      {"GrpcServiceName", GrpcServiceName},
      {"Certificate", Certificate},
      {"PrivateKey", PrivateKey},
      {"ClientAuthType", ClientAuthType},
      {"ClientAuthCert", ClientAuthCert},
      {"EchKey", EchKey},
      {"RealityConfig", RealityConfigJson(RealityConfig)},
      {"mux-option",
       {{"padding", MuxOption.Padding},
        {"brutal",
         {{"enabled", MuxOption.Brutal.Enabled},
          {"up", MuxOption.Brutal.Up},
          {"down", MuxOption.Brutal.Down}}}}}};
  return j.dump();
}

void Users::Update(const std::vector<VlessUser>& users) {
  names.clear();
  flows.clear();
  for (const auto& u : users) {
    names[utils::UUIDMap(u.UUID)] = u.Username;
    flows[u.Username] = u.Flow;
  }
}

asio::awaitable<Result<void>> ServeRequest(const Users& users, const handler::ListenerHandlerPtr& h,
                                           net::ConnPtr conn) {
  using R = Result<void>;
  uint8_t head[18];
  if (auto r = co_await socks5::ReadFull(*conn, {head, 18}); !r) co_return R(Unexpected(r.error()));
  if (head[0] != vl::kVersion) co_return R(Unexpected(Errorf("unknown version: {}", head[0])));
  utils::UUID id;
  std::memcpy(id.bytes.data(), head + 1, 16);
  std::vector<uint8_t> addon_bytes(head[17]);
  if (auto r = co_await socks5::ReadFull(*conn, addon_bytes); !r) co_return R(Unexpected(r.error()));
  auto addons = DecodeAddons(addon_bytes);
  if (!addons) co_return R(Unexpected(addons.error()));
  uint8_t cmd = 0;
  if (auto r = co_await socks5::ReadFull(*conn, {&cmd, 1}); !r) co_return R(Unexpected(r.error()));
  net::Socksaddr dest;
  if (cmd != vl::kCommandMux) {
    uint8_t pa[3];
    if (auto r = co_await socks5::ReadFull(*conn, pa); !r) co_return R(Unexpected(r.error()));
    const uint16_t port = uint16_t(pa[0] << 8 | pa[1]);
    if (pa[2] == vl::kAtypIPv4 || pa[2] == vl::kAtypIPv6) {
      std::array<uint8_t, 16> ip{};
      const size_t n = pa[2] == vl::kAtypIPv4 ? 4 : 16;
      if (auto r = co_await socks5::ReadFull(*conn, {ip.data(), n}); !r) {
        co_return R(Unexpected(r.error()));
      }
      auto a = n == 4 ? netip::Addr::From4({ip[0], ip[1], ip[2], ip[3]}) : netip::Addr::From16(ip);
      dest = net::Socksaddr{a, {}, port};
    } else if (pa[2] == vl::kAtypDomainName) {
      uint8_t len = 0;
      if (auto r = co_await socks5::ReadFull(*conn, {&len, 1}); !r) co_return R(Unexpected(r.error()));
      std::string name(len, '\0');
      if (auto r = co_await socks5::ReadFull(
              *conn, {reinterpret_cast<uint8_t*>(name.data()), name.size()});
          !r) {
        co_return R(Unexpected(r.error()));
      }
      dest = net::Socksaddr::FromFqdn(name, port);
    } else {
      co_return R(Unexpected(Errorf("unknown address type: {}", pa[2])));
    }
  }
  auto user = users.names.find(id);
  if (user == users.names.end()) co_return R(Unexpected(Errorf("unknown UUID: {}", id.String())));
  (void)conn->SetReadDeadline(net::Deadline{});
  auto ctx = Context::WithValue(
      Context::WithValue(Background(), std::string(handler::kUserKey), user->second),
      std::string(handler::kFlowScopeKey), id.String());
  const std::string& flow = addons->Flow;
  if (!flow.empty()) {
    auto f = users.flows.find(user->second);
    const std::string want = f == users.flows.end() ? "" : f->second;
    if (flow != want) {
      co_return R(Unexpected(Errorf("flow mismatch: expected {}, but got {}",
                                    want.empty() ? "none" : want, flow)));
    }
  }
  if (!flow.empty() && flow != vl::kXRV) co_return R(Unexpected(Errorf("unknown flow: {}", flow)));
  if (!flow.empty() && cmd == vl::kCommandUDP) {
    co_return R(Unexpected(Errorf("{} flow does not support UDP", flow)));
  }
  net::ConnPtr stream = std::make_shared<ServerConn>(conn);
  if (!flow.empty()) {
    auto v = vision::NewConn(stream, conn, id);
    if (!v) co_return R(Unexpected(Errorf("initialize vision: {}", v.error().Message())));
    stream = *v;
  }
  handler::InboundMetadata md;
  md.Protocol = "vless";
  md.Source = conn->RemoteAddr();
  md.Destination = dest;
  if (cmd == vl::kCommandTCP) co_return co_await h->NewConnection(ctx, stream, std::move(md));
  if (cmd == vl::kCommandUDP) {
    net::PacketConnPtr pc = vl::NewPacketConn(stream, dest);
    co_return co_await h->NewPacketConnection(ctx, pc, std::move(md));
  }
  if (cmd == vl::kCommandMux) {
    md.Destination = net::Socksaddr::FromFqdn(std::string(handler::kVmessMuxDestination), 0);
    co_return co_await h->NewConnection(ctx, stream, std::move(md));
  }
  co_return R(Unexpected(Errorf("unknown command: {}", cmd)));
}

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  closed_->store(true);
  Result<void> out;
  for (auto& l : listeners_) {
    if (auto r = l->Close(); !r) out = r;
  }
  if (decryption_) decryption_->Close();
  return out;
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->Addr().String());
  return out;
}

asio::awaitable<void> Listener::HandleConn(net::ConnPtr conn) {
  (void)conn->SetReadDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  if (decryption_) {
    auto e = co_await decryption_->Handshake(Background(), conn);
    if (!e) {
      (void)conn->Close();
      co_return;
    }
    conn = *e;
  }
  const auto source = conn->RemoteAddr();
  auto r = co_await ServeRequest(users_, handler_, conn);
  if (!r) {
    log::Debugln("[Vless] request from {} refused: {}", source.String(), r.error().Message());
    (void)conn->Close();
  }
}

// A named coroutine rather than a lambda one, like the rest of the listeners.
asio::awaitable<void> Listener::ServeAccepted(ListenerPtr self, net::ConnPtr c) {
  const auto& front = self->front_;
  // Named: a temporary handler in a co_await call is destroyed twice by GCC 12.
  front::StreamHandler next = [self](net::ConnPtr s) { return self->HandleConn(s); };
  co_await front->Serve(std::move(c), next);
}

Result<ListenerPtr> New(const VlessServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-VLESS"), inbound::WithSpecialRules("")};
  }
  auto h = handler::NewListenerHandler({.Tunnel = tunnel,
                                        .Type = constant::Type::kVless,
                                        .Additions = std::move(additions),
                                        .MuxOption = config.MuxOption});
  if (!h) return Unexpected(h.error());
  ListenerPtr l(new Listener());
  l->config_ = config;
  l->handler_ = *h;
  l->users_.Update(config.Users);
  auto dec = vl::encryption::NewServer(config.Decryption);
  if (!dec) return Unexpected(dec.error());
  l->decryption_ = *dec;
  auto f = front::New({.Tls = {.Certificate = config.Certificate,
                               .PrivateKey = config.PrivateKey,
                               .ClientAuthType = config.ClientAuthType,
                               .ClientAuthCert = config.ClientAuthCert,
                               .EchKey = config.EchKey},
                       .WsPath = config.WsPath,
                       .GrpcServiceName = config.GrpcServiceName,
                       .Reality = config.RealityConfig},
                      "disallow using Vless without any certificates/reality/decryption config",
                      l->decryption_ != nullptr, std::move(tunnel));
  if (!f) {
    (void)l->Close();
    return Unexpected(f.error());
  }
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

}  // namespace quarl::listener::vless
