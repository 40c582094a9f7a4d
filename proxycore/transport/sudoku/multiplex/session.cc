#include "proxycore/transport/sudoku/multiplex/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/log/log.h"

namespace quarl::sudoku::multiplex {

namespace {

const Error& ClosedPipe() { return net::deadline::ErrClosedPipe; }

std::string trimASCII(std::span<const uint8_t> b) {
  auto ws = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t lo = 0, hi = b.size();
  while (lo < hi && ws(b[lo])) ++lo;
  while (hi > lo && ws(b[hi - 1])) --hi;
  return std::string(b.begin() + static_cast<ptrdiff_t>(lo), b.begin() + static_cast<ptrdiff_t>(hi));
}

// Fires the event of `slot` and leaves the slot empty (the next waiter
// makes a fresh one). Called under the lock guarding the slot.
net::EventPtr Take(net::EventPtr& slot) {
  net::EventPtr e = std::move(slot);
  slot.reset();
  return e;
}

net::EventPtr& Fresh(net::EventPtr& slot) {
  if (!slot) slot = std::make_shared<net::Event>();
  return slot;
}

void FireIf(const net::EventPtr& e) {
  if (e) e->Fire();
}

}  // namespace

asio::awaitable<Result<void>> WritePreface(net::Conn* w) {
  if (!w) co_return Unexpected(Error("nil writer"));
  const uint8_t p[2] = {kMarker, kVersion};
  if (auto r = co_await w->Write(p); !r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<uint8_t>> ReadVersion(net::Conn& r) {
  uint8_t v = 0;
  if (auto e = co_await net::io::ReadFull(r, std::span(&v, 1)); !e) co_return Unexpected(e.error());
  co_return v;
}

Result<void> ValidateVersion(uint8_t v) {
  if (v != kVersion) return Unexpected(Errorf("unsupported multiplex version: {}", v));
  return {};
}

// ---- stream ----

stream::stream(const SessionPtr& s, uint32_t id)
    : session_(s), id_(id), ex_(s->conn_->GetExecutor()) {}

net::Socksaddr stream::LocalAddr() const { return {netip::Addr{}, {}, 0}; }
net::Socksaddr stream::RemoteAddr() const { return {netip::Addr{}, {}, 0}; }

void stream::push(std::vector<uint8_t> data) {
  net::EventPtr wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(data));
    wake = Take(wake_);
  }
  FireIf(wake);
}

void stream::closeNoSend(std::optional<Error> err) {
  net::EventPtr wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!closeErr_) closeErr_ = err ? *err : ErrEOF;
    wake = Take(wake_);
  }
  FireIf(wake);
}

asio::awaitable<Result<size_t>> stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    net::EventPtr wait;
    {
      std::lock_guard lk(mu_);
      if (readOff_ >= readBuf_.size() && !queue_.empty()) {
        readBuf_ = std::move(queue_.front());
        queue_.pop_front();
        readOff_ = 0;
      }
      if (readOff_ < readBuf_.size()) {
        size_t n = std::min(buf.size(), readBuf_.size() - readOff_);
        std::memcpy(buf.data(), readBuf_.data() + readOff_, n);
        readOff_ += n;
        co_return n;
      }
      if (closed_) co_return Unexpected(closeErr_.value_or(ClosedPipe()));
      wait = Fresh(wake_);
    }
    co_await net::WaitAny(wait.get());
  }
}

asio::awaitable<Result<size_t>> stream::Write(std::span<const uint8_t> buf) {
  if (buf.empty()) co_return 0;
  if (session_->IsClosed()) co_return Unexpected(session_->CloseErr());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Unexpected(closeErr_.value_or(ClosedPipe()));
  }
  size_t sent = 0;
  while (sent < buf.size()) {
    size_t n = std::min(kMaxDataPayload, buf.size() - sent);
    if (auto r = co_await session_->sendFrame(frameData, id_, buf.subspan(sent, n)); !r) {
      co_return Unexpected(r.error());
    }
    sent += n;
  }
  co_return sent;
}

Result<void> stream::Close() {
  net::EventPtr wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    if (!closeErr_) closeErr_ = ClosedPipe();
    wake = Take(wake_);
  }
  FireIf(wake);
  session_->unregister(id_);
  if (!session_->IsClosed()) {
    asio::co_spawn(
        ex_,
        [s = session_, id = id_]() -> asio::awaitable<void> {
          (void)co_await s->sendFrame(frameClose, id, {});
        },
        asio::detached);
  }
  return {};
}

// ---- session ----

Session::Session(net::ConnPtr conn, bool server) : conn_(std::move(conn)), server_(server) {}

Result<SessionPtr> NewClientSession(net::ConnPtr conn) {
  if (!conn) return Unexpected(Error("nil conn"));
  auto s = std::make_shared<Session>(std::move(conn), false);
  s->Start();
  return s;
}

Result<SessionPtr> NewServerSession(net::ConnPtr conn) {
  if (!conn) return Unexpected(Error("nil conn"));
  auto s = std::make_shared<Session>(std::move(conn), true);
  s->Start();
  return s;
}

void Session::Start() {
  asio::co_spawn(
      conn_->GetExecutor(),
      [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->readLoop(); },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::Errorln("[BUG] {} {}", ex.what(), "sudoku multiplex read loop");
        }
      });
}

Error Session::CloseErr() const {
  std::lock_guard lk(streamsMu_);
  return closeErr_.value_or(ClosedPipe());
}

size_t Session::StreamCount() const {
  std::lock_guard lk(streamsMu_);
  return streams_.size();
}

StreamPtr Session::find(uint32_t id) const {
  std::lock_guard lk(streamsMu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::unregister(uint32_t id) {
  std::lock_guard lk(streamsMu_);
  streams_.erase(id);
}

Result<void> Session::Close() {
  closeWithError(std::nullopt);
  return {};
}

void Session::closeWithError(std::optional<Error> err) {
  std::call_once(closeOnce_, [&] {
    std::unordered_map<uint32_t, StreamPtr> taken;
    net::EventPtr ready, room;
    Error e = err.value_or(ClosedPipe());
    {
      std::lock_guard lk(streamsMu_);
      if (!closeErr_) closeErr_ = e;
      e = *closeErr_;
      taken.swap(streams_);
      ready = Take(acceptReady_);
      room = Take(acceptRoom_);
    }
    for (auto& [id, s] : taken) s->closeNoSend(e);
    closed_->Fire();
    FireIf(ready);
    FireIf(room);
    (void)conn_->Close();
  });
}

asio::awaitable<Result<void>> Session::sendFrame(uint8_t type, uint32_t id,
                                                 std::span<const uint8_t> payload) {
  if (IsClosed()) co_return Unexpected(CloseErr());
  if (payload.size() > kMaxFramePayload) {
    co_return Unexpected(Errorf("mux payload too large: {}", payload.size()));
  }
  co_await writeMu_.Lock();
  net::AsyncLock::Guard g{writeMu_};
  // Head and payload in one write: one record on the sudoku stream.
  frameBuf_.resize(kHeadSize + payload.size());
  uint8_t* h = frameBuf_.data();
  h[0] = type;
  for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  if (!payload.empty()) std::memcpy(h + kHeadSize, payload.data(), payload.size());
  auto w = co_await conn_->Write(frameBuf_);
  if (frameBuf_.capacity() > 2 * (kHeadSize + kMaxDataPayload)) {
    std::vector<uint8_t>().swap(frameBuf_);
  }
  if (!w) {
    closeWithError(w.error());
    co_return Unexpected(w.error());
  }
  co_return Result<void>{};
}

asio::awaitable<void> Session::sendReset(uint32_t id, std::string_view reason) {
  if (reason.empty()) reason = "reset";
  (void)co_await sendFrame(frameReset, id,
                           std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  (void)co_await sendFrame(frameClose, id, {});
}

asio::awaitable<Result<StreamPtr>> Session::OpenStream(std::span<const uint8_t> initial) {
  if (IsClosed()) co_return Unexpected(CloseErr());
  StreamPtr s;
  {
    std::lock_guard lk(streamsMu_);
    if (++nextID_ == 0) nextID_ = 1;
    s = std::make_shared<stream>(shared_from_this(), nextID_);
    streams_[nextID_] = s;
  }
  if (auto r = co_await sendFrame(frameOpen, s->id(), initial); !r) {
    s->closeNoSend(r.error());
    unregister(s->id());
    co_return Unexpected(Wrapf(r.error(), "mux open failed: {}", r.error().Message()));
  }
  co_return s;
}

asio::awaitable<Result<Session::AcceptEvent>> Session::AcceptStream() {
  if (!server_) co_return Unexpected(Error("accept is not supported on client sessions"));
  for (;;) {
    net::EventPtr ready;
    net::EventPtr room;
    {
      std::lock_guard lk(streamsMu_);
      if (!accepts_.empty()) {
        AcceptEvent ev = std::move(accepts_.front());
        accepts_.pop_front();
        room = Take(acceptRoom_);
        FireIf(room);
        co_return ev;
      }
      if (closed_->Fired()) co_return Unexpected(closeErr_.value_or(ClosedPipe()));
      ready = Fresh(acceptReady_);
    }
    co_await net::WaitAny(ready.get(), closed_.get());
  }
}

asio::awaitable<bool> Session::queueAccept(AcceptEvent ev) {
  for (;;) {
    net::EventPtr room;
    {
      std::lock_guard lk(streamsMu_);
      if (closed_->Fired()) break;
      if (accepts_.size() < kAcceptQueueSize) {
        accepts_.push_back(std::move(ev));
        net::EventPtr ready = Take(acceptReady_);
        FireIf(ready);
        co_return true;
      }
      room = Fresh(acceptRoom_);
    }
    co_await net::WaitAny(room.get(), closed_.get());
  }
  ev.stream->closeNoSend(ClosedPipe());
  unregister(ev.stream->id());
  co_return false;
}

asio::awaitable<Result<void>> Session::handleFrame(uint8_t type, uint32_t id,
                                                   std::vector<uint8_t> payload) {
  switch (type) {
    case frameOpen: {
      if (!server_) {
        co_await sendReset(id, "unexpected open");
        co_return Result<void>{};
      }
      if (id == 0) {
        co_await sendReset(0, "invalid stream id");
        co_return Result<void>{};
      }
      StreamPtr s;
      {
        std::lock_guard lk(streamsMu_);
        if (!streams_.contains(id)) {
          s = std::make_shared<stream>(shared_from_this(), id);
          streams_[id] = s;
        }
      }
      if (!s) {
        co_await sendReset(id, "stream already exists");
        co_return Result<void>{};
      }
      asio::co_spawn(
          conn_->GetExecutor(),
          [self = shared_from_this(), ev = AcceptEvent{s, std::move(payload)}]() mutable
          -> asio::awaitable<void> { (void)co_await self->queueAccept(std::move(ev)); },
          asio::detached);
      co_return Result<void>{};
    }
    case frameData:
      if (auto s = find(id); s && !payload.empty()) s->push(std::move(payload));
      co_return Result<void>{};
    case frameClose:
      if (auto s = find(id)) {
        s->closeNoSend(ErrEOF);
        unregister(id);
      }
      co_return Result<void>{};
    case frameReset:
      if (auto s = find(id)) {
        std::string why = trimASCII(payload);
        s->closeNoSend(Error(why.empty() ? "reset" : why));
        unregister(id);
      }
      co_return Result<void>{};
    default:
      co_return Unexpected(Errorf("unknown mux frame type: {}", type));
  }
}

asio::awaitable<void> Session::readLoop() {
  uint8_t head[kHeadSize];
  for (;;) {
    if (auto r = co_await net::io::ReadFull(*conn_, head); !r) {
      closeWithError(r.error());
      co_return;
    }
    const uint32_t id = uint32_t{head[1]} << 24 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 8 | head[4];
    const uint32_t n = uint32_t{head[5]} << 24 | uint32_t{head[6]} << 16 | uint32_t{head[7]} << 8 | head[8];
    if (n > kMaxFramePayload) {
      closeWithError(Errorf("invalid mux frame length: {}", n));
      co_return;
    }
    std::vector<uint8_t> payload(n);
    if (n > 0) {
      if (auto r = co_await net::io::ReadFull(*conn_, payload); !r) {
        closeWithError(r.error());
        co_return;
      }
    }
    if (auto r = co_await handleFrame(head[0], id, std::move(payload)); !r) {
      closeWithError(r.error());
      co_return;
    }
    if (IsClosed()) co_return;
  }
}

}  // namespace quarl::sudoku::multiplex
