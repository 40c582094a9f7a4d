// shadowtls-test-server: the tests' ShadowTLS server (versions 1, 2 and 3) as a
// program, for end-to-end checks through pandro. Loopback addresses only.
//
//   shadowtls-test-server -l 127.0.0.1:PORT -h 127.0.0.1:HS_PORT -d 127.0.0.1:DATA_PORT
//                         -p PASSWORD -v 1|2|3
//
// Prints "ready" once it listens.
#include <cstdio>
#include <string>

#include "proxycore/transport/shadowtls/testing.h"

namespace {
// The port of "127.0.0.1:PORT" (or of a bare port); 0 when malformed.
uint16_t PortOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  if (host != "127.0.0.1" || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  int p = std::stoi(port);
  return p > 0 && p < 65536 ? static_cast<uint16_t>(p) : 0;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace quarl;
  uint16_t listen = 0, hs = 0, data = 0;
  std::string password;
  int version = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) a = "";
    if (a == "-l") listen = PortOf(argv[++i]);
    else if (a == "-h") hs = PortOf(argv[++i]);
    else if (a == "-d") data = PortOf(argv[++i]);
    else if (a == "-p") password = argv[++i];
    else if (a == "-v") version = std::stoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: shadowtls-test-server -l ADDR -h HANDSHAKE_ADDR -d DATA_ADDR "
                   "-p PASSWORD -v 1|2|3\n");
      return 2;
    }
  }
  if (!listen || !hs || !data || version < 1 || version > 3) {
    std::fprintf(stderr, "shadowtls-test-server: -l, -h, -d (127.0.0.1:PORT) and -v 1|2|3 needed\n");
    return 2;
  }
  boost::asio::io_context io;
  shadowtls::testing::Server srv(io, hs, data, password, version, listen);
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
