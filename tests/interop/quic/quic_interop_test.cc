// Our QUIC client and server against quic-go 0.29 (a Go peer run as a
// black box): a 3 MiB stream echoed both ways, datagrams up to and past
// the peer's limit, and the TLS exporter agreeing on both ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/quic/connection/testing.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"
#include "tests/interop/netconn/process.h"

namespace quarl::quic {
namespace {

namespace ip = asio::ip;
using net::testing::RunCo;
using namespace std::chrono_literals;

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 10));
  return b;
}

net::PacketConnPtr Udp(asio::io_context& io) {
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  return net::NewEnhanceUDPConn(std::move(s));
}

// The test chain's files in a directory of this test's own.
struct Files {
  std::filesystem::path dir;
  Files() {
    char tmpl[] = "/tmp/quarl-quic-interop-XXXXXX";
    dir = mkdtemp(tmpl);
    const auto& c = testing::TestChain();
    std::ofstream(dir / "cert.pem") << c.leaf.CertPEM() << c.inter.CertPEM();
    std::ofstream(dir / "key.pem") << c.leaf.KeyPEM();
    std::ofstream(dir / "ca.pem") << c.root.CertPEM();
  }
  ~Files() { std::filesystem::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).string(); }
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

asio::awaitable<Result<Bytes>> ReadAll(net::Conn& c) {
  Bytes out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return out;
      co_return Unexpected(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(QuicGoInterop, OurClientAgainstQuicGoServer) {
  Files f;
  interop::Process peer({QUARL_QUIC_PEER, "server", f.Path("cert.pem"), f.Path("key.pem"), f.Path("port")},
                        f.Path("server.log"));
  std::string addr;
  for (int i = 0; i < 200 && addr.empty(); ++i) {
    addr = ReadFile(f.Path("port"));
    if (addr.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(addr.empty()) << ReadFile(f.Path("server.log"));
  auto server = net::Socksaddr::Parse(addr);
  ASSERT_TRUE(server);
  asio::io_context io;
  RunCo(
      io,
      [&]() -> asio::awaitable<void> {
        DialOptions d;
        d.tls = testing::ClientTls({"interop"});
        auto c = co_await Dial(Udp(io), *server, d);
        EXPECT_TRUE(c) << c.error().Message();
        if (!c) co_return;
        // 3 MiB echoed, written and read at once.
        auto s = co_await (*c)->OpenStream();
        EXPECT_TRUE(s);
        const Bytes data = Pattern(3 << 20, 1);
        auto writer = [](net::ConnPtr s, const Bytes& data) -> asio::awaitable<void> {
          (void)co_await s->Write(data);
          (void)s->CloseWrite();
        };
        asio::co_spawn(io, writer(*s, data), asio::detached);
        auto echoed = co_await ReadAll(**s);
        EXPECT_TRUE(echoed && *echoed == data) << (echoed ? echoed->size() : 0);
        // Datagrams at the peer's limit come back; one byte more is refused
        // here with the limit.
        size_t limit = (*c)->MaxDatagramPayload();
        EXPECT_GT(limit, 1000u);
        EXPECT_TRUE((*c)->SendDatagram(Pattern(limit, 2)));
        auto back = co_await (*c)->ReceiveDatagram();
        EXPECT_TRUE(back && *back == Pattern(limit, 2));
        auto big = (*c)->SendDatagram(Pattern(limit + 1, 2));
        EXPECT_FALSE(big);
        if (!big) {
          EXPECT_NE(big.error().Message().find(fmt::format("limit {}", limit)), std::string::npos);
        }
        // The exporter.
        auto e = co_await (*c)->OpenStream();
        const Bytes ask = {'E'};
        (void)co_await (*e)->Write(ask);
        (void)(*e)->CloseWrite();
        auto theirs = co_await ReadAll(**e);
        auto mine = (*c)->ExportKeyingMaterial("EXPORTER-interop", {}, 32);
        EXPECT_TRUE(theirs && mine);
        if (theirs && mine) {
          EXPECT_EQ(std::string(theirs->begin(), theirs->end()), Hex(*mine));
        }
        (*c)->Close(0, "done");
      }(),
      30s);
}

TEST(QuicGoInterop, QuicGoClientAgainstOurServer) {
  Files f;
  asio::io_context io;
  ListenOptions lo;
  lo.tls = testing::ServerTls({"interop"});
  auto pc = Udp(io);
  const net::Socksaddr addr = pc->LocalAddr();
  auto l = Listen(pc, std::move(lo));
  ASSERT_TRUE(l);
  std::string server_exporter;
  auto serve_stream = [&](QuicConnPtr c, net::ConnPtr s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65536);
    bool first = true;
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      if (first && *n > 0 && buf[0] == 'E') {
        auto k = c->ExportKeyingMaterial("EXPORTER-interop", {}, 32);
        server_exporter = Hex(*k);
        (void)co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(server_exporter.data()),
                                          server_exporter.size()));
        break;
      }
      first = false;
      if (!co_await s->Write(std::span(buf).first(*n))) break;
    }
    (void)s->CloseWrite();
  };
  auto serve = [&]() -> asio::awaitable<void> {
    auto c = co_await (*l)->Accept();
    if (!c) co_return;
    QuicConnPtr conn = *c;
    asio::co_spawn(
        io,
        [conn]() -> asio::awaitable<void> {
          for (;;) {
            auto d = co_await conn->ReceiveDatagram();
            if (!d) co_return;
            (void)conn->SendDatagram(*d);
          }
        },
        asio::detached);
    for (;;) {
      auto s = co_await conn->AcceptStream();
      if (!s) co_return;
      asio::co_spawn(io, serve_stream(conn, *s), asio::detached);
    }
  };
  asio::co_spawn(io, serve(), asio::detached);
  interop::Process peer({QUARL_QUIC_PEER, "client", addr.String(), f.Path("ca.pem")}, f.Path("client.log"));
  // The peer's exit ends the run.
  RunCo(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        for (int i = 0; i < 1200; ++i) {
          if (ReadFile(f.Path("client.log")).find('\n') != std::string::npos) break;
          t.expires_after(25ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }(),
      40s);
  std::string out = ReadFile(f.Path("client.log"));
  ASSERT_EQ(out.rfind("OK ", 0), 0u) << out;
  EXPECT_EQ(out.substr(3, 64), server_exporter);
  (*l)->Close();
  io.restart();
  io.run_for(200ms);
}

}  // namespace
}  // namespace quarl::quic
