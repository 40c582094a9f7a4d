// ngtcp2's gtlsclient (Debian's ngtcp2-client, run as a black box) against
// our QUIC server with the least of HTTP/3 (tests/interop/quic/h3.h's
// counterpart here): every request is answered with a body of the size
// the test serves. Downloads plain, with loss both ways, with the client's
// key updates, and with the client moving (NAT rebinding, a new local
// address) in the middle of an upload, which the server must follow (a
// client that only downloads sends nothing from its new address until the
// server reaches it, which it cannot: the moves ride on an upload).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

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

bool HavePeer() {
  if (!interop::FindBinary("gtlsclient").empty()) return true;
  if (const char* ci = std::getenv("CI"); ci && *ci && std::string(ci) != "0" && std::string(ci) != "false") {
    ADD_FAILURE() << "gtlsclient (ngtcp2-client) is not installed; scripts/deps installs it";
  }
  return false;
}

// Answers request streams (they begin with a HEADERS frame) with 200 and
// `body` bytes; the client's control and QPACK streams are read and dropped.
asio::awaitable<void> ServeStream(net::ConnPtr s, uint64_t body, uint64_t* uploaded) {
  std::vector<uint8_t> buf(65536);
  auto n = co_await s->Read(buf);
  if (!n || *n == 0) co_return;
  const bool request = buf[0] == 0x01;
  while (n) {  // to the request's end (or forever)
    if (request) *uploaded += *n;
    n = co_await s->Read(buf);
  }
  if (!request) co_return;
  Bytes head = {0x01, 0x03, 0x00, 0x00, 0xd9};  // HEADERS :status 200
  head.push_back(0x00);                          // DATA
  wire::AppendVarint(head, body);
  if (!co_await s->Write(head)) co_return;
  std::vector<uint8_t> chunk(256 * 1024, 'x');
  for (uint64_t left = body; left > 0;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!co_await s->Write(std::span(chunk).first(k))) co_return;
    left -= k;
  }
  (void)s->CloseWrite();
}

asio::awaitable<void> ServeConn(asio::io_context& io, QuicConnPtr c, uint64_t body,
                                std::vector<QuicConnPtr>* conns, uint64_t* uploaded) {
  conns->push_back(c);
  auto ctrl = co_await c->OpenStream(false);
  if (!ctrl) co_return;
  const Bytes settings = {0x00, 0x04, 0x00};
  (void)co_await (*ctrl)->Write(settings);
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(io, ServeStream(*s, body, uploaded), asio::detached);
  }
}

struct Case {
  const char* name;
  std::vector<std::string> client_args;
  uint64_t size;
  uint64_t upload;  // a POST body of this size (0: a GET)
};

class GtlsclientDownload : public ::testing::TestWithParam<Case> {};

TEST_P(GtlsclientDownload, EveryByteArrives) {
  if (!HavePeer()) GTEST_SKIP() << "gtlsclient is not installed";
  const Case& c = GetParam();
  char tmpl[] = "/tmp/quarl-gtlsclient-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  asio::io_context io;
  ListenOptions lo;
  lo.tls = testing::ServerTls({"h3"});
  ip::udp::socket sock(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const uint16_t port = sock.local_endpoint().port();
  auto l = Listen(net::NewEnhanceUDPConn(std::move(sock)), std::move(lo));
  ASSERT_TRUE(l);
  std::vector<QuicConnPtr> conns;
  uint64_t uploaded = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto conn = co_await (*l)->Accept();
          if (!conn) co_return;
          asio::co_spawn(io, ServeConn(io, *conn, c.size, &conns, &uploaded), asio::detached);
        }
      },
      asio::detached);
  std::vector<std::string> argv = {interop::FindBinary("gtlsclient"),
                                   "--no-quic-dump",
                                   "--no-http-dump",
                                   "--exit-on-all-streams-close",
                                   "--download=" + dir.string()};
  argv.insert(argv.end(), c.client_args.begin(), c.client_args.end());
  if (c.upload > 0) {
    std::filesystem::resize_file((std::ofstream(dir / "up"), dir / "up"), c.upload);
    argv.insert(argv.end(), {"-m", "POST", "-d", (dir / "up").string()});
  }
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), "https://localhost:" + std::to_string(port) + "/body"});
  const std::string log = (dir / "log").string();
  bool exited = false;
  {
    interop::Process client(argv, log);
    RunCo(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(io);
          for (int i = 0; i < 2400 && client.Running(); ++i) {
            t.expires_after(25ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          exited = !client.Running();
        }(),
        90s);
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(exited) << "gtlsclient still running";
  EXPECT_NE(text.str().find("[:status: 200]"), std::string::npos) << text.str().substr(0, 4000);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(dir / "body", ec), c.size)
      << ec.message() << text.str().substr(text.str().size() > 6000 ? text.str().size() - 6000 : 0);
  EXPECT_GE(uploaded, c.upload);
  if (c.upload > 0) {
    ASSERT_FALSE(conns.empty());
    // The server followed the client to its new address.
    EXPECT_NE(text.str().find("Local address is now [127.0.0.1]:" + std::to_string(conns.front()->RemoteAddr().port)),
              std::string::npos);
  }
  (*l)->Close();
  io.restart();
  io.run_for(200ms);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GtlsclientDownload,
    ::testing::Values(Case{"Large", {}, 64 << 20, 0}, Case{"Loss", {"-r", "0.02", "-t", "0.02"}, 8 << 20, 0},
                      Case{"KeyUpdates", {"--key-update=100ms"}, 32 << 20, 0},
                      Case{"NatRebinding", {"--change-local-addr=100ms", "--nat-rebinding"}, 1 << 20, 64 << 20},
                      Case{"ChangeLocalAddr", {"--change-local-addr=100ms"}, 1 << 20, 64 << 20}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quarl::quic
