#include "proxycore/transport/tuic/common/stream.h"

#include <boost/asio/dispatch.hpp>

namespace quarl::tuic {

bool IsNetError(const Error& e) {
  return e.Is(quic::ErrConnectionClosed) || e.Is(ErrDeadlineExceeded) || e.Is(ErrClosed);
}

StreamConn::StreamConn(net::ConnPtr stream, const quic::QuicConn& qc,
                       std::function<void()> close_defer, std::shared_ptr<void> keep)
    : stream_(std::move(stream)),
      ex_(qc.GetExecutor()),
      local_(qc.LocalAddr()),
      remote_(qc.RemoteAddr()),
      close_defer_(std::move(close_defer)),
      keep_(std::move(keep)) {}

StreamConn::~StreamConn() { (void)Close(); }

asio::awaitable<Result<size_t>> StreamConn::Read(std::span<uint8_t> buf) {
  auto s = stream_;
  // Named first: GCC 12 destroys a lambda temporary of a co_await call twice.
  auto read = [s, buf]() { return s->Read(buf); };
  co_return co_await On<Result<size_t>>(ex_, std::move(read));
}

asio::awaitable<Result<size_t>> StreamConn::Write(std::span<const uint8_t> buf) {
  auto s = stream_;
  auto write = [s, buf]() { return s->Write(buf); };
  co_return co_await On<Result<size_t>>(ex_, std::move(write));
}

Result<void> StreamConn::Close() {
  std::call_once(close_once_, [this] {
    auto s = stream_;
    asio::dispatch(ex_, [s] { (void)s->Close(); });
    if (close_defer_) std::exchange(close_defer_, nullptr)();
  });
  return {};
}

Result<void> StreamConn::CloseWrite() {
  auto s = stream_;
  asio::dispatch(ex_, [s] { (void)s->CloseWrite(); });
  return {};
}

Result<void> StreamConn::SetReadDeadline(net::Deadline d) {
  auto s = stream_;
  asio::dispatch(ex_, [s, d] { (void)s->SetReadDeadline(d); });
  return {};
}

Result<void> StreamConn::SetWriteDeadline(net::Deadline d) {
  auto s = stream_;
  asio::dispatch(ex_, [s, d] { (void)s->SetWriteDeadline(d); });
  return {};
}

asio::awaitable<Result<void>> StreamReader::Fill(size_t n) {
  while (buf_.size() < n) {
    uint8_t chunk[4096];
    auto got = co_await s_->Read(chunk);
    if (!got) {
      if (got.error().Is(ErrEOF)) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(got.error());
    }
    buf_.insert(buf_.end(), chunk, chunk + *got);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> StreamReader::ReadAll(size_t limit) {
  for (;;) {
    uint8_t chunk[4096];
    auto got = co_await s_->Read(chunk);
    if (!got) {
      if (got.error().Is(ErrEOF)) co_return Result<void>{};
      co_return Unexpected(got.error());
    }
    buf_.insert(buf_.end(), chunk, chunk + *got);
    if (buf_.size() > limit) co_return Unexpected(Error("tuic: command too long"));
  }
}

}  // namespace quarl::tuic
