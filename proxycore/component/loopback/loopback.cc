#include "proxycore/component/loopback/loopback.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quarl::loopback {

namespace asio = boost::asio;

size_t EndsHash::operator()(const Ends& e) const {
  std::hash<netip::AddrPort> h;
  return h(e.local) * 31 + h(e.remote);
}

void Detector::Add(const Ends& e) {
  std::lock_guard lock(mu_);
  conns_.insert(e);
}
void Detector::Remove(const Ends& e) {
  std::lock_guard lock(mu_);
  conns_.erase(e);
}
bool Detector::Has(const Ends& e) const {
  std::lock_guard lock(mu_);
  return conns_.contains(e);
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
  // The first Close runs the callback and then closes the connection; a
  // Close racing with it leaves both to that first one, so the callback has
  // always finished before the connection closes. (No std::call_once: its
  // slow path wakes waiters with a futex call on every first call.)
  Result<void> Close() override {
    if (closing_.exchange(true, std::memory_order_acq_rel)) return {};
    fn_();
    return c_->Close();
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
  std::atomic<bool> closing_{false};
};

}  // namespace

net::ConnPtr NewCloseCallbackConn(net::ConnPtr c, std::function<void()> fn) {
  return std::make_shared<CloseCallbackConn>(std::move(c), std::move(fn));
}

namespace {

std::optional<netip::AddrPort> Unmapped(const net::Socksaddr& a) {
  netip::Addr ip = a.addr.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return netip::AddrPort(ip, a.port);
}

// Inbounds whose connections keep the destination the sender gave them: what
// the routing engine sees as the destination is where the sender connected.
bool KeepsDestination(constant::Type t) {
  return t == constant::Type::kRedir || t == constant::Type::kTProxy ||
         t == constant::Type::kTun;
}

}  // namespace

net::ConnPtr NewConn(const std::shared_ptr<Detector>& d, net::ConnPtr c) {
  if (!d) return c;
  auto local = Unmapped(c->LocalAddr());
  auto remote = Unmapped(c->RemoteAddr());
  if (!local || !remote) return c;
  Ends ends{*local, *remote};
  d->Add(ends);
  return NewCloseCallbackConn(std::move(c), [d, ends] { d->Remove(ends); });
}

Result<void> CheckConn(Detector* d, const constant::Metadata& m) {
  if (!d) return {};
  netip::Addr src = m.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  netip::AddrPort from(src, m.SrcPort);
  bool loop = m.InIP.IsValid() && d->Has({from, {m.InIP.Unmap(), m.InPort}});
  if (!loop && KeepsDestination(m.Type) && m.DstIP.IsValid()) {
    loop = d->Has({from, {m.DstIP.Unmap(), m.DstPort}});
  }
  if (loop) {
    return Unexpected(
        Error(fmt::format("{} to: {}", ErrReject.Message(), m.RemoteAddress()), ErrReject));
  }
  return {};
}

}  // namespace quarl::loopback
