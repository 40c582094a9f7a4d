// Our Hysteria (version 1) test server as a program, for the end-to-end
// checks and bench/hysteria.sh:
//   hysteria-test-server [HOST:]PORT CERT KEY AUTH [--obfs KEY] [--max-recv BPS] [--wechat 1] [--brutal 1]
//                       [--ech-key PEMFILE]
// serves until killed (TCP legs on a second thread); with --obfs every datagram is XPlus-obfuscated, with
// --wechat it carries the "wechat-video" header, with --brutal it sends with
// Brutal at the client's receive rate, with --ech-key it opens hellos sealed
// to those ECH keys.
// It prints "ready PORT" once listening (PORT 0 picks one).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "proxycore/common/net/packet.h"
#include "proxycore/listener/tls13/ech.h"
#include "proxycore/transport/hysteria/conns/udp/obfs_conn.h"
#include "proxycore/transport/hysteria/conns/wechat/wechat.h"
#include "tests/testing/hysteria_server.h"

using namespace quarl;
namespace asio = boost::asio;

namespace {

std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: hysteria-test-server [HOST:]PORT CERT KEY AUTH [--obfs KEY] [--max-recv BPS] [--wechat 1] [--brutal 1] [--ech-key PEMFILE]\n");
    return 2;
  }
  std::string at = argv[1];
  if (at.find(':') == std::string::npos) at = "127.0.0.1:" + at;
  auto addr = net::Socksaddr::Parse(at);
  if (!addr || !addr->IsIP()) return 2;
  hysteria::testing::ServerOptions o;
  o.auth = argv[4];
  o.transport.max_streams_bidi = 1024;
  o.transport.max_stream_data = 8 << 20;
  o.transport.max_data = 32 << 20;
  o.transport.max_window_data = 64 << 20;
  std::string obfs;
  bool wechat = false;
  std::string ech_key;
  for (int i = 5; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--obfs") obfs = argv[i + 1];
    else if (flag == "--max-recv") o.max_recv_bps = std::stoull(argv[i + 1]);
    else if (flag == "--wechat") wechat = std::string(argv[i + 1]) == "1";
    else if (flag == "--brutal") o.brutal = std::string(argv[i + 1]) == "1";
    else if (flag == "--ech-key") ech_key = Slurp(argv[i + 1]);
    else return 2;
  }
  auto tls = quic::tls::ServerConfigFromPEM(Slurp(argv[2]), Slurp(argv[3]), {"hysteria"});
  if (!tls) {
    std::fprintf(stderr, "certificate: %s\n", tls.error().Message().c_str());
    return 2;
  }
  if (!ech_key.empty()) {
    auto keys = listener::tls13::LoadECHKey(ech_key);
    if (!keys || !*keys) {
      std::fprintf(stderr, "ech-key: %s\n", keys ? "empty" : keys.error().Message().c_str());
      return 2;
    }
    (*keys)->Apply(*tls);
  }
  asio::io_context io;
  asio::ip::udp::socket sock(io, {asio::ip::make_address(addr->addr.String()), addr->port});
  const uint16_t port = sock.local_endpoint().port();
  net::PacketConnPtr pc = net::NewEnhanceUDPConn(std::move(sock));
  hysteria::obfs::ObfuscatorPtr x;
  if (!obfs.empty()) x = std::make_shared<hysteria::obfs::XPlusObfuscator>(obfs);
  if (wechat) {
    pc = hysteria::NewObfsWeChatUDPConn(pc, x);
  } else if (x) {
    pc = hysteria::NewObfsUDPConn(pc, x);
  }
  // TCP legs on a thread of their own, as a Hysteria server spreads its
  // work, so the QUIC connection's thread is not what bounds a download.
  asio::io_context relay_io;
  auto relay_work = asio::make_work_guard(relay_io);
  std::thread relay_thread([&] { relay_io.run(); });
  o.relay = relay_io.get_executor();
  auto s = hysteria::testing::Server::Start(pc, *tls, o);
  if (!s) {
    std::fprintf(stderr, "listen: %s\n", s.error().Message().c_str());
    return 2;
  }
  std::printf("ready %u\n", port);
  std::fflush(stdout);
  io.run();
  relay_work.reset();
  relay_io.stop();
  relay_thread.join();
  return 0;
}
