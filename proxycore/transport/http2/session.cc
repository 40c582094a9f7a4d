#include "proxycore/transport/http2/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/log/log.h"
#include "proxycore/transport/mux/session.h"

namespace quarl::http2 {

namespace asio = boost::asio;

std::string Head::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

namespace {

// Bytes a stream holds for sending before its writer waits.
constexpr size_t kSendBuffer = 256 * 1024;
// The largest DATA frame sent, and the largest frame taken from the peer
// (SETTINGS_MAX_FRAME_SIZE; the protocol's default is 16 KiB): a quarter of
// the frames per byte, and still a quarter of what the carrier queue takes
// (below), so streams keep taking turns within it.
constexpr uint32_t kMaxDataFrame = 64 * 1024;
// Stream writes wait while the carrier queue holds more than this, so that
// it does not grow to whole windows (megabytes with many streams): beyond
// the memory, a new stream's first frames would wait behind all of it.
constexpr size_t kCarrierQueue = 256 * 1024;
// A request head larger than this resets its stream.
constexpr size_t kMaxHeadBytes = 64 * 1024;

nghttp2_nv NV(const std::string& n, const std::string& v) {
  return nghttp2_nv{(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class H2Session;

class H2Stream final : public mux::StreamConn {
 public:
  explicit H2Stream(std::shared_ptr<H2Session> s);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    std::span<const uint8_t> parts[] = {buf};  // lives in this coroutine's frame
    co_return co_await WriteGather(parts);
  }
  asio::awaitable<Result<size_t>> WriteGather(std::span<const std::span<const uint8_t>> parts);
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  asio::awaitable<Result<Head>> ResponseHead(ContextPtr ctx);
  Result<void> Respond(int status, std::vector<Header> headers, std::vector<Header> trailers);

  // Guarded by the session's mutex.
  int32_t id = -1;
  Head head;  // the peer's head
  size_t head_bytes = 0;
  bool head_done = false;
  bool answered = false;  // server: the answer head was submitted
  net::Event head_ev;
  std::vector<Header> trailers;  // sent after this side's body
  mux::ByteQueue in;
  mux::ByteQueue out;
  bool remote_fin = false;
  bool local_fin = false;
  bool closed = false;
  bool gone = false;  // the library closed the stream
  std::optional<Error> error;

 private:
  void CloseLocked();
  void Consume(size_t n);
  std::shared_ptr<H2Session> s_;
};

// What the application holds: dropping it closes the stream.
class Handle final : public Stream {
 public:
  explicit Handle(std::shared_ptr<H2Stream> st) : st_(std::move(st)) {}
  ~Handle() override { (void)st_->Close(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return st_->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return st_->Write(buf);
  }
  asio::awaitable<Result<size_t>> WriteGather(
      std::span<const std::span<const uint8_t>> parts) override {
    return st_->WriteGather(parts);
  }
  Result<void> Close() override { return st_->Close(); }
  Result<void> CloseWrite() override { return st_->CloseWrite(); }
  net::Socksaddr LocalAddr() const override { return st_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return st_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return st_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return st_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return st_->GetExecutor(); }
  asio::awaitable<Result<Head>> ResponseHead(ContextPtr ctx) override {
    return st_->ResponseHead(std::move(ctx));
  }
  const Head& RequestHead() const override { return st_->head; }
  Result<void> Respond(int status, std::vector<Header> headers,
                       std::vector<Header> trailers) override {
    return st_->Respond(status, std::move(headers), std::move(trailers));
  }

 private:
  std::shared_ptr<H2Stream> st_;
};

class H2Session final : public Session, public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(net::ConnPtr carrier, bool client, Options o)
      : carrier_(std::move(carrier)),
        client_(client),
        opts_(std::move(o)),
        gone_(opts_.name == "http2" ? ErrSessionGone
                                    : Error(opts_.name + ": session closed", ErrSessionGone)),
        stream_gone_(opts_.name + ": stream closed", ErrClosed) {}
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
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, DataFrameLimit);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = client_ ? nghttp2_session_client_new2(&ng_, cbs, this, opt)
                     : nghttp2_session_server_new2(&ng_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Unexpected(Fail(nghttp2_strerror(rv)));
    std::vector<nghttp2_settings_entry> iv = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(opts_.stream_window)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxDataFrame}};
    if (opts_.max_concurrent_streams) {
      iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, *opts_.max_concurrent_streams});
    }
    // ENABLE_PUSH is a client's setting only.
    if (client_) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, opts_.connection_window);
    mux::StartSession(shared_from_this(), &H2Session::Shutdown, *writer_, *carrier_,
                      ReadLoop(shared_from_this()));
    Kick();
    return {};
  }

  asio::awaitable<Result<void>> Handshake(ContextPtr ctx) override {
    auto ctx_done = std::make_shared<net::Event>();  // may outlive the wait
    auto reg = ctx->OnDone([ctx_done] { ctx_done->Fire(); });
    size_t which = co_await net::WaitAny(&settings_seen_, &closed_ev_, ctx_done.get());
    reg.Stop();
    if (which == 0) co_return Result<void>{};
    if (which == 2) {
      auto err = ctx->Err().value_or(ErrCanceled);
      Shutdown(err);
      co_return Unexpected(err);
    }
    std::lock_guard lk(mu_);
    co_return Unexpected(why_.value_or(gone_));
  }

  Result<StreamPtr> Open(const Request& req, bool no_body) override {
    if (!client_) return Unexpected(Fail("a server does not open requests"));
    auto st = std::make_shared<H2Stream>(shared_from_this());
    std::lock_guard lk(mu_);
    if (closed_) return Unexpected(why_.value_or(gone_));
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                             kPath = ":path";
    std::vector<nghttp2_nv> nva = {NV(kMethod, req.method)};
    if (!req.scheme.empty()) nva.push_back(NV(kScheme, req.scheme));
    nva.push_back(NV(kAuthority, req.authority));
    if (!req.path.empty()) nva.push_back(NV(kPath, req.path));
    for (auto& h : req.headers) nva.push_back(NV(h.name, h.value));
    nghttp2_data_provider dp{};
    dp.read_callback = ReadSource;
    int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(),
                                        no_body ? nullptr : &dp, nullptr);
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) exhausted_ = true;
      return Unexpected(Fail(nghttp2_strerror(id)));
    }
    st->id = id;
    st->local_fin = no_body;
    streams_[id] = st;
    FlushLocked();
    return StreamPtr(std::make_shared<Handle>(std::move(st)));
  }

  asio::awaitable<Result<StreamPtr>> Accept() override {
    auto r = co_await accept_.Accept(mu_, closed_, gone_,
                                     [](std::shared_ptr<H2Stream> st) {
                                       return net::ConnPtr(std::make_shared<Handle>(std::move(st)));
                                     });
    if (!r) co_return Unexpected(r.error());
    co_return std::static_pointer_cast<Stream>(*r);
  }

  bool Usable() const override {
    std::lock_guard lk(mu_);
    return !closed_ && !remote_go_away_ && !exhausted_ &&
           nghttp2_session_get_next_stream_id(ng_) < (1u << 31) - 2;
  }
  bool Alive() const override {
    std::lock_guard lk(mu_);
    return !closed_;
  }
  size_t NumStreams() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  size_t MaxStreams() const override {
    std::lock_guard lk(mu_);
    return nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  void Close() override { Shutdown(std::nullopt); }
  net::ConnPtr Carrier() const override { return carrier_; }

  std::recursive_mutex& mu() { return mu_; }
  nghttp2_session* ng() { return ng_; }
  mux::FrameWriter& writer() { return *writer_; }
  bool closed_locked() const { return closed_; }
  bool client() const { return client_; }
  const Error& stream_gone() const { return stream_gone_; }
  // What a stream's reads and writes fail with once the session ended: a
  // closed session (ErrClosed), naming the cause unless the carrier merely
  // ended or was closed.
  Error EndedLocked() const {
    if (!why_ || why_->Is(ErrEOF) || why_->Is(ErrClosed)) return gone_;
    return Error(fmt::format("{}: {}", gone_.Message(), why_->Message()), gone_);
  }
  // An error of this session: "<name>: <what>".
  Error Fail(std::string_view what) const { return Errorf("{}: {}", opts_.name, what); }

  // Queues whatever the library has to send, in order (under the lock, so
  // that output of concurrent callers cannot swap places).
  void FlushLocked() {
    if (closed_ || in_recv_) return;  // inside the library the reader flushes afterwards
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        failed_ = Fail(nghttp2_strerror(static_cast<int>(n)));
        break;
      }
      if (n == 0) break;
      // Straight into the writer's queue: one copy.
      writer_->Post({data, static_cast<size_t>(n)});
    }
    if (failed_) Shutdown(failed_);
  }
  void Kick() {
    std::lock_guard lk(mu_);
    FlushLocked();
  }

  static ssize_t ReadSource(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t len,
                            uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* s = static_cast<H2Session*>(user);
    auto st = s->Find(id);
    if (!st) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = st->out.Pop({buf, len});
    if (n > 0) st->writable.Notify();
    if (st->out.Empty() && st->local_fin) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (auto& h : st->trailers) nva.push_back(NV(h.name, h.value));
        nghttp2_submit_trailer(ng, id, nva.data(), nva.size());
        st->trailers.clear();
      }
    }
    if (n == 0 && !(*flags & NGHTTP2_DATA_FLAG_EOF)) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  // DATA frames up to kMaxDataFrame (the library caps it by the windows and
  // the peer's largest frame).
  static ssize_t DataFrameLimit(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t,
                                void*) {
    return kMaxDataFrame;
  }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<H2Session*>(user);
    if (s->client_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto st = std::make_shared<H2Stream>(s->shared_from_this());
    st->id = f->hd.stream_id;
    s->streams_[st->id] = st;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user) {
    auto* s = static_cast<H2Session*>(user);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = s->Find(f->hd.stream_id);
    if (!st || st->head_done) return 0;  // trailers are not kept
    st->head_bytes += namelen + valuelen + 32;
    if (st->head_bytes > kMaxHeadBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Head& h = st->head;
    if (n == ":status") {
      int code = 0;
      for (char c : v) code = (c >= '0' && c <= '9' && code < 1000) ? code * 10 + (c - '0') : -1;
      h.status = code;
    } else if (n == ":method") {
      h.method = std::move(v);
    } else if (n == ":scheme") {
      h.scheme = std::move(v);
    } else if (n == ":authority") {
      h.authority = std::move(v);
    } else if (n == ":path") {
      h.path = std::move(v);
    } else if (!n.starts_with(':')) {
      h.headers.push_back({std::string(n), std::move(v)});
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<H2Session*>(user);
    switch (f->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) s->settings_seen_.Fire();
        return 0;
      case NGHTTP2_GOAWAY:
        s->remote_go_away_ = true;
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    auto st = s->Find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !st->head_done) {
      // An informational answer (1xx) is followed by the real one.
      if (s->client_ && st->head.status >= 100 && st->head.status < 200) {
        st->head = {};
      } else {
        st->head_done = true;
        st->head_ev.Fire();
        if (s->client_) {
          s->CheckStatus(*st);
        } else {
          if (s->opts_.answer_status != 0) s->AnswerAtOnce(*st);
          s->accept_.PushLocked(st);
        }
      }
    }
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->remote_fin = true;
      st->readable.Notify();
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
    auto st = s->Find(id);
    if (!st) return 0;
    st->gone = true;
    const CancelMeans cancel = s->opts_.cancel_means;
    const bool cancel_ends = cancel == CancelMeans::kEnd ||
                             (cancel == CancelMeans::kEndAfterHead && st->head_done);
    if (code == NGHTTP2_NO_ERROR || (code == NGHTTP2_CANCEL && cancel_ends)) {
      st->remote_fin = true;
    } else if (!st->error) {
      st->error = s->Fail(fmt::format("stream reset ({})", nghttp2_http2_strerror(code)));
      // Refused by the peer, above its GOAWAY's last stream, or never sent:
      // the request was not processed and may be sent again.
      if (code == NGHTTP2_REFUSED_STREAM) st->error = Error(st->error->Message(), ErrStreamRefused);
    }
    if (!st->head_done && !st->error && cancel != CancelMeans::kEnd) {
      st->error = s->Fail("stream ended without a head");
    }
    s->streams_.erase(id);
    if (s->streams_.empty() && !s->client_ && s->opts_.idle_timeout.count() > 0) {
      (void)s->carrier_->SetReadDeadline(net::Clock::now() + s->opts_.idle_timeout);
    }
    st->head_ev.Fire();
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

  // Client: fails and cancels a stream whose answer has another status
  // than the one expected.
  void CheckStatus(H2Stream& st) {
    if (opts_.expect_status == 0 || st.head.status == opts_.expect_status) return;
    if (!st.error) st.error = Fail(fmt::format("unexpected status {}", st.head.status));
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    st.Wake();
  }

  // Server: the fixed answer, submitted as the request head arrives.
  void AnswerAtOnce(H2Stream& st) {
    static const std::string kStatus = ":status";
    const std::string code = std::to_string(opts_.answer_status);
    nghttp2_nv nva[] = {NV(kStatus, code)};
    nghttp2_data_provider dp{};
    dp.read_callback = ReadSource;
    if (nghttp2_submit_response(ng_, st.id, nva, std::size(nva), &dp) == 0) st.answered = true;
  }

  void Shutdown(std::optional<Error> why) {
    std::vector<std::shared_ptr<H2Stream>> live;
    std::deque<std::shared_ptr<H2Stream>> unaccepted;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      why_ = why;
      unaccepted = accept_.TakeLocked();
      for (auto& [id, st] : streams_) live.push_back(st);
      streams_.clear();
    }
    mux::EndSession(opts_.name, *carrier_, *writer_, gone_, why);
    closed_ev_.Fire();
    accept_.Wake();
    for (auto& st : live) {
      st->head_ev.Fire();
      st->Wake();
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<H2Session> self) {
    std::vector<uint8_t> buf(32 * 1024);
    std::optional<Error> why;
    const bool idle_check = !self->client_ && self->opts_.idle_timeout.count() > 0;
    const bool ping_check = self->opts_.read_idle.count() > 0;
    bool pinged = false;
    for (;;) {
      bool idle = false;
      if (idle_check) {
        std::lock_guard lk(self->mu_);
        idle = self->streams_.empty();
      }
      if (idle) {
        (void)self->carrier_->SetReadDeadline(net::Clock::now() + self->opts_.idle_timeout);
      } else if (ping_check) {
        (void)self->carrier_->SetReadDeadline(
            net::Clock::now() + (pinged ? self->opts_.ping_timeout : self->opts_.read_idle));
      } else if (idle_check) {
        (void)self->carrier_->SetReadDeadline(net::Deadline{});
      }
      auto n = co_await self->carrier_->Read(buf);
      if (!n && !idle && ping_check && n.error().Is(ErrDeadlineExceeded)) {
        if (pinged) {
          why = self->Fail("ping not answered");
          break;
        }
        // Quiet for long: is the peer still there?
        pinged = true;
        std::lock_guard lk(self->mu_);
        if (self->closed_) break;
        nghttp2_submit_ping(self->ng_, NGHTTP2_FLAG_NONE, nullptr);
        self->FlushLocked();
        continue;
      }
      pinged = false;
      if (!n) {
        why = n.error();
        if (idle && n.error().Is(ErrDeadlineExceeded)) {
          // Idle: tell the client before hanging up.
          std::lock_guard lk(self->mu_);
          nghttp2_session_terminate_session(self->ng_, NGHTTP2_NO_ERROR);
          self->FlushLocked();
          why = std::nullopt;
        }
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
        why = self->Fail(nghttp2_strerror(static_cast<int>(rv)));
        break;
      }
      if (self->failed_) break;
      {
        std::lock_guard lk(self->mu_);
        if (self->remote_go_away_ && self->streams_.empty()) break;
      }
      // Answers queue up only as far as the carrier takes them.
      co_await self->writer_->WaitBelow(1024 * 1024);
    }
    if (!self->closed_ev_.Fired()) {
      // Let a GOAWAY out before hanging up.
      auto t = self->writer_->Enqueue({});
      (void)co_await mux::FrameWriter::Wait(std::move(t));
    }
    self->Shutdown(why);
  }

  const net::ConnPtr carrier_;
  const bool client_;
  const Options opts_;
  const Error gone_;         // the session ended
  const Error stream_gone_;  // the library closed the stream
  mutable std::recursive_mutex mu_;
  nghttp2_session* ng_ = nullptr;
  bool closed_ = false;
  bool remote_go_away_ = false;
  bool exhausted_ = false;
  std::optional<Error> why_;
  // Streams the library still knows: kept until it closes them, so that
  // bytes queued before a local close still go out.
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  mux::AcceptQueue<H2Stream> accept_;
  net::Event settings_seen_;
  net::Event closed_ev_;
  std::optional<Error> failed_;  // the library cannot go on
  bool in_recv_ = false;
  std::shared_ptr<mux::FrameWriter> writer_ = std::make_shared<mux::FrameWriter>(carrier_);
};

H2Stream::H2Stream(std::shared_ptr<H2Session> s) : StreamConn(s->Carrier()), s_(std::move(s)) {}

void H2Stream::Consume(size_t n) {
  if (n == 0) return;
  nghttp2_session_consume_connection(s_->ng(), n);
  if (!gone) nghttp2_session_consume_stream(s_->ng(), id, n);
}

void H2Stream::CloseLocked() {
  closed = true;
  Wake();
  if (id < 0 || s_->closed_locked()) return;
  Consume(in.Size());  // what was received and not read goes back to the windows
  in.Clear();
  if (gone) return;
  if (!s_->client() && !answered) {
    // A request closed without an answer: nothing more comes.
    nghttp2_submit_rst_stream(s_->ng(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  } else if (!local_fin) {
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

asio::awaitable<Result<Head>> H2Stream::ResponseHead(ContextPtr ctx) {
  auto ctx_done = std::make_shared<net::Event>();
  auto reg = ctx->OnDone([ctx_done] { ctx_done->Fire(); });
  size_t which = co_await net::WaitAny(&head_ev, ctx_done.get());
  reg.Stop();
  if (which == 1) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
  std::lock_guard lk(s_->mu());
  if (head_done) co_return head;
  if (error) co_return Unexpected(*error);
  if (closed) co_return Unexpected(ErrClosed);
  co_return Unexpected(s_->EndedLocked());
}

Result<void> H2Stream::Respond(int status, std::vector<Header> headers,
                               std::vector<Header> trailer_list) {
  {
    std::lock_guard lk(s_->mu());
    if (closed || gone) return Unexpected(s_->stream_gone());
    if (s_->closed_locked()) return Unexpected(s_->EndedLocked());
    if (answered) return Unexpected(s_->Fail("the request was answered already"));
    static const std::string kStatus = ":status";
    std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nva = {NV(kStatus, code)};
    for (auto& h : headers) nva.push_back(NV(h.name, h.value));
    trailers = std::move(trailer_list);
    nghttp2_data_provider dp{};
    dp.read_callback = H2Session::ReadSource;
    if (int rv = nghttp2_submit_response(s_->ng(), id, nva.data(), nva.size(), &dp); rv != 0) {
      return Unexpected(s_->Fail(nghttp2_strerror(rv)));
    }
    answered = true;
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
      if (!in.Empty()) {
        n = in.Pop(buf);
        if (!s_->closed_locked()) {
          Consume(n);
          s_->FlushLocked();  // window updates
        }
        break;
      }
      if (error) co_return Unexpected(*error);
      if (remote_fin) co_return Unexpected(ErrEOF);
      if (s_->closed_locked()) co_return Unexpected(s_->EndedLocked());
      ev = readable.Current();
    }
    if (!co_await WaitRead(ev)) co_return Unexpected(ErrDeadlineExceeded);
  }
  co_return n;
}

asio::awaitable<Result<size_t>> H2Stream::WriteGather(
    std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  size_t part = 0, off = 0, done = 0;
  while (done < total) {
    co_await s_->writer().WaitBelow(kCarrierQueue);
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lk(s_->mu());
        if (closed || local_fin) co_return Unexpected(ErrClosed);
        if (error) co_return Unexpected(*error);
        if (gone) co_return Unexpected(s_->stream_gone());
        if (s_->closed_locked()) co_return Unexpected(s_->EndedLocked());
        if (out.Size() < kSendBuffer) {
          // Takes whole parts while there is room (a part may overshoot the
          // limit once), so that a header and its payload go together.
          while (part < parts.size() && out.Size() < kSendBuffer) {
            auto p = parts[part].subspan(off);
            size_t k = std::min(p.size(), std::max(kSendBuffer - out.Size(), size_t(16384)));
            if (k > 0) out.Push(std::vector<uint8_t>(p.begin(), p.begin() + k));
            done += k;
            off += k;
            if (off == parts[part].size()) {
              ++part;
              off = 0;
            }
          }
          nghttp2_session_resume_data(s_->ng(), id);
          s_->FlushLocked();
          break;
        }
        ev = writable.Current();
      }
      if (!co_await WaitWrite(ev)) co_return Unexpected(ErrDeadlineExceeded);
    }
  }
  co_return total;
}

}  // namespace

std::shared_ptr<Session> Session::NewClient(net::ConnPtr carrier, Options o) {
  auto s = std::make_shared<H2Session>(std::move(carrier), true, std::move(o));
  if (auto r = s->Start(); !r) s->Close();
  return s;
}

std::shared_ptr<Session> Session::NewServer(net::ConnPtr carrier, Options o) {
  auto s = std::make_shared<H2Session>(std::move(carrier), false, std::move(o));
  if (auto r = s->Start(); !r) s->Close();
  return s;
}

}  // namespace quarl::http2
