// Carriers whose wire side is still to come: they fail at dial time so that
// profiles naming them keep loading.
#include "proxycore/transport/vmess/h2.h"
#include "proxycore/transport/vmess/http.h"

namespace quarl::vmess {

namespace {
class FailingConn final : public net::WrapperConn {
 public:
  FailingConn(net::ConnPtr inner, Error err) : WrapperConn(std::move(inner)), err_(std::move(err)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    co_return Unexpected(err_);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return Unexpected(err_);
  }

 private:
  Error err_;
};
}  // namespace

boost::asio::awaitable<Result<net::ConnPtr>> StreamH2Conn(ContextPtr, net::ConnPtr, H2Config) {
  co_return Unexpected(Error("h2 not supported yet"));
}

net::ConnPtr NewHTTPConn(net::ConnPtr conn, HTTPConfig) {
  return std::make_shared<FailingConn>(std::move(conn), Error("http not supported yet"));
}

}  // namespace quarl::vmess
