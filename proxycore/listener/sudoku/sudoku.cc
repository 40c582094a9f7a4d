#include "proxycore/listener/sudoku/sudoku.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "proxycore/listener/handler/handler.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/socks5/socks5.h"
#include "proxycore/transport/sudoku/handshake.h"
#include "proxycore/transport/sudoku/mux.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"
#include "proxycore/transport/sudoku/tables.h"
#include "proxycore/transport/sudoku/tunnel_front.h"
#include "proxycore/transport/sudoku/uot.h"

namespace quarl::sudokuin {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

template <typename T>
ordered_json Opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A datagram of a UDP-over-TCP session; replies go back framed on the same
// stream.
class uotPacket final : public constant::UDPPacket {
 public:
  uotPacket(std::vector<uint8_t> payload, std::shared_ptr<sudoku::UoTPacketConn> writer,
            net::Socksaddr remote)
      : payload_(std::move(payload)), writer_(std::move(writer)), remote_(std::move(remote)) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override { std::vector<uint8_t>().swap(payload_); }
  net::Socksaddr LocalAddr() const override { return remote_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr from) override {
    co_return co_await writer_->WriteTo(data, from);
  }

 private:
  std::vector<uint8_t> payload_;
  const std::shared_ptr<sudoku::UoTPacketConn> writer_;
  const net::Socksaddr remote_;
};

}  // namespace

std::string SudokuServer::String() const {
  return ordered_json{{"Enable", Enable},
                      {"Listen", Listen},
                      {"Key", Key},
                      {"AEADMethod", AEADMethod},
                      {"PaddingMin", Opt(PaddingMin)},
                      {"PaddingMax", Opt(PaddingMax)},
                      {"TableType", TableType},
                      {"HandshakeTimeoutSeconds", Opt(HandshakeTimeout)},
                      {"EnablePureDownlink", Opt(EnablePureDownlink)},
                      {"CustomTable", CustomTable},
                      {"CustomTables", CustomTables},
                      {"DisableHTTPMask", DisableHTTPMask},
                      {"HTTPMaskMode", HTTPMaskMode},
                      {"PathRoot", PathRoot},
                      {"MuxOption",
                       {{"Padding", MuxOption.Padding},
                        {"Brutal",
                         {{"Enabled", MuxOption.Brutal.Enabled},
                          {"Up", MuxOption.Brutal.Up},
                          {"Down", MuxOption.Brutal.Down}}}}}}
      .dump();
}

Result<sudoku::ProtocolConfig> BuildConfig(const SudokuServer& s) {
  std::string tableType = sudoku::obfs::ToLowerASCII(s.TableType);
  if (tableType.empty()) tableType = "prefer_ascii";
  auto tables = sudoku::NewTablesWithCustomPatterns(s.Key, tableType, s.CustomTable, s.CustomTables);
  if (!tables) return Unexpected(tables.error());
  // Bounds far outside 0..100 stay outside it, so validation still refuses them.
  auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1000, 1000)); };
  int lo = s.PaddingMin ? clamp(*s.PaddingMin) : 10, hi = s.PaddingMax ? clamp(*s.PaddingMax) : 30;
  if (s.PaddingMax && !s.PaddingMin && hi < lo) lo = hi;
  if (s.PaddingMin && !s.PaddingMax && hi < lo) hi = lo;
  sudoku::ProtocolConfig c;
  c.Key = s.Key;
  c.AEADMethod = s.AEADMethod.empty() ? "chacha20-poly1305" : s.AEADMethod;
  c.PaddingMin = lo;
  c.PaddingMax = hi;
  c.EnablePureDownlink = s.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds =
      s.HandshakeTimeout ? static_cast<int>(std::clamp<int64_t>(*s.HandshakeTimeout, -1, 1 << 20)) : 5;
  c.DisableHTTPMask = s.DisableHTTPMask;
  c.HTTPMaskMode = s.HTTPMaskMode;
  c.HTTPMaskPathRoot = std::string(sudoku::obfs::TrimWhiteSpace(s.PathRoot));
  if (tables->size() == 1) {
    c.Table = (*tables)[0];
  } else {
    c.Tables = std::move(*tables);
  }
  return c;
}

struct Listener::State {
  sudoku::ProtocolConfig cfg;
  std::shared_ptr<sudoku::HTTPMaskTunnelServer> front;
  constant::TunnelPtr tunnel;
  handler::ListenerHandlerPtr handler;
  inbound::Additions additions;

  asio::awaitable<void> Serve(net::ConnPtr c);
  asio::awaitable<void> ServeMultiplex(net::ConnPtr c);
  asio::awaitable<void> ServeUoT(net::ConnPtr c, net::Socksaddr remote);
};

asio::awaitable<void> Listener::State::Serve(net::ConnPtr c) {
  const net::Socksaddr remote = c->RemoteAddr();
  auto w = co_await front->WrapConn(c);
  if (!w) {
    (void)c->Close();
    co_return;
  }
  if (w->handled) co_return;
  net::ConnPtr stream = w->conn ? w->conn : c;
  const sudoku::ProtocolConfig* use = w->cfg ? &*w->cfg : &cfg;
  auto s = co_await sudoku::ServerHandshake(stream, use);
  if (!s) {
    log::Debugln("[Sudoku] handshake from {} failed: {}", remote.String(), s.error().Message());
    (void)stream->Close();
    if (stream != c) (void)c->Close();
    co_return;
  }
  switch (s->Type) {
    case sudoku::SessionType::kTCP: {
      auto target = socks5::ParseAddr(s->Target);
      if (!target) {
        (void)s->Conn->Close();
        co_return;
      }
      co_await handler->HandleSocket(*target, s->Conn, additions);
      co_return;
    }
    case sudoku::SessionType::kUoT:
      co_await ServeUoT(s->Conn, remote);
      co_return;
    case sudoku::SessionType::kMultiplex:
      co_await ServeMultiplex(s->Conn);
      co_return;
  }
}

asio::awaitable<void> Listener::State::ServeMultiplex(net::ConnPtr c) {
  auto ms = co_await sudoku::AcceptMultiplexServer(c);
  if (!ms) {
    (void)c->Close();
    co_return;
  }
  for (;;) {
    auto a = co_await (*ms)->AcceptTCP();
    if (!a) break;
    auto target = socks5::ParseAddr(a->target);
    if (!target) {
      (void)a->stream->Close();
      continue;
    }
    asio::co_spawn(
        a->stream->GetExecutor(),
        [h = handler, t = *target, st = a->stream, add = additions]() -> asio::awaitable<void> {
          co_await h->HandleSocket(t, st, add);
        },
        asio::detached);
  }
  (void)(*ms)->Close();
}

asio::awaitable<void> Listener::State::ServeUoT(net::ConnPtr c, net::Socksaddr remote) {
  auto writer = std::make_shared<sudoku::UoTPacketConn>(c);
  for (;;) {
    auto d = co_await sudoku::ReadDatagram(*c);
    if (!d) {
      if (!d.error().Is(ErrEOF)) log::Debugln("[Sudoku][UoT] session closed: {}", d.error().Message());
      break;
    }
    auto target = socks5::ParseAddr(d->addr);
    if (!target) {
      log::Debugln("[Sudoku][UoT] drop invalid target: {}", d->addr);
      continue;
    }
    auto pkt = std::make_shared<uotPacket>(std::move(d->payload), writer, remote);
    auto m = inbound::NewPacket(*target, *pkt, constant::Type::kSudoku, additions);
    tunnel->HandleUDPPacket(pkt, m);
  }
  (void)c->Close();
}

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  if (closed_.exchange(true)) return {};
  if (l_) return l_->Close();
  return {};
}

std::string Listener::Address() const { return l_ && !closed_ ? l_->Address() : ""; }

const sudoku::ProtocolConfig& Listener::config() const { return st_->cfg; }

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions,
                        SudokuServer server, asio::any_io_executor ex) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-SUDOKU"), inbound::WithSpecialRules("")};
  }
  auto h = handler::NewListenerHandler({.Tunnel = tunnel,
                                        .Type = constant::Type::kSudoku,
                                        .Additions = additions,
                                        .UDPTimeout = std::chrono::nanoseconds{0},
                                        .MuxOption = server.MuxOption});
  if (!h) return Unexpected(h.error());
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  auto tcp = inbound::ListenContext(ex, "tcp", server.Listen);
  if (!tcp) return Unexpected(tcp.error());
  auto cfg = BuildConfig(server);
  if (!cfg) {
    (void)(*tcp)->Close();
    return Unexpected(cfg.error());
  }
  auto st = std::make_shared<Listener::State>();
  st->cfg = std::move(*cfg);
  st->front = sudoku::NewHTTPMaskTunnelServer(&st->cfg);
  st->tunnel = std::move(tunnel);
  st->handler = *h;
  st->additions = std::move(additions);
  auto l = ListenerPtr(new Listener());
  l->st_ = st;
  l->addr_ = server.Listen;
  l->l_ = listener::StreamListener::Start(*tcp, server.Listen, [st](net::ConnPtr c) {
    asio::co_spawn(
        c->GetExecutor(), [st, c]() -> asio::awaitable<void> { co_await st->Serve(c); },
        asio::detached);
  });
  return l;
}

}  // namespace quarl::sudokuin
