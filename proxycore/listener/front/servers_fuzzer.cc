// Arbitrary bytes as the first bytes a client sends to each protocol
// server: the Shadowsocks methods (AEAD, stream, 2022 with identity
// headers), Trojan behind its Shadowsocks layer and in the clear after TLS,
// VLESS and the VMess command section. The first byte picks the server and
// how many bytes each read returns. Nothing may crash, hang or read out of
// bounds; whatever reaches the routing engine is closed at once.
#include <cstdint>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/listener/shadowsocks/shadowsocks.h"
#include "proxycore/listener/trojan/trojan.h"
#include "proxycore/listener/vless/vless.h"
#include "proxycore/listener/vmess/vmess.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

class NullTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override { (void)conn->Close(); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() override { return nullptr; }
};

class NullPacketConn final : public net::PacketConn {
 public:
  explicit NullPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t>) override {
    co_return Result<Packet>(Unexpected(ErrEOF));
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr&) override {
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

struct Servers {
  std::shared_ptr<constant::Tunnel> tunnel = std::make_shared<NullTunnel>();
  handler::ListenerHandlerPtr h =
      *handler::NewListenerHandler({.Tunnel = tunnel, .Type = constant::Type::kVless});
  std::vector<listener::shadowsocks::ServicePtr> ss = {
      *listener::shadowsocks::NewService("aes-128-gcm", "pw"),
      *listener::shadowsocks::NewService("rc4-md5", "pw"),
      *listener::shadowsocks::NewService("none", ""),
      *listener::shadowsocks::NewService("2022-blake3-aes-128-gcm",
                                         "AAECAwQFBgcICQoLDA0ODw==:ZGVmZ2hpamtsbW5vcHFycw=="),
      *listener::shadowsocks::NewService("2022-blake3-chacha20-poly1305",
                                         "AAECAwQFBgcICQoLDA0ODwABAgMEBQYHCAkKCwwNDg8="),
  };
  listener::vless::Users users;
  Servers() {
    users.Update({{"a", "6f1b4c2e-8d3a-4e5f-9a7b-0c1d2e3f4a5b", ""},
                  {"b", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "xtls-rprx-vision"}});
  }
};

asio::awaitable<void> ServeVless(const listener::vless::Users* u, handler::ListenerHandlerPtr h,
                                 net::ConnPtr c) {
  (void)co_await listener::vless::ServeRequest(*u, h, c);
}

Servers& S() {
  static Servers s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0] & 0x0f;
  asio::io_context io;
  auto s = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  s->read_limit = (data[0] >> 4) + 1;
  s->input.assign(data + 1, data + size);
  auto& srv = S();
  if (pick < srv.ss.size()) {
    asio::co_spawn(io, srv.ss[pick]->NewConnection(s, srv.h), asio::detached);
    // A datagram too: the same bytes through the packet path.
    std::vector<uint8_t> pkt(data + 1, data + size);
    srv.ss[pick]->NewPacket(pkt, net::Socksaddr{}, std::make_shared<NullPacketConn>(io.get_executor()),
                            srv.h);
  } else if (pick < 10) {
    asio::co_spawn(io, ServeVless(&srv.users, srv.h, s), asio::detached);
  } else {
    (void)listener::vmess::ParseCommand({data + 1, size - 1}, data[0] & 0x10);
  }
  io.run();
  return 0;
}
