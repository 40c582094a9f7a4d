// Sudoku server handshakes on bytes from a peer. The first input byte picks
// the server's settings (one table or three, HTTP mask, downlink, cipher) and
// whether the rest comes raw or as the first request of a genuine client
// handshake (so that the target address, UDP and multiplex markers, their
// version bytes and what follows them are reached). The handshake ends with
// a session or an error, never more; a TCP session's stream then drains.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/handshake.h"

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;

namespace {

const std::vector<sudoku::obfs::TablePtr>& Tables() {
  static const std::vector<sudoku::obfs::TablePtr> t = {
      *sudoku::obfs::NewTableWithCustom("fuzz key", "prefer_ascii", ""),
      *sudoku::obfs::NewTableWithCustom("fuzz key", "prefer_entropy", ""),
      *sudoku::obfs::NewTableWithCustom("fuzz key", "prefer_entropy", "xpxvvpvv"),
  };
  return t;
}

sudoku::ProtocolConfig Config(uint8_t sel) {
  sudoku::ProtocolConfig c;
  c.ServerAddress = "fuzz.example:443";
  c.Key = "fuzz key";
  c.AEADMethod = sel & 4 ? "aes-128-gcm" : "chacha20-poly1305";
  if (sel & 1) {
    c.Tables = Tables();
  } else {
    c.Table = Tables()[(sel >> 5) % 3];
  }
  c.PaddingMin = 0;
  c.PaddingMax = 20;
  c.EnablePureDownlink = !(sel & 8);
  c.DisableHTTPMask = !(sel & 2);
  c.HandshakeTimeoutSeconds = 1;
  return c;
}

asio::awaitable<void> Serve(std::shared_ptr<MemConn> raw, const sudoku::ProtocolConfig* cfg) {
  auto s = co_await sudoku::ServerHandshake(raw, cfg);
  if (!s) co_return;
  if (s->Type == sudoku::SessionType::kTCP && s->Target.empty()) __builtin_trap();
  Bytes buf(4096);
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await s->Conn->Read(buf);
    if (!n) break;
    if (*n > buf.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const sudoku::ProtocolConfig cfg = Config(sel);
  asio::io_context io;
  auto raw = std::make_shared<MemConn>(io.get_executor());
  raw->read_limit = (sel >> 4) % 3 == 0 ? 7 : 4096;
  if (sel & 16) {
    // A genuine client, then the fuzz bytes as its first request.
    auto client = std::make_shared<MemConn>(io.get_executor());
    auto c = net::testing::RunCo(io, sudoku::ClientHandshakeWithOptions(client, &cfg, ""));
    if (!c) __builtin_trap();
    if (size > 1 && !net::testing::RunCo(io, (*c)->Write({data + 1, size - 1}))) __builtin_trap();
    raw->input = client->Written();
  } else {
    raw->input.assign(data + 1, data + size);
  }
  net::testing::RunCo(io, Serve(raw, &cfg));
  return 0;
}
