#include "proxycore/transport/sudoku/handshake.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/sudoku/crypto/aead_conn.h"
#include "proxycore/transport/sudoku/crypto/keys.h"
#include "proxycore/transport/sudoku/http_mask.h"
#include "proxycore/transport/sudoku/obfs.h"
#include "proxycore/transport/sudoku/obfs/httpmask/mask.h"

namespace quarl::sudoku {

namespace {

int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<UnixClock> g_clock{nullptr};

int64_t UnixNow() {
  UnixClock c = g_clock.load(std::memory_order_relaxed);
  return c ? c() : SystemUnixNow();
}

int64_t BlockTime(std::span<const uint8_t, 16> b) {
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | b[i];
  return static_cast<int64_t>(t);
}

bool Skewed(int64_t block_time, int64_t now) {
  int64_t d = now - block_time;
  return d > kMaxSkewSeconds || d < -kMaxSkewSeconds;
}

// A fixed list of bytes as a connection: what a trial decode reads.
class readOnlyConn final : public net::Conn {
 public:
  readOnlyConn(std::span<const uint8_t> data, asio::any_io_executor ex) : data_(data), ex_(ex) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    if (off_ >= data_.size()) co_return Unexpected(ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return Unexpected(net::deadline::ErrClosedPipe);
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  std::span<const uint8_t> data_;
  size_t off_ = 0;
  asio::any_io_executor ex_;
};

std::vector<obfs::TablePtr> Candidates(const ProtocolConfig& cfg) {
  if (!cfg.Tables.empty()) return cfg.Tables;
  if (cfg.Table) return {cfg.Table};
  return {};
}

std::vector<uint8_t> drainBuffered(net::BufferedConn& r) {
  auto held = r.BufferedBytes();
  std::vector<uint8_t> out(held.begin(), held.end());
  r.Consume(held.size());
  return out;
}

bool NeedsMore(const Error& e) { return e.Is(ErrEOF) || e.Is(ErrUnexpectedEOF); }

asio::awaitable<Result<void>> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  auto w = co_await c.Write(b);
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

}  // namespace

void SetUnixClockForTesting(UnixClock clock) { g_clock.store(clock); }

asio::awaitable<Result<size_t>> preBufferedConn::Read(std::span<uint8_t> out) {
  if (off < buf.size()) {
    size_t n = std::min(out.size(), buf.size() - off);
    std::memcpy(out.data(), buf.data() + off, n);
    off += n;
    if (off == buf.size()) {
      buf.clear();
      buf.shrink_to_fit();
      off = 0;
    }
    co_return n;
  }
  if (!inner_) co_return Unexpected(ErrEOF);
  co_return co_await inner_->Read(out);
}

std::array<uint8_t, 16> buildHandshakePayload(std::string_view key, std::optional<int64_t> now) {
  std::array<uint8_t, 16> out{};
  uint64_t t = static_cast<uint64_t>(now.value_or(UnixNow()));
  for (int i = 7; i >= 0; --i, t >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(t);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  if (auto raw = KeyPairBytes(key)) {
    SHA256(raw->data(), raw->size(), digest);
  } else {
    SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  }
  std::copy_n(digest, 8, out.begin() + 8);
  return out;
}

Result<obfs::TablePtr> pickClientTable(const ProtocolConfig& cfg) {
  auto c = Candidates(cfg);
  if (c.empty()) return Unexpected(Error("no table configured"));
  if (c.size() == 1) return c[0];
  uint8_t b = 0;
  if (RAND_bytes(&b, 1) != 1) {
    return Unexpected(Error("random table pick failed: random source unavailable"));
  }
  return c[b % c.size()];
}

asio::awaitable<Result<net::ConnPtr>> ClientHandshakeWithOptions(net::ConnPtr c,
                                                                 const ProtocolConfig* cfg,
                                                                 std::string_view strategy) {
  if (!cfg) co_return Unexpected(Error("config is required"));
  if (auto v = cfg->Validate(); !v) {
    co_return Unexpected(Wrapf(v.error(), "invalid config: {}", v.error().Message()));
  }
  if (!cfg->DisableHTTPMask) {
    auto w = co_await WriteHTTPMaskHeader(*c, cfg->ServerAddress, cfg->HTTPMaskPathRoot, strategy);
    if (!w) co_return Unexpected(Wrapf(w.error(), "write http mask failed: {}", w.error().Message()));
  }
  auto table = pickClientTable(*cfg);
  if (!table) co_return Unexpected(table.error());
  auto obfsConn = buildClientObfsConn(c, *cfg, *table);
  auto aead = NewAEADConn(obfsConn, ClientAEADSeed(cfg->Key), cfg->AEADMethod);
  if (!aead) {
    co_return Unexpected(Wrapf(aead.error(), "setup crypto failed: {}", aead.error().Message()));
  }
  auto block = buildHandshakePayload(cfg->Key);
  if (auto w = co_await WriteAll(**aead, block); !w) {
    (void)c->Close();
    co_return Unexpected(Wrapf(w.error(), "send handshake failed: {}", w.error().Message()));
  }
  const uint8_t mode = cfg->EnablePureDownlink ? kDownlinkPure : kDownlinkPacked;
  if (auto w = co_await WriteAll(**aead, std::span(&mode, 1)); !w) {
    (void)c->Close();
    co_return Unexpected(Wrapf(w.error(), "send downlink mode failed: {}", w.error().Message()));
  }
  co_return *aead;
}

asio::awaitable<Result<void>> probeHandshakeBytes(std::span<const uint8_t> bytes,
                                                  const ProtocolConfig& cfg,
                                                  const obfs::TablePtr& table,
                                                  asio::any_io_executor ex) {
  auto ro = std::make_shared<readOnlyConn>(bytes, ex);
  auto obfsConn = buildServerObfsConn(ro, cfg, table);
  auto aead = NewAEADConn(obfsConn, cfg.Key, cfg.AEADMethod);
  if (!aead) co_return Unexpected(aead.error());
  std::array<uint8_t, 16> block;
  if (auto r = co_await net::io::ReadFull(**aead, block); !r) co_return Unexpected(r.error());
  if (Skewed(BlockTime(block), UnixNow())) co_return Unexpected(Error("timestamp skew/replay detected"));
  uint8_t mode = 0;
  if (auto r = co_await net::io::ReadFull(**aead, std::span(&mode, 1)); !r) {
    co_return Unexpected(r.error());
  }
  if (mode != (cfg.EnablePureDownlink ? kDownlinkPure : kDownlinkPacked)) {
    co_return Unexpected(Error("downlink mode mismatch"));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<ProbeResult>> selectTableByProbe(
    net::BufferedConn& r, const ProtocolConfig& cfg, const std::vector<obfs::TablePtr>& tables) {
  if (tables.empty()) co_return Unexpected(Error("no table candidates"));
  if (tables.size() >= 256) {
    co_return Unexpected(Errorf("too many table candidates: {}", tables.size()));
  }
  ProbeResult out;
  out.bytes = drainBuffered(r);
  if (tables.size() == 1) {
    out.table = tables[0];
    co_return out;
  }
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    bool more = false;
    for (const auto& t : tables) {
      auto p = co_await probeHandshakeBytes(out.bytes, cfg, t, r.GetExecutor());
      if (p) {
        auto rest = drainBuffered(r);
        out.bytes.insert(out.bytes.end(), rest.begin(), rest.end());
        out.table = t;
        co_return out;
      }
      if (NeedsMore(p.error())) more = true;
    }
    if (!more) co_return Unexpected(Error("handshake table selection failed"));
    if (out.bytes.size() >= kMaxProbeBytes) {
      co_return Unexpected(Errorf("handshake probe exceeded {} bytes", kMaxProbeBytes));
    }
    auto n = co_await r.Read(chunk);
    if (!n) {
      co_return Unexpected(Wrapf(n.error(), "handshake probe read failed: {}", n.error().Message()));
    }
    out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
  }
}

asio::awaitable<Result<ServerSession>> ServerHandshake(net::ConnPtr raw, const ProtocolConfig* cfg) {
  if (!cfg) co_return Unexpected(Error("config is required"));
  if (auto v = cfg->Validate(); !v) {
    co_return Unexpected(Wrapf(v.error(), "invalid config: {}", v.error().Message()));
  }
  const int timeout = cfg->HandshakeTimeoutSeconds > 0 ? cfg->HandshakeTimeoutSeconds : 5;
  (void)raw->SetReadDeadline(net::Clock::now() + std::chrono::seconds(timeout));
  auto br = std::make_shared<net::BufferedConn>(raw, 4096);
  if (!cfg->DisableHTTPMask) {
    auto p = co_await br->Peek(4);
    if (!p.err && httpmask::LooksLikeHTTPRequestStart(p.bytes)) {
      auto h = co_await httpmask::ConsumeHeader(*br);
      if (!h) co_return Unexpected(Wrapf(h.error(), "invalid http header: {}", h.error().Message()));
    }
  }
  auto probe = co_await selectTableByProbe(*br, *cfg, Candidates(*cfg));
  if (!probe) co_return Unexpected(probe.error());

  auto replay = std::make_shared<preBufferedConn>(raw, std::move(probe->bytes));
  auto obfsConn = buildServerObfsConn(replay, *cfg, probe->table);
  auto made = NewAEADConn(obfsConn, cfg->Key, cfg->AEADMethod);
  if (!made) co_return Unexpected(Wrapf(made.error(), "crypto setup failed: {}", made.error().Message()));
  net::ConnPtr aead = *made;
  auto fail = [&](Error e) -> Result<ServerSession> {
    (void)aead->Close();
    return Unexpected(std::move(e));
  };

  std::array<uint8_t, 16> block;
  if (auto r = co_await net::io::ReadFull(*aead, block); !r) {
    co_return fail(Wrapf(r.error(), "read handshake failed: {}", r.error().Message()));
  }
  if (Skewed(BlockTime(block), UnixNow())) co_return fail(Error("timestamp skew detected"));
  ServerSession s;
  for (size_t i = 8; i < 16; ++i) s.UserHash += fmt::format("{:02x}", block[i]);

  uint8_t mode = 0;
  if (auto r = co_await net::io::ReadFull(*aead, std::span(&mode, 1)); !r) {
    co_return fail(Wrapf(r.error(), "read downlink mode failed: {}", r.error().Message()));
  }
  const uint8_t want = cfg->EnablePureDownlink ? kDownlinkPure : kDownlinkPacked;
  if (mode != want) {
    co_return fail(Errorf("downlink mode mismatch: client={} server={}", mode, want));
  }
  uint8_t first = 0;
  if (auto r = co_await net::io::ReadFull(*aead, std::span(&first, 1)); !r) {
    co_return fail(Wrapf(r.error(), "read first byte failed: {}", r.error().Message()));
  }
  if (first == kMultiplexMarker) {
    (void)raw->SetReadDeadline({});
    s.Conn = aead;
    s.Type = SessionType::kMultiplex;
    co_return s;
  }
  if (first == kUoTMarker) {
    uint8_t version = 0;
    if (auto r = co_await net::io::ReadFull(*aead, std::span(&version, 1)); !r) {
      co_return fail(Wrapf(r.error(), "read uot version failed: {}", r.error().Message()));
    }
    if (version != kUoTVersion) co_return fail(Errorf("unsupported uot version: {}", version));
    (void)raw->SetReadDeadline({});
    s.Conn = aead;
    s.Type = SessionType::kUoT;
    co_return s;
  }
  auto conn = std::make_shared<preBufferedConn>(aead, std::vector<uint8_t>{first});
  auto target = co_await DecodeAddress(*conn);
  if (!target) {
    co_return fail(Wrapf(target.error(), "read target address failed: {}", target.error().Message()));
  }
  (void)raw->SetReadDeadline({});
  log::Debugln("[Sudoku] incoming TCP session target: {}", *target);
  s.Conn = conn;
  s.Type = SessionType::kTCP;
  s.Target = std::move(*target);
  co_return s;
}

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return Unexpected(Errorf("address {}: missing port in address", hostport));
  unsigned port = 0;
  const char* end = hp->port.data() + hp->port.size();
  auto [p, ec] = std::from_chars(hp->port.data(), end, port);
  if (hp->port.empty() || ec != std::errc{} || p != end || port > 65535) {
    return Unexpected(Errorf("strconv.ParseUint: parsing \"{}\": invalid port", hp->port));
  }
  std::vector<uint8_t> out;
  if (auto ip = netip::Addr::Parse(hp->host)) {
    netip::Addr a = ip->Unmap();
    if (a.Is4()) {
      out.push_back(0x01);
      auto b = a.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(0x04);
      auto b = a.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    if (hp->host.size() > 255) return Unexpected(Error("domain too long"));
    out.push_back(0x03);
    out.push_back(static_cast<uint8_t>(hp->host.size()));
    out.insert(out.end(), hp->host.begin(), hp->host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

asio::awaitable<Result<std::string>> DecodeAddress(net::Conn& r) {
  uint8_t type = 0;
  if (auto e = co_await net::io::ReadFull(r, std::span(&type, 1)); !e) co_return Unexpected(e.error());
  std::string host;
  switch (type) {
    case 0x01: {
      std::array<uint8_t, 4> b;
      if (auto e = co_await net::io::ReadFull(r, b); !e) co_return Unexpected(e.error());
      host = netip::Addr::From4(b).String();
      break;
    }
    case 0x04: {
      std::array<uint8_t, 16> b;
      if (auto e = co_await net::io::ReadFull(r, b); !e) co_return Unexpected(e.error());
      host = netip::Addr::From16(b).String();
      break;
    }
    case 0x03: {
      uint8_t n = 0;
      if (auto e = co_await net::io::ReadFull(r, std::span(&n, 1)); !e) co_return Unexpected(e.error());
      host.resize(n);
      if (n > 0) {
        auto e = co_await net::io::ReadFull(
            r, std::span(reinterpret_cast<uint8_t*>(host.data()), host.size()));
        if (!e) co_return Unexpected(e.error());
      }
      break;
    }
    default:
      co_return Unexpected(Errorf("unknown address type: {}", type));
  }
  std::array<uint8_t, 2> pb;
  if (auto e = co_await net::io::ReadFull(r, pb); !e) co_return Unexpected(e.error());
  co_return netip::JoinHostPort(host, std::to_string(pb[0] << 8 | pb[1]));
}

}  // namespace quarl::sudoku
