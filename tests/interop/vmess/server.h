// A test-only VMess server on a loopback port for what v2ray 4.34 does not
// serve: packet-address UDP. Built from the client library's primitives:
// it opens the AEAD request header, answers with the AEAD response header
// and relays datagram chunks (aes-128-gcm, chacha20-poly1305 or none)
// through one UDP socket per session, each datagram to the remote in front
// of it and each reply with its source (full cone).
//
//   vmess::testing::Server srv(io, "b831381d-...");   // accepts on io
//   ... dial 127.0.0.1:srv.port() with packet-addr: true ...
//   srv.packet_addr                                    // requests for the reserved host
#pragma once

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

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/transport/vmess/aead/vmess.h"
#include "proxycore/transport/vmess/packetaddr.h"

namespace quarl::vmess::testing {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

class Server {
 public:
  Server(asio::io_context& io, std::string_view user)
      : io_(io),
        cmd_key_(CmdKey(utils::UUIDMap(user))),
        acc_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Loop(), asio::detached);
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

  std::atomic<int> requests{0};     // headers that opened
  std::atomic<int> packet_addr{0};  // UDP requests for the reserved host, port 443

 private:
  static std::span<const uint8_t> Label(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  template <size_t N>
  static std::array<uint8_t, N> First(const std::array<uint8_t, 32>& k) {
    std::array<uint8_t, N> out;
    std::copy_n(k.begin(), N, out.begin());
    return out;
  }

  asio::awaitable<void> Loop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(net::NewTCPConn(std::move(s))), asio::detached);
    }
  }

  // The command section of an AEAD request, or nothing.
  asio::awaitable<std::optional<Bytes>> OpenHeader(net::Conn& c) {
    Bytes head(42);
    if (!co_await net::io::ReadFull(c, head)) co_return std::nullopt;
    auto auth_id = std::span<const uint8_t>(head.data(), 16);
    auto nonce = std::span<const uint8_t>(head.data() + 34, 8);
    auto open = [&](std::string_view key_label, std::string_view nonce_label,
                    std::span<const uint8_t> sealed, uint8_t* out) {
      auto key = First<16>(KDF(cmd_key_, {Label(key_label), auth_id, nonce}));
      auto iv = First<12>(KDF(cmd_key_, {Label(nonce_label), auth_id, nonce}));
      return (*crypto::NewAESGCM(key))->Open(out, iv, sealed, auth_id);
    };
    uint8_t len[2];
    if (!open("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length",
              std::span(head.data() + 16, 18), len)) {
      co_return std::nullopt;
    }
    Bytes sealed((size_t(len[0]) << 8 | len[1]) + 16);
    if (!co_await net::io::ReadFull(c, sealed)) co_return std::nullopt;
    Bytes cmd(sealed.size() - 16);
    if (!open("VMess Header AEAD Key", "VMess Header AEAD Nonce", sealed, cmd.data())) {
      co_return std::nullopt;
    }
    co_return cmd;
  }

  asio::awaitable<void> Serve(net::ConnPtr c) {
    auto cmd = co_await OpenHeader(*c);
    // Ver, IV, key, V, option, padding ‖ security, reserved, command, port,
    // address type: a datagram request names the reserved host.
    if (!cmd || cmd->size() < 42) {
      (void)c->Close();
      co_return;
    }
    ++requests;
    Key16 iv, key;
    std::copy_n(cmd->begin() + 1, 16, iv.begin());
    std::copy_n(cmd->begin() + 17, 16, key.begin());
    uint8_t v = (*cmd)[33], opt = (*cmd)[34];
    auto sec = Security((*cmd)[35] & 0x0f);
    uint16_t port = uint16_t((*cmd)[38] << 8 | (*cmd)[39]);
    size_t name_len = (*cmd)[41];
    bool reserved = (*cmd)[37] == kCommandUDP && (*cmd)[40] == 0x02 &&
                    cmd->size() >= 42 + name_len &&
                    std::string(cmd->begin() + 42, cmd->begin() + 42 + name_len) ==
                        kPacketAddrFqdn;
    if (!reserved) {
      (void)c->Close();
      co_return;
    }
    if (port == 443) ++packet_addr;

    asio::ip::udp::socket s(io_, {asio::ip::make_address("127.0.0.1"), 0});
    auto udp = net::NewEnhanceUDPConn(std::move(s));
    auto done = std::make_shared<net::Event>();
    asio::co_spawn(
        io_,
        [udp, c, done, key, iv, v, opt, sec]() -> asio::awaitable<void> {
          BodyCodec w(sec, ResponseKey(key), ResponseKey(iv), opt);
          Bytes out = SealResponseHeader(key, iv, Bytes{v, 0, 0, 0});
          for (;;) {
            auto r = co_await udp->WaitReadFrom();
            if (!r) break;
            auto p = EncodePacketAddr(r->from, r->data);
            if (r->put) r->put();
            w.Seal(*p, out);
            if (!co_await c->Write(out)) break;
            out.clear();
          }
          (void)c->Close();
          done->Fire();
        },
        asio::detached);
    BodyCodec r(sec, key, iv, opt);
    for (;;) {
      uint8_t field[2];
      if (!co_await net::io::ReadFull(*c, std::span(field, 2))) break;
      auto f = r.Length(field);
      if (!f) break;
      Bytes chunk(f->size);
      if (!co_await net::io::ReadFull(*c, chunk)) break;
      auto p = r.Open(chunk, *f);
      if (!p || p->empty()) break;
      auto h = DecodePacketAddr(*p);
      if (!h) break;
      (void)co_await udp->WriteTo(p->subspan(h->size), h->addr);
    }
    (void)udp->Close();
    (void)c->Close();
    co_await net::WaitAny(done.get());
  }

  asio::io_context& io_;
  Key16 cmd_key_;
  asio::ip::tcp::acceptor acc_;
};

}  // namespace quarl::vmess::testing
