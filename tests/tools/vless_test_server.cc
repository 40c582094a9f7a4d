// vless-test-server: the tests' VLESS server (TLS 1.3 with a certificate of
// its own, the Vision flow, XUDP, packet-address UDP) as a program, for
// end-to-end runs and benchmarks of what v2ray does not serve.
//
//   vless-test-server -p 8443 -u b831381d-6324-4d53-ad4f-8cda48b30811
//
// It listens on 127.0.0.1 and prints "ready" once it does.
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>

#include "tests/interop/vless/server.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string user;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-p") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "-u") == 0) user = argv[i + 1];
  }
  auto id = quarl::utils::UUID::Parse(user);
  if (port <= 0 || port > 65535 || !id) {
    std::fprintf(stderr, "usage: vless-test-server -p PORT -u UUID\n");
    return 2;
  }
  boost::asio::io_context io;
  quarl::vless::testing::Server server(io, *id, static_cast<uint16_t>(port));
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
