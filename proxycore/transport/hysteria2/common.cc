#include "proxycore/transport/hysteria2/common.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/transport/hysteria/congestion/brutal.h"

namespace quarl::hysteria2 {

namespace {

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
CongestionHook& Hook() {
  static CongestionHook h;
  return h;
}

uint32_t Random32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

void SetCongestionHook(CongestionHook hook) {
  std::lock_guard l(HookMutex());
  Hook() = std::move(hook);
}

void ApplyCongestion(quic::QuicConn& conn, const CCChoice& c, int64_t cwnd) {
  if (c.brutal && c.rate > 0) {
    conn.SetCongestionController(std::make_shared<hysteria::BrutalSender>(c.rate));
    return;
  }
  CongestionHook h;
  {
    std::lock_guard l(HookMutex());
    h = Hook();
  }
  if (h) h(conn, "bbr", cwnd);
}

DatagramQueue::DatagramQueue(asio::any_io_executor ex, size_t cap) : cap_(cap), deadline_(std::move(ex)) {}

void DatagramQueue::Push(Item it) {
  std::lock_guard l(mu_);
  if (closed_->Fired() || q_.size() >= cap_) return;
  q_.push_back(std::move(it));
  ready_->Fire();
}

asio::awaitable<Result<DatagramQueue::Item>> DatagramQueue::Pop() {
  for (;;) {
    net::EventPtr ready;
    net::EventPtr dl = deadline_.Wait();
    {
      std::lock_guard l(mu_);
      if (!q_.empty()) {
        Item it = std::move(q_.front());
        q_.pop_front();
        co_return it;
      }
      if (closed_->Fired()) co_return Unexpected(ErrClosed);
      if (ready_->Fired()) ready_ = std::make_shared<net::Event>();
      ready = ready_;
    }
    if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
    co_await net::WaitAny(ready.get(), closed_.get(), dl.get());
  }
}

void DatagramQueue::Close() {
  std::lock_guard l(mu_);
  q_.clear();
  closed_->Fire();
}

bool DatagramQueue::Closed() const { return closed_->Fired(); }

namespace {

class ExecutorConn final : public net::WrapperConn {
 public:
  ExecutorConn(net::ConnPtr inner, asio::any_io_executor ex, Bytes head, asio::any_io_executor home)
      : WrapperConn(std::move(inner)), ex_(std::move(ex)), head_(std::move(head)) {
    if (home && home != ex_) home_ = std::move(home);
    // The stream's addresses live in the connection's state, which only `ex`
    // may read: taken now when made there.
    if (OnExecutor()) {
      addrs_ = true;
      local_ = inner_->LocalAddr();
      remote_ = inner_->RemoteAddr();
    }
  }
  ~ExecutorConn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!head_.empty() && !buf.empty()) {
      const size_t n = std::min(buf.size(), head_.size() - at_);
      std::memcpy(buf.data(), head_.data() + at_, n);
      at_ += n;
      if (at_ == head_.size()) {
        head_.clear();
        at_ = 0;
      }
      co_return n;
    }
    // A relay direction runs on the stream's executor already (it takes the
    // executor of this connection): no hop, which would cost a coroutine
    // frame and a posted resumption per read.
    if (OnExecutor()) co_return co_await inner_->Read(buf);
    co_return co_await asio::co_spawn(ex_, inner_->Read(buf), asio::use_awaitable);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (OnExecutor()) co_return co_await inner_->Write(buf);
    co_return co_await asio::co_spawn(ex_, inner_->Write(buf), asio::use_awaitable);
  }
  Result<void> Close() override {
    asio::dispatch(ex_, [inner = inner_] { (void)inner->Close(); });
    return {};
  }
  Result<void> CloseWrite() override {
    asio::dispatch(ex_, [inner = inner_] { (void)inner->CloseWrite(); });
    return {};
  }
  // Deadlines wake the stream's waiters, which belong to `ex`.
  Result<void> SetDeadline(net::Deadline d) override {
    return OnExecutor() ? inner_->SetDeadline(d) : Post([d](net::Conn& c) { (void)c.SetDeadline(d); });
  }
  Result<void> SetReadDeadline(net::Deadline d) override {
    return OnExecutor() ? inner_->SetReadDeadline(d) : Post([d](net::Conn& c) { (void)c.SetReadDeadline(d); });
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    return OnExecutor() ? inner_->SetWriteDeadline(d) : Post([d](net::Conn& c) { (void)c.SetWriteDeadline(d); });
  }
  net::Socksaddr LocalAddr() const override { return addrs_ ? local_ : inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return addrs_ ? remote_ : inner_->RemoteAddr(); }
  asio::any_io_executor GetExecutor() const override { return home_ ? home_ : inner_->GetExecutor(); }

 private:
  template <class F>
  Result<void> Post(F f) {
    asio::dispatch(ex_, [inner = inner_, f = std::move(f)] { f(*inner); });
    return {};
  }
  bool OnExecutor() const {
    const auto* io = ex_.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
  }

  asio::any_io_executor ex_;
  asio::any_io_executor home_;  // set only when it is not ex_
  Bytes head_;
  size_t at_ = 0;
  bool addrs_ = false;  // local_ and remote_ taken
  net::Socksaddr local_, remote_;
};

}  // namespace

net::ConnPtr NewExecutorConn(net::ConnPtr inner, asio::any_io_executor ex, Bytes head, asio::any_io_executor home) {
  return std::make_shared<ExecutorConn>(std::move(inner), std::move(ex), std::move(head), std::move(home));
}

asio::any_io_executor OtherExecutor(const ExecutorPicker& pick, const asio::any_io_executor& busy) {
  if (!pick) return {};
  // Round robin over the executors: a few turns pass any one of them.
  for (int i = 0; i < 4; ++i) {
    auto ex = pick();
    if (!ex) return {};
    if (ex != busy) return ex;
  }
  return {};
}

HopConn::HopConn(HopOptions o, asio::any_io_executor ex)
    : o_(std::move(o)), ex_(ex), in_(ex, 1024), timer_(std::make_shared<asio::steady_timer>(ex)) {}

HopConn::~HopConn() { (void)Close(); }

uint16_t HopConn::PickPort(uint16_t not_this) const {
  // A list of one port, written once or many times, has nothing else.
  if (std::all_of(o_.ports.begin(), o_.ports.end(), [&](uint16_t p) { return p == o_.ports[0]; })) return o_.ports[0];
  for (;;) {
    uint16_t p = o_.ports[Random32() % o_.ports.size()];
    if (p != not_this) return p;
  }
}

asio::awaitable<Result<std::shared_ptr<HopConn>>> NewHopConn(HopOptions o) {
  if (o.ports.empty()) co_return Unexpected(Error("no server ports to hop over"));
  auto pc = co_await o.open();
  if (!pc) co_return Unexpected(pc.error());
  auto h = std::make_shared<HopConn>(std::move(o), (*pc)->GetExecutor());
  h->port_ = h->PickPort(0);
  h->dialed_ = net::Socksaddr::FromAddrPort({h->o_.server, h->port_});
  h->cur_ = *pc;
  h->StartReader(*pc);
  asio::co_spawn(h->ex_, h->Timer(), asio::detached);
  co_return h;
}

namespace {

asio::awaitable<void> ReadInto(std::weak_ptr<HopConn> weak, net::PacketConnPtr pc, DatagramQueue* q) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto p = co_await pc->ReadFrom(buf);
    if (!p) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    q->Push({Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(p->n)), self->Dialed()});
  }
}

}  // namespace

void HopConn::StartReader(net::PacketConnPtr pc) {
  asio::co_spawn(ex_, ReadInto(weak_from_this(), std::move(pc), &in_), asio::detached);
}

asio::awaitable<void> HopConn::Timer() {
  std::weak_ptr<HopConn> weak = weak_from_this();
  auto timer = timer_;
  const auto interval = o_.interval;
  for (;;) {
    timer->expires_after(interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    {
      std::lock_guard l(self->mu_);
      if (self->closed_) co_return;
    }
    (void)co_await self->Hop();
  }
}

asio::awaitable<Result<void>> HopConn::Hop() {
  auto pc = co_await o_.open();
  if (!pc) co_return Unexpected(pc.error());
  net::PacketConnPtr old;
  {
    std::lock_guard l(mu_);
    if (closed_) {
      (void)(*pc)->Close();
      co_return Unexpected(ErrClosed);
    }
    old = std::move(prev_);
    prev_ = std::move(cur_);
    cur_ = *pc;
    port_ = PickPort(port_);
    ++hops_;
  }
  if (old) (void)old->Close();
  StartReader(*pc);
  co_return Result<void>{};
}

asio::awaitable<Result<net::PacketConn::Packet>> HopConn::ReadFrom(std::span<uint8_t> buf) {
  auto it = co_await in_.Pop();
  if (!it) co_return Unexpected(it.error());
  const size_t n = std::min(buf.size(), it->data.size());
  std::memcpy(buf.data(), it->data.data(), n);
  co_return Packet{n, it->addr};
}

asio::awaitable<Result<size_t>> HopConn::WriteTo(std::span<const uint8_t> buf, const net::Socksaddr&) {
  net::PacketConnPtr pc;
  uint16_t port = 0;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Unexpected(ErrClosed);
    pc = cur_;
    port = port_;
  }
  co_return co_await pc->WriteTo(buf, net::Socksaddr::FromAddrPort({o_.server, port}));
}

Result<void> HopConn::Close() {
  net::PacketConnPtr a, b;
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
    a = std::move(cur_);
    b = std::move(prev_);
  }
  if (a) (void)a->Close();
  if (b) (void)b->Close();
  in_.Close();
  asio::dispatch(ex_, [t = timer_] { t->cancel(); });
  return {};
}

net::Socksaddr HopConn::LocalAddr() const {
  std::lock_guard l(mu_);
  return cur_ ? cur_->LocalAddr() : net::Socksaddr{};
}

Result<void> HopConn::SetReadDeadline(net::Deadline d) {
  in_.SetDeadline(d);
  return {};
}

uint16_t HopConn::Port() const {
  std::lock_guard l(mu_);
  return port_;
}

size_t HopConn::Hops() const {
  std::lock_guard l(mu_);
  return hops_;
}

}  // namespace quarl::hysteria2
