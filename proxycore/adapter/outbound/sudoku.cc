#include "proxycore/adapter/outbound/sudoku.h"

#include "proxycore/common/net/packet.h"
#include "proxycore/transport/sudoku/crypto/keys.h"
#include "proxycore/transport/sudoku/handshake.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"
#include "proxycore/transport/sudoku/tables.h"
#include "proxycore/transport/sudoku/uot.h"

namespace quarl::outbound {

namespace {

std::string Norm(std::string_view s) {
  return sudoku::obfs::ToLowerASCII(sudoku::obfs::TrimWhiteSpace(s));
}

}  // namespace

const structure::Record<SudokuOption>& SudokuOption::Fields() {
  using O = SudokuOption;
  static const auto r =
      structure::Record<O>("SudokuOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port")")
          .Field("Key", &O::Key, R"(proxy:"key")")
          .Field("AEADMethod", &O::AEADMethod, R"(proxy:"aead-method,omitempty")")
          .Field("PaddingMin", &O::PaddingMin, R"(proxy:"padding-min,omitempty")")
          .Field("PaddingMax", &O::PaddingMax, R"(proxy:"padding-max,omitempty")")
          .Field("TableType", &O::TableType, R"(proxy:"table-type,omitempty")")
          .Field("EnablePureDownlink", &O::EnablePureDownlink,
                 R"(proxy:"enable-pure-downlink,omitempty")")
          .Field("HTTPMask", &O::HTTPMask, R"(proxy:"http-mask,omitempty")")
          .Field("HTTPMaskMode", &O::HTTPMaskMode, R"(proxy:"http-mask-mode,omitempty")")
          .Field("HTTPMaskTLS", &O::HTTPMaskTLS, R"(proxy:"http-mask-tls,omitempty")")
          .Field("HTTPMaskHost", &O::HTTPMaskHost, R"(proxy:"http-mask-host,omitempty")")
          .Field("PathRoot", &O::PathRoot, R"(proxy:"path-root,omitempty")")
          .Field("HTTPMaskMultiplex", &O::HTTPMaskMultiplex,
                 R"(proxy:"http-mask-multiplex,omitempty")")
          .Field("CustomTable", &O::CustomTable, R"(proxy:"custom-table,omitempty")")
          .Field("CustomTables", &O::CustomTables, R"(proxy:"custom-tables,omitempty")");
  return r;
}

std::string normalizeHTTPMaskMultiplex(std::string_view mode) {
  std::string m = Norm(mode);
  return m == "on" || m == "auto" ? m : "off";
}

bool httpTunnelModeEnabled(std::string_view mode) {
  std::string m = Norm(mode);
  return m == "stream" || m == "poll" || m == "auto";
}

std::pair<int, int> PaddingBounds(std::optional<int64_t> min, std::optional<int64_t> max) {
  // Bounds far outside 0..100 stay outside it, so validation still refuses them.
  auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1000, 1000)); };
  int lo = min ? clamp(*min) : 10, hi = max ? clamp(*max) : 30;
  if (max && !min && hi < lo) lo = hi;
  if (min && !max && lo > hi) hi = lo;
  return {lo, hi};
}

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option) {
  SudokuOption o = option;
  if (o.Server.empty()) return Unexpected(Error("server is required"));
  if (o.Port <= 0 || o.Port > 65535) return Unexpected(Errorf("invalid port: {}", o.Port));
  if (o.Key.empty()) return Unexpected(Error("key is required"));
  std::string tableType = sudoku::obfs::ToLowerASCII(o.TableType);
  if (tableType.empty()) tableType = "prefer_ascii";
  if (tableType != "prefer_ascii" && tableType != "prefer_entropy") {
    return Unexpected(Error("table-type must be prefer_ascii or prefer_entropy"));
  }
  const std::string addr = JoinAddr(o.Server, o.Port);
  sudoku::ProtocolConfig c;
  c.ServerAddress = addr;
  c.Key = o.Key;
  c.AEADMethod = "chacha20-poly1305";
  std::tie(c.PaddingMin, c.PaddingMax) = PaddingBounds(o.PaddingMin, o.PaddingMax);
  c.EnablePureDownlink = o.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds = 5;
  c.DisableHTTPMask = !o.HTTPMask;
  c.HTTPMaskMode = o.HTTPMaskMode.empty() ? "legacy" : o.HTTPMaskMode;
  c.HTTPMaskTLSEnabled = o.HTTPMaskTLS;
  c.HTTPMaskHost = o.HTTPMaskHost;
  c.HTTPMaskPathRoot = std::string(sudoku::obfs::TrimWhiteSpace(o.PathRoot));
  c.HTTPMaskMultiplex = o.HTTPMaskMultiplex.empty() ? "off" : o.HTTPMaskMultiplex;
  auto tables = sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(o.Key), tableType,
                                                    o.CustomTable, o.CustomTables);
  if (!tables) {
    return Unexpected(Wrapf(tables.error(), "build table(s) failed: {}", tables.error().Message()));
  }
  if (tables->size() == 1) {
    c.Table = (*tables)[0];
  } else {
    c.Tables = std::move(*tables);
  }
  if (!o.AEADMethod.empty()) c.AEADMethod = o.AEADMethod;
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kSudoku, true, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  return std::make_shared<Sudoku>(std::move(base), std::move(d), std::move(o), std::move(c));
}

Sudoku::Sudoku(BaseOption base, std::shared_ptr<constant::Dialer> d, SudokuOption opt,
               sudoku::ProtocolConfig conf)
    : Base(std::move(base), std::move(d)), option_(std::move(opt)), baseConf_(std::move(conf)) {}

constant::ProxyInfo Sudoku::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<void> Sudoku::Close() {
  resetMuxClient();
  resetHTTPMaskClient();
  return {};
}

Result<sudoku::HTTPMaskTunnelClientPtr> Sudoku::getOrCreateHTTPMaskClient(
    const sudoku::ProtocolConfig& cfg) {
  std::lock_guard lk(httpMaskMu_);
  if (httpMaskClient_) return httpMaskClient_;
  auto c = sudoku::NewHTTPMaskTunnelClient(cfg.ServerAddress, &cfg, tunnelDial());
  if (!c) return Unexpected(c.error());
  httpMaskClient_ = *c;
  return *c;
}

void Sudoku::resetHTTPMaskClient() {
  sudoku::HTTPMaskTunnelClientPtr old;
  {
    std::lock_guard lk(httpMaskMu_);
    old = std::move(httpMaskClient_);
    httpMaskClient_.reset();
  }
  if (old) old->CloseIdleConnections();
}

sudoku::httpmask::DialFunc Sudoku::tunnelDial() const {
  return [d = dialer_](ContextPtr ctx, std::string addr) -> asio::awaitable<Result<net::ConnPtr>> {
    auto c = co_await d->DialContext(ctx, "tcp", addr);
    if (!c) co_return Unexpected(c.error());
    co_return net::ConnPtr(*c);
  };
}

bool Sudoku::muxEnabled() const {
  return normalizeHTTPMaskMultiplex(baseConf_.HTTPMaskMultiplex) == "on" &&
         !baseConf_.DisableHTTPMask && httpTunnelModeEnabled(baseConf_.HTTPMaskMode);
}

Result<sudoku::ProtocolConfig> Sudoku::buildConfig(const constant::Metadata& m) const {
  if (m.DstPort == 0 || (m.Host.empty() && !m.DstIP.IsValid())) {
    return Unexpected(Error("invalid metadata for sudoku outbound"));
  }
  sudoku::ProtocolConfig c = baseConf_;
  c.TargetAddress = m.RemoteAddress();
  if (auto v = c.ValidateClient(); !v) return Unexpected(v.error());
  return c;
}

asio::awaitable<Result<net::ConnPtr>> Sudoku::dialAndHandshake(ContextPtr ctx,
                                                               const sudoku::ProtocolConfig& cfg) {
  sudoku::ProtocolConfig hs = cfg;
  const bool tunnel = !cfg.DisableHTTPMask && httpTunnelModeEnabled(cfg.HTTPMaskMode);
  if (tunnel) {
    // The tunnel is the camouflage: no request head inside it.
    hs.DisableHTTPMask = true;
    sudoku::httpmask::UpgradeFunc upgrade =
        [&hs](net::ConnPtr c) -> asio::awaitable<Result<net::ConnPtr>> {
      co_return co_await sudoku::ClientHandshakeWithOptions(c, &hs, "");
    };
    Result<net::ConnPtr> c = Unexpected(Error("tunnel not dialled"));
    if (normalizeHTTPMaskMultiplex(cfg.HTTPMaskMultiplex) != "off") {
      auto tc = getOrCreateHTTPMaskClient(cfg);
      if (!tc) co_return Unexpected(tc.error());
      c = co_await (*tc)->Dial(ctx, std::move(upgrade));
    } else {
      std::string server = Addr();
      sudoku::httpmask::DialFunc dial = tunnelDial();
      c = co_await sudoku::DialHTTPMaskTunnel(ctx, std::move(server), &cfg, std::move(dial),
                                              std::move(upgrade));
    }
    if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error().Message()));
    co_return *c;
  }
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) {
    co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error().Message()));
  }
  net::ConnPtr raw = *c;
  Result<net::ConnPtr> out = Unexpected(Error("handshake did not run"));
  auto shake = [&]() -> asio::awaitable<Result<void>> {
    out = co_await sudoku::ClientHandshakeWithOptions(raw, &hs, "");
    if (!out) co_return Unexpected(out.error());
    co_return Result<void>{};
  };
  if (auto r = co_await WithContextWatch(ctx, *raw, shake()); !r) {
    (void)raw->Close();
    co_return Unexpected(r.error());
  }
  co_return out;
}

asio::awaitable<Result<sudoku::MultiplexClientPtr>> Sudoku::getOrCreateMuxClient(ContextPtr ctx) {
  {
    std::lock_guard lk(muxPtrMu_);
    if (muxClient_ && !muxClient_->IsClosed()) co_return muxClient_;
  }
  co_await muxMu_.Lock();
  net::AsyncLock::Guard g{muxMu_};
  {
    std::lock_guard lk(muxPtrMu_);
    if (muxClient_ && !muxClient_->IsClosed()) co_return muxClient_;
  }
  auto c = co_await dialAndHandshake(ctx, baseConf_);
  if (!c) co_return Unexpected(c.error());
  auto mc = co_await sudoku::StartMultiplexClient(*c);
  if (!mc) {
    (void)(*c)->Close();
    co_return Unexpected(mc.error());
  }
  std::lock_guard lk(muxPtrMu_);
  muxClient_ = *mc;
  co_return *mc;
}

void Sudoku::resetMuxClient() {
  sudoku::MultiplexClientPtr old;
  {
    std::lock_guard lk(muxPtrMu_);
    old = std::move(muxClient_);
    muxClient_.reset();
  }
  if (old) (void)old->Close();
}

asio::awaitable<Result<net::ConnPtr>> Sudoku::dialMultiplex(ContextPtr ctx,
                                                            const std::string& target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto mc = co_await getOrCreateMuxClient(ctx);
    if (!mc) co_return Unexpected(mc.error());
    auto s = co_await (*mc)->Dial(ctx, target);
    if (s) co_return s;
    resetMuxClient();
  }
  co_return Unexpected(Error("multiplex open stream failed"));
}

asio::awaitable<Result<constant::ConnPtr>> Sudoku::DialContext(ContextPtr ctx,
                                                               constant::MetadataPtr m) {
  auto cfg = buildConfig(*m);
  if (!cfg) co_return Unexpected(cfg.error());
  if (muxEnabled()) {
    auto s = co_await dialMultiplex(ctx, cfg->TargetAddress);
    if (!s) co_return Unexpected(s.error());
    co_return NewConn(*s, *this);
  }
  auto c = co_await dialAndHandshake(ctx, *cfg);
  if (!c) co_return Unexpected(c.error());
  auto addr = sudoku::EncodeAddress(cfg->TargetAddress);
  if (!addr) {
    (void)(*c)->Close();
    co_return Unexpected(
        Wrapf(addr.error(), "encode target address failed: {}", addr.error().Message()));
  }
  if (auto w = co_await (*c)->Write(*addr); !w) {
    (void)(*c)->Close();
    co_return Unexpected(Wrapf(w.error(), "send target address failed: {}", w.error().Message()));
  }
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto cfg = buildConfig(*m);
  if (!cfg) co_return Unexpected(cfg.error());
  auto c = co_await dialAndHandshake(ctx, *cfg);
  if (!c) co_return Unexpected(c.error());
  const uint8_t preface[2] = {sudoku::kUoTMarker, sudoku::kUoTVersion};
  if (auto w = co_await (*c)->Write(preface); !w) {
    (void)(*c)->Close();
    co_return Unexpected(Wrapf(w.error(), "send uot preface failed: {}", w.error().Message()));
  }
  auto pc = std::make_shared<sudoku::UoTPacketConn>(*c);
  co_return NewPacketConn(net::NewThreadSafePacketConn(pc), *this);
}

}  // namespace quarl::outbound
