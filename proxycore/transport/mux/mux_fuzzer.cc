// Arbitrary bytes as what a peer sends on a carrier. The first byte picks
// the reader (the whole server layer with preface, padding and stream
// requests; an smux v1/v2, yamux or h2mux server session; an smux, yamux
// or h2mux client session; a client stream's status; the answer of the
// Brutal exchange, carried on the client's first smux stream; a client
// reading through the padding layer), the second how many bytes each
// carrier read returns. Every accepted stream is read to its end and
// answered; nothing may crash, hang or read out of bounds, and everything
// ends once the input does.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/transport/mux/h2mux.h"
#include "proxycore/transport/mux/mux.h"
#include "proxycore/transport/mux/smux.h"
#include "proxycore/transport/mux/yamux.h"
#include "tests/fuzz/input_conn.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

using fuzz::InputConn;

asio::awaitable<void> Drain(net::ConnPtr c) {
  std::array<uint8_t, 4096> buf;
  const std::array<uint8_t, 3> reply{'o', 'k', '\n'};
  (void)co_await c->Write(reply);
  for (;;) {
    if (!co_await c->Read(buf)) break;
  }
  (void)c->Close();
}

asio::awaitable<void> DrainPackets(net::PacketConnPtr pc) {
  std::array<uint8_t, 2048> buf;
  for (;;) {
    auto p = co_await pc->ReadFrom(buf);
    if (!p) break;
    (void)co_await pc->WriteTo({buf.data(), p->n}, p->from);
  }
  (void)pc->Close();
}

asio::awaitable<void> AcceptAll(mux::SessionPtr s) {
  for (;;) {
    auto st = co_await s->Accept();
    if (!st) break;
    asio::co_spawn((*st)->GetExecutor(), Drain(*st), asio::detached);
  }
  s->Close();
}

asio::awaitable<void> ClientSide(mux::SessionPtr s) {
  for (int i = 0; i < 3; ++i) {
    auto st = co_await s->Open();
    if (!st) break;
    asio::co_spawn((*st)->GetExecutor(), Drain(*st), asio::detached);
  }
}

asio::awaitable<void> OnStream(net::ConnPtr c, net::Socksaddr) { co_await Drain(std::move(c)); }

asio::awaitable<void> OnPacket(net::PacketConnPtr pc, net::Socksaddr) {
  co_await DrainPackets(std::move(pc));
}

asio::awaitable<void> Serve(std::shared_ptr<mux::Service> service, net::ConnPtr conn) {
  mux::Service::StreamHandler on_stream = OnStream;
  mux::Service::PacketHandler on_packet = OnPacket;
  (void)co_await service->NewConnection(std::move(conn), on_stream, on_packet);
}

asio::awaitable<void> ReadToEnd(net::ConnPtr c) {
  std::array<uint8_t, 4096> buf;
  const std::array<uint8_t, 3> hello{'h', 'i', '\n'};
  (void)co_await c->Write(hello);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n > buf.size()) break;
  }
  (void)c->Close();
}

// The exchange runs before the first stream: the dial fails or the stream
// reads to the carrier's end.
asio::awaitable<void> DialWithBrutal(mux::ClientPtr client) {
  auto c = co_await client->DialContext(Context::Background(),
                                        net::Socksaddr::FromFqdn("example.org", 80));
  if (c) co_await ReadToEnd(*c);
  client->Reset();
}

// `payload` as what the server sends on the client's first smux v1 stream
// (id 3), then its end.
std::vector<uint8_t> OnFirstSmuxStream(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < payload.size(); at += 65535) {
    size_t n = std::min<size_t>(65535, payload.size() - at);
    out.insert(out.end(), {1, 2, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 3, 0, 0,
                           0});
    out.insert(out.end(), payload.begin() + static_cast<long>(at),
               payload.begin() + static_cast<long>(at + n));
  }
  out.insert(out.end(), {1, 1, 0, 0, 3, 0, 0, 0});
  return out;
}

void Run(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto conn = std::make_shared<InputConn>(io.get_executor(),
                                          std::vector<uint8_t>(data + 2, data + size),
                                          size_t{data[1]} + 1);
  switch (data[0] % 11) {
    case 0:
      asio::co_spawn(io, Serve(std::make_shared<mux::Service>(mux::ServiceOptions{}), conn),
                     asio::detached);
      break;
    case 1:
      asio::co_spawn(io, AcceptAll(smux::NewServer(conn, {.version = 1})), asio::detached);
      break;
    case 2:
      asio::co_spawn(io, AcceptAll(smux::NewServer(conn, {.version = 2})), asio::detached);
      break;
    case 3:
      asio::co_spawn(io, AcceptAll(yamux::NewServer(conn)), asio::detached);
      break;
    case 4:
      asio::co_spawn(io, AcceptAll(h2mux::NewServer(conn)), asio::detached);
      break;
    case 5: {
      auto s = smux::NewClient(conn, {.version = static_cast<uint8_t>(1 + data[1] % 2)});
      asio::co_spawn(io, ClientSide(s), asio::detached);
      asio::co_spawn(io, AcceptAll(s), asio::detached);
      break;
    }
    case 6: {
      auto s = yamux::NewClient(conn);
      asio::co_spawn(io, ClientSide(s), asio::detached);
      asio::co_spawn(io, AcceptAll(s), asio::detached);
      break;
    }
    case 7: {
      auto s = h2mux::NewClient(conn);
      asio::co_spawn(io, ClientSide(s), asio::detached);
      break;
    }
    case 8:
      asio::co_spawn(io, ReadToEnd(mux::NewClientStream(conn)), asio::detached);
      break;
    case 9: {
      auto carrier = std::make_shared<InputConn>(
          io.get_executor(), OnFirstSmuxStream({data + 2, size - 2}), size_t{data[1]} + 1);
      mux::ClientOptions opt;
      opt.protocol = "smux";
      opt.brutal = {true, 100000, 100000};
      opt.dial = [carrier](ContextPtr, net::Socksaddr) -> asio::awaitable<Result<net::ConnPtr>> {
        co_return carrier;
      };
      asio::co_spawn(io, DialWithBrutal(*mux::NewClient(std::move(opt))), asio::detached);
      break;
    }
    case 10: {
      auto s = smux::NewClient(mux::NewPaddingConn(conn), {.version = 1});
      asio::co_spawn(io, ClientSide(s), asio::detached);
      asio::co_spawn(io, AcceptAll(s), asio::detached);
      break;
    }
  }
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 2) Run(data, size);
  return 0;
}
