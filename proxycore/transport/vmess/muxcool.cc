#include "proxycore/transport/vmess/muxcool.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/transport/mux/session.h"
#include "proxycore/transport/vmess/xudp.h"

namespace quarl::vmess {

namespace asio = boost::asio;

namespace {

// Data bytes a sub-connection's writes may leave queued for the stream
// before they wait.
constexpr size_t kWriteBehind = 256 * 1024;

const Error& ErrSessionGone() {
  static const Error e("mux.cool: session closed", ErrClosed);
  return e;
}

class Session;

struct Datagram {
  std::vector<uint8_t> data;
  net::Socksaddr addr;
};

// One sub-connection: a byte stream (TCP) or a queue of datagrams (UDP).
class Sub final : public mux::StreamConn {
 public:
  Sub(std::shared_ptr<Session> s, uint16_t id, bool udp, net::Socksaddr dest);
  ~Sub() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  // End closes a sub-connection both ways.
  Result<void> CloseWrite() override { return Unexpected(ErrNoSupport); }

  asio::awaitable<Result<net::PacketConn::Packet>> ReadPacket(std::span<uint8_t> buf);
  asio::awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> buf,
                                              const net::Socksaddr& from);

  // Guarded by the session's mutex.
  mux::ByteQueue buf;
  std::deque<Datagram> packets;
  bool fin = false;     // the client sent End
  bool closed = false;  // closed here

  const uint16_t id;
  const bool udp;
  const net::Socksaddr dest;

 private:
  void CloseLocked();
  std::shared_ptr<Session> s_;
};

class SubPacketConn final : public net::PacketConn {
 public:
  explicit SubPacketConn(std::shared_ptr<Sub> sub) : sub_(std::move(sub)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    return sub_->ReadPacket(buf);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    return sub_->WritePacket(buf, to);
  }
  Result<void> Close() override { return sub_->Close(); }
  net::Socksaddr LocalAddr() const override { return sub_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return sub_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return sub_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return sub_->GetExecutor(); }

 private:
  std::shared_ptr<Sub> sub_;
};

class Session final : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(net::ConnPtr carrier) : carrier_(std::move(carrier)) {}

  void Start() {
    std::weak_ptr<Session> weak = weak_from_this();
    writer_->Start([weak](const Error& e) {
      if (auto s = weak.lock()) s->Shutdown(e);
    });
  }

  asio::awaitable<Result<void>> ReadFrames(MuxCoolStreamHandler on_stream,
                                           MuxCoolPacketHandler on_packet);

  void Shutdown(std::optional<Error> why) {
    std::vector<std::shared_ptr<Sub>> live;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      live = mux::LiveLocked(subs_);
    }
    mux::EndSession("mux.cool", *carrier_, *writer_, ErrSessionGone(), why);
    closed_ev_.Fire();
    budget_sig_.Notify();
    for (auto& st : live) st->Wake();
  }

  std::mutex& mu() { return mu_; }
  bool closed_locked() const { return closed_; }
  net::ConnPtr carrier() const { return carrier_; }

  // Queues one frame and waits only while too much is queued.
  asio::awaitable<Result<void>> WriteFrame(std::span<const uint8_t> head,
                                           std::span<const uint8_t> payload, const Sub& owner) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(ErrSessionGone());
      if (owner.closed) co_return Unexpected(ErrClosed);
      writer_->Post(head, payload);
    }
    co_await writer_->WaitBelow(kWriteBehind);
    std::lock_guard lk(mu_);
    if (closed_) co_return Unexpected(ErrSessionGone());
    co_return Result<void>{};
  }

  void PostEndLocked(uint16_t id) {
    if (closed_) return;
    if (auto h = EncodeMuxHead(id, kXUDPStatusEnd, 0, 0, nullptr, 0)) writer_->Post(*h);
  }

  // A sub-connection closed here: forget it and give its unread bytes back.
  void ForgetLocked(Sub& st) {
    mux::ForgetLocked(subs_, st.id, st);
    ReleaseLocked(st.buf.Size());
    st.buf.Clear();
    st.packets.clear();
  }
  void ReleaseLocked(size_t n) {
    if (n == 0) return;
    bool was_full = buffered_ >= kMuxCoolReceiveBudget;
    buffered_ -= std::min(buffered_, n);
    if (was_full && buffered_ < kMuxCoolReceiveBudget) budget_sig_.Notify();
  }

 private:
  const net::ConnPtr carrier_;
  std::mutex mu_;
  bool closed_ = false;
  mux::WeakStreams<Sub> subs_;
  size_t buffered_ = 0;
  mux::Signal budget_sig_;
  net::Event closed_ev_;
  std::shared_ptr<mux::FrameWriter> writer_ = std::make_shared<mux::FrameWriter>(carrier_);
};

Sub::Sub(std::shared_ptr<Session> s, uint16_t id, bool udp, net::Socksaddr dest)
    : StreamConn(s->carrier()), id(id), udp(udp), dest(std::move(dest)), s_(std::move(s)) {}

Sub::~Sub() {
  std::lock_guard lk(s_->mu());
  if (!closed) CloseLocked();
}

void Sub::CloseLocked() {
  closed = true;
  s_->ForgetLocked(*this);
  Wake();
  // After the client's End the ID is the client's again.
  if (!fin) s_->PostEndLocked(id);
}

Result<void> Sub::Close() {
  std::lock_guard lk(s_->mu());
  if (!closed) CloseLocked();
  return {};
}

asio::awaitable<Result<size_t>> Sub::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  for (;;) {
    net::EventPtr ev;
    {
      std::lock_guard lk(s_->mu());
      if (closed) co_return Unexpected(ErrClosed);
      if (!buf.Empty()) {
        size_t n = buf.Pop(out);
        s_->ReleaseLocked(n);
        co_return n;
      }
      if (fin) co_return Unexpected(ErrEOF);
      if (s_->closed_locked()) co_return Unexpected(ErrSessionGone());
      ev = readable.Current();
    }
    if (!co_await WaitRead(ev)) co_return Unexpected(ErrDeadlineExceeded);
  }
}

asio::awaitable<Result<size_t>> Sub::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (WriteDeadlinePassed()) co_return Unexpected(ErrDeadlineExceeded);
    size_t chunk = std::min(data.size() - done, kMuxCoolMaxChunk);
    auto head = EncodeMuxHead(id, kXUDPStatusKeep, kXUDPOptionData, 0, nullptr, chunk);
    if (!head) co_return Unexpected(head.error());
    auto w = co_await s_->WriteFrame(*head, data.subspan(done, chunk), *this);
    if (!w) co_return Unexpected(w.error());
    done += chunk;
  }
  co_return done;
}

asio::awaitable<Result<net::PacketConn::Packet>> Sub::ReadPacket(std::span<uint8_t> out) {
  for (;;) {
    net::EventPtr ev;
    {
      std::lock_guard lk(s_->mu());
      if (closed) co_return Unexpected(ErrClosed);
      if (!packets.empty()) {
        Datagram d = std::move(packets.front());
        packets.pop_front();
        size_t n = std::min(out.size(), d.data.size());
        if (n > 0) std::memcpy(out.data(), d.data.data(), n);
        co_return net::PacketConn::Packet{n, std::move(d.addr)};
      }
      if (fin) co_return Unexpected(ErrEOF);
      if (s_->closed_locked()) co_return Unexpected(ErrSessionGone());
      ev = readable.Current();
    }
    if (!co_await WaitRead(ev)) co_return Unexpected(ErrDeadlineExceeded);
  }
}

asio::awaitable<Result<size_t>> Sub::WritePacket(std::span<const uint8_t> data,
                                                 const net::Socksaddr& from) {
  if (data.size() > kXUDPMaxPacketSize) {
    co_return Unexpected(Errorf("packet too large: {} bytes", data.size()));
  }
  if (WriteDeadlinePassed()) co_return Unexpected(ErrDeadlineExceeded);
  // Every reply names its source: the client may have sent to many.
  auto head = EncodeMuxHead(id, kXUDPStatusKeep, kXUDPOptionData, kXUDPNetworkUDP, &from,
                            data.size());
  if (!head) co_return Unexpected(head.error());
  auto w = co_await s_->WriteFrame(*head, data, *this);
  if (!w) co_return Unexpected(w.error());
  co_return data.size();
}

asio::awaitable<void> RunStream(MuxCoolStreamHandler h, net::ConnPtr c, net::Socksaddr dest) {
  co_await h(std::move(c), std::move(dest));
}

asio::awaitable<void> RunPacket(MuxCoolPacketHandler h, net::PacketConnPtr pc,
                                net::Socksaddr dest, std::optional<XUDPGlobalID> gid) {
  co_await h(std::move(pc), std::move(dest), gid);
}

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

asio::awaitable<Result<void>> Session::ReadFrames(MuxCoolStreamHandler on_stream,
                                                  MuxCoolPacketHandler on_packet) {
  mux::CarrierReader in(*carrier_);
  std::array<uint8_t, 2> len;
  std::vector<uint8_t> meta;
  for (;;) {
    if (auto r = co_await in.ReadFull(len); !r) {
      if (r.error().Is(ErrEOF)) co_return Result<void>{};
      co_return r;
    }
    size_t meta_len = BE16(len.data());
    if (meta_len < 4 || meta_len > kMuxMaxMetaLen) {
      co_return Unexpected(Errorf("mux.cool: invalid metadata length {}", meta_len));
    }
    meta.resize(meta_len);
    if (auto r = co_await in.ReadFull(meta); !r) co_return r;
    auto m = ParseMuxMeta(meta);
    if (!m) co_return Unexpected(m.error());
    size_t data_len = 0;
    if (m->option & kXUDPOptionData) {
      if (auto r = co_await in.ReadFull(len); !r) co_return r;
      data_len = BE16(len.data());
    }

    std::shared_ptr<Sub> st;  // released after the lock
    bool fresh = false;
    std::optional<XUDPGlobalID> gid;
    if (m->has_global_id) gid = m->global_id;
    switch (m->status) {
      case kXUDPStatusNew: {
        if (!m->has_addr) co_return Unexpected(Error("mux.cool: new frame without destination"));
        if (m->network != kMuxNetworkTCP && m->network != kXUDPNetworkUDP) {
          co_return Unexpected(Errorf("mux.cool: unknown network {}", m->network));
        }
        std::shared_ptr<Sub> live;  // released after the lock
        std::lock_guard lk(mu_);
        if (closed_) co_return Result<void>{};
        // A New frame for a live ID is not a second sub-connection.
        live = mux::FindLocked(subs_, m->id);
        if (!live) {
          st = std::make_shared<Sub>(shared_from_this(), m->id, m->network == kXUDPNetworkUDP,
                                     m->addr);
          subs_[m->id] = st;
          fresh = true;
        }
        break;
      }
      case kXUDPStatusKeep: {
        std::lock_guard lk(mu_);
        st = mux::FindLocked(subs_, m->id);
        // Data for a sub-connection that is gone: tell the client it ended.
        if (!st && (m->option & kXUDPOptionData)) PostEndLocked(m->id);
        break;
      }
      case kXUDPStatusEnd: {
        if (auto r = co_await in.Skip(data_len); !r) co_return r;
        std::lock_guard lk(mu_);
        if ((st = mux::FindLocked(subs_, m->id))) {
          st->fin = true;
          subs_.erase(m->id);
          st->Wake();
        }
        continue;
      }
      default:  // KeepAlive
        if (auto r = co_await in.Skip(data_len); !r) co_return r;
        continue;
    }

    if (st && data_len > 0) {
      if (!st->udp) {
        // Never drop stream data: stop reading until the sub-connections
        // have been read below the budget.
        for (;;) {
          net::EventPtr ev;
          {
            std::lock_guard lk(mu_);
            if (closed_) co_return Result<void>{};
            if (buffered_ < kMuxCoolReceiveBudget) break;
            ev = budget_sig_.Current();
          }
          co_await net::WaitAny(ev.get(), &closed_ev_);
        }
      }
      auto data = mux::Chunk::Make(data_len);
      if (auto r = co_await in.ReadFull(data.span()); !r) co_return r;
      std::lock_guard lk(mu_);
      if (!st->closed && !st->fin) {
        if (st->udp) {
          if (st->packets.size() < kMuxCoolPacketQueue) {
            // A Keep frame without an address goes to the first destination.
            net::Socksaddr to = m->has_addr ? m->addr : st->dest;
            st->packets.push_back({std::vector<uint8_t>(data.data.get(), data.data.get() + data.size),
                                   std::move(to)});
            st->readable.Notify();
          }
        } else {
          buffered_ += data.size;
          st->buf.Push(std::move(data));
          st->readable.Notify();
        }
      }
    } else if (data_len > 0) {
      if (auto r = co_await in.Skip(data_len); !r) co_return r;
    }

    if (fresh) {
      auto ex = carrier_->GetExecutor();
      if (st->udp) {
        net::PacketConnPtr pc = std::make_shared<SubPacketConn>(st);
        asio::co_spawn(ex, RunPacket(on_packet, std::move(pc), st->dest, gid), asio::detached);
      } else {
        asio::co_spawn(ex, RunStream(on_stream, st, st->dest), asio::detached);
      }
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> ServeMuxCool(net::ConnPtr stream, MuxCoolStreamHandler on_stream,
                                           MuxCoolPacketHandler on_packet) {
  auto s = std::make_shared<Session>(std::move(stream));
  s->Start();
  auto r = co_await s->ReadFrames(std::move(on_stream), std::move(on_packet));
  s->Shutdown(r ? std::optional<Error>() : std::optional<Error>(r.error()));
  co_return r;
}

}  // namespace quarl::vmess
