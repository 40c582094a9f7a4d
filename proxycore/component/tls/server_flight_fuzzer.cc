// Arbitrary bytes as a server's answer to the fingerprinting client's hello:
// the handshake must end with an error (or, never here, success) without a
// crash, a hang or unbounded buffering. TLS 1.2 flights are plaintext up to
// the server's Finished, so certificates, key exchanges and certificate
// requests are reached too.
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "proxycore/component/tls/testing.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

// Serves the input in pieces, then end of stream; swallows writes.
class ScriptConn final : public tls::testing::ScriptedConn {
 public:
  ScriptConn(asio::any_io_executor ex, std::span<const uint8_t> in)
      : ScriptedConn(std::move(ex)), in_(in) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (in_.empty()) co_return Unexpected(ErrEOF);
    size_t n = std::min({buf.size(), in_.size(), size_t{700}});
    std::copy_n(in_.begin(), n, buf.begin());
    in_ = in_.subspan(n);
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    co_return buf.size();
  }

 private:
  std::span<const uint8_t> in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto conn = std::make_shared<ScriptConn>(io.get_executor(), std::span<const uint8_t>(data, size));
  tls::testing::HandshakeMustEnd(io, conn, tls::HelloChromeDefault);
  return 0;
}
