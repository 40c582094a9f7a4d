// The ShadowTLS server reading a client and its handshake server: the first
// byte picks the version (1 to 3), strict mode and whether the client's
// hello gets a valid session-id tag; the second splits the rest between the
// client's bytes and the handshake server's. Serving ends with the input.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/shadowtls/server.h"
#include "proxycore/transport/shadowtls/shadowtls.h"

using namespace quarl;
namespace asio = boost::asio;
using shadowaead::testing::MemConn;

namespace {
asio::awaitable<Result<net::ConnPtr>> Give(net::ConnPtr c) { co_return c; }
asio::awaitable<void> Drain(net::ConnPtr c) {
  std::vector<uint8_t> buf(4096);
  while (co_await c->Read(buf)) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  asio::io_context io;
  const uint8_t pick = data[0];
  std::vector<uint8_t> rest(data + 2, data + size);
  const size_t split = rest.size() * data[1] / 255;
  auto client = std::make_shared<MemConn>(io.get_executor());
  client->input.assign(rest.begin(), rest.begin() + static_cast<long>(split));
  client->read_limit = pick & 0x40 ? 3 : SIZE_MAX;
  auto hs = std::make_shared<MemConn>(io.get_executor());
  hs->input.assign(rest.begin() + static_cast<long>(split), rest.end());
  const std::vector<uint8_t> pw = {'p', 'w'};
  // A ClientHello record with a 32-byte session id gets the tag of "pw".
  auto& in = client->input;
  if ((pick & 0x20) && in.size() >= 5 + 71 && in[0] == 0x16 && in[5] == 0x01 && in[5 + 38] == 32) {
    const size_t len = std::min(in.size() - 5, size_t(in[3]) << 8 | in[4]);
    std::span<uint8_t> hello(in.data() + 5, len);
    if (hello.size() >= 71) {
      if (auto tag = shadowtls::internal::ClientHelloTag(pw, hello)) {
        std::copy(tag->begin(), tag->end(), hello.begin() + 67);
      }
    }
  }
  shadowtls::ServerOptions o;
  o.Version = pick % 3 + 1;
  o.Password = "pw";
  o.Users = {{"u", "pw"}};
  o.StrictMode = pick & 0x10;
  o.Handshake = shadowtls::HandshakeServer{
      "h:1", [hs](const std::string&) { return Give(hs); }};
  auto s = shadowtls::Server::New(o);
  if (!s) __builtin_trap();
  shadowtls::InnerHandler inner = [](net::ConnPtr c, std::string) { return Drain(c); };
  net::testing::RunCo(io, (*s)->Serve(client, inner));
  return 0;
}
