#include "proxycore/transport/gun/gun.h"

namespace quarl::gun {

namespace {
// Until the tunnel's wire side lands every stream fails on first use, so
// profiles naming "grpc" keep loading.
class PendingTransport final : public TransportWrap {
 public:
  Result<void> Close() override { return {}; }
};

class PendingConn final : public net::Conn {
 public:
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    co_return Unexpected(Error("grpc not supported yet"));
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return Unexpected(Error("grpc not supported yet"));
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  boost::asio::any_io_executor GetExecutor() const override { return {}; }
};
}  // namespace

TransportPtr NewHTTP2Client(DialFunc, std::optional<vmess::TLSConfig>) {
  return std::make_shared<PendingTransport>();
}

net::ConnPtr StreamGunWithTransport(TransportPtr, Config) { return std::make_shared<PendingConn>(); }

net::ConnPtr StreamGunWithConn(net::ConnPtr conn, std::optional<vmess::TLSConfig>, Config) {
  if (conn) conn->Close();
  return std::make_shared<PendingConn>();
}

}  // namespace quarl::gun
