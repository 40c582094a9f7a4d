// A test-only VLESS server on a loopback port, built from the client's own
// framing code: TLS 1.3 (OpenSSL), the request header, the Vision flow
// (which serves both ends) and XUDP sessions with one UDP socket each (full
// cone). It counts the bytes that pass through its TLS layer, so a test can
// tell what went direct on the raw socket.
//
//   vless::testing::Server srv(io, id);        // accepts on io
//   ... dial 127.0.0.1:srv.port() with tls, skip-cert-verify ...
//   srv.stats.tls_bytes                        // plaintext through TLS
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/testing.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/transport/vless/encryption/encryption.h"
#include "proxycore/transport/vless/vision/vision.h"
#include "proxycore/transport/vless/vless.h"
#include "proxycore/transport/vmess/xudp.h"

namespace quarl::vless::testing {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

struct ServerStats {
  std::atomic<uint64_t> tls_bytes{0};  // plaintext through the TLS layer, both ways
  std::atomic<int> requests{0};
  std::atomic<int> vision{0};          // requests with the Vision flow
  std::atomic<int> read_direct{0};     // Vision connections whose reads went direct
  std::atomic<int> write_direct{0};    // ... whose writes went direct
  std::atomic<int> ended{0};           // ... that ended padding without direct
  std::atomic<int> bad_user{0};
};

// Counts what passes through the layer below; steps aside for the search of
// the outer layer (its reader is replaceable) but not for the relay, which
// never reaches it.
class CountConn final : public net::WrapperConn {
 public:
  CountConn(net::ConnPtr inner, std::atomic<uint64_t>* n) : WrapperConn(std::move(inner)), n_(n) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto r = co_await inner_->Read(b);
    if (r) *n_ += *r;
    co_return r;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto r = co_await inner_->Write(b);
    if (r) *n_ += *r;
    co_return r;
  }
  bool ReaderReplaceable() const override { return true; }

 private:
  std::atomic<uint64_t>* n_;
};

// The server's stream: the response header goes in front of the first write.
class ResponseConn final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    return inner_->Read(b);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (sent_) co_return co_await inner_->Write(b);
    Bytes out = {0, 0};
    out.reserve(2 + b.size());
    out.insert(out.end(), b.begin(), b.end());
    auto w = co_await inner_->Write(out);
    if (!w) co_return Unexpected(w.error());
    sent_ = true;
    co_return b.size();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return sent_; }

 private:
  bool sent_ = false;
};

class Server {
 public:
  // Listens on `port` of 127.0.0.1 (0: any free one).
  Server(asio::io_context& io, utils::UUID id, uint16_t port = 0)
      : io_(io), id_(id), acc_(io, {asio::ip::make_address("127.0.0.1"), port}) {
    cert_ = tls::testing::SelfSignedRSA(7);
    ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx_.get(), cert_.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), cert_.key.get());
    asio::co_spawn(io_, Loop(), asio::detached);
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  // Runs the encryption layer's server handshake inside TLS (nullptr: none).
  void SetDecryption(encryption::ServerPtr d) { decryption_ = std::move(d); }

  ServerStats stats;

 private:
  asio::awaitable<void> Loop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(net::NewTCPConn(std::move(s))), asio::detached);
    }
  }

  asio::awaitable<void> Serve(net::ConnPtr raw) {
    auto tls = co_await tls::Server(raw, ctx_);
    if (!tls) {
      (void)raw->Close();
      co_return;
    }
    net::ConnPtr inner = *tls;
    if (decryption_) {
      auto d = co_await decryption_->Handshake(Background(), inner);
      if (!d) {
        (void)raw->Close();
        co_return;
      }
      inner = *d;
    }
    auto counted = std::make_shared<CountConn>(inner, &stats.tls_bytes);
    // The request header.
    Bytes head(18);
    if (!co_await net::io::ReadFull(*counted, head)) co_return;
    Bytes addons(head[17]);
    if (!co_await net::io::ReadFull(*counted, addons)) co_return;
    uint8_t cmd = 0;
    if (!co_await net::io::ReadFull(*counted, std::span(&cmd, 1))) co_return;
    if (head[0] != 0 || !std::equal(id_.bytes.begin(), id_.bytes.end(), head.begin() + 1)) {
      ++stats.bad_user;
      (void)raw->Close();
      co_return;
    }
    ++stats.requests;
    net::Socksaddr dst;
    if (cmd != kCommandMux) {
      Bytes pa(3);
      if (!co_await net::io::ReadFull(*counted, pa)) co_return;
      dst.port = static_cast<uint16_t>(pa[0] << 8 | pa[1]);
      if (pa[2] == kAtypDomainName) {
        uint8_t len = 0;
        if (!co_await net::io::ReadFull(*counted, std::span(&len, 1))) co_return;
        std::string name(len, '\0');
        if (!co_await net::io::ReadFull(
                *counted, std::span(reinterpret_cast<uint8_t*>(name.data()), name.size()))) {
          co_return;
        }
        dst.fqdn = name == "localhost" ? "" : name;
        if (name == "localhost") dst.addr = *netip::Addr::Parse("127.0.0.1");
      } else {
        Bytes a(pa[2] == kAtypIPv4 ? 4 : 16);
        if (!co_await net::io::ReadFull(*counted, a)) co_return;
        if (a.size() == 4) {
          dst.addr = netip::Addr::From4({a[0], a[1], a[2], a[3]});
        } else {
          std::array<uint8_t, 16> b;
          std::copy(a.begin(), a.end(), b.begin());
          dst.addr = netip::Addr::From16(b);
        }
      }
    }
    bool vision = addons.size() == 18 && addons[0] == 0x0a &&
                  std::string(addons.begin() + 2, addons.end()) == kXRV;
    net::ConnPtr stream = std::make_shared<ResponseConn>(counted);
    std::shared_ptr<vision::Conn> v;
    if (vision) {
      ++stats.vision;
      auto c = vision::NewConn(stream, counted, id_);
      if (!c) co_return;
      v = std::dynamic_pointer_cast<vision::Conn>(*c);
      stream = *c;
    }
    if (cmd == kCommandMux) {
      co_await ServeXUDP(stream);
    } else {
      asio::ip::tcp::socket s(io_);
      auto [ec] = co_await s.async_connect({asio::ip::make_address(dst.addr.String()), dst.port},
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) {
        (void)stream->Close();
        co_return;
      }
      co_await net::Relay(stream, net::NewTCPConn(std::move(s)));
    }
    if (v) {
      if (v->ReadDirect()) ++stats.read_direct;
      if (v->WriteDirect()) ++stats.write_direct;
      if (!v->WriteDirect() && !v->WriterPossiblyReplaceable()) ++stats.ended;
    }
  }

  // One UDP socket per session: replies from any remote go back with their
  // source address.
  asio::awaitable<void> ServeXUDP(net::ConnPtr stream) {
    asio::ip::udp::socket s(io_, {asio::ip::make_address("127.0.0.1"), 0});
    auto udp = net::NewEnhanceUDPConn(std::move(s));
    auto done = std::make_shared<net::Event>();
    asio::co_spawn(
        io_,
        [udp, stream, done]() -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await udp->WaitReadFrom();
            if (!r) break;
            auto f = vmess::EncodeXUDPFrame(false, r->from, {}, r->data);
            if (r->put) r->put();
            if (!f || !co_await stream->Write(*f)) break;
          }
          (void)stream->Close();
          done->Fire();
        },
        asio::detached);
    for (;;) {
      auto f = co_await vmess::ReadXUDPFrameHead(*stream);
      if (!f || f->status == vmess::kXUDPStatusEnd) break;
      Bytes data(f->length);
      if (!co_await net::io::ReadFull(*stream, data)) break;
      if (f->status == vmess::kXUDPStatusKeepAlive || !f->has_addr) continue;
      (void)co_await udp->WriteTo(data, f->addr);
    }
    (void)udp->Close();
    (void)stream->Close();
    co_await net::WaitAny(done.get());
  }

  asio::io_context& io_;
  utils::UUID id_;
  asio::ip::tcp::acceptor acc_;
  ca::testing::Issued cert_;
  std::shared_ptr<SSL_CTX> ctx_;
  encryption::ServerPtr decryption_;
};

}  // namespace quarl::vless::testing
