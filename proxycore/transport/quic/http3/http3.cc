#include "proxycore/transport/quic/http3/http3.h"

#include <nghttp3/nghttp3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::quic::http3 {

namespace {

constexpr uint64_t kH3NoError = 0x100;
constexpr uint64_t kH3ClosedCriticalStream = 0x104;
constexpr uint64_t kH3RequestIncomplete = 0x10d;
// Request streams open at once on a server connection.
constexpr size_t kMaxExchanges = 256;

std::string_view View(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

nghttp3_nv NV(std::string_view n, std::string_view v) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP3_NV_FLAG_NONE};
}

}  // namespace

std::string_view HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& x : h) {
    if (x.name == name) return x.value;
  }
  return {};
}

// One HTTP/3 exchange on a request stream.
struct Exchange {
  net::ConnPtr conn;
  Request req;    // the server's: what arrives; the client's: what it sends
  Response resp;  // the client's: what arrives; the server's: what it sends
  const Bytes* out = nullptr;  // the body being sent
  size_t out_off = 0;
  size_t in_size = 0;
  bool complete = false;  // the peer's message ended
  bool read_done = false, write_done = false;  // each direction's end went through
  bool closed = false;                         // nghttp3 let go of the stream
  std::optional<Error> error;
  std::unique_ptr<asio::steady_timer> wake;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(QuicConnPtr c, bool server, size_t max_body) : c_(std::move(c)), server_(server), max_body_(max_body) {}
  ~Session() {
    if (h3_) nghttp3_conn_del(h3_);
  }

  Result<void> Init() {
    nghttp3_callbacks cb{};
    cb.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t* d, size_t n, void* u, void*) {
      return static_cast<Session*>(u)->OnData(id, d, n);
    };
    cb.recv_header = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* u, void*) { return static_cast<Session*>(u)->OnHeader(id, View(name), View(value)); };
    cb.end_stream = [](nghttp3_conn*, int64_t id, void* u, void*) { return static_cast<Session*>(u)->OnEnd(id); };
    cb.stream_close = [](nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
      static_cast<Session*>(u)->OnClose(id, code);
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
      static_cast<Session*>(u)->Fail(id, Errorf("http3 stream reset by peer: error {:#x}", code));
      return 0;
    };
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    s.max_field_section_size = 64 << 10;
    s.qpack_max_dtable_capacity = 4096;
    s.qpack_blocked_streams = 16;
    int rv = server_ ? nghttp3_conn_server_new(&h3_, &cb, &s, nghttp3_mem_default(), this)
                     : nghttp3_conn_client_new(&h3_, &cb, &s, nghttp3_mem_default(), this);
    if (rv != 0) return Unexpected(Errorf("http3: {}", nghttp3_strerror(rv)));
    if (server_) nghttp3_conn_set_max_client_streams_bidi(h3_, 100);
    return {};
  }

  // The control stream and the QPACK encoder and decoder streams.
  asio::awaitable<Result<void>> OpenLocalStreams() {
    int64_t ids[3];
    for (int64_t& id : ids) {
      auto s = co_await c_->OpenStream(false);
      if (!s) co_return Unexpected(s.error());
      id = static_cast<int64_t>(*StreamID(**s));
      out_[id] = *s;
    }
    if (int rv = nghttp3_conn_bind_control_stream(h3_, ids[0]); rv != 0) co_return Fail(rv);
    if (int rv = nghttp3_conn_bind_qpack_streams(h3_, ids[1], ids[2]); rv != 0) co_return Fail(rv);
    co_return Result<void>{};
  }

  // Accepts the peer's streams until the connection ends.
  asio::awaitable<Result<void>> AcceptLoop(const ServerOptions* opts) {
    auto self = shared_from_this();
    for (;;) {
      auto s = co_await c_->AcceptStream();
      if (!s) {
        // The connection is over: no exchange waits for it any longer.
        Error e = failure_.value_or(s.error());
        for (auto& [id, x] : exchanges_) Wake(*x, e);
        co_return Unexpected(e);
      }
      auto id = static_cast<int64_t>(*StreamID(**s));
      bool bidi = (id & 2) == 0;
      if (bidi && !server_) {  // servers open no request streams
        co_return Fail(NGHTTP3_ERR_H3_STREAM_CREATION_ERROR);
      }
      if (bidi) {
        if (exchanges_.size() >= kMaxExchanges) {
          (void)(*s)->Close();
          continue;
        }
        auto x = std::make_shared<Exchange>();
        x->conn = *s;
        exchanges_[id] = x;
        out_[id] = *s;
      }
      asio::co_spawn(c_->GetExecutor(), ReadLoop(self, id, *s, bidi ? opts : nullptr), asio::detached);
    }
  }

  // Feeds a stream to nghttp3 until its end; a server's request stream may
  // first go to a taker by its first frame type.
  static asio::awaitable<void> ReadLoop(std::shared_ptr<Session> self, int64_t id, net::ConnPtr s,
                                        const ServerOptions* opts) {
    std::vector<uint8_t> buf(32 << 10);
    Bytes head;
    bool peeking = opts && !opts->takeover.empty();
    // A request stream's exchange, kept here past its round trip: the
    // stream's end still has to reach nghttp3.
    std::shared_ptr<Exchange> x = (id & 2) == 0 ? self->FindShared(id) : nullptr;
    for (;;) {
      auto n = co_await s->Read(buf);
      bool fin = !n && n.error().Is(ErrEOF);
      if (!n && !fin) {
        self->Fail(id, n.error());
        if (x) self->Abandon(id, x, n.error());
        co_return;
      }
      std::span<const uint8_t> data(buf.data(), n ? *n : 0);
      if (peeking) {
        head.insert(head.end(), data.begin(), data.end());
        wire::Reader r(head);
        uint64_t type = 0;
        if (!r.Varint(&type) && !fin) continue;
        peeking = false;
        if (auto it = opts->takeover.find(type); it != opts->takeover.end() && !head.empty()) {
          self->exchanges_.erase(id);
          self->out_.erase(id);
          it->second(std::move(s), std::move(head));
          co_return;
        }
        data = head;
      }
      if (self->h3_ == nullptr) co_return;
      // A request stream given up has nothing more for nghttp3, which has
      // let go of it.
      if (x && x->closed) {
        (void)s->Close();
        co_return;
      }
      auto rv = nghttp3_conn_read_stream(self->h3_, id, data.data(), data.size(), fin ? 1 : 0);
      if (rv < 0) {
        (void)self->Fail(static_cast<int>(rv));
        co_return;
      }
      for (auto late = std::exchange(self->done_late_, {}); auto& [lid, lx] : late) self->Done(lid, lx);
      co_await self->Flush();
      if (fin) {
        // A message whose header section waits for QPACK encoder data
        // completes later (OnEnd); one that never does ends with the
        // connection (AcceptLoop).
        if (x) {
          x->read_done = true;
          if (x->complete) self->Done(id, x);
        }
        co_return;
      }
    }
  }

  // Writes what nghttp3 has to send. One writer at a time; a call during
  // a write makes that writer go round once more.
  asio::awaitable<void> Flush() {
    if (flushing_) {
      again_ = true;
      co_return;
    }
    auto self = shared_from_this();
    flushing_ = true;
    do {
      again_ = false;
      for (;;) {
        int64_t id = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        auto n = nghttp3_conn_writev_stream(h3_, &id, &fin, vec, 16);
        if (n < 0) {
          (void)Fail(static_cast<int>(n));
          break;
        }
        if (id < 0) break;
        Bytes data;
        for (nghttp3_ssize i = 0; i < n; ++i) data.insert(data.end(), vec[i].base, vec[i].base + vec[i].len);
        auto it = out_.find(id);
        net::ConnPtr s = it == out_.end() ? nullptr : it->second;
        if (s && !data.empty()) {
          if (auto w = co_await s->Write(data); !w) {
            Fail(id, w.error());
            nghttp3_conn_block_stream(h3_, id);
            continue;
          }
        }
        if (h3_ == nullptr) break;
        nghttp3_conn_add_write_offset(h3_, id, data.size());
        // The transport keeps what it was given until acknowledged.
        nghttp3_conn_add_ack_offset(h3_, id, data.size());
        if (fin && s) {
          (void)s->CloseWrite();
          if (auto x = FindShared(id)) {
            x->write_done = true;
            Done(id, x);
          }
        }
      }
    } while (again_);
    flushing_ = false;
  }

  static nghttp3_ssize ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                void* u, void*) {
    auto* self = static_cast<Session*>(u);
    auto it = self->exchanges_.find(id);
    *flags = NGHTTP3_DATA_FLAG_EOF;
    if (it == self->exchanges_.end() || it->second->out == nullptr || veccnt == 0) return 0;
    Exchange& x = *it->second;
    size_t left = x.out->size() - x.out_off;
    if (left == 0) return 0;
    vec[0].base = const_cast<uint8_t*>(x.out->data() + x.out_off);
    vec[0].len = left;
    x.out_off += left;
    return 1;
  }

  asio::awaitable<Result<Response>> RoundTrip(Request req) {
    auto self = shared_from_this();
    if (failure_) co_return Unexpected(*failure_);
    auto s = co_await c_->OpenStream(true);
    if (!s) co_return Unexpected(s.error());
    auto id = static_cast<int64_t>(*StreamID(**s));
    auto x = std::make_shared<Exchange>();
    x->conn = *s;
    x->req = std::move(req);
    x->wake = std::make_unique<asio::steady_timer>(c_->GetExecutor(), asio::steady_timer::time_point::max());
    exchanges_[id] = x;
    out_[id] = *s;
    std::vector<nghttp3_nv> nv = {NV(":method", x->req.method), NV(":scheme", x->req.scheme),
                                  NV(":authority", x->req.authority), NV(":path", x->req.path)};
    std::string len = std::to_string(x->req.body.size());
    if (!x->req.body.empty()) nv.push_back(NV("content-length", len));
    for (const auto& h : x->req.headers) nv.push_back(NV(h.name, h.value));
    x->out = &x->req.body;
    nghttp3_data_reader dr{ReadBody};
    int rv = nghttp3_conn_submit_request(h3_, id, nv.data(), nv.size(), x->req.body.empty() ? nullptr : &dr,
                                         nullptr);
    if (rv != 0) {
      Forget(id);
      co_return Unexpected(Errorf("http3 request: {}", nghttp3_strerror(rv)));
    }
    asio::co_spawn(c_->GetExecutor(), ReadLoop(self, id, *s, nullptr), asio::detached);
    co_await Flush();
    while (!x->complete && !x->error) {
      co_await x->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // A failed exchange is given up at once; a complete one is let go of
    // once its stream's end has reached nghttp3 too (ReadLoop).
    if (x->error) Abandon(id, x, *x->error);
    Forget(id);
    if (x->error) co_return Unexpected(*x->error);
    if (x->resp.status == 0) co_return Unexpected(Error("http3 response without :status"));
    co_return std::move(x->resp);
  }

  asio::awaitable<void> Respond(int64_t id, std::shared_ptr<Exchange> x, const Handler* handler) {
    auto self = shared_from_this();
    // Started from inside nghttp3's callback: the answer is submitted once
    // that call has returned, never from within it.
    co_await asio::post(c_->GetExecutor(), asio::use_awaitable);
    x->resp = co_await (*handler)(std::move(x->req));
    if (h3_ == nullptr || x->error) co_return;
    std::string status = std::to_string(x->resp.status);
    std::string len = std::to_string(x->resp.body.size());
    std::vector<nghttp3_nv> nv = {NV(":status", status), NV("content-length", len)};
    for (const auto& h : x->resp.headers) nv.push_back(NV(h.name, h.value));
    x->out = &x->resp.body;
    nghttp3_data_reader dr{ReadBody};
    if (int rv = nghttp3_conn_submit_response(h3_, id, nv.data(), nv.size(), x->resp.body.empty() ? nullptr : &dr);
        rv != 0) {
      Fail(id, Errorf("http3 response: {}", nghttp3_strerror(rv)));
      co_return;
    }
    co_await Flush();
  }

  // Why the connection failed: closes it with the matching HTTP/3 error.
  Result<void> Fail(int liberr) {
    Error e = Errorf("http3: {}", nghttp3_strerror(liberr));
    if (!failure_) failure_ = e;
    c_->Close(nghttp3_err_infer_quic_app_error_code(liberr), nghttp3_strerror(liberr));
    for (auto& [id, x] : exchanges_) Wake(*x, e);
    return Unexpected(e);
  }

  void Fail(int64_t id, Error e) {
    auto it = exchanges_.find(id);
    if (it != exchanges_.end()) {
      Wake(*it->second, std::move(e));
    } else if ((id & 2) != 0 && !failure_) {
      // A control or QPACK stream must live as long as the connection.
      failure_ = Errorf("http3 critical stream {} ended: {}", id, e.Message());
      c_->Close(kH3ClosedCriticalStream, "critical stream closed");
    }
  }

  void Close() {
    c_->Close(kH3NoError, "");
  }

  QuicConn& Quic() const { return *c_; }
  std::optional<Error> failure_;
  std::optional<ServerOptions> opts_;  // a server's; lives as long as the session

 private:
  static void Wake(Exchange& x, Error e) {
    if (!x.error) x.error = std::move(e);
    if (x.wake) x.wake->cancel();
  }

  std::shared_ptr<Exchange> FindShared(int64_t id) {
    auto it = exchanges_.find(id);
    return it == exchanges_.end() ? nullptr : it->second;
  }

  // Both directions of a request stream are over: nghttp3 lets go of it,
  // which ends the exchange (OnClose).
  void Done(int64_t id, const std::shared_ptr<Exchange>& x) {
    if (!x->read_done || !x->write_done || x->closed || h3_ == nullptr) return;
    x->closed = true;
    nghttp3_conn_close_stream(h3_, id, kH3NoError);
  }

  // A request stream that broke or ended short: its exchange fails, nghttp3
  // lets go of it, and a server no longer counts it among its open streams.
  void Abandon(int64_t id, const std::shared_ptr<Exchange>& x, Error e) {
    Wake(*x, std::move(e));
    if (!x->closed && h3_ != nullptr) {
      x->closed = true;
      nghttp3_conn_close_stream(h3_, id, kH3RequestIncomplete);
    }
    if (server_) {
      (void)x->conn->Close();
      Forget(id);
    }
  }

  void Forget(int64_t id) {
    exchanges_.erase(id);
    out_.erase(id);
  }

  Exchange* Find(int64_t id) {
    auto it = exchanges_.find(id);
    return it == exchanges_.end() ? nullptr : it->second.get();
  }

  int OnData(int64_t id, const uint8_t* d, size_t n) {
    Exchange* x = Find(id);
    if (!x) return 0;
    Bytes& body = server_ ? x->req.body : x->resp.body;
    if (body.size() + n > max_body_) {
      nghttp3_conn_shutdown_stream_read(h3_, id);
      Wake(*x, Errorf("http3 body larger than {} bytes", max_body_));
      return 0;
    }
    body.insert(body.end(), d, d + n);
    return 0;
  }

  int OnHeader(int64_t id, std::string_view name, std::string_view value) {
    Exchange* x = Find(id);
    if (!x) return 0;
    if (server_) {
      if (name == ":method") x->req.method = value;
      else if (name == ":scheme") x->req.scheme = value;
      else if (name == ":authority") x->req.authority = value;
      else if (name == ":path") x->req.path = value;
      else x->req.headers.push_back({std::string(name), std::string(value)});
    } else if (name == ":status") {
      int v = 0;
      for (char ch : value) v = v * 10 + (ch - '0');
      x->resp.status = v;
    } else {
      // A final response replaces an interim (1xx) one's headers.
      x->resp.headers.push_back({std::string(name), std::string(value)});
    }
    return 0;
  }

  int OnEnd(int64_t id) {
    auto it = exchanges_.find(id);
    if (it == exchanges_.end()) return 0;
    auto x = it->second;
    if (x->error) return 0;
    x->complete = true;
    if (x->wake) x->wake->cancel();
    // Its stream ended before its header section could be read: it is let
    // go of once this call into nghttp3 has returned.
    if (x->read_done) done_late_.push_back({id, x});
    if (server_ && opts_ && opts_->handler) {
      asio::co_spawn(c_->GetExecutor(), Respond(id, x, &opts_->handler), asio::detached);
    }
    return 0;
  }

  void OnClose(int64_t id, uint64_t code) {
    auto it = exchanges_.find(id);
    if (it == exchanges_.end()) return;
    auto x = it->second;
    if (server_) {
      // The response went out (or the stream was given up): done with it.
      if (x->out != nullptr || x->error) Forget(id);
      return;
    }
    if (!x->complete) Wake(*x, Errorf("http3 stream closed before the response: error {:#x}", code));
  }

  QuicConnPtr c_;
  bool server_;
  size_t max_body_;
  nghttp3_conn* h3_ = nullptr;
  std::map<int64_t, std::shared_ptr<Exchange>> exchanges_;
  std::map<int64_t, net::ConnPtr> out_;  // every stream written to
  bool flushing_ = false, again_ = false;
  std::vector<std::pair<int64_t, std::shared_ptr<Exchange>>> done_late_;
};

asio::awaitable<Result<std::shared_ptr<ClientConn>>> ClientConn::Start(QuicConnPtr conn, size_t max_body) {
  auto s = std::make_shared<Session>(std::move(conn), false, max_body);
  if (auto r = s->Init(); !r) co_return Unexpected(r.error());
  if (auto r = co_await s->OpenLocalStreams(); !r) co_return Unexpected(r.error());
  asio::co_spawn(
      s->Quic().GetExecutor(), [s]() -> asio::awaitable<void> { (void)co_await s->AcceptLoop(nullptr); },
      asio::detached);
  co_await s->Flush();
  co_return std::make_shared<ClientConn>(s);
}

ClientConn::~ClientConn() = default;

asio::awaitable<Result<Response>> ClientConn::RoundTrip(Request req) { return s_->RoundTrip(std::move(req)); }

void ClientConn::Close() { s_->Close(); }

QuicConn& ClientConn::Quic() const { return s_->Quic(); }

asio::awaitable<Result<void>> Serve(QuicConnPtr conn, ServerOptions opts) {
  auto s = std::make_shared<Session>(std::move(conn), true, opts.max_body);
  s->opts_ = std::move(opts);
  if (auto r = s->Init(); !r) co_return r;
  if (auto r = co_await s->OpenLocalStreams(); !r) co_return r;
  co_await s->Flush();
  co_return co_await s->AcceptLoop(&*s->opts_);
}

}  // namespace quarl::quic::http3
