#include "proxycore/transport/gun/gun.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/event.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/component/tls/uclient.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/mux/session.h"

namespace quarl::gun {

namespace asio = boost::asio;

namespace {

constexpr const char* kDefaultUserAgent = "grpc-go/1.36.0";
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kServerIdle = std::chrono::seconds(30);
constexpr size_t kReadBuffer = 4096;

const Error& ErrInvalidLength() {
  static const Error e("invalid length");
  return e;
}

std::string Negotiated(net::Conn* c) {
  if (auto* u = net::Cast<tls::UConn>(c)) return u->NegotiatedProtocol();
  return tls::NegotiatedProtocol(c);
}

// Opens the HTTP/2 stream of a call, in the caller's coroutine.
using OpenFunc = std::function<asio::awaitable<Result<http2::StreamPtr>>()>;

// One tunnelled stream: messages of the call's bodies.
class GunConn final : public net::Conn, public std::enable_shared_from_this<GunConn> {
 public:
  // A call whose stream exists (server side, tests).
  explicit GunConn(net::ConnPtr body) : body_(std::move(body)), ex_(body_->GetExecutor()) {
    opened_.Fire();
  }
  // A call opened by the first use; `closer` closes with it.
  GunConn(OpenFunc open, asio::any_io_executor ex, std::function<void()> closer)
      : open_(std::move(open)), closer_(std::move(closer)), ex_(std::move(ex)) {}
  ~GunConn() override { (void)Close(); }

  // Opens the call once; the others wait for that one.
  asio::awaitable<Result<void>> Init() {
    bool run = false;
    auto here = co_await asio::this_coro::executor;
    {
      std::lock_guard lk(mu_);
      if (!ex_) ex_ = here;
      if (!opening_ && !opened_.Fired()) {
        if (closed_) {
          init_err_ = ErrClosed;  // closed before opening: nothing to open
          opened_.Fire();
        } else {
          opening_ = run = true;
        }
      }
    }
    if (run) {
      // The opening runs on its own so that Close cuts the wait short; a
      // stream it gives after that is closed.
      struct Opening {
        std::mutex mu;
        bool abandoned = false;
        std::optional<Result<http2::StreamPtr>> r;
        net::Event done;
      };
      auto op = std::make_shared<Opening>();
      asio::co_spawn(
          here,
          [open = open_, op]() -> asio::awaitable<void> {
            auto r = co_await open();
            std::lock_guard lk(op->mu);
            if (op->abandoned) {
              if (r) (void)(*r)->Close();
              co_return;
            }
            op->r = std::move(r);
            op->done.Fire();
          },
          asio::detached);
      co_await net::WaitAny(&op->done, &closed_event_);
      Result<http2::StreamPtr> st = Unexpected(ErrClosed);
      {
        std::lock_guard lk(op->mu);
        if (op->r) {
          st = std::move(*op->r);
        } else {
          op->abandoned = true;
        }
      }
      {
        std::lock_guard lk(mu_);
        if (st && closed_) {
          (void)(*st)->Close();
          st = Unexpected(ErrClosed);
        }
        if (st) {
          body_ = *st;
          ex_ = body_->GetExecutor();
        } else {
          init_err_ = st.error();
        }
      }
      opened_.Fire();
    } else if (!opened_.Fired()) {
      co_await net::WaitAny(&opened_);
    }
    std::lock_guard lk(mu_);
    if (init_err_) co_return Unexpected(*init_err_);
    if (closed_) co_return Unexpected(ErrClosed);
    co_return Result<void>{};
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (auto r = co_await Init(); !r) co_return Unexpected(r.error());
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (remain_ > 0) {
        size_t want = size_t(std::min<uint64_t>(buf.size(), remain_));
        auto n = co_await Take(buf.first(want));
        if (!n) co_return Unexpected(n.error());
        remain_ -= *n;
        msg_left_ -= *n;
        if (remain_ == 0) {
          // Fields after the payload are skipped with the message.
          if (auto s = co_await Skip(msg_left_); !s) co_return Unexpected(s.error());
          msg_left_ = 0;
        }
        co_return *n;
      }
      if (auto r = co_await NextMessage(); !r) co_return Unexpected(r.error());
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (auto r = co_await Init(); !r) co_return Unexpected(r.error());
    uint8_t head[kMaxHeader];
    size_t hl = EncodeHeader(buf.size(), head);
    net::ConnPtr body = Body();
    if (!body) co_return Unexpected(ErrClosed);
    Result<size_t> w = Unexpected(ErrClosed);
    if (auto* st = dynamic_cast<http2::Stream*>(body.get())) {
      std::span<const uint8_t> parts[] = {std::span<const uint8_t>(head, hl), buf};
      w = co_await st->WriteGather(parts);
    } else {
      std::vector<uint8_t> msg(head, head + hl);
      msg.insert(msg.end(), buf.begin(), buf.end());
      w = co_await body->Write(msg);
    }
    if (!w) co_return Unexpected(w.error());
    co_return buf.size();
  }

  Result<void> CloseWrite() override {
    auto body = Body();
    if (!body) return Unexpected(ErrClosed);
    return body->CloseWrite();
  }

  Result<void> Close() override {
    net::ConnPtr body;
    std::function<void()> closer;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      body = body_;
      closer = std::move(closer_);
      if (dl_cancel_) dl_cancel_();
    }
    closed_event_.Fire();
    if (body) (void)body->Close();
    if (closer) closer();
    return {};
  }

  net::Socksaddr LocalAddr() const override {
    auto b = Body();
    return b ? b->LocalAddr() : net::Socksaddr{};
  }
  net::Socksaddr RemoteAddr() const override {
    auto b = Body();
    return b ? b->RemoteAddr() : net::Socksaddr{};
  }
  // Read, write and combined deadlines are one: when it passes the stream
  // is closed.
  Result<void> SetDeadline(net::Deadline d) override {
    ContextPtr ctx;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      if (dl_cancel_) {
        dl_cancel_();
        dl_cancel_ = nullptr;
      }
      if (d == net::Deadline{}) return {};
      CancelFunc cancel;
      std::tie(ctx, cancel) = Context::WithDeadline(Context::Background(), d);
      dl_cancel_ = cancel;
    }
    // Runs at once when the deadline has passed already.
    std::weak_ptr<GunConn> weak = weak_from_this();
    ctx->OnDone([weak, c = ctx.get()] {
      auto self = weak.lock();
      if (self && c->Err() && c->Err()->Is(ErrContextDeadline)) (void)self->Close();
    });
    return {};
  }
  Result<void> SetReadDeadline(net::Deadline d) override { return SetDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return SetDeadline(d); }
  asio::any_io_executor GetExecutor() const override {
    std::lock_guard lk(mu_);
    return ex_;
  }

 private:
  net::ConnPtr Body() const {
    std::lock_guard lk(mu_);
    return body_;
  }

  // Reads into `out` from the buffer, or from the body when it is empty.
  asio::awaitable<Result<size_t>> Take(std::span<uint8_t> out) {
    if (r_ == w_) {
      if (out.size() >= kReadBuffer) {
        auto n = co_await body_->Read(out);
        if (!n) co_return Unexpected(Cut(n.error()));
        co_return *n;
      }
      if (auto f = co_await Fill(); !f) co_return Unexpected(Cut(f.error()));
    }
    size_t n = std::min(out.size(), w_ - r_);
    std::memcpy(out.data(), buf_.data() + r_, n);
    r_ += n;
    co_return n;
  }
  asio::awaitable<Result<void>> Fill() {
    if (buf_.empty()) buf_.resize(kReadBuffer);
    r_ = w_ = 0;
    auto n = co_await body_->Read(buf_);
    if (!n) co_return Unexpected(n.error());
    w_ = *n;
    co_return Result<void>{};
  }
  asio::awaitable<Result<uint8_t>> Byte() {
    if (r_ == w_) {
      if (auto f = co_await Fill(); !f) co_return Unexpected(f.error());
    }
    co_return buf_[r_++];
  }
  asio::awaitable<Result<void>> Skip(uint64_t n) {
    while (n > 0) {
      if (r_ == w_) {
        if (auto f = co_await Fill(); !f) co_return Unexpected(Cut(f.error()));
      }
      size_t k = size_t(std::min<uint64_t>(n, w_ - r_));
      r_ += k;
      n -= k;
    }
    co_return Result<void>{};
  }
  // A varint within the current message.
  asio::awaitable<Result<uint64_t>> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (msg_left_ == 0) co_return Unexpected(ErrInvalidLength());
      auto b = co_await Byte();
      if (!b) co_return Unexpected(Cut(b.error()));
      --msg_left_;
      v |= uint64_t(*b & 0x7F) << shift;
      if (!(*b & 0x80)) co_return v;
    }
    co_return Unexpected(ErrInvalidLength());
  }
  // Takes the next message's header and moves to its field 1 (other
  // fields are skipped); a message without it is skipped whole.
  asio::awaitable<Result<void>> NextMessage() {
    if (msg_left_ > 0) {
      if (auto s = co_await Skip(msg_left_); !s) co_return Unexpected(s.error());
      msg_left_ = 0;
    }
    std::array<uint8_t, 5> h;
    for (auto& b : h) {
      auto r = co_await Byte();
      if (!r) co_return Unexpected(&b == h.data() ? r.error() : Cut(r.error()));
      b = *r;
    }
    if (h[0] != 0) co_return Unexpected(Error("grpc: compressed message"));
    msg_left_ = uint64_t(h[1]) << 24 | uint64_t(h[2]) << 16 | uint64_t(h[3]) << 8 | h[4];
    while (msg_left_ > 0) {
      auto tag = co_await Varint();
      if (!tag) co_return Unexpected(tag.error());
      uint64_t field = *tag >> 3, type = *tag & 7;
      uint64_t skip = 0;
      if (type == 0) {
        if (auto v = co_await Varint(); !v) co_return Unexpected(v.error());
        continue;
      } else if (type == 1) {
        skip = 8;
      } else if (type == 5) {
        skip = 4;
      } else if (type == 2) {
        auto n = co_await Varint();
        if (!n) co_return Unexpected(n.error());
        if (*n > msg_left_) co_return Unexpected(ErrInvalidLength());
        if (field == 1) {
          remain_ = *n;
          if (remain_ > 0) co_return Result<void>{};
          continue;
        }
        skip = *n;
      } else {
        co_return Unexpected(ErrInvalidLength());
      }
      if (skip > msg_left_) co_return Unexpected(ErrInvalidLength());
      if (auto s = co_await Skip(skip); !s) co_return Unexpected(s.error());
      msg_left_ -= skip;
    }
    co_return Result<void>{};
  }
  static Error Cut(const Error& e) { return e.Is(ErrEOF) ? ErrUnexpectedEOF : e; }

  OpenFunc open_;
  std::function<void()> closer_;
  mutable std::mutex mu_;
  net::ConnPtr body_;
  asio::any_io_executor ex_;
  bool opening_ = false;
  bool closed_ = false;
  net::Event opened_;
  net::Event closed_event_;
  std::optional<Error> init_err_;
  CancelFunc dl_cancel_;
  // Reader state (the one reading task's).
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  uint64_t remain_ = 0;    // payload bytes of the current message still to deliver
  uint64_t msg_left_ = 0;  // bytes of the current message not consumed yet
};

// The HTTP/2 client transport: sessions dialled on demand and shared by
// the calls; a new one is dialled when none has room.
class Transport final : public TransportWrap, public std::enable_shared_from_this<Transport> {
 public:
  Transport(DialFunc dial, std::optional<vmess::TLSConfig> tls)
      : dial_(std::move(dial)), tls_(std::move(tls)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    if (tls_ && std::find(tls_->NextProtos.begin(), tls_->NextProtos.end(), "h2") ==
                    tls_->NextProtos.end()) {
      tls_->NextProtos.push_back("h2");
    }
  }
  ~Transport() override { (void)Close(); }

  Result<void> Close() override {
    std::vector<http2::SessionPtr> sessions;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      sessions.swap(sessions_);
    }
    cancel_();
    for (auto& s : sessions) s->Close();
    dialed_.Notify();
    return {};
  }

  asio::any_io_executor LastExecutor() const {
    std::lock_guard lk(mu_);
    return last_ex_;
  }

  asio::awaitable<Result<http2::StreamPtr>> Open(const Config& cfg) {
    {
      auto ex = co_await asio::this_coro::executor;
      std::lock_guard lk(mu_);
      last_ex_ = ex;
    }
    for (int attempt = 0;; ++attempt) {
      auto s = co_await Session(cfg.Host);
      if (!s) co_return Unexpected(s.error());
      std::string ua = cfg.UserAgent.empty() ? kDefaultUserAgent : cfg.UserAgent;
      http2::Request req{.method = "POST",
                         .scheme = "https",
                         .authority = cfg.Host,
                         .path = ServicePath(cfg.ServiceName),
                         .headers = {{"content-type", "application/grpc"},
                                     {"user-agent", ua},
                                     {"te", "trailers"}}};
      auto st = (*s)->Open(req);
      // A session that went away between the pick and the open: once more.
      if (!st && attempt == 0 && !(*s)->Usable()) continue;
      co_return st;
    }
  }

 private:
  asio::awaitable<Result<http2::SessionPtr>> Session(const std::string& host) {
    for (;;) {
      net::EventPtr wait;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Unexpected(ErrClosed);
        std::erase_if(sessions_, [](const auto& s) { return !s->Alive(); });
        for (auto& s : sessions_) {
          if (s->Usable() && s->NumStreams() < s->MaxStreams()) co_return s;
        }
        if (dialing_) {
          wait = dialed_.Current();
        } else {
          dialing_ = true;
        }
      }
      if (wait) {
        co_await net::WaitAny(wait.get());
        continue;
      }
      auto s = co_await Dial(host);
      {
        std::lock_guard lk(mu_);
        dialing_ = false;
        if (s && closed_) {
          (*s)->Close();
          s = Unexpected(ErrClosed);
        }
        if (s) sessions_.push_back(*s);
      }
      dialed_.Notify();
      co_return s;
    }
  }

  asio::awaitable<Result<http2::SessionPtr>> Dial(const std::string& host) {
    auto [ctx, cancel] = Context::WithTimeout(ctx_, kDialTimeout);
    auto r = co_await DialIn(ctx, host);
    cancel();
    co_return r;
  }

  asio::awaitable<Result<http2::SessionPtr>> DialIn(ContextPtr ctx, const std::string& host) {
    auto raw = co_await dial_(ctx, "tcp", host + ":443");
    if (!raw) co_return Unexpected(raw.error());
    net::ConnPtr conn = *raw;
    if (tls_) {
      vmess::TLSConfig cfg = *tls_;
      if (cfg.Host.empty()) cfg.Host = host;
      auto t = co_await vmess::StreamTLSConn(ctx, conn, std::move(cfg));
      if (!t) {
        (void)conn->Close();
        co_return Unexpected(t.error());
      }
      if (auto p = Negotiated(t->get()); p != "h2") {
        (void)(*t)->Close();
        (void)conn->Close();
        co_return Unexpected(Errorf("http2: unexpected ALPN protocol {}, want {}", p, "h2"));
      }
      conn = *t;
    }
    auto session = http2::Session::NewClient(conn);
    // Ends with the dial's context: the session and its connection close.
    if (auto h = co_await session->Handshake(ctx); !h) {
      session->Close();
      co_return Unexpected(h.error());
    }
    co_return session;
  }

  DialFunc dial_;
  std::optional<vmess::TLSConfig> tls_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool dialing_ = false;
  asio::any_io_executor last_ex_;
  mux::Signal dialed_;
  std::vector<http2::SessionPtr> sessions_;
};

}  // namespace

std::string ServicePath(std::string_view service_name) {
  std::string name = service_name.empty() ? "GunService" : std::string(service_name);
  if (name.starts_with('/')) return name;
  return "/" + name + "/Tun";
}

std::string ServerServicePath(std::string_view service_name) {
  if (service_name.starts_with('/')) return std::string(service_name);
  return "/" + std::string(service_name) + "/Tun";
}

size_t EncodeHeader(uint64_t len, uint8_t out[kMaxHeader]) {
  uint8_t varint[10];
  size_t v = 0;
  uint64_t x = len;
  do {
    varint[v] = uint8_t(x & 0x7F);
    x >>= 7;
    if (x) varint[v] |= 0x80;
    ++v;
  } while (x);
  uint64_t l = 1 + v + len;
  out[0] = 0;
  out[1] = uint8_t(l >> 24);
  out[2] = uint8_t(l >> 16);
  out[3] = uint8_t(l >> 8);
  out[4] = uint8_t(l);
  out[5] = 0x0A;
  std::memcpy(out + 6, varint, v);
  return 6 + v;
}

TransportPtr NewHTTP2Client(DialFunc dial, std::optional<vmess::TLSConfig> tls) {
  return std::make_shared<Transport>(std::move(dial), std::move(tls));
}

net::ConnPtr StreamGunWithTransport(TransportPtr transport, Config cfg) {
  auto t = std::dynamic_pointer_cast<Transport>(transport);
  OpenFunc open = [t, cfg = std::move(cfg)]() -> asio::awaitable<Result<http2::StreamPtr>> {
    if (!t) co_return Unexpected(Error("grpc: not a tunnel transport"));
    co_return co_await t->Open(cfg);
  };
  // Until the call opens, the stream names the executor of the transport's
  // latest call (before the first, a strand of the system's pool: the pool
  // has many threads, and a session dialled from there must run on one at
  // a time).
  asio::any_io_executor ex = t ? t->LastExecutor() : asio::any_io_executor{};
  if (!ex) ex = asio::make_strand(asio::system_executor());
  return std::make_shared<GunConn>(std::move(open), std::move(ex), nullptr);
}

net::ConnPtr StreamGunWithConn(net::ConnPtr conn, std::optional<vmess::TLSConfig> tls,
                               Config cfg) {
  auto given = std::make_shared<std::pair<std::mutex, net::ConnPtr>>();
  given->second = conn;
  DialFunc dial = [given](ContextPtr, std::string,
                          std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    std::lock_guard lk(given->first);
    if (!given->second) co_return Unexpected(Error("grpc: the stream was used already"));
    co_return std::exchange(given->second, nullptr);
  };
  auto t = std::make_shared<Transport>(std::move(dial), std::move(tls));
  OpenFunc open = [t, cfg = std::move(cfg)]() -> asio::awaitable<Result<http2::StreamPtr>> {
    co_return co_await t->Open(cfg);
  };
  auto ex = conn->GetExecutor();
  return std::make_shared<GunConn>(std::move(open), ex, [t, conn] {
    (void)t->Close();
    (void)conn->Close();
  });
}

asio::awaitable<Result<void>> Init(const net::ConnPtr& conn) {
  auto* g = dynamic_cast<GunConn*>(conn.get());
  if (!g) co_return Result<void>{};
  co_return co_await g->Init();
}

net::ConnPtr NewConn(net::ConnPtr body) { return std::make_shared<GunConn>(std::move(body)); }

namespace {

struct ServerState {
  std::string path;
  ConnHandler handler;
  FallbackHandler fallback;
};

asio::awaitable<void> RunCall(std::shared_ptr<ServerState> st, net::ConnPtr conn) {
  // Read deadlines end a read, not the call: the routing engine's early
  // peek sets one and cuts it short once the outbound is dialled.
  net::ConnPtr call = net::deadline::NewDeadlineConn(conn);
  co_await st->handler(std::move(call));
  (void)conn->Close();  // the call ends with the handler
}

asio::awaitable<void> Serve(std::shared_ptr<ServerState> state, net::ConnPtr accepted) {
  auto session =
      http2::Session::NewServer(accepted, {.idle_timeout = std::chrono::milliseconds(kServerIdle)});
  for (;;) {
    auto st = co_await session->Accept();
    if (!st) break;
    const auto& head = (*st)->RequestHead();
    bool call = head.path == state->path && head.method == "POST" &&
                head.Get("content-type").starts_with("application/grpc");
    auto ex = (*st)->GetExecutor();
    if (!call) {
      if (state->fallback) {
        asio::co_spawn(ex, state->fallback(*st), asio::detached);
      } else {
        (void)(*st)->Respond(404, {{"content-type", "text/plain; charset=utf-8"}});
        (void)(*st)->Close();
      }
      continue;
    }
    if (auto r = (*st)->Respond(200, {{"content-type", "application/grpc"}, {"te", "trailers"}},
                                {{"grpc-status", "0"}});
        !r) {
      (void)(*st)->Close();
      continue;
    }
    asio::co_spawn(ex, RunCall(state, NewConn(*st)), asio::detached);
  }
  session->Close();
}

}  // namespace

ServerHandler NewServerHandler(std::string service_name, ConnHandler handler,
                               FallbackHandler fallback) {
  auto state = std::make_shared<ServerState>(
      ServerState{ServerServicePath(service_name), std::move(handler), std::move(fallback)});
  // The coroutine holds the state itself, not this function object.
  return [state](net::ConnPtr accepted) { return Serve(state, std::move(accepted)); };
}

}  // namespace quarl::gun
