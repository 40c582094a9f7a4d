#include "proxycore/transport/mux/mux.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/mux/h2mux.h"
#include "proxycore/transport/mux/smux.h"
#include "proxycore/transport/mux/yamux.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::mux {

namespace {

uint32_t RandomBelow(uint32_t n) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
}

void AppendRandom(std::vector<uint8_t>& out, size_t n) {
  thread_local std::mt19937 rng{std::random_device{}()};
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng()));
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetU64(std::span<const uint8_t, 8> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// A wrapper that forwards everything but reads and writes.
class Wrapper : public net::Conn {
 public:
  explicit Wrapper(net::ConnPtr inner) : inner_(std::move(inner)) {}
  Result<void> Close() override { return inner_->Close(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::Conn* Upstream() const override { return inner_.get(); }

 protected:
  net::ConnPtr inner_;
};

class PaddingConn final : public Wrapper {
 public:
  using Wrapper::Wrapper;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (payload_left_ > 0) {
        auto n = co_await inner_->Read(buf.first(std::min(buf.size(), payload_left_)));
        if (!n) co_return n;
        payload_left_ -= *n;
        co_return n;
      }
      if (pad_left_ > 0) {
        if (auto r = co_await Skip(*inner_, pad_left_); !r) co_return Unexpected(r.error());
        pad_left_ = 0;
        continue;
      }
      if (frames_read_ >= kPaddingFrames) co_return co_await inner_->Read(buf);
      std::array<uint8_t, 4> h;
      if (auto r = co_await socks5::ReadFull(*inner_, h); !r) co_return Unexpected(r.error());
      ++frames_read_;
      payload_left_ = static_cast<size_t>(h[0] << 8 | h[1]);
      pad_left_ = static_cast<size_t>(h[2] << 8 | h[3]);
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size() && frames_written_ < kPaddingFrames) {
      size_t k = std::min<size_t>(buf.size() - done, 65535);
      uint16_t pad = static_cast<uint16_t>(256 + RandomBelow(512));
      std::vector<uint8_t> frame;
      frame.reserve(4 + k + pad);
      PutU16(frame, static_cast<uint16_t>(k));
      PutU16(frame, pad);
      frame.insert(frame.end(), buf.begin() + done, buf.begin() + done + k);
      AppendRandom(frame, pad);
      ++frames_written_;
      if (auto w = co_await inner_->Write(frame); !w) co_return Unexpected(w.error());
      done += k;
    }
    if (done < buf.size()) {
      if (auto w = co_await inner_->Write(buf.subspan(done)); !w) co_return w;
    }
    co_return buf.size();
  }

 private:
  int frames_read_ = 0;
  size_t payload_left_ = 0;
  size_t pad_left_ = 0;
  int frames_written_ = 0;
};

asio::awaitable<Result<void>> ReadStatus(net::Conn& c) {
  uint8_t status = 0;
  if (auto r = co_await socks5::ReadFull(c, {&status, 1}); !r) co_return r;
  if (status == 0) co_return Result<void>{};
  if (status != 1) co_return Unexpected(Errorf("mux: unknown stream status {}", status));
  auto len = co_await ReadUvarint(c);
  if (!len) co_return Unexpected(len.error());
  if (*len > kMaxMessageLen) co_return Unexpected(Error("mux: error message too long"));
  std::string msg(*len, '\0');
  if (auto r = co_await socks5::ReadFull(
          c, {reinterpret_cast<uint8_t*>(msg.data()), msg.size()});
      !r) {
    co_return r;
  }
  co_return Unexpected(Errorf("remote error: {}", msg));
}

class ClientStream final : public Wrapper {
 public:
  using Wrapper::Wrapper;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!status_read_) {
      if (auto r = co_await ReadStatus(*inner_); !r) co_return Unexpected(r.error());
      status_read_ = true;
    }
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }

 private:
  bool status_read_ = false;
};

class ServerStream final : public Wrapper {
 public:
  using Wrapper::Wrapper;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    return inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (status_sent_) co_return co_await inner_->Write(buf);
    std::vector<uint8_t> out;
    out.reserve(1 + buf.size());
    out.push_back(0);
    out.insert(out.end(), buf.begin(), buf.end());
    if (auto w = co_await inner_->Write(out); !w) co_return Unexpected(w.error());
    status_sent_ = true;
    co_return buf.size();
  }

 private:
  bool status_sent_ = false;
};

class StreamPacketConn final : public net::PacketConn {
 public:
  StreamPacketConn(net::ConnPtr c, bool per_packet_addr, net::Socksaddr dest)
      : c_(std::move(c)), per_packet_addr_(per_packet_addr), dest_(std::move(dest)) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    Packet p;
    p.from = dest_;
    if (per_packet_addr_) {
      auto a = co_await socks5::ReadAddr(*c_);
      if (!a) co_return Unexpected(a.error());
      auto sa = a->Socksaddr();
      if (!sa) co_return Unexpected(Error("mux: bad datagram address"));
      p.from = *sa;
    }
    std::array<uint8_t, 2> lb;
    if (auto r = co_await socks5::ReadFull(*c_, lb); !r) co_return Unexpected(r.error());
    size_t len = static_cast<size_t>(lb[0] << 8 | lb[1]);
    size_t k = std::min(len, buf.size());
    if (auto r = co_await socks5::ReadFull(*c_, buf.first(k)); !r) co_return Unexpected(r.error());
    if (auto r = co_await Skip(*c_, len - k); !r) co_return Unexpected(r.error());
    p.n = k;
    co_return p;
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    if (buf.size() > 65535) co_return Unexpected(Error("mux: datagram too large"));
    std::vector<uint8_t> out;
    if (per_packet_addr_) {
      auto a = socks5::ParseAddrToSocksAddr(to);
      if (!a) co_return Unexpected(Error("mux: bad datagram address"));
      out.insert(out.end(), a->begin(), a->end());
    }
    PutU16(out, static_cast<uint16_t>(buf.size()));
    out.insert(out.end(), buf.begin(), buf.end());
    if (!co_await wmu_.Lock(nullptr)) co_return Unexpected(ErrClosed);
    auto w = co_await c_->Write(out);
    wmu_.Unlock();
    if (!w) co_return Unexpected(w.error());
    co_return buf.size();
  }

  Result<void> Close() override { return c_->Close(); }
  net::Socksaddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }

 private:
  net::ConnPtr c_;
  const bool per_packet_addr_;
  const net::Socksaddr dest_;
  AsyncMutex wmu_;
};

// ---- client pool ----

class PoolClient final : public Client, public std::enable_shared_from_this<PoolClient> {
 public:
  PoolClient(ClientOptions opt, Protocol p) : opt_(std::move(opt)), protocol_(p) {}

  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx,
                                                    net::Socksaddr destination) override {
    StreamRequest req{0, std::move(destination)};
    co_return co_await OpenStream(std::move(ctx), std::move(req));
  }

  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                           net::Socksaddr destination) override {
    StreamRequest req{kFlagUDP | kFlagAddr, destination};
    auto c = co_await OpenStream(std::move(ctx), std::move(req));
    if (!c) co_return Unexpected(c.error());
    co_return NewStreamPacketConn(*c, true, std::move(destination));
  }

  void Reset() override {
    std::vector<SessionPtr> old;
    {
      std::lock_guard lk(mu_);
      old.swap(sessions_);
    }
    for (auto& s : old) s->Close();
  }

  size_t NumSessions() const override {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& s : sessions_) n += !s->IsClosed();
    return n;
  }

 private:
  asio::awaitable<Result<net::ConnPtr>> OpenStream(ContextPtr ctx, StreamRequest req) {
    auto head = EncodeStreamRequest(req);
    if (!head) co_return Unexpected(head.error());
    for (int attempt = 0;; ++attempt) {
      auto s = co_await PickSession(ctx);
      if (!s) co_return Unexpected(s.error());
      auto st = co_await (*s)->Open();
      if (!st) {
        // A carrier that went away under us: try once more on another.
        if (attempt == 0 && (*s)->IsClosed()) continue;
        co_return Unexpected(st.error());
      }
      if (auto w = co_await (*st)->Write(*head); !w) {
        (void)(*st)->Close();
        co_return Unexpected(w.error());
      }
      co_return NewClientStream(*st);
    }
  }

  asio::awaitable<Result<SessionPtr>> PickSession(const ContextPtr& ctx) {
    if (!co_await pick_mu_.Lock(nullptr)) co_return Unexpected(ErrClosed);
    auto r = co_await PickLocked(ctx);
    pick_mu_.Unlock();
    co_return r;
  }

  asio::awaitable<Result<SessionPtr>> PickLocked(const ContextPtr& ctx) {
    std::vector<SessionPtr> usable;
    {
      std::lock_guard lk(mu_);
      std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
      for (auto& s : sessions_) {
        if (s->CanOpen()) usable.push_back(s);
      }
    }
    // With Brutal each carrier sends at the full agreed rate: one carrier
    // at a time, or the rates would add up.
    if (opt_.brutal.enabled && !usable.empty()) co_return usable.front();
    std::vector<size_t> counts;
    for (auto& s : usable) counts.push_back(s->NumStreams());
    int i = ChooseSession(counts, opt_.max_connections, opt_.min_streams, opt_.max_streams);
    if (i >= 0) co_return usable[i];
    auto c = co_await opt_.dial(ctx, net::Socksaddr::FromFqdn(std::string(kDestination),
                                                              kDestinationPort));
    if (!c) co_return Unexpected(c.error());
    net::ConnPtr carrier = *c;
    const Preface want{protocol_, opt_.padding};
    auto preface = EncodePreface(want);
    if (auto w = co_await carrier->Write(preface); !w) {
      (void)carrier->Close();
      co_return Unexpected(w.error());
    }
    if (opt_.padding) carrier = NewPaddingConn(carrier);
    auto s = NewSession(protocol_, carrier, true);
    if (!s) {
      (void)carrier->Close();
      co_return Unexpected(s.error());
    }
    if (opt_.brutal.enabled) {
      if (auto b = co_await ExchangeBrutal(**s, carrier); !b) {
        (*s)->Close();
        co_return Unexpected(b.error());
      }
    }
    std::lock_guard lk(mu_);
    sessions_.push_back(*s);
    co_return *s;
  }

  asio::awaitable<Result<void>> ExchangeBrutal(Session& s, const net::ConnPtr& carrier) {
    auto st = co_await s.Open();
    if (!st) co_return Unexpected(st.error());
    const StreamRequest exchange{
        0, net::Socksaddr::FromFqdn(std::string(kBrutalExchangeDestination), 0)};
    auto req = EncodeStreamRequest(exchange);
    PutU64(*req, opt_.brutal.receive_bps);
    auto c = NewClientStream(*st);
    // New streams wait for this carrier: a server that never answers must
    // not hold them for ever.
    (void)c->SetDeadline(net::Clock::now() + kSetupTimeout);
    auto r = co_await [&]() -> asio::awaitable<Result<void>> {
      if (auto w = co_await c->Write(*req); !w) co_return Unexpected(w.error());
      uint8_t ok = 0;
      if (auto rd = co_await c->Read({&ok, 1}); !rd) co_return Unexpected(rd.error());
      if (ok == 0) {
        auto len = co_await ReadUvarint(*c);
        if (!len) co_return Unexpected(len.error());
        if (*len > kMaxMessageLen) co_return Unexpected(Error("mux: error message too long"));
        std::string msg(*len, '\0');
        if (auto rd = co_await socks5::ReadFull(
                *c, {reinterpret_cast<uint8_t*>(msg.data()), msg.size()});
            !rd) {
          co_return rd;
        }
        co_return Unexpected(Errorf("remote error: {}", msg));
      }
      std::array<uint8_t, 8> b;
      if (auto rd = co_await socks5::ReadFull(*c, b); !rd) co_return rd;
      uint64_t peer = GetU64(b);
      uint64_t rate = std::min(opt_.brutal.send_bps, peer);
      // Without the kernel's Brutal module the carrier keeps the usual
      // congestion control; the server still learnt our ceiling.
      if (auto set = SetBrutal(carrier.get(), rate); !set) {
        log::Warnln("[Mux] brutal not applied to the carrier to {}: {}",
                    carrier->RemoteAddr().String(), set.error().Message());
      }
      co_return Result<void>{};
    }();
    (void)c->Close();
    co_return r;
  }

  const ClientOptions opt_;
  const Protocol protocol_;
  mutable std::mutex mu_;
  std::vector<SessionPtr> sessions_;
  AsyncMutex pick_mu_;
};

}  // namespace

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  if (name.empty() || name == "h2mux") return Protocol::kH2Mux;
  return Unexpected(Errorf("unknown protocol: {}", name));
}

std::vector<uint8_t> EncodePreface(const Preface& p) {
  std::vector<uint8_t> out;
  if (!p.padding) return {0, static_cast<uint8_t>(p.protocol)};
  out = {1, static_cast<uint8_t>(p.protocol), 1};
  uint16_t n = static_cast<uint16_t>(256 + RandomBelow(512));
  PutU16(out, n);
  AppendRandom(out, n);
  return out;
}

asio::awaitable<Result<Preface>> ReadPreface(net::Conn& c) {
  std::array<uint8_t, 2> h;
  if (auto r = co_await socks5::ReadFull(c, h); !r) co_return Unexpected(r.error());
  if (h[0] > 1) co_return Unexpected(Errorf("mux: unsupported version {}", h[0]));
  if (h[1] > 2) co_return Unexpected(Errorf("mux: unknown protocol {}", h[1]));
  Preface p{static_cast<Protocol>(h[1]), false};
  if (h[0] == 1) {
    uint8_t flag = 0;
    if (auto r = co_await socks5::ReadFull(c, {&flag, 1}); !r) co_return Unexpected(r.error());
    if (flag > 1) co_return Unexpected(Errorf("mux: bad padding flag {}", flag));
    if (flag == 1) {
      std::array<uint8_t, 2> l;
      if (auto r = co_await socks5::ReadFull(c, l); !r) co_return Unexpected(r.error());
      if (auto r = co_await Skip(c, static_cast<size_t>(l[0] << 8 | l[1])); !r) {
        co_return Unexpected(r.error());
      }
      p.padding = true;
    }
  }
  co_return p;
}

net::ConnPtr NewPaddingConn(net::ConnPtr inner) {
  return std::make_shared<PaddingConn>(std::move(inner));
}

Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r) {
  auto a = socks5::ParseAddrToSocksAddr(r.destination);
  if (!a) return Unexpected(Errorf("mux: bad destination {}", r.destination.String()));
  std::vector<uint8_t> out;
  PutU16(out, r.flags);
  out.insert(out.end(), a->begin(), a->end());
  return out;
}

asio::awaitable<Result<StreamRequest>> ReadStreamRequest(net::Conn& c) {
  std::array<uint8_t, 2> f;
  if (auto r = co_await socks5::ReadFull(c, f); !r) co_return Unexpected(r.error());
  StreamRequest req;
  req.flags = static_cast<uint16_t>(f[0] << 8 | f[1]);
  auto a = co_await socks5::ReadAddr(c);
  if (!a) co_return Unexpected(a.error());
  auto sa = a->Socksaddr();
  if (!sa) co_return Unexpected(Error("mux: bad destination"));
  req.destination = *sa;
  co_return req;
}

void AppendUvarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

asio::awaitable<Result<uint64_t>> ReadUvarint(net::Conn& c) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = 0;
    if (auto r = co_await socks5::ReadFull(c, {&b, 1}); !r) co_return Unexpected(r.error());
    if (i == 9 && b > 1) break;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) co_return v;
  }
  co_return Unexpected(Error("mux: varint overflows"));
}

net::ConnPtr NewClientStream(net::ConnPtr stream) {
  return std::make_shared<ClientStream>(std::move(stream));
}

net::ConnPtr NewServerStream(net::ConnPtr stream) {
  return std::make_shared<ServerStream>(std::move(stream));
}

net::PacketConnPtr NewStreamPacketConn(net::ConnPtr stream, bool per_packet_addr,
                                       net::Socksaddr destination) {
  return std::make_shared<StreamPacketConn>(std::move(stream), per_packet_addr,
                                            std::move(destination));
}

Result<void> SetBrutal(net::Conn* c, uint64_t bps) {
  auto* tcp = net::Cast<net::TCPConn>(c);
  if (!tcp) return Unexpected(Error("brutal: not a TCP connection"));
  int fd = tcp->NativeHandle();
  static constexpr char kName[] = "brutal";
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof(kName) - 1) != 0) {
    return Unexpected(Wrap(Error::FromErrno(errno), "brutal: set congestion control"));
  }
  struct __attribute__((packed)) Params {
    uint64_t rate;
    uint32_t cwnd_gain;
  } p{std::max(bps, kBrutalMinSpeed), 20};
  constexpr int kTCPBrutalParams = 23301;
  if (::setsockopt(fd, IPPROTO_TCP, kTCPBrutalParams, &p, sizeof(p)) != 0) {
    return Unexpected(Wrap(Error::FromErrno(errno), "brutal: set parameters"));
  }
  return {};
}

int ChooseSession(const std::vector<size_t>& streams, int64_t max_connections,
                  int64_t min_streams, int64_t max_streams) {
  if (max_streams > 0) {
    for (size_t i = 0; i < streams.size(); ++i) {
      if (static_cast<int64_t>(streams[i]) < max_streams) return static_cast<int>(i);
    }
    return -1;
  }
  if (max_connections <= 0 && min_streams <= 0) min_streams = 8;
  if (streams.empty()) return -1;
  size_t least = static_cast<size_t>(std::min_element(streams.begin(), streams.end()) -
                                     streams.begin());
  if (static_cast<int64_t>(streams[least]) < min_streams) return static_cast<int>(least);
  if (max_connections > 0 && static_cast<int64_t>(streams.size()) >= max_connections) {
    return static_cast<int>(least);
  }
  return -1;
}

Result<ClientPtr> NewClient(ClientOptions opt) {
  auto p = ParseProtocol(opt.protocol);
  if (!p) return Unexpected(p.error());
  return std::make_shared<PoolClient>(std::move(opt), *p);
}

Result<SessionPtr> NewSession(Protocol p, net::ConnPtr carrier, bool client) {
  switch (p) {
    case Protocol::kSmux: {
      // As the layer's peers run it: no keepalive, so an idle session of a
      // silent peer lives on.
      smux::Config cfg;
      cfg.keep_alive = false;
      return client ? smux::NewClient(std::move(carrier), cfg)
                    : smux::NewServer(std::move(carrier), cfg);
    }
    case Protocol::kYamux:
      return client ? yamux::NewClient(std::move(carrier)) : yamux::NewServer(std::move(carrier));
    case Protocol::kH2Mux:
      return client ? h2mux::NewClient(std::move(carrier)) : h2mux::NewServer(std::move(carrier));
  }
  return Unexpected(Error("unknown protocol"));
}

asio::awaitable<Result<void>> Service::NewConnection(net::ConnPtr carrier, StreamHandler on_stream,
                                                     PacketHandler on_packet) const {
  const ServiceOptions opt = opt_;  // the service may go before its carriers
  (void)carrier->SetReadDeadline(net::Clock::now() + kSetupTimeout);
  auto pre = co_await ReadPreface(*carrier);
  (void)carrier->SetReadDeadline({});
  if (!pre) {
    (void)carrier->Close();
    co_return Unexpected(pre.error());
  }
  if (opt.padding && !pre->padding) {
    (void)carrier->Close();
    co_return Unexpected(Error("mux: padding required"));
  }
  auto raw = std::make_shared<CarrierState>();
  raw->conn = carrier;
  if (pre->padding) carrier = NewPaddingConn(carrier);
  auto s = NewSession(pre->protocol, carrier, false);
  if (!s) {
    (void)carrier->Close();
    co_return Unexpected(s.error());
  }
  for (;;) {
    auto st = co_await (*s)->Accept();
    if (!st) break;
    asio::co_spawn((*st)->GetExecutor(), ServeStream(opt, *st, raw, on_stream, on_packet),
                   asio::detached);
  }
  (*s)->Close();
  co_return Result<void>{};
}

asio::awaitable<void> Service::ServeStream(ServiceOptions opt, net::ConnPtr stream,
                                           std::shared_ptr<CarrierState> carrier,
                                           StreamHandler on_stream, PacketHandler on_packet) {
  auto req = co_await ReadStreamRequest(*stream);
  if (!req) {
    log::Debugln("[Mux] bad stream request: {}", req.error().Message());
    (void)stream->Close();
    co_return;
  }
  if (req->destination.fqdn == kBrutalExchangeDestination) {
    std::array<uint8_t, 8> b;
    if (auto r = co_await socks5::ReadFull(*stream, b); !r) {
      (void)stream->Close();
      co_return;
    }
    std::vector<uint8_t> out{0};
    auto fail = [&](std::string_view msg) {
      out.push_back(0);
      AppendUvarint(out, msg.size());
      out.insert(out.end(), msg.begin(), msg.end());
    };
    if (!opt.brutal.enabled) {
      fail("brutal is not enabled by the server");
    } else if (carrier->brutal_exchanged.exchange(true)) {
      fail("brutal: the carrier has had its exchange");
    } else {
      // Without the kernel's Brutal module the carrier keeps the usual
      // congestion control and the exchange still succeeds: the client
      // learns our ceiling and sends at its own rate.
      if (auto set = SetBrutal(carrier->conn.get(), std::min(opt.brutal.send_bps, GetU64(b)));
          !set) {
        log::Warnln("[Mux] brutal not applied to the carrier from {}: {}",
                    carrier->conn->RemoteAddr().String(), set.error().Message());
      }
      out.push_back(1);
      PutU64(out, opt.brutal.receive_bps);
    }
    (void)co_await stream->Write(out);
    (void)stream->Close();
    co_return;
  }
  auto conn = NewServerStream(stream);
  if (req->flags & kFlagUDP) {
    net::PacketConnPtr pc = NewStreamPacketConn(conn, req->flags & kFlagAddr, req->destination);
    co_await on_packet(std::move(pc), req->destination);
  } else {
    co_await on_stream(conn, req->destination);
  }
}

}  // namespace quarl::mux
