#include "proxycore/transport/mux/h2mux.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>


namespace quarl::h2mux {

namespace asio = boost::asio;

namespace {

// Bytes a stream holds for sending before its writer waits.
constexpr size_t kSendBuffer = 256 * 1024;
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 4 * 1024 * 1024;

const Error& ErrSessionGone() {
  static const Error e("h2mux: session closed", ErrClosed);
  return e;
}
const Error& ErrStreamGone() {
  static const Error e("h2mux: stream closed", ErrClosed);
  return e;
}

class H2Session;

class H2Stream final : public mux::StreamConn {
 public:
  explicit H2Stream(std::shared_ptr<H2Session> s);
  ~H2Stream() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;

  // Guarded by the session's mutex.
  int32_t id = -1;
  mux::ByteQueue in;
  mux::ByteQueue out;
  bool remote_fin = false;
  bool local_fin = false;
  bool closed = false;
  bool gone = false;  // the library closed the stream
  std::optional<Error> error;

 private:
  void CloseLocked();
  // Gives `n` read (or dropped) bytes back to the peer's send windows.
  void Consume(size_t n);
  std::shared_ptr<H2Session> s_;
};

// What the application holds: dropping it closes the stream.
class H2Handle final : public net::Conn {
 public:
  explicit H2Handle(std::shared_ptr<H2Stream> st) : st_(std::move(st)) {}
  ~H2Handle() override { (void)st_->Close(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return st_->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return st_->Write(buf);
  }
  Result<void> Close() override { return st_->Close(); }
  Result<void> CloseWrite() override { return st_->CloseWrite(); }
  net::Socksaddr LocalAddr() const override { return st_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return st_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return st_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return st_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return st_->GetExecutor(); }

 private:
  std::shared_ptr<H2Stream> st_;
};

class H2Session final : public mux::Session, public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(net::ConnPtr carrier, bool client) : carrier_(std::move(carrier)), client_(client) {}
  ~H2Session() override {
    if (ng_) nghttp2_session_del(ng_);
  }

  Result<void> Start() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = client_ ? nghttp2_session_client_new2(&ng_, cbs, this, opt)
                     : nghttp2_session_server_new2(&ng_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Unexpected(Errorf("h2mux: {}", nghttp2_strerror(rv)));
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1024},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    // ENABLE_PUSH is a client's setting only.
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, client_ ? 3 : 2);
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    mux::StartSession(shared_from_this(), &H2Session::Shutdown, *writer_, *carrier_,
                      ReadLoop(shared_from_this()));
    Kick();
    return {};
  }

  asio::awaitable<Result<net::ConnPtr>> Open() override {
    auto st = std::make_shared<H2Stream>(shared_from_this());
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(ErrSessionGone());
      static const char kMethod[] = ":method", kConnect[] = "CONNECT", kAuth[] = ":authority",
                        kLocal[] = "localhost";
      nghttp2_nv nva[] = {
          {(uint8_t*)kMethod, (uint8_t*)kConnect, sizeof(kMethod) - 1, sizeof(kConnect) - 1,
           NGHTTP2_NV_FLAG_NONE},
          {(uint8_t*)kAuth, (uint8_t*)kLocal, sizeof(kAuth) - 1, sizeof(kLocal) - 1,
           NGHTTP2_NV_FLAG_NONE},
      };
      nghttp2_data_provider dp{};
      dp.read_callback = ReadSource;
      int32_t id = nghttp2_submit_request(ng_, nullptr, nva, std::size(nva), &dp, nullptr);
      if (id < 0) co_return Unexpected(Errorf("h2mux: {}", nghttp2_strerror(id)));
      st->id = id;
      streams_[id] = st;
      FlushLocked();
    }
    co_return net::ConnPtr(std::make_shared<H2Handle>(std::move(st)));
  }

  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    return accept_.Accept(mu_, closed_, ErrSessionGone(), [](std::shared_ptr<H2Stream> st) {
      return net::ConnPtr(std::make_shared<H2Handle>(std::move(st)));
    });
  }

  void Close() override { Shutdown(std::nullopt); }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool CanOpen() const override {
    std::lock_guard lk(mu_);
    if (closed_ || remote_go_away_) return false;
    uint32_t cap =
        nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() < cap && nghttp2_session_get_next_stream_id(ng_) < (1u << 31) - 2;
  }
  size_t NumStreams() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  net::ConnPtr Carrier() const override { return carrier_; }

  std::recursive_mutex& mu() { return mu_; }
  nghttp2_session* ng() { return ng_; }
  bool closed_locked() const { return closed_; }

  // Queues whatever the library has to send, in order (under the lock, so
  // that output of concurrent callers cannot swap places).
  void FlushLocked() {
    // Inside the library's callbacks the reader flushes afterwards.
    if (closed_ || in_recv_) return;
    std::vector<uint8_t> out;
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        failed_ = Errorf("h2mux: {}", nghttp2_strerror(static_cast<int>(n)));
        break;
      }
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
    }
    if (!out.empty()) writer_->Enqueue(std::move(out));
    if (failed_) Shutdown(failed_);
  }
  void Kick() {
    std::lock_guard lk(mu_);
    FlushLocked();
  }

 private:
  static ssize_t ReadSource(nghttp2_session*, int32_t id, uint8_t* buf, size_t len,
                            uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* s = static_cast<H2Session*>(user);
    auto st = s->Find(id);
    if (!st) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = st->out.Pop({buf, len});
    if (n > 0) st->writable.Notify();
    if (st->out.Empty() && st->local_fin) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (n == 0 && !(*flags & NGHTTP2_DATA_FLAG_EOF)) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<H2Session*>(user);
    if (s->client_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto st = std::make_shared<H2Stream>(s->shared_from_this());
    st->id = f->hd.stream_id;
    s->streams_[st->id] = st;
    s->pending_[st->id] = st;
    return 0;
  }

  static int OnHeader(nghttp2_session* ng, const nghttp2_frame* f, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user) {
    auto* s = static_cast<H2Session*>(user);
    if (!s->client_ || f->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status" && v != "200") {
      if (auto st = s->Find(f->hd.stream_id)) {
        st->error = Errorf("h2mux: unexpected status {}", v);
        st->Wake();
      }
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* ng, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<H2Session*>(user);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      s->remote_go_away_ = true;
      return 0;
    }
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    if (!s->client_ && f->hd.type == NGHTTP2_HEADERS &&
        f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto it = s->pending_.find(f->hd.stream_id);
      if (it != s->pending_.end()) {
        auto st = std::move(it->second);
        s->pending_.erase(it);
        static const char kStatus[] = ":status", k200[] = "200";
        nghttp2_nv nva[] = {{(uint8_t*)kStatus, (uint8_t*)k200, sizeof(kStatus) - 1,
                             sizeof(k200) - 1, NGHTTP2_NV_FLAG_NONE}};
        nghttp2_data_provider dp{};
        dp.read_callback = ReadSource;
        nghttp2_submit_response(ng, st->id, nva, 1, &dp);
        s->accept_.PushLocked(st);
      }
    }
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      if (auto st = s->Find(f->hd.stream_id)) {
        st->remote_fin = true;
        st->readable.Notify();
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* user) {
    auto* s = static_cast<H2Session*>(user);
    auto st = s->Find(id);
    if (!st || st->closed) {
      // Nobody will read it: give the windows back at once.
      nghttp2_session_consume(ng, id, len);
      return 0;
    }
    st->in.Push(std::vector<uint8_t>(data, data + len));
    st->readable.Notify();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* s = static_cast<H2Session*>(user);
    s->pending_.erase(id);
    auto st = s->Find(id);
    if (!st) return 0;
    st->gone = true;
    if (code == NGHTTP2_NO_ERROR || code == NGHTTP2_CANCEL) {
      st->remote_fin = true;
    } else if (!st->error) {
      st->error = Errorf("h2mux: stream reset ({})", nghttp2_http2_strerror(code));
    }
    s->streams_.erase(id);
    st->Wake();
    return 0;
  }

  static int OnFrameSend(nghttp2_session* ng, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<H2Session*>(user);
    // A stream closed here has sent its last bytes: stop the peer's too.
    if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        (f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS)) {
      auto st = s->Find(f->hd.stream_id);
      if (st && st->closed && !st->remote_fin) {
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_CANCEL);
      }
    }
    return 0;
  }

  std::shared_ptr<H2Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void Shutdown(std::optional<Error> why) {
    std::vector<std::shared_ptr<H2Stream>> live;
    std::deque<std::shared_ptr<H2Stream>> unaccepted;
    std::map<int32_t, std::shared_ptr<H2Stream>> pending;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      unaccepted = accept_.TakeLocked();
      pending.swap(pending_);
      for (auto& [id, st] : streams_) live.push_back(st);
      streams_.clear();
    }
    mux::EndSession("h2mux", *carrier_, *writer_, ErrSessionGone(), why);
    closed_ev_.Fire();
    accept_.Wake();
    for (auto& st : live) st->Wake();
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<H2Session> self) {
    std::vector<uint8_t> buf(32 * 1024);
    std::optional<Error> why;
    for (;;) {
      auto n = co_await self->carrier_->Read(buf);
      if (!n) {
        why = n.error();
        break;
      }
      ssize_t rv;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) break;
        self->in_recv_ = true;
        rv = nghttp2_session_mem_recv(self->ng_, buf.data(), *n);
        self->in_recv_ = false;
        self->FlushLocked();  // with the GOAWAY the library queued on an error
      }
      if (rv < 0) {
        why = Errorf("h2mux: {}", nghttp2_strerror(static_cast<int>(rv)));
        // Let the GOAWAY out before hanging up.
        auto t = self->writer_->Enqueue({});
        (void)co_await mux::FrameWriter::Wait(std::move(t));
        break;
      }
      if (self->failed_) break;
      // Answers queue up only as far as the carrier takes them.
      co_await self->writer_->WaitBelow(1024 * 1024);
    }
    self->Shutdown(why);
  }

  const net::ConnPtr carrier_;
  const bool client_;
  mutable std::recursive_mutex mu_;
  nghttp2_session* ng_ = nullptr;
  bool closed_ = false;
  bool remote_go_away_ = false;
  // Streams the library still knows: kept until it closes them, so that
  // bytes queued before a local close still go out.
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::map<int32_t, std::shared_ptr<H2Stream>> pending_;
  mux::AcceptQueue<H2Stream> accept_;
  net::Event closed_ev_;
  std::optional<Error> failed_;  // the library cannot go on
  bool in_recv_ = false;
  std::shared_ptr<mux::FrameWriter> writer_ = std::make_shared<mux::FrameWriter>(carrier_);
};

void H2Stream::Consume(size_t n) {
  if (n == 0) return;
  nghttp2_session_consume_connection(s_->ng(), n);
  if (!gone) nghttp2_session_consume_stream(s_->ng(), id, n);
}

H2Stream::H2Stream(std::shared_ptr<H2Session> s) : StreamConn(s->Carrier()), s_(std::move(s)) {}

H2Stream::~H2Stream() = default;

void H2Stream::CloseLocked() {
  closed = true;
  Wake();
  if (id < 0 || s_->closed_locked()) return;
  // What was received and not read goes back to the windows.
  Consume(in.Size());
  in.Clear();
  if (gone) return;
  if (!local_fin) {
    local_fin = true;
    nghttp2_session_resume_data(s_->ng(), id);
  } else if (out.Empty() && !remote_fin) {
    nghttp2_submit_rst_stream(s_->ng(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
}

Result<void> H2Stream::Close() {
  {
    std::lock_guard lk(s_->mu());
    if (closed) return {};
    CloseLocked();
  }
  s_->Kick();
  return {};
}

Result<void> H2Stream::CloseWrite() {
  {
    std::lock_guard lk(s_->mu());
    if (closed) return Unexpected(ErrClosed);
    if (local_fin || gone || s_->closed_locked()) return {};
    local_fin = true;
    nghttp2_session_resume_data(s_->ng(), id);
  }
  s_->Kick();
  return {};
}

asio::awaitable<Result<size_t>> H2Stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  size_t n = 0;
  for (;;) {
    net::EventPtr ev;
    {
      std::lock_guard lk(s_->mu());
      if (closed) co_return Unexpected(ErrClosed);
      if (error) co_return Unexpected(*error);
      if (!in.Empty()) {
        n = in.Pop(buf);
        if (!s_->closed_locked()) {
          Consume(n);
          s_->FlushLocked();  // window updates
        }
        break;
      }
      if (remote_fin) co_return Unexpected(ErrEOF);
      if (s_->closed_locked()) co_return Unexpected(ErrSessionGone());
      ev = readable.Current();
    }
    if (!co_await WaitRead(ev)) co_return Unexpected(ErrDeadlineExceeded);
  }
  co_return n;
}

asio::awaitable<Result<size_t>> H2Stream::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lk(s_->mu());
        if (closed || local_fin) co_return Unexpected(ErrClosed);
        if (error) co_return Unexpected(*error);
        if (gone) co_return Unexpected(ErrStreamGone());
        if (s_->closed_locked()) co_return Unexpected(ErrSessionGone());
        if (out.Size() < kSendBuffer) {
          size_t k = std::min(data.size() - done, kSendBuffer - out.Size());
          out.Push(std::vector<uint8_t>(data.begin() + done, data.begin() + done + k));
          done += k;
          nghttp2_session_resume_data(s_->ng(), id);
          s_->FlushLocked();
          break;
        }
        ev = writable.Current();
      }
      if (!co_await WaitWrite(ev)) co_return Unexpected(ErrDeadlineExceeded);
    }
  }
  co_return done;
}

}  // namespace

mux::SessionPtr NewClient(net::ConnPtr carrier) {
  auto s = std::make_shared<H2Session>(std::move(carrier), true);
  if (auto r = s->Start(); !r) s->Close();
  return s;
}

mux::SessionPtr NewServer(net::ConnPtr carrier) {
  auto s = std::make_shared<H2Session>(std::move(carrier), false);
  if (auto r = s->Start(); !r) s->Close();
  return s;
}

}  // namespace quarl::h2mux
