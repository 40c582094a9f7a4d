#include "proxycore/transport/http2/client.h"

#include <nghttp2/nghttp2.h>

#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/mux/session.h"

namespace quarl::http2 {

namespace asio = boost::asio;

namespace {

constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1024 * 1024;
constexpr std::chrono::seconds kPingTimeout{15};

struct Stream {
  Response resp;
  size_t max_body = 0;
  std::optional<Error> error;
  net::Event done;
};

class Conn final : public ClientConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::ConnPtr carrier, std::chrono::milliseconds read_idle)
      : carrier_(std::move(carrier)), read_idle_(read_idle) {}
  ~Conn() override {
    if (ng_) nghttp2_session_del(ng_);
  }

  Result<void> Init() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    int rv = nghttp2_session_client_new(&ng_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Unexpected(Errorf("http2: {}", nghttp2_strerror(rv)));
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return {};
  }

  asio::awaitable<Result<void>> Handshake(ContextPtr ctx) override {
    {
      std::lock_guard lk(mu_);
      if (started_) co_return Unexpected(Errorf("http2: handshake already run"));
      started_ = true;
    }
    std::weak_ptr<Conn> weak = shared_from_this();
    writer_->Start([weak](const Error& e) {
      if (auto s = weak.lock()) s->Shutdown(e);
    });
    asio::co_spawn(carrier_->GetExecutor(), ReadLoop(shared_from_this()), asio::detached);
    Kick();
    auto ctx_done = std::make_shared<net::Event>();  // may outlive the wait
    auto reg = ctx->OnDone([ctx_done] { ctx_done->Fire(); });
    size_t which = co_await net::WaitAny(&settings_seen_, &closed_ev_, ctx_done.get());
    reg.Stop();
    if (which == 0) co_return Result<void>{};
    if (which == 2) {
      Shutdown(ctx->Err().value_or(ErrCanceled));
      co_return Unexpected(ctx->Err().value_or(ErrCanceled));
    }
    std::lock_guard lk(mu_);
    co_return Unexpected(why_.value_or(ErrConnGone));
  }

  asio::awaitable<Result<Response>> RoundTrip(ContextPtr ctx, const Request& req,
                                              size_t max_body) override {
    auto st = std::make_shared<Stream>();
    st->max_body = max_body;
    int32_t id;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Unexpected(why_.value_or(ErrConnGone));
      auto nv = [](const std::string& n, const std::string& v) {
        return nghttp2_nv{(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE};
      };
      static const std::string kMethod = ":method", kScheme = ":scheme",
                               kAuthority = ":authority", kPath = ":path";
      std::vector<nghttp2_nv> nva = {nv(kMethod, req.method), nv(kScheme, req.scheme),
                                     nv(kAuthority, req.authority), nv(kPath, req.path)};
      for (auto& h : req.headers) nva.push_back(nv(h.name, h.value));
      // Past the peer's stream limit the library holds the HEADERS back
      // until a stream ends.
      id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
      if (id < 0) {
        if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) exhausted_ = true;
        co_return Unexpected(Errorf("http2: {}", nghttp2_strerror(id)));
      }
      streams_[id] = st;
      FlushLocked();
    }
    auto ctx_done = std::make_shared<net::Event>();  // may outlive the wait
    auto reg = ctx->OnDone([ctx_done] { ctx_done->Fire(); });
    size_t which = co_await net::WaitAny(&st->done, ctx_done.get());
    reg.Stop();
    if (which == 1) {
      {
        std::lock_guard lk(mu_);
        if (streams_.erase(id) && !closed_) {
          nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          FlushLocked();
        }
      }
      co_return Unexpected(ctx->Err().value_or(ErrCanceled));
    }
    std::lock_guard lk(mu_);
    if (st->error) co_return Unexpected(*st->error);
    co_return std::move(st->resp);
  }

  bool Usable() const override {
    std::lock_guard lk(mu_);
    return !closed_ && !go_away_ && !exhausted_ &&
           nghttp2_session_get_next_stream_id(ng_) < (1u << 31) - 2;
  }

  bool Alive() const override {
    std::lock_guard lk(mu_);
    return !closed_;
  }

  void Close() override { Shutdown(ErrConnGone); }

 private:
  std::shared_ptr<Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user) {
    auto* s = static_cast<Conn*>(user);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
    auto st = s->Find(f->hd.stream_id);
    if (!st) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      for (char c : v) code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
      st->resp.status = code;
    } else {
      st->resp.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* s = static_cast<Conn*>(user);
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
      s->settings_seen_.Fire();
    } else if (f->hd.type == NGHTTP2_GOAWAY) {
      s->go_away_ = true;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* user) {
    auto* s = static_cast<Conn*>(user);
    auto st = s->Find(id);
    if (!st) return 0;
    if (st->resp.body.size() + len > st->max_body) {
      st->error = ErrBodyTooLarge;
      s->streams_.erase(id);
      st->done.Fire();
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    st->resp.body.insert(st->resp.body.end(), data, data + len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* s = static_cast<Conn*>(user);
    auto st = s->Find(id);
    if (!st) return 0;
    s->streams_.erase(id);
    if (code != NGHTTP2_NO_ERROR) {
      st->error = Errorf("http2: stream reset by peer ({})", nghttp2_http2_strerror(code));
    } else if (st->resp.status == 0) {
      st->error = Errorf("http2: stream ended without a response");
    }
    st->done.Fire();
    return 0;
  }

  void FlushLocked() {
    if (closed_ || in_recv_) return;
    std::vector<uint8_t> out;
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        failed_ = Errorf("http2: {}", nghttp2_strerror(static_cast<int>(n)));
        break;
      }
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
    }
    if (!out.empty()) writer_->Enqueue(std::move(out));
  }
  void Kick() {
    std::lock_guard lk(mu_);
    FlushLocked();
  }

  void Shutdown(const Error& why) {
    std::map<int32_t, std::shared_ptr<Stream>> live;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      why_ = why;
      live.swap(streams_);
    }
    if (!why.Is(ErrEOF) && !why.Is(ErrClosed)) {
      log::Debugln("[HTTP2] connection to {} ended: {}", carrier_->RemoteAddr().String(),
                   why.Message());
    }
    writer_->Close(ErrConnGone);
    (void)carrier_->Close();
    closed_ev_.Fire();
    for (auto& [id, st] : live) {
      st->error = why.Is(ErrEOF) ? ErrConnGone : why;
      st->done.Fire();
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Conn> self) {
    std::vector<uint8_t> buf(32 * 1024);
    std::optional<Error> why;
    bool pinged = false;
    for (;;) {
      if (self->read_idle_.count() > 0) {
        (void)self->carrier_->SetReadDeadline(net::Clock::now() +
                                              (pinged ? kPingTimeout : self->read_idle_));
      }
      auto n = co_await self->carrier_->Read(buf);
      if (!n && n.error().Is(ErrDeadlineExceeded) && self->read_idle_.count() > 0 && !pinged) {
        // Quiet for long: is the peer still there?
        pinged = true;
        std::lock_guard lk(self->mu_);
        if (self->closed_) break;
        nghttp2_submit_ping(self->ng_, NGHTTP2_FLAG_NONE, nullptr);
        self->FlushLocked();
        continue;
      }
      if (!n) {
        why = n.error().Is(ErrDeadlineExceeded) ? Errorf("http2: ping not answered")
                                                : n.error();
        break;
      }
      pinged = false;
      ssize_t rv;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) break;
        self->in_recv_ = true;
        rv = nghttp2_session_mem_recv(self->ng_, buf.data(), *n);
        self->in_recv_ = false;
        self->FlushLocked();
      }
      if (rv < 0) {
        why = Errorf("http2: {}", nghttp2_strerror(static_cast<int>(rv)));
        auto t = self->writer_->Enqueue({});
        (void)co_await mux::FrameWriter::Wait(std::move(t));
        break;
      }
      if (self->failed_) {
        why = self->failed_;
        break;
      }
      {
        std::lock_guard lk(self->mu_);
        if (self->go_away_ && self->streams_.empty() &&
            !nghttp2_session_want_read(self->ng_) && !nghttp2_session_want_write(self->ng_)) {
          why = ErrConnGone;
          break;
        }
      }
    }
    self->Shutdown(why.value_or(ErrConnGone));
  }

  const net::ConnPtr carrier_;
  const std::chrono::milliseconds read_idle_;
  mutable std::recursive_mutex mu_;
  nghttp2_session* ng_ = nullptr;
  bool started_ = false;
  bool closed_ = false;
  bool go_away_ = false;
  bool exhausted_ = false;
  bool in_recv_ = false;
  std::optional<Error> why_;
  std::optional<Error> failed_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  net::Event settings_seen_;
  net::Event closed_ev_;
  std::shared_ptr<mux::FrameWriter> writer_ = std::make_shared<mux::FrameWriter>(carrier_);
};

}  // namespace

std::shared_ptr<ClientConn> ClientConn::New(net::ConnPtr carrier,
                                            std::chrono::milliseconds read_idle) {
  auto c = std::make_shared<Conn>(std::move(carrier), read_idle);
  if (auto r = c->Init(); !r) c->Close();
  return c;
}

}  // namespace quarl::http2
