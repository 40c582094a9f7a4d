#include "proxycore/transport/v2ray-plugin/v2ray_plugin.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/component/ca/ca.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/vmess/websocket.h"

namespace quarl::v2rayplugin {

namespace {

const Error ErrInvalidMetaLen = Error::Sentinel("invalid metalen");

asio::awaitable<Result<void>> ReadFull(net::Conn& c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await c.Read(b.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrEOF)) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

// Canonical header name: first letter and letters after '-' upper case.
class Mux final : public net::Conn {
 public:
  Mux(net::ConnPtr inner, uint16_t id, uint16_t port, std::string_view host)
      : inner_(std::move(inner)), id_(id) {
    // New frame: metadata length, id, status New, option none, TCP, port,
    // address type IPv4 and the address.
    buf_ = {0, 0, uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0x01, uint8_t(port >> 8),
            uint8_t(port), 0x01};
    unsigned a[4] = {127, 0, 0, 1};
    if (std::sscanf(std::string(host).c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4) {
      a[0] = 127, a[1] = 0, a[2] = 0, a[3] = 1;
    }
    for (unsigned v : a) buf_.push_back(uint8_t(v));
    buf_[1] = uint8_t(buf_.size() - 2);
  }

  // One Keep frame per 65535 bytes; the first write also carries the New
  // frame. All frames of one write go out in one write below.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> p) override {
    size_t off = 0;
    do {
      size_t n = std::min(kMaxFramePayload, p.size() - off);
      buf_.insert(buf_.end(), {0x00, 0x04, uint8_t(id_ >> 8), uint8_t(id_), 0x02, 0x01,
                               uint8_t(n >> 8), uint8_t(n)});
      buf_.insert(buf_.end(), p.begin() + off, p.begin() + off + n);
      off += n;
    } while (off < p.size());
    writing_ = true;
    auto w = co_await inner_->Write(buf_);
    writing_ = false;
    buf_.clear();
    if (!w) co_return Unexpected(w.error());
    co_return p.size();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> p) override {
    if (p.empty()) co_return 0;
    while (remain_ == 0) {
      std::array<uint8_t, 6> head;
      if (auto r = co_await ReadFull(*inner_, head); !r) co_return Unexpected(r.error());
      size_t metalen = size_t(head[0]) << 8 | head[1];
      if (metalen > kMaxMetaLen) {
        log::Debugln("[v2ray-plugin] mux frame with metadata length {}", metalen);
        co_return Unexpected(ErrInvalidMetaLen);
      }
      uint8_t status = head[4], option = head[5];
      if (status == 0x04 || !(option & 0x01)) continue;
      std::array<uint8_t, 2> len;
      if (auto r = co_await ReadFull(*inner_, len); !r) {
        co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
      }
      remain_ = size_t(len[0]) << 8 | len[1];
    }
    auto n = co_await inner_->Read(p.first(std::min(p.size(), remain_)));
    if (!n) co_return Unexpected(n.error().Is(ErrEOF) ? ErrUnexpectedEOF : n.error());
    remain_ -= *n;
    co_return *n;
  }

  // Sends the End frame, then closes the stream below; a stream that cannot
  // take the frame within 1 s is closed regardless.
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    if (writing_) return inner_->Close();
    (void)inner_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(1));
    std::vector<uint8_t> end = {0x00, 0x04, uint8_t(id_ >> 8), uint8_t(id_), 0x03, 0x00};
    asio::co_spawn(
        inner_->GetExecutor(),
        [inner = inner_, end = std::move(end)]() -> asio::awaitable<void> {
          (void)co_await inner->Write(end);
          (void)inner->Close();
        },
        asio::detached);
    return {};
  }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::Conn* Upstream() const override { return inner_.get(); }

 private:
  net::ConnPtr inner_;
  uint16_t id_;
  std::vector<uint8_t> buf_;
  size_t remain_ = 0;
  std::atomic<bool> writing_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace

net::ConnPtr NewMux(net::ConnPtr conn, uint16_t id, uint16_t port, std::string_view host) {
  return std::make_shared<Mux>(std::move(conn), id, port, host);
}

asio::awaitable<Result<net::ConnPtr>> NewV2rayObfs(ContextPtr ctx, net::ConnPtr conn, Option o) {
  auto cfg = vmess::PluginWebsocketConfig(o);
  if (!cfg) co_return Unexpected(cfg.error());
  cfg->V2rayHttpUpgrade = o.V2rayHttpUpgrade;
  cfg->V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
  auto ws = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(*cfg));
  if (!ws) co_return Unexpected(ws.error());
  if (o.Mux) co_return NewMux(*ws, 0, 0, "127.0.0.1");
  co_return *ws;
}

}  // namespace quarl::v2rayplugin
