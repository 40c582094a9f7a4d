// Our QUIC client and server as separate processes for bench/quic.sh:
//   quic_peer server [HOST:]PORT CERT KEY  serves downloads (127.0.0.1 by default)
//   quic_peer get [HOST:]PORT BYTES CA     downloads BYTES from our server
//   quic_peer h3get [HOST:]PORT PATH CA    an HTTP/3 GET from gtlsserver
//   quic_peer handshakes [HOST:]PORT ALPN CA [SECONDS]  full handshakes,
//                                          one after another for SECONDS
//                                          (default 5): prints the rate
// A download request is 'D' and the size in 8 bytes; "get" prints the
// rate in MiB/s and the body's byte count. QUIC_CC names the congestion
// controller of either side (empty: the transport's own).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "proxycore/common/net/packet.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"
#include "tests/interop/quic/h3.h"

using namespace quarl;
using namespace quarl::quic;
namespace asio = boost::asio;

namespace {

std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

net::Socksaddr HostPort(std::string s) {
  if (s.find(':') == std::string::npos) s = "127.0.0.1:" + s;
  return *net::Socksaddr::Parse(s);
}

net::PacketConnPtr Udp(asio::io_context& io, const net::Socksaddr& at) {
  asio::ip::udp::socket s(io, {asio::ip::make_address(at.addr.String()), at.port});
  return net::NewEnhanceUDPConn(std::move(s));
}

std::string Controller() {
  const char* cc = std::getenv("QUIC_CC");
  return cc ? cc : "";
}

quic::tls::ClientConfig Client(const char* ca, std::vector<std::string> alpn) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = "localhost";
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  auto pem = Slurp(ca);
  cfg->RootCAs->AppendCertsFromPEM(pem);
  quic::tls::ClientConfig c;
  c.TLS = cfg;
  c.ALPN = std::move(alpn);
  return c;
}

asio::awaitable<void> Serve(net::ConnPtr s) {
  uint8_t req[9];
  size_t got = 0;
  while (got < sizeof req) {
    auto n = co_await s->Read(std::span(req + got, sizeof req - got));
    if (!n) co_return;
    got += *n;
  }
  uint64_t size = 0;
  for (int i = 1; i < 9; ++i) size = size << 8 | req[i];
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  for (uint64_t left = size; left > 0;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!co_await s->Write(std::span(chunk).first(k))) co_return;
    left -= k;
  }
  (void)s->CloseWrite();
}

}  // namespace

int main(int argc, char** argv) {
  asio::io_context io;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && argc == 5) {
    auto cfg = quic::tls::ServerConfigFromPEM(Slurp(argv[3]), Slurp(argv[4]), {"bench"});
    if (!cfg) return 2;
    ListenOptions lo;
    lo.tls = *cfg;
    lo.congestion = Controller();
    auto l = Listen(Udp(io, HostPort(argv[2])), lo);
    if (!l) return 2;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto c = co_await (*l)->Accept();
            if (!c) co_return;
            asio::co_spawn(
                io,
                [c = *c, &io]() -> asio::awaitable<void> {
                  for (;;) {
                    auto s = co_await c->AcceptStream();
                    if (!s) co_return;
                    asio::co_spawn(io, Serve(*s), asio::detached);
                  }
                },
                asio::detached);
          }
        },
        asio::detached);
    io.run();
    return 0;
  }
  if ((mode == "get" || mode == "h3get") && argc == 5) {
    int rc = 1;
    auto server = HostPort(argv[2]);
    net::Socksaddr any = server;
    any.addr = *netip::Addr::Parse(server.addr.Is4() ? "0.0.0.0" : "::");
    any.port = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          DialOptions d;
          d.tls = Client(argv[4], {mode == "get" ? "bench" : "h3"});
          d.congestion = Controller();
          auto c = co_await Dial(Udp(io, any), server, d);
          if (!c) {
            std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
            co_return;
          }
          auto start = std::chrono::steady_clock::now();
          uint64_t body = 0;
          bool complete = false;
          if (mode == "get") {
            uint64_t size = std::stoull(argv[3]);
            auto s = co_await (*c)->OpenStream();
            uint8_t req[9] = {'D'};
            for (int i = 0; i < 8; ++i) req[1 + i] = static_cast<uint8_t>(size >> (56 - 8 * i));
            (void)co_await (*s)->Write(req);
            std::vector<uint8_t> buf(1 << 16);
            for (;;) {
              auto n = co_await (*s)->Read(buf);
              if (!n) break;
              body += *n;
            }
            complete = body == size;
          } else {
            auto ctrl = co_await h3test::OpenControl(**c);
            auto r = co_await h3test::Get(**c, argv[3]);
            if (r) body = r->body;
            complete = r.has_value();
          }
          double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          std::printf("%.1f MiB/s %llu bytes\n", static_cast<double>(body) / (1 << 20) / secs,
                      static_cast<unsigned long long>(body));
          // A download cut short (the connection lost, the stream reset)
          // is a failure, whatever arrived before.
          rc = complete ? 0 : 1;
          (*c)->Close(0, "");
        },
        asio::detached);
    io.run_for(std::chrono::minutes(10));
    return rc;
  }
  if (mode == "handshakes" && (argc == 5 || argc == 6)) {
    int count = 0;
    auto server = HostPort(argv[2]);
    const auto length = std::chrono::duration<double>(argc == 6 ? std::stod(argv[5]) : 5.0);
    // One configuration for every dial, as an outbound keeps its own: what
    // is timed is the handshake, not reading the trust file again.
    const auto tls = Client(argv[4], {argv[3]});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto start = std::chrono::steady_clock::now();
          while (std::chrono::steady_clock::now() - start < length) {
            DialOptions d;
            d.tls = tls;
            net::Socksaddr any = server;
            any.addr = *netip::Addr::Parse("0.0.0.0");
            any.port = 0;
            auto c = co_await Dial(Udp(io, any), server, d);
            if (!c) {
              std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
              co_return;
            }
            ++count;
            (*c)->Close(0, "");
          }
          double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          std::printf("%.0f handshakes/s\n", count / secs);
        },
        asio::detached);
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(length) + std::chrono::seconds(25));
    return count > 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: quic_peer server [HOST:]PORT CERT KEY | get [HOST:]PORT BYTES CA | h3get [HOST:]PORT PATH CA | handshakes [HOST:]PORT ALPN CA [SECONDS]\n");
  return 2;
}
