// Arbitrary bytes as what the peer of a session sends after the preamble.
// The first byte picks the role (even: our server, odd: our client with one
// open stream), the second how many bytes each connection read returns.
// Nothing may crash or hang: once the input ends the session ends, and every
// stream of it with it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/log/log.h"
#include "proxycore/transport/anytls/session.h"
#include "tests/fuzz/input_conn.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;
using namespace quarl::anytls;

using fuzz::InputConn;

asio::awaitable<void> Drain(StreamPtr s) {
  (void)co_await s->HandshakeSuccess();
  std::vector<uint8_t> buf(512);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    (void)co_await s->Write(std::span(buf).first(*n));
  }
  (void)s->Close();
}

asio::awaitable<void> Client(SessionPtr sess) {
  co_await sess->Run();
  auto s = co_await sess->OpenStream();
  if (!s) co_return;
  std::vector<uint8_t> hello = {3, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 80};
  (void)co_await (*s)->Write(hello);
  co_await Drain(*s);
}

asio::awaitable<void> Server(SessionPtr sess) {
  co_await sess->Run();
  (void)sess->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::kSilent);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const bool client = data[0] & 1;
  const size_t piece = std::max<size_t>(1, data[1]);
  asio::io_context io;
  auto conn = std::make_shared<InputConn>(io.get_executor(), std::vector<uint8_t>(data + 2, data + size),
                                          piece);
  auto slot = std::make_shared<PaddingSlot>(DefaultPaddingFactory());
  SessionPtr sess;
  if (client) {
    sess = NewClientSession(conn, slot);
    asio::co_spawn(io, Client(sess), asio::detached);
  } else {
    sess = NewServerSession(conn, Drain, slot);
    asio::co_spawn(io, Server(sess), asio::detached);
  }
  io.run_for(std::chrono::seconds(10));
  // Work left means a stream or the session hangs after the input ended.
  if (!io.stopped() || !sess->IsClosed() || sess->StreamCount() != 0) std::abort();
  return 0;
}
