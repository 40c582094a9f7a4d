// Our QUIC client against ngtcp2's gtlsserver (Debian's ngtcp2-server, run
// as a black box): HTTP/3 downloads of its generated bodies (a digit path
// is a body of that many bytes), with Retry, with loss both ways, with key
// updates, and with 0-RTT on a second connection. Its generated bodies go
// up to 16 MiB.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/quic/connection/testing.h"
#include "tests/interop/netconn/process.h"
#include "tests/interop/quic/h3.h"

namespace quarl::quic {
namespace {

namespace ip = asio::ip;
using net::testing::RunCo;
using namespace std::chrono_literals;

net::PacketConnPtr Udp(asio::io_context& io) {
  ip::udp::socket s(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  return net::NewEnhanceUDPConn(std::move(s));
}

struct Server {
  std::filesystem::path dir;
  uint16_t port = 0;
  std::unique_ptr<interop::Process> proc;

  explicit Server(std::vector<std::string> extra) {
    char tmpl[] = "/tmp/quarl-ngtcp2-XXXXXX";
    dir = mkdtemp(tmpl);
    const auto& c = testing::TestChain();
    std::ofstream(dir / "cert.pem") << c.leaf.CertPEM() << c.inter.CertPEM();
    std::ofstream(dir / "key.pem") << c.leaf.KeyPEM();
    port = net::testing::FreeLoopbackPort();
    std::vector<std::string> argv = {interop::FindBinary("gtlsserver"), "-q", "-d", dir.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* a : {"127.0.0.1"}) argv.push_back(a);
    argv.push_back(std::to_string(port));
    argv.push_back((dir / "key.pem").string());
    argv.push_back((dir / "cert.pem").string());
    proc = std::make_unique<interop::Process>(argv, (dir / "log").string());
    std::this_thread::sleep_for(200ms);
  }
  ~Server() {
    proc.reset();
    std::filesystem::remove_all(dir);
  }
  net::Socksaddr Addr() const { return *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(port)); }
};

bool HavePeer() {
  if (!interop::FindBinary("gtlsserver").empty()) return true;
  if (const char* ci = std::getenv("CI"); ci && *ci && std::string(ci) != "0" && std::string(ci) != "false") {
    ADD_FAILURE() << "gtlsserver (ngtcp2-server) is not installed; scripts/deps installs it";
  }
  return false;
}

struct Case {
  const char* name;
  std::vector<std::string> server_args;
  uint64_t size;
  bool key_update;
};

class Ngtcp2Download : public ::testing::TestWithParam<Case> {};

TEST_P(Ngtcp2Download, EveryByteArrives) {
  if (!HavePeer()) GTEST_SKIP() << "gtlsserver is not installed";
  const Case& c = GetParam();
  Server srv(c.server_args);
  asio::io_context io;
  RunCo(
      io,
      [&]() -> asio::awaitable<void> {
        DialOptions d;
        d.tls = testing::ClientTls({"h3"});
        auto conn = co_await Dial(Udp(io), srv.Addr(), d);
        EXPECT_TRUE(conn) << conn.error().Message();
        if (!conn) co_return;
        auto ctrl = co_await h3test::OpenControl(**conn);
        EXPECT_TRUE(ctrl);
        if (c.key_update) {
          // Updates from our side while the body flows.
          asio::co_spawn(
              io,
              [conn = *conn, &io]() -> asio::awaitable<void> {
                asio::steady_timer t(io);
                for (int i = 0; i < 6000 && conn->State() == ConnState::kEstablished; ++i) {
                  t.expires_after(10ms);
                  co_await t.async_wait(asio::use_awaitable);
                  (void)conn->InitiateKeyUpdate();
                }
              },
              asio::detached);
        }
        // Key updates need time between them (the old keys stay three
        // PTOs): those cases fetch the body again until two went through.
        for (int i = 0; i < (c.key_update ? 60 : 1); ++i) {
          if (c.key_update && i >= 2 && (*conn)->Raw().KeyPhaseCount() >= 2) break;
          auto r = co_await h3test::Get(**conn, "/" + std::to_string(c.size));
          EXPECT_TRUE(r) << r.error().Message();
          if (r) {
            EXPECT_TRUE(r->status_200);
            EXPECT_EQ(r->body, c.size);
          }
        }
        if (c.key_update) {
          EXPECT_GE((*conn)->Raw().KeyPhaseCount(), 2u);
        }
        (*conn)->Close(0x100, "");  // H3_NO_ERROR
      }(),
      120s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ngtcp2Download,
    ::testing::Values(Case{"Large", {}, 16 << 20, false}, Case{"Retry", {"-V"}, 1 << 20, false},
                      Case{"Loss", {"-r", "0.02", "-t", "0.02"}, 8 << 20, false},
                      Case{"KeyUpdates", {}, 16 << 20, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A second connection resumes with the first one's ticket and sends its
// request in 0-RTT.
TEST(Ngtcp2Interop, ZeroRttOnASecondConnection) {
  if (!HavePeer()) GTEST_SKIP() << "gtlsserver is not installed";
  Server srv({});
  asio::io_context io;
  auto sessions = std::make_shared<tls::SessionCache>();
  RunCo(
      io,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {
          DialOptions d;
          d.tls = testing::ClientTls({"h3"});
          d.tls.Sessions = sessions;
          d.tls.EarlyData = true;
          d.early = true;
          auto conn = co_await Dial(Udp(io), srv.Addr(), d);
          EXPECT_TRUE(conn) << conn.error().Message();
          if (!conn) co_return;
          auto ctrl = co_await h3test::OpenControl(**conn);
          auto r = co_await h3test::Get(**conn, "/100000");
          EXPECT_TRUE(r && r->body == 100000u);
          if (round == 1) {
            EXPECT_TRUE((*conn)->Raw().Resumed());
            EXPECT_TRUE((*conn)->Raw().EarlyDataAccepted());
          }
          // The ticket comes after the handshake.
          asio::steady_timer t(io);
          t.expires_after(100ms);
          co_await t.async_wait(asio::use_awaitable);
          (*conn)->Close(0x100, "");
        }
      }(),
      60s);
}

}  // namespace
}  // namespace quarl::quic
