#include "proxycore/transport/vmess/http.h"

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "proxycore/common/net/buffered.h"
#include "proxycore/component/http/http.h"

namespace quarl::vmess {

namespace asio = boost::asio;

namespace {

// Sent when the configuration names no user agent.
constexpr const char* kDefaultUserAgent = "Go-http-client/1.1";

size_t Pick(size_t n) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

class HTTPConn final : public net::WrapperConn {
 public:
  HTTPConn(net::ConnPtr inner, HTTPConfig cfg)
      : WrapperConn(inner), cfg_(std::move(cfg)), reader_(net::NewBufferedConn(inner)) {}

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (whandshake_) co_return co_await inner_->Write(b);
    std::string head = RequestHead(cfg_, b.size());
    std::vector<uint8_t> req(head.begin(), head.end());
    req.insert(req.end(), b.begin(), b.end());
    auto w = co_await inner_->Write(req);
    if (!w) co_return Unexpected(w.error());
    whandshake_ = true;
    co_return b.size();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!rhandshake_) {
      if (auto r = co_await SkipHead(); !r) co_return Unexpected(r.error());
      rhandshake_ = true;
    }
    co_return co_await reader_->Read(b);
  }

  std::vector<uint8_t> ReadCached() override {
    return rhandshake_ ? reader_->ReadCached() : std::vector<uint8_t>{};
  }
  bool ReaderReplaceable() const override { return rhandshake_ && reader_->ReaderReplaceable(); }
  bool ReaderPossiblyReplaceable() const override { return !rhandshake_; }
  bool WriterReplaceable() const override { return whandshake_; }

 private:
  // Drops the answer's status line and header block.
  asio::awaitable<Result<void>> SkipHead() {
    size_t seen = 0;
    int line_len = 0;
    bool status_done = false;
    for (;;) {
      if (++seen > kMaxHTTPHead) co_return Unexpected(Error("http: answer head too long"));
      auto c = co_await reader_->ReadByte();
      if (!c) co_return Unexpected(c.error().Is(ErrEOF) && seen > 1 ? ErrUnexpectedEOF : c.error());
      if (*c == '\n') {
        if (status_done && line_len == 0) co_return Result<void>{};
        status_done = true;
        line_len = 0;
      } else if (*c != '\r') {
        ++line_len;
      }
    }
  }

  HTTPConfig cfg_;
  net::BufferedConnPtr reader_;
  std::atomic<bool> whandshake_{false};
  std::atomic<bool> rhandshake_{false};
};

}  // namespace

std::string RequestHead(const HTTPConfig& cfg, size_t body_len) {
  std::string path = cfg.Path.empty() ? "/" : cfg.Path[Pick(cfg.Path.size())];
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string host = cfg.Host;
  std::map<std::string, std::string> headers;
  for (const auto& [k, vs] : cfg.Headers) {
    if (vs.empty()) continue;
    auto name = http::CanonicalHeaderKey(k);
    const auto& v = vs[Pick(vs.size())];
    if (name == "Host") {
      host = v;
      continue;
    }
    headers[name] = v;
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string method = cfg.Method.empty() ? "GET" : cfg.Method;
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}:80\r\n", method, path, host);
  if (!headers.contains("User-Agent")) out += fmt::format("User-Agent: {}\r\n", kDefaultUserAgent);
  out += fmt::format("Content-Length: {}\r\n", body_len);
  for (const auto& [k, v] : headers) {
    if (k == "Content-Length") continue;
    // Header text with line breaks would end the head early.
    if (v.find_first_of("\r\n") != std::string::npos) continue;
    out += fmt::format("{}: {}\r\n", k, v);
  }
  out += "\r\n";
  return out;
}

net::ConnPtr NewHTTPConn(net::ConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(cfg));
}

}  // namespace quarl::vmess
