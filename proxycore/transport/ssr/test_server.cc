// ssr-test-server: the tests' ShadowsocksR server as a program, for
// end-to-end checks through pandro.
//
//   ssr-test-server -s ADDR -p PORT -m CIPHER -k PASSWORD -O PROTOCOL -o OBFS
//                   [-G PROTOCOL_PARAM] [-g OBFS_PARAM] [-u]
//
// Streams are relayed to the loopback port their SOCKS address names; with
// -u datagrams are served on the same port. Prints "ready" once it listens
// and "accept" for every connection it takes.
#include <cstdio>
#include <string>

#include "proxycore/transport/ssr/testing.h"

int main(int argc, char** argv) {
  using namespace quarl;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  ssr::testing::Config cfg;
  cfg.udp = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has = i + 1 < argc;
    if (a == "-s" && has) host = argv[++i];
    else if (a == "-p" && has) port = uint16_t(std::stoi(argv[++i]));
    else if (a == "-m" && has) cfg.cipher = argv[++i];
    else if (a == "-k" && has) cfg.password = argv[++i];
    else if (a == "-O" && has) cfg.protocol = argv[++i];
    else if (a == "-o" && has) cfg.obfs = argv[++i];
    else if (a == "-G" && has) cfg.protocol_param = argv[++i];
    else if (a == "-g" && has) cfg.obfs_param = argv[++i];
    else if (a == "-u") cfg.udp = true;
    else {
      std::fprintf(stderr,
                   "usage: ssr-test-server -s ADDR -p PORT -m CIPHER -k PASSWORD -O PROTOCOL "
                   "-o OBFS [-G PROTOCOL_PARAM] [-g OBFS_PARAM] [-u]\n");
      return 2;
    }
  }
  if (port == 0) {
    std::fprintf(stderr, "ssr-test-server: -p is required\n");
    return 2;
  }
  boost::asio::io_context io;
  ssr::testing::Server srv(io, cfg, port, host);
  srv.OnAccept([] {
    std::printf("accept\n");
    std::fflush(stdout);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
