// snell-test-server: the tests' Snell server as a program, for end-to-end
// checks through pandro.
//
//   snell-test-server -p PORT -k PSK -v VERSION [-http]
//
// Prints "ready" once it listens on 127.0.0.1:PORT and "accept" for every
// connection it takes.
#include <cstdio>
#include <cstring>
#include <string>

#include "proxycore/transport/snell/testing.h"

int main(int argc, char** argv) {
  using namespace quarl;
  uint16_t port = 0;
  std::string psk;
  int version = 1;
  bool http = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-p" && i + 1 < argc) port = uint16_t(std::stoi(argv[++i]));
    else if (a == "-k" && i + 1 < argc) psk = argv[++i];
    else if (a == "-v" && i + 1 < argc) version = std::stoi(argv[++i]);
    else if (a == "-http") http = true;
    else {
      std::fprintf(stderr, "usage: snell-test-server -p PORT -k PSK -v VERSION [-http]\n");
      return 2;
    }
  }
  if (port == 0 || psk.empty()) {
    std::fprintf(stderr, "snell-test-server: -p and -k are required\n");
    return 2;
  }
  boost::asio::io_context io;
  snell::testing::Server srv(io, psk, version, http, port);
  srv.OnAccept([] {
    std::printf("accept\n");
    std::fflush(stdout);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
