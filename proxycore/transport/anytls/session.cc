#include "proxycore/transport/anytls/session.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/utils/utils.h"
#include "proxycore/log/log.h"

namespace quarl::anytls {

namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view Text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}


}  // namespace

// ---- Stream ----

Stream::Stream(uint32_t id, const SessionPtr& sess, asio::any_io_executor ex)
    : id_(id), sess_(sess), ex_(ex), pipe_(ex), writeDeadline_(ex) {}

std::optional<Error> Stream::DieErr() const {
  std::lock_guard lk(mu_);
  return dieErr_;
}

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  dieHook_ = std::move(hook);
}

bool Stream::MarkClosed(const Error& err) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    if (dead_) return false;
    dead_ = true;
    dieErr_ = err;
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
  }
  pipe_.CloseRead();
  if (hook) hook();
  return true;
}

asio::awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  auto r = co_await pipe_.Read(buf);
  if (!r) {
    if (auto e = DieErr()) co_return Unexpected(*e);
  }
  co_return r;
}

asio::awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> b) {
  if (writeDeadline_.Wait()->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  if (auto e = DieErr()) co_return Unexpected(*e);
  auto sess = sess_.lock();
  if (!sess) co_return Unexpected(ErrClosedPipe);
  co_return co_await sess->writeDataFrame(id_, b);
}

Result<void> Stream::Close() {
  if (!MarkClosed(ErrClosedPipe)) return {};
  auto sess = sess_.lock();
  if (!sess || sess->IsClosed()) return Unexpected(ErrClosedPipe);
  // Close cannot wait; the close frame queues behind this stream's writes.
  asio::co_spawn(ex_, Session::SendClose(sess, id_), asio::detached);
  return {};
}

asio::awaitable<Result<void>> Stream::closeWithError(Error err) {
  if (!MarkClosed(err)) co_return Unexpected(*DieErr());
  auto sess = sess_.lock();
  if (!sess) co_return Unexpected(ErrClosedPipe);
  co_return co_await sess->streamClosed(id_);
}

void Stream::closeLocally() { MarkClosed(ErrClosed); }

net::Socksaddr Stream::LocalAddr() const {
  auto s = sess_.lock();
  return s ? s->conn_->LocalAddr() : net::Socksaddr{};
}
net::Socksaddr Stream::RemoteAddr() const {
  auto s = sess_.lock();
  return s ? s->conn_->RemoteAddr() : net::Socksaddr{};
}

Result<void> Stream::SetReadDeadline(net::Deadline d) { return pipe_.SetReadDeadline(d); }
Result<void> Stream::SetWriteDeadline(net::Deadline d) {
  writeDeadline_.Set(d);
  return {};
}
Result<void> Stream::SetDeadline(net::Deadline d) {
  writeDeadline_.Set(d);
  return pipe_.SetReadDeadline(d);
}

asio::awaitable<Result<void>> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return Result<void>{};
  auto sess = sess_.lock();
  if (!sess) co_return Unexpected(ErrClosedPipe);
  if (sess->peerVersion_ >= 2) {
    if (auto w = co_await sess->writeControlFrame(cmdOpenReport, id_, {}); !w) {
      co_return Unexpected(w.error());
    }
  }
  co_return Result<void>{};
}

asio::awaitable<void> Session::SendClose(SessionPtr s, uint32_t id) {
  (void)co_await s->streamClosed(id);
}

// ---- Session ----

Session::Session(net::ConnPtr conn, PaddingSlotPtr padding, bool is_client,
                 NewStreamFunc on_new_stream)
    : conn_(std::move(conn)),
      padding_(std::move(padding)),
      isClient_(is_client),
      sendPadding_(is_client),
      onNewStream_(std::move(on_new_stream)) {}

SessionPtr NewClientSession(net::ConnPtr conn, PaddingSlotPtr padding) {
  return std::make_shared<Session>(std::move(conn), std::move(padding), true, nullptr);
}

SessionPtr NewServerSession(net::ConnPtr conn, Session::NewStreamFunc on_new_stream,
                            PaddingSlotPtr padding) {
  return std::make_shared<Session>(std::move(conn), std::move(padding), false,
                                   std::move(on_new_stream));
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(hookMu_);
  dieHook_ = std::move(hook);
}

size_t Session::StreamCount() const {
  std::shared_lock lk(streamLock_);
  return streams_.size();
}

StreamPtr Session::newStream(uint32_t id) {
  return std::make_shared<Stream>(id, shared_from_this(), conn_->GetExecutor());
}

StreamPtr Session::findStream(uint32_t id) const {
  std::shared_lock lk(streamLock_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::cancelWatchdog() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(synDoneLock_);
    cancel = std::move(synDone_);
    synDone_ = nullptr;
  }
  if (cancel) cancel();
}

asio::awaitable<void> Session::Run() {
  if (!isClient_) {
    (void)co_await recvLoop();
    co_return;
  }
  StringMap settings{{"v", "2"}, {"client", std::string(kClientName)},
                     {"padding-md5", padding_->Load()->Md5}};
  buffering_ = true;
  (void)co_await writeControlFrame(cmdClientSettings, 0, ToBytes(settings));
  asio::co_spawn(conn_->GetExecutor(), LoopTask(shared_from_this()), asio::detached);
}

asio::awaitable<void> Session::LoopTask(SessionPtr self) { (void)co_await self->recvLoop(); }

asio::awaitable<Result<StreamPtr>> Session::OpenStream() {
  if (IsClosed()) co_return Unexpected(ErrClosedPipe);
  const uint32_t id = ++streamId_;
  StreamPtr s = newStream(id);
  if (id >= 2 && peerVersion_ >= 2) {
    std::function<void()> old;
    {
      std::lock_guard lk(synDoneLock_);
      old = std::move(synDone_);
      std::weak_ptr<Session> weak = weak_from_this();
      synDone_ = NewDeadlineWatcher(conn_->GetExecutor(), kOpenReportTimeout, [weak] {
        if (auto self = weak.lock()) (void)self->Close();
      });
    }
    if (old) old();
  }
  if (auto w = co_await writeControlFrame(cmdOpenStream, id, {}); !w) co_return Unexpected(w.error());
  buffering_ = false;
  {
    std::unique_lock lk(streamLock_);
    if (IsClosed()) co_return Unexpected(ErrClosedPipe);
    streams_[id] = s;
  }
  co_return s;
}

Result<void> Session::Close() {
  bool first = false;
  std::call_once(dieOnce_, [&] { first = true; });
  if (!first) return Unexpected(ErrClosedPipe);
  die_->Fire();
  std::function<void()> hook;
  {
    std::lock_guard lk(hookMu_);
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
  }
  if (hook) hook();
  cancelWatchdog();
  std::unordered_map<uint32_t, StreamPtr> streams;
  {
    std::unique_lock lk(streamLock_);
    streams.swap(streams_);
  }
  // Closed outside the lock: a stream's hook may call back into the session.
  for (auto& [id, s] : streams) s->closeLocally();
  return conn_->Close();
}

asio::awaitable<Result<void>> Session::recvLoop() {
  Result<void> r;
  try {
    r = co_await recvFrames();
  } catch (...) {
    LogBug();
  }
  (void)Close();
  co_return r;
}

asio::awaitable<Result<void>> Session::recvFrames() {
  bool receivedClientSettings = false;
  auto ex = conn_->GetExecutor();
  for (;;) {
    if (IsClosed()) co_return Unexpected(ErrClosedPipe);
    auto h = co_await ReadHeader(*conn_);
    if (!h) co_return Unexpected(h.error());
    const uint32_t id = h->StreamID();
    const size_t len = h->Length();
    // Reads this frame's data; commands that carry none read nothing.
    auto read_data = [&]() { return ReadData(*conn_, len); };
    switch (h->Cmd()) {
      case cmdFiller:
        if (len > 0) {
          if (auto d = co_await read_data(); !d) co_return Unexpected(d.error());
        }
        break;
      case cmdOpenStream: {
        if (!isClient_ && !receivedClientSettings) {
          (void)co_await writeControlFrame(cmdAlert, 0, Bytes("client did not send its settings"));
          co_return Result<void>{};
        }
        StreamPtr s;
        {
          std::unique_lock lk(streamLock_);
          if (!IsClosed() && !streams_.contains(id)) {
            s = newStream(id);
            streams_[id] = s;
          }
        }
        if (s) {
          if (onNewStream_) {
            asio::co_spawn(ex, onNewStream_(s), asio::detached);
          } else {
            (void)s->Close();
          }
        }
        break;
      }
      case cmdData: {
        if (len == 0) break;
        auto d = co_await read_data();
        if (!d) co_return Unexpected(d.error());
        StreamPtr s = findStream(id);
        // Holds the loop until the stream's reader took it all or closed.
        if (s) (void)co_await s->pipe_.Write(d->span());
        break;
      }
      case cmdCloseStream: {
        StreamPtr s;
        {
          std::unique_lock lk(streamLock_);
          if (auto it = streams_.find(id); it != streams_.end()) {
            s = std::move(it->second);
            streams_.erase(it);
          }
        }
        if (s) s->closeLocally();
        break;
      }
      case cmdClientSettings: {
        if (len == 0) break;
        auto d = co_await read_data();
        if (!d) co_return Unexpected(d.error());
        if (isClient_) break;
        StringMap m = StringMapFromBytes(d->span());
        const PaddingFactoryPtr f = padding_->Load();
        if (m["padding-md5"] != f->Md5) {
          if (auto w = co_await writeControlFrame(cmdPaddingScheme, 0, f->RawScheme); !w) {
            co_return Unexpected(w.error());
          }
        }
        if (int64_t v = 0; ParseInt64(m["v"], v) && v >= 2) {
          peerVersion_ = static_cast<uint8_t>(std::min<int64_t>(v, 255));
          StringMap reply{{"v", "2"}};
          if (auto w = co_await writeControlFrame(cmdServerSettings, 0, ToBytes(reply)); !w) {
            co_return Unexpected(w.error());
          }
        }
        receivedClientSettings = true;
        break;
      }
      case cmdAlert: {
        if (len == 0) break;
        auto d = co_await read_data();
        if (!d) co_return Unexpected(d.error());
        if (isClient_) log::Errorln("[Alert from server] {}", Text(d->span()));
        co_return Result<void>{};
      }
      case cmdPaddingScheme: {
        if (len == 0) break;
        std::vector<uint8_t> raw(len);
        if (auto r = co_await net::io::ReadFull(*conn_, raw); !r) {
          co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
        }
        if (!isClient_) break;
        const std::string md5 = utils::Md5Hex(Text(raw));
        if (UpdatePaddingScheme(raw, *padding_)) {
          log::Debugln("[Update padding succeed] {}\n", md5);
        } else {
          log::Warnln("[Update padding failed] {}\n", md5);
        }
        break;
      }
      case cmdOpenReport: {
        cancelWatchdog();
        if (len == 0) break;
        auto d = co_await read_data();
        if (!d) co_return Unexpected(d.error());
        StreamPtr s = findStream(id);
        if (s) (void)co_await s->closeWithError(Error("remote: " + std::string(Text(d->span()))));
        break;
      }
      case cmdHeartbeatRequest:
        if (auto w = co_await writeControlFrame(cmdHeartbeatReply, id, {}); !w) {
          co_return Unexpected(w.error());
        }
        break;
      case cmdServerSettings: {
        if (len == 0) break;
        auto d = co_await read_data();
        if (!d) co_return Unexpected(d.error());
        if (!isClient_) break;
        StringMap m = StringMapFromBytes(d->span());
        // Held in 8 bits: out-of-range versions saturate rather than wrap.
        if (int64_t v = 0; ParseInt64(m["v"], v)) {
          peerVersion_ = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
        }
        break;
      }
      default:  // heartbeat replies and unknown commands carry nothing
        break;
    }
  }
}

asio::awaitable<Result<void>> Session::streamClosed(uint32_t id) {
  if (IsClosed()) co_return Unexpected(ErrClosedPipe);
  auto w = co_await writeControlFrame(cmdCloseStream, id, {});
  {
    std::unique_lock lk(streamLock_);
    streams_.erase(id);
  }
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> Session::writeControlFrame(uint8_t cmd, uint32_t id,
                                                           std::span<const uint8_t> data) {
  Result<size_t> w;
  if (data.size() > kMaxFrameData) {
    w = Unexpected(Errorf("anytls: control frame of {} bytes does not fit a frame", data.size()));
  } else {
    pool::Buffer frame = EncodeFrame(cmd, id, data);
    (void)conn_->SetWriteDeadline(net::Clock::now() + kControlWriteTimeout);
    w = co_await writeConn(frame.span());
  }
  if (!w) {
    (void)Close();
    co_return Unexpected(w.error());
  }
  (void)conn_->SetWriteDeadline({});
  co_return data.size();
}

asio::awaitable<Result<size_t>> Session::writeDataFrame(uint32_t id, std::span<const uint8_t> data) {
  // A write larger than one frame's length field goes out as several frames.
  size_t done = 0;
  do {
    const size_t n = std::min(data.size() - done, kMaxFrameData);
    pool::Buffer frame = EncodeFrame(cmdData, id, data.subspan(done, n));
    if (auto w = co_await writeConn(frame.span()); !w) co_return Unexpected(w.error());
    done += n;
  } while (done < data.size());
  co_return done;
}

asio::awaitable<Result<size_t>> Session::writeConn(std::span<const uint8_t> b) {
  co_await connLock_.Lock();
  net::AsyncLock::Guard unlock{connLock_};
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return b.size();
  }
  std::vector<uint8_t> joined;
  if (!buffer_.empty()) {
    joined.swap(buffer_);
    joined.insert(joined.end(), b.begin(), b.end());
    b = joined;
  }
  if (sendPadding_) {
    RecordWriter write = [c = conn_](std::span<const uint8_t> x) { return c->Write(x); };
    co_return co_await WriteShaped(write, pktCounter_, *padding_, sendPadding_, b);
  }
  co_return co_await conn_->Write(b);
}

}  // namespace quarl::anytls
