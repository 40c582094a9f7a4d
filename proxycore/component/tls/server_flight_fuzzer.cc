// Arbitrary bytes as a server's answer to the fingerprinting client's hello:
// the handshake must end with an error (or, never here, success) without a
// crash, a hang or unbounded buffering. TLS 1.2 flights are plaintext up to
// the server's Finished, so certificates, key exchanges and certificate
// requests are reached too.
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/component/tls/uclient.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

// Serves the input in pieces, then end of stream; swallows writes.
class ScriptConn final : public net::Conn {
 public:
  ScriptConn(asio::any_io_executor ex, std::span<const uint8_t> in) : ex_(ex), in_(in) {}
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
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::span<const uint8_t> in_;
};

asio::awaitable<void> Run(net::ConnPtr conn, bool* done) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = "example.com";
  cfg->InsecureSkipVerify = true;  // reach what follows the certificate
  auto u = tls::UClient(conn, tls::UConfig(cfg), tls::HelloChromeDefault);
  if (u) (void)co_await (*u)->Handshake(Background());
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto conn = std::make_shared<ScriptConn>(io.get_executor(), std::span<const uint8_t>(data, size));
  bool done = false;
  asio::co_spawn(io, Run(conn, &done), asio::detached);
  io.run();
  if (!done) __builtin_trap();
  return 0;
}
