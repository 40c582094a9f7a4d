// Test helpers for the encryption layer: an in-memory connection pair whose
// reads wait for the peer's writes (with a hook that may alter the bytes in
// flight), a connection that serves given bytes, and key texts.
#pragma once

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/vless/encryption/encryption.h"

namespace quarl::vless::encryption::testing {

// One direction of a pipe.
struct Half {
  explicit Half(asio::any_io_executor ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  Bytes buf;
  size_t pos = 0;      // bytes of `buf` already read
  uint64_t total = 0;  // bytes ever written, for `alter`
  bool closed = false;
  asio::steady_timer wake;
  std::vector<size_t> writes;  // size of every write
  // Called with each write and its offset in the stream; may change bytes.
  std::function<void(std::span<uint8_t>, uint64_t)> alter;
};

class PipeConn final : public net::Conn, public std::enable_shared_from_this<PipeConn> {
 public:
  PipeConn(asio::any_io_executor ex, std::shared_ptr<Half> in, std::shared_ptr<Half> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t(0);
    while (in_->pos == in_->buf.size()) {
      if (in_->closed || closed_) co_return Unexpected(closed_ ? ErrClosed : ErrEOF);
      in_->wake.expires_at(asio::steady_timer::time_point::max());
      co_await in_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    size_t n = std::min(b.size(), in_->buf.size() - in_->pos);
    std::copy_n(in_->buf.begin() + std::ptrdiff_t(in_->pos), n, b.begin());
    in_->pos += n;
    if (in_->pos == in_->buf.size()) {
      in_->buf.clear();
      in_->pos = 0;
    }
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_ || out_->closed) co_return Unexpected(ErrClosed);
    size_t at = out_->buf.size();
    out_->buf.insert(out_->buf.end(), b.begin(), b.end());
    out_->writes.push_back(b.size());
    if (out_->alter) out_->alter(std::span(out_->buf).subspan(at), out_->total);
    out_->total += b.size();
    out_->wake.cancel();
    co_return b.size();
  }
  // May be called from any thread (a context ending): the work runs on the
  // pipe's executor.
  Result<void> Close() override {
    asio::dispatch(ex_, [self = shared_from_this()] { self->DoClose(); });
    return {};
  }
  void DoClose() {
    closed_ = true;
    out_->closed = true;
    in_->closed = true;
    out_->wake.cancel();
    in_->wake.cancel();
  }
  Result<void> CloseWrite() override {
    out_->closed = true;
    out_->wake.cancel();
    return {};
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  Half& In() { return *in_; }
  Half& Out() { return *out_; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Half> in_, out_;
  bool closed_ = false;
};

// A connected pair: what one writes the other reads.
inline std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(
    asio::any_io_executor ex) {
  auto ab = std::make_shared<Half>(ex), ba = std::make_shared<Half>(ex);
  return {std::make_shared<PipeConn>(ex, ba, ab), std::make_shared<PipeConn>(ex, ab, ba)};
}

// Serves `input` (at most `read_limit` bytes per read), then ErrEOF; keeps
// every write.
class MemConn final : public net::Conn {
 public:
  explicit MemConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Bytes input;
  size_t read_pos = 0, read_limit = SIZE_MAX;
  std::vector<Bytes> writes;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t(0);
    if (read_pos >= input.size()) co_return Unexpected(ErrEOF);
    size_t n = std::min({b.size(), input.size() - read_pos, read_limit});
    std::copy_n(input.begin() + std::ptrdiff_t(read_pos), n, b.begin());
    read_pos += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  Bytes Written() const {
    Bytes all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

 private:
  asio::any_io_executor ex_;
};

inline std::string B64(std::span<const uint8_t> b) {
  auto s = crypto::Base64Encode(b, /*url=*/true);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A chain of server keys: 'x' for X25519, 'm' for ML-KEM-768 (e.g. "xm").
struct KeyTexts {
  std::string priv, pub;  // "."-joined key parts for the two settings
};
inline KeyTexts MakeKeys(std::string_view chain) {
  KeyTexts t;
  for (char c : chain) {
    Bytes priv(c == 'm' ? 64 : 32);
    crypto::RandomBytes(priv);
    ServerInstance s;
    (void)s.Init({priv}, 0, 0, 0, "");
    if (!t.priv.empty()) {
      t.priv += '.';
      t.pub += '.';
    }
    t.priv += B64(priv);
    t.pub += B64(s.Keys()[0].pub);
  }
  return t;
}

struct Outcome {
  std::optional<Error> client_err, server_err;
  Bytes server_got, client_got;
  uint64_t up = 0, down = 0;  // bytes each way during the handshakes
};

// Dials `client` into `server` over an in-memory pipe: the client sends
// `req` and reads one answer; the server reads the request and echoes it
// reversed. `alter_up` and `alter_down` may change bytes on the way to the
// server and back.
inline Outcome Exchange(asio::io_context& io, const ClientPtr& client, const ServerPtr& server,
                 Bytes req, ContextPtr ctx = Background(),
                 std::function<void(std::span<uint8_t>, uint64_t)> alter_up = {},
                 std::function<void(std::span<uint8_t>, uint64_t)> alter_down = {}) {
  using namespace asio::experimental::awaitable_operators;
  auto [c, s] = Pipe(io.get_executor());
  c->Out().alter = std::move(alter_up);
  s->Out().alter = std::move(alter_down);
  Outcome out;
  auto client_side = [&]() -> asio::awaitable<void> {
    auto conn = co_await client->Handshake(ctx, c);
    if (!conn) {
      out.client_err = conn.error();
      (void)c->Close();
      co_return;
    }
    auto w = co_await (*conn)->Write(req);
    if (!w) out.client_err = w.error();
    (void)c->CloseWrite();
    Bytes buf(req.size() + 100);
    auto n = co_await (*conn)->Read(buf);
    if (!n) {
      out.client_err = n.error();
    } else {
      out.client_got.assign(buf.begin(), buf.begin() + *n);
    }
    (void)c->Close();
  };
  auto server_side = [&]() -> asio::awaitable<void> {
    auto conn = co_await server->Handshake(Background(), s);
    out.up = c->Out().total;
    out.down = s->Out().total;
    if (!conn) {
      out.server_err = conn.error();
      (void)s->Close();
      co_return;
    }
    Bytes buf(req.size() + 100);
    auto n = co_await (*conn)->Read(buf);
    if (!n) {
      out.server_err = n.error();
      (void)s->Close();
      co_return;
    }
    out.server_got.assign(buf.begin(), buf.begin() + *n);
    Bytes answer(out.server_got.rbegin(), out.server_got.rend());
    co_await (*conn)->Write(answer);
    (void)s->CloseWrite();
  };
  net::testing::RunCo(io, [&]() -> asio::awaitable<void> { co_await (client_side() && server_side()); }());
  return out;
}

}  // namespace quarl::vless::encryption::testing
