#include "proxycore/transport/sudoku/tunnel_front.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::sudoku {
namespace {

// What the client side of the front refuses before any request.
TEST(SudokuTunnelFront, ClientRefusals) {
  struct Case {
    const char* name;
    bool config = true;
    bool disabled = false;
    const char* mode = "stream";
    const char* multiplex = "auto";
    std::string dial_err, client_err;  // empty: accepted
  } cases[] = {
      {"no config", false, false, "stream", "auto", "config is required", "config is required"},
      {"mask disabled", true, true, "stream", "auto", "http mask is disabled", "http mask is disabled"},
      {"legacy", true, false, "legacy", "auto", "http-mask-mode=\"legacy\" does not use http tunnel",
       "http-mask-mode=\"legacy\" does not use http tunnel"},
      {"multiplex off", true, false, " Poll ", "off", "", "http-mask-multiplex=\"off\" does not enable reuse"},
      {"multiplex empty", true, false, "poll", "", "", "http-mask-multiplex=\"\" does not enable reuse"},
      {"multiplex auto", true, false, "auto", " Auto ", "", ""},
      {"multiplex on", true, false, "stream", "ON", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProtocolConfig cfg;
    cfg.Key = "front key";
    cfg.DisableHTTPMask = tc.disabled;
    cfg.HTTPMaskMode = tc.mode;
    cfg.HTTPMaskMultiplex = tc.multiplex;
    const ProtocolConfig* p = tc.config ? &cfg : nullptr;
    httpmask::DialFunc dial = [](ContextPtr, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      co_return Unexpected(Error("connection refused"));
    };
    auto c = NewHTTPMaskTunnelClient("127.0.0.1:1", p, dial);
    EXPECT_EQ(c ? "" : c.error().Message(), tc.client_err);
    if (tc.dial_err.empty()) continue;
    asio::io_context io;
    auto d = net::testing::RunCo(io, DialHTTPMaskTunnel(nullptr, "127.0.0.1:1", p, dial, nullptr));
    EXPECT_EQ(d ? "" : d.error().Message(), tc.dial_err);
  }
}

}  // namespace
}  // namespace quarl::sudoku
