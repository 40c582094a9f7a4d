#include "proxycore/listener/handler/handler.h"

#include <openssl/sha.h>

#include <cerrno>
#include <mutex>

#include "proxycore/adapter/outbound/base.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/listener/inner/inner.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/uot/uot.h"
#include "proxycore/transport/vmess/muxcool.h"
#include "proxycore/transport/vmess/packetaddr.h"

namespace quarl::handler {

namespace asio = boost::asio;
using constant::Metadata;

namespace {

// The reply path of one packet connection or TUN flow. Emptied when the
// packet connection ends, so that late replies fail instead of writing to a
// closed connection.
struct WriterHolder {
  std::mutex mu;
  net::PacketConnPtr writer;
};

class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<WriterHolder> holder, net::Socksaddr r_addr,
         std::optional<net::Socksaddr> l_addr, std::vector<uint8_t> buf)
      : holder_(std::move(holder)),
        r_addr_(std::move(r_addr)),
        l_addr_(std::move(l_addr)),
        buf_(std::move(buf)) {}

  std::span<const uint8_t> Data() const override { return buf_; }
  void Drop() override { std::vector<uint8_t>().swap(buf_); }
  net::Socksaddr LocalAddr() const override { return r_addr_; }
  net::Socksaddr InAddr() const override { return l_addr_.value_or(net::Socksaddr{}); }

  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr from) override {
    if (!from.IsValid()) co_return Result<size_t>(Unexpected(Error("address is invalid")));
    net::PacketConnPtr w;
    {
      std::lock_guard lk(holder_->mu);
      w = holder_->writer;
    }
    if (!w) co_return Result<size_t>(Unexpected(Error("writeBack to closed connection")));
    co_return co_await w->WriteTo(data, from);
  }

 private:
  std::shared_ptr<WriterHolder> holder_;
  net::Socksaddr r_addr_;
  std::optional<net::Socksaddr> l_addr_;
  std::vector<uint8_t> buf_;
};

// An IP address as received, with an IPv4-mapped address reduced; nothing
// for a host name.
std::optional<net::Socksaddr> RawAddr(const net::Socksaddr& a) {
  if (!a.IsIP() || !a.fqdn.empty()) return std::nullopt;
  return net::Socksaddr{a.addr.Unmap(), {}, a.port};
}

// The server's per-connection additions; the authenticated user is applied
// last, without changing the stored list.
inbound::Additions ContextAdditions(const ContextPtr& ctx) {
  inbound::Additions out;
  if (!ctx) return out;
  if (const auto* a = ctx->ValueAs<inbound::Additions>(kAdditionsKey)) out = *a;
  if (const auto* u = ctx->ValueAs<std::string>(kUserKey)) out.push_back(inbound::WithInUser(*u));
  return out;
}

}  // namespace

bool IsSpecialFqdn(std::string_view name) {
  return name == kMuxDestination || name == kVmessMuxDestination || name == kUoTV2Destination ||
         name == kUoTV1Destination;
}

bool ShouldIgnorePacketError(const Error& err) {
  if (err.IsTimeout()) return true;
  for (const Error* e : {&ErrEOF, &ErrClosed, &ErrCanceled, &ErrContextDeadline}) {
    if (err.Is(*e)) return true;
  }
  int code = err.Code();
  return code == EPIPE || code == ECONNRESET || code == ENOTCONN;
}

ListenerHandler::ListenerHandler(ListenerConfig cfg) : cfg_(std::move(cfg)) {
  mux::ServiceOptions opt;
  opt.padding = cfg_.MuxOption.Padding;
  opt.brutal.enabled = cfg_.MuxOption.Brutal.Enabled;
  opt.brutal.send_bps = outbound::StringToBps(cfg_.MuxOption.Brutal.Up);
  opt.brutal.receive_bps = outbound::StringToBps(cfg_.MuxOption.Brutal.Down);
  mux_ = std::make_shared<const mux::Service>(std::move(opt));
}

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig cfg) {
  return std::make_shared<ListenerHandler>(std::move(cfg));
}

ListenerHandlerPtr ListenerHandler::TypeMutation(constant::Type type) const {
  auto cfg = cfg_;
  cfg.Type = type;
  auto h = std::make_shared<ListenerHandler>(std::move(cfg));
  h->mux_ = mux_;
  return h;
}

bool IsMuxDestination(std::string_view host) { return host == kMuxDestination; }

asio::awaitable<void> ServeMux(constant::TunnelPtr tunnel, constant::Type type,
                               inbound::Additions additions, net::ConnPtr conn,
                               net::Socksaddr destination) {
  ListenerConfig cfg;
  cfg.Tunnel = std::move(tunnel);
  cfg.Type = type;
  cfg.Additions = std::move(additions);
  auto h = std::make_shared<ListenerHandler>(std::move(cfg));
  InboundMetadata md{"", conn->RemoteAddr(), std::move(destination)};
  auto r = co_await h->NewConnection(nullptr, conn, std::move(md));
  if (!r) {
    log::Debugln("[Mux] carrier from {} ended: {}", conn->RemoteAddr().String(),
                 r.error().Message());
  }
  (void)conn->Close();
}

asio::awaitable<Result<void>> ListenerHandler::ParseSpecialFqdn(ContextPtr ctx, net::ConnPtr conn,
                                                                InboundMetadata md) {
  const std::string& host = md.Destination.fqdn;
  if (host == kMuxDestination) {
    auto self = shared_from_this();
    net::Socksaddr source = md.Source;
    // Named, not temporaries: the handlers outlive this call's full
    // expression inside the coroutine frame.
    mux::Service::StreamHandler on_stream =
        [self, ctx, source](net::ConnPtr c, net::Socksaddr dest) -> asio::awaitable<void> {
          InboundMetadata md{"", source, std::move(dest)};
          (void)co_await self->NewConnection(ctx, std::move(c), std::move(md));
        };
    mux::Service::PacketHandler on_packet =
        [self, ctx, source](net::PacketConnPtr pc, net::Socksaddr dest) -> asio::awaitable<void> {
          InboundMetadata md{"", source, std::move(dest)};
          (void)co_await self->NewPacketConnection(ctx, std::move(pc), std::move(md));
        };
    co_return co_await mux_->NewConnection(std::move(conn), on_stream, on_packet);
  }
  if (host == kVmessMuxDestination) {
    auto self = shared_from_this();
    net::Socksaddr source = md.Source;
    vmess::MuxCoolStreamHandler on_stream =
        [self, ctx, source](net::ConnPtr c, net::Socksaddr dest) -> asio::awaitable<void> {
          InboundMetadata md{"", source, std::move(dest)};
          (void)co_await self->NewConnection(ctx, std::move(c), std::move(md));
        };
    // An XUDP client that names its global ID keeps its flow (and so its
    // public port) across its Mux.Cool connections.
    // Scoped by the client's credentials, so that one client cannot join
    // another's flow by naming its ID (users without a name included).
    std::string user;
    if (ctx) {
      if (const auto* s = ctx->ValueAs<std::string>(kFlowScopeKey)) {
        user = *s;
      } else if (const auto* u = ctx->ValueAs<std::string>(kUserKey)) {
        user = *u;
      }
    }
    vmess::MuxCoolPacketHandler on_packet =
        [self, ctx, source, user](net::PacketConnPtr pc, net::Socksaddr dest,
                                  std::optional<vmess::XUDPGlobalID> gid) -> asio::awaitable<void> {
          InboundMetadata md{"", source, std::move(dest)};
          std::string flow = gid ? XUDPFlowID(user, *gid) : std::string();
          (void)co_await self->NewPacketConnection(ctx, std::move(pc), std::move(md),
                                                   std::move(flow));
        };
    co_return co_await vmess::ServeMuxCool(std::move(conn), on_stream, on_packet);
  }
  if (host == kUoTV2Destination) {
    auto req = co_await uot::ReadRequest(*conn);
    if (!req) co_return Result<void>(Unexpected(Wrap(req.error(), "read UoT request")));
    md.Destination = req->destination;
    // In connect mode every datagram goes to the request's destination;
    // otherwise each frame carries its own address.
    auto pc = req->is_connect ? uot::NewConnectConn(std::move(conn), req->destination, false)
                              : uot::NewConn(std::move(conn), req->destination, false);
    co_return co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
  }
  if (host == kUoTV1Destination) {
    md.Destination = net::Socksaddr{netip::Addr::From4({0, 0, 0, 0}), {}, 0};
    auto pc = uot::NewConn(std::move(conn), net::Socksaddr{}, /*lazy_request=*/false);
    co_return co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
  }
  co_return Result<void>(Unexpected(Error("not special fqdn")));
}

asio::awaitable<Result<void>> ListenerHandler::NewConnection(ContextPtr ctx, net::ConnPtr conn,
                                                             InboundMetadata md) {
  if (IsSpecialFqdn(md.Destination.fqdn)) {
    co_return co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(md));
  }
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Type = cfg_.Type;
  m->RawSrcAddr = RawAddr(md.Source);
  m->RawDstAddr = RawAddr(md.Destination);
  inbound::WithDstAddr(md.Destination)(*m);
  inbound::WithSrcAddr(md.Source)(*m);
  inbound::WithInAddr(conn->LocalAddr())(*m);
  inbound::Apply(*m, cfg_.Additions);
  inbound::Apply(*m, ContextAdditions(ctx));
  cfg_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_return Result<void>{};
}

void ListenerHandler::HandlePacket(const ContextPtr& ctx, constant::UDPPacketPtr packet,
                                   net::Socksaddr src, net::Socksaddr dst,
                                   std::optional<net::Socksaddr> in_addr) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  m->Type = cfg_.Type;
  m->RawSrcAddr = RawAddr(src);
  m->RawDstAddr = RawAddr(dst);
  inbound::WithDstAddr(dst)(*m);
  inbound::WithSrcAddr(src)(*m);
  if (in_addr) inbound::WithInAddr (*in_addr)(*m);
  inbound::Apply(*m, cfg_.Additions);
  inbound::Apply(*m, ContextAdditions(ctx));
  cfg_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
}

std::string XUDPFlowID(std::string_view user, std::span<const uint8_t, 8> global_id) {
  std::vector<uint8_t> in(user.begin(), user.end());
  in.push_back(0);
  in.insert(in.end(), global_id.begin(), global_id.end());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(in.data(), in.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "xudp-";
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

asio::awaitable<Result<void>> ListenerHandler::NewPacketConnection(ContextPtr ctx,
                                                                   net::PacketConnPtr pc,
                                                                   InboundMetadata md,
                                                                   std::string flow_id) {
  // Every datagram carries its own address inside the packet stream.
  if (md.Destination.fqdn == kPacketAddrDestination) pc = vmess::NewPacketAddrConn(std::move(pc));
  // The engine keys flows by the text of the packet's client address: a
  // fresh identity per packet connection keeps two connections from one
  // client address apart.
  const net::Socksaddr flow = net::Socksaddr::FromFqdn(
      flow_id.empty() ? utils::NewV4().String() : std::move(flow_id), md.Source.port);
  auto holder = std::make_shared<WriterHolder>();
  holder->writer = pc;
  std::optional<net::Socksaddr> in_addr = pc->LocalAddr();
  if (ctx) {
    if (const auto* a = ctx->ValueAs<net::Socksaddr>(kInAddrKey)) in_addr = *a;
  }
  Error err("");
  for (;;) {
    std::vector<uint8_t> buf(net::kPacketBufferSize);
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      err = r.error();
      break;
    }
    buf.resize(r->n);
    auto p = std::make_shared<Packet>(holder, flow, in_addr, std::move(buf));
    HandlePacket(ctx, std::move(p), md.Source, r->from, in_addr);
  }
  {
    std::lock_guard lk(holder->mu);
    holder->writer.reset();
  }
  (void)pc->Close();
  if (ShouldIgnorePacketError(err)) co_return Result<void>{};
  co_return Result<void>(Unexpected(err));
}

void ListenerHandler::NewPacket(ContextPtr ctx, std::vector<uint8_t> data, InboundMetadata md,
                                net::PacketConnPtr writer) {
  auto holder = std::make_shared<WriterHolder>();
  std::optional<net::Socksaddr> in_addr;
  if (writer && writer->LocalAddr().IsValid()) in_addr = writer->LocalAddr();
  holder->writer = std::move(writer);
  auto p = std::make_shared<Packet>(holder, md.Source, in_addr, std::move(data));
  HandlePacket(ctx, std::move(p), md.Source, md.Destination, in_addr);
}

void ListenerHandler::NewError(const Error& err) {
  log::Warnln("{} listener get error: {}", constant::String(cfg_.Type), err.Message());
}

asio::awaitable<void> ListenerHandler::HandleSocket(socks5::Addr target, net::ConnPtr conn,
                                                    inbound::Additions additions) {
  auto m = inbound::NewSocket(target, *conn, cfg_.Type, cfg_.Additions);
  if (IsSpecialFqdn(m->Host)) {
    auto ctx = Context::WithValue(Background(), std::string(kAdditionsKey), additions);
    InboundMetadata md = ConvertMetadata(*m);
    auto r = co_await ParseSpecialFqdn(ctx, conn, std::move(md));
    if (!r) (void)conn->Close();
    co_return;
  }
  inbound::Apply(*m, additions);
  cfg_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

InboundMetadata ConvertMetadata(const Metadata& m) {
  InboundMetadata out;
  out.Protocol = std::string(constant::String(m.Type));
  out.Source = net::Socksaddr{m.SrcIP, {}, m.SrcPort};
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
  if (auto ip = netip::Addr::Parse(host)) {
    out.Destination = net::Socksaddr{*ip, {}, m.DstPort};
  } else {
    out.Destination = net::Socksaddr::FromFqdn(host, m.DstPort);
  }
  return out;
}

Result<net::ConnPtr> Dialer::DialContext(ContextPtr, std::string_view network,
                                         const net::Socksaddr& destination) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Unexpected(Errorf("unsupported network {}", network));
  }
  return inner::HandleTcp(t_, destination.String(), proxy_);
}

Result<net::PacketConnPtr> Dialer::ListenPacket(ContextPtr, const net::Socksaddr&) const {
  return Unexpected(Error("unsupported ListenPacket"));
}

}  // namespace quarl::handler
