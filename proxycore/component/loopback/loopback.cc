#include "proxycore/component/loopback/loopback.h"

#include <cstdlib>
#include <cstring>

namespace quarl::loopback {

namespace asio = boost::asio;

void Detector::Add(const netip::AddrPort& ap) {
  std::lock_guard lock(mu_);
  conns_.insert(ap);
}
void Detector::Remove(const netip::AddrPort& ap) {
  std::lock_guard lock(mu_);
  conns_.erase(ap);
}
bool Detector::Has(const netip::AddrPort& ap) const {
  std::lock_guard lock(mu_);
  return conns_.contains(ap);
}

bool ParseBoolEnv(const char* v) {
  if (!v) return false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (std::strcmp(v, t) == 0) return true;
  }
  return false;
}

std::shared_ptr<Detector> NewDetector() {
  static const bool disabled = ParseBoolEnv(std::getenv("DISABLE_LOOPBACK_DETECTOR"));
  if (disabled) return nullptr;
  return std::make_shared<Detector>();
}

namespace {

class CloseCallbackConn final : public net::Conn {
 public:
  CloseCallbackConn(net::ConnPtr c, std::function<void()> fn) : c_(std::move(c)), fn_(std::move(fn)) {}
  ~CloseCallbackConn() override { (void)Close(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override {
    auto r = c_->Close();
    std::call_once(once_, [this] { fn_(); });
    return r;
  }
  net::Socksaddr LocalAddr() const override { return c_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return c_->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  net::Conn* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::ConnPtr c_;
  std::function<void()> fn_;
  std::once_flag once_;
};

}  // namespace

net::ConnPtr NewCloseCallbackConn(net::ConnPtr c, std::function<void()> fn) {
  return std::make_shared<CloseCallbackConn>(std::move(c), std::move(fn));
}

net::ConnPtr NewConn(Detector* d, net::ConnPtr c) {
  if (!d) return c;
  auto local = c->LocalAddr();
  netip::Addr ip = local.addr.Unmap();
  if (!ip.IsValid()) return c;
  netip::AddrPort ap(ip, local.port);
  d->Add(ap);
  return NewCloseCallbackConn(std::move(c), [d, ap] { d->Remove(ap); });
}

Result<void> CheckConn(Detector* d, netip::AddrPort src, std::string_view remote) {
  if (!d) return {};
  netip::Addr ip = src.addr().Unmap();
  if (!ip.IsValid()) return {};
  if (d->Has({ip, src.port()})) {
    return Unexpected(Error(fmt::format("{} to: {}", ErrReject.Message(), remote), ErrReject));
  }
  return {};
}

}  // namespace quarl::loopback
