// simple-obfs client layers: disguise the start of a stream as an HTTP
// WebSocket upgrade (`HTTPObfs`) or every record as TLS 1.2 (`TLSObfs`), in
// the form obfs-server expects.
//
//   auto c = std::make_shared<obfs::TLSObfs>(tcp, "bing.com");
//   co_await c->Write(first);   // ClientHello carrying `first` as ticket data
//
// The HTTP form touches only the first request and answer; later bytes pass
// unchanged. The TLS form frames every write as application-data records
// of at most 16384 bytes and takes the records' payloads apart on reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxycore/common/net/conn.h"

namespace quarl::obfs {

namespace asio = boost::asio;

// Largest payload of one TLS record written or read.
inline constexpr size_t kChunkSize = 1 << 14;

// Common part: everything but Read and Write goes to the inner stream.
class WrapConn : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
};

class HTTPObfs final : public WrapConn {
 public:
  // `port` is the server's port; "80" leaves it out of the Host header.
  HTTPObfs(net::ConnPtr inner, std::string host, std::string port)
      : WrapConn(std::move(inner)), host_(std::move(host)), port_(std::move(port)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  bool ReaderReplaceable() const override { return !first_response_ && buf_.empty(); }
  bool WriterReplaceable() const override { return !first_request_; }
  bool ReaderPossiblyReplaceable() const override { return true; }

 private:
  std::string host_;
  std::string port_;
  std::vector<uint8_t> buf_;  // answer bytes after the head not yet read
  size_t offset_ = 0;
  bool first_request_ = true;
  bool first_response_ = true;
};

class TLSObfs final : public WrapConn {
 public:
  TLSObfs(net::ConnPtr inner, std::string server)
      : WrapConn(std::move(inner)), server_(std::move(server)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;

 private:
  std::string server_;
  int64_t remain_ = 0;
  bool first_request_ = true;
  bool first_response_ = true;
};

// The ClientHello record whose session ticket carries `data` (at most
// kChunkSize bytes) and which names `server`.
std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> data, std::string_view server);

// The HTTP request of the first write (exposed for tests).
std::string MakeHTTPRequest(std::string_view host, std::string_view port, size_t body_len);

}  // namespace quarl::obfs
