// The UDP road: worker queues, flows with their senders, per-packet
// resolution and the reply path.
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/common/loop/loop.h"
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/maphash/maphash.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/nat/nat.h"
#include "proxycore/tunnel/tunnel.h"
#include "proxycore/tunnel/udp.h"

namespace quarl::tunnel {

namespace {

constexpr size_t kWorkerQueueSize = 64;
constexpr size_t kFlowQueueSize = 128;

const constant::NatTablePtr& Table() {
  static const auto t = nat::New();
  return t;
}

// One worker: its queue and the I/O thread its packets and flows run on.
// The loop's thread stops with the engine and starts again with it.
struct Worker {
  Loop loop{1};
  std::mutex mu;
  std::deque<constant::PacketAdapterPtr> queue;
  bool draining = false;
};

class WriteBackProxyImpl final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxyImpl(constant::WriteBackPtr first) : cur_(std::move(first)) {}
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                            net::Socksaddr from) override {
    auto target = cur_.load();
    co_return co_await target->WriteBack(data, std::move(from));
  }
  void UpdateWriteBack(constant::WriteBackPtr target) override { cur_.store(std::move(target)); }

 private:
  std::atomic<constant::WriteBackPtr> cur_;
};

std::string OriginKey(const constant::Metadata& m) { return m.String(); }

asio::awaitable<void> HandleUDPToLocal(constant::PacketConnPtr conn,
                                       constant::PacketSenderPtr sender,
                                       constant::WriteBackProxyPtr write_back, std::string key,
                                       net::Socksaddr fallback) {
  for (;;) {
    conn->SetReadDeadline(net::Clock::now() + UDPTimeout());
    auto r = co_await conn->WaitReadFrom();
    if (!r) break;
    net::Socksaddr from = r->from;
    if (!from.IsIP()) {
      if (from.IsFqdn()) {
        log::Warnln(
            "[UDP] server returned a name address {} instead of an IP, using the fallback reply "
            "address ({}); a wrongly implemented server may cause this",
            from.String(), fallback.String());
      } else {
        log::Warnln(
            "[UDP] server returned no UDP address, using the fallback reply address ({}); a "
            "wrongly implemented server may cause this",
            fallback.String());
      }
      from = fallback;
    }
    auto restored = sender->RestoreReadFrom(from.addr.Unmap()).Unmap();
    net::Socksaddr reply{restored, {}, from.port};
    auto w = co_await write_back->WriteBack(r->data, reply);
    if (r->release) r->release();
    if (!w) break;
  }
  sender->Close();
  conn->Close();
  Table()->RangeForLocalConn(key, [&](std::string_view remote, const net::PacketConnPtr& c) {
    log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", key, remote);
    c->Close();
    return true;
  });
  Table()->Delete(key);
}

asio::awaitable<void> FlowTask(constant::PacketAdapterPtr first, constant::PacketSenderPtr sender,
                               std::string key) {
  auto fail = [&] {
    sender->Close();
    Table()->Delete(key);
  };
  auto m = first->Metadata()->Clone();
  if (auto r = co_await sender->DoSniff(m); !r) {
    log::Warnln("[UDP] DoSniff error: {}", r.error());
    fail();
    co_return;
  }
  (void)PreHandleMetadata(*m);
  auto choice = co_await ResolveMetadata(m);
  if (!choice) {
    log::Warnln("[UDP] Parse metadata failed: {}", choice.error());
    fail();
    co_return;
  }
  auto proxy = choice->proxy;
  auto rule = choice->rule;
  auto dial_m = constant::Pure(m);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  std::function<asio::awaitable<Result<constant::PacketConnPtr>>(ContextPtr)> attempt =
      [&](ContextPtr c) { return proxy->ListenPacketContext(std::move(c), dial_m); };
  auto out = co_await Retry<constant::PacketConnPtr>(
      ctx, attempt, [&](const Error& e) { LogMetadataErr(*m, rule, *proxy, e); });
  cancel();
  if (!out) {
    fail();
    co_return;
  }
  LogMetadata(*m, rule, **out);
  auto tracker = statistic::NewUDPTracker(*out, Manager(), m, rule, 0, 0, true);
  sender->AddMapping(*first->Metadata(), *dial_m);
  net::Socksaddr fallback{dial_m->DstIP.Unmap(), {}, dial_m->DstPort};
  auto write_back = std::make_shared<WriteBackProxyImpl>(first);
  asio::co_spawn(co_await asio::this_coro::executor,
                 HandleUDPToLocal(tracker, sender, write_back, key, fallback), asio::detached);
  co_await sender->Process(tracker, write_back);
}

void HandlePacket(Worker& w, const constant::PacketAdapterPtr& packet) {
  auto m = packet->Metadata();
  if (!IsHandle(m->Type)) {
    packet->Drop();
    return;
  }
  if (!m->Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: {}", constant::Dump(*m));
    return;
  }
  FixMetadata(*m);
  auto check = m->Clone();
  if (auto r = PreHandleMetadata(*check); !r) {
    packet->Drop();
    log::Debugln("[Metadata PreHandle] error: {}", r.error());
    return;
  }
  auto ex = w.loop.Executor();
  auto [sender, loaded] = Table()->GetOrCreate(packet->Key(), [&]() -> constant::PacketSenderPtr {
    constant::PacketSenderPtr s = NewPacketSender(ex);
    auto snap = CurrentSnapshot();
    if (snap->sniffing && snap->sniffer && snap->sniffer->Enable()) {
      s = snap->sniffer->UDPSniff(packet, s);
    }
    return s;
  });
  if (!loaded) asio::co_spawn(ex, FlowTask(packet, sender, packet->Key()), asio::detached);
  sender->Send(packet);
}

class Workers {
 public:
  Workers() : seed_(maphash::MakeSeed()) {
    size_t n = std::max<size_t>(4, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) {
      workers_.push_back(std::make_unique<Worker>());
    }
  }

  void Enqueue(constant::PacketAdapterPtr p) {
    auto& w = *workers_[maphash::Comparable(seed_, p->Key()) % workers_.size()];
    {
      std::lock_guard lock(w.mu);
      if (w.queue.size() >= kWorkerQueueSize) {
        p->Drop();
        return;
      }
      w.queue.push_back(std::move(p));
      if (w.draining) return;
      w.draining = true;
    }
    asio::post(w.loop.Executor(), [&w] {
      for (;;) {
        constant::PacketAdapterPtr next;
        {
          std::lock_guard lock(w.mu);
          if (w.queue.empty()) {
            w.draining = false;
            return;
          }
          next = std::move(w.queue.front());
          w.queue.pop_front();
        }
        HandlePacket(w, next);
      }
    });
  }

  size_t Count() const { return workers_.size(); }

  void Drop() {
    for (auto& w : workers_) {
      std::deque<constant::PacketAdapterPtr> left;
      {
        std::lock_guard lock(w->mu);
        left.swap(w->queue);
        w->draining = false;
      }
      for (auto& p : left) p->Drop();
    }
  }

 private:
  uint64_t seed_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

Workers& TheWorkers() {
  static auto* w = new Workers();  // never destroyed: workers run until exit
  return *w;
}

// The flow's sender: a bounded queue drained by `Process`.
class PacketSenderImpl final : public constant::PacketSender,
                               public std::enable_shared_from_this<PacketSenderImpl> {
 public:
  explicit PacketSenderImpl(asio::any_io_executor ex)
      : ex_(ex), wake_(std::make_shared<asio::steady_timer>(ex)) {
    std::tie(ctx_, cancel_) = WithCancel(Background());
  }

  void Send(constant::PacketAdapterPtr p) override {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && queue_.size() < kFlowQueueSize) {
        queue_.push_back(std::move(p));
        Wake();
        return;
      }
    }
    p->Drop();
  }

  asio::awaitable<void> Process(constant::PacketConnPtr conn,
                                constant::WriteBackProxyPtr write_back) override {
    for (;;) {
      constant::PacketAdapterPtr p;
      {
        std::unique_lock lock(mu_);
        if (closed_) co_return;
        if (!queue_.empty()) {
          p = std::move(queue_.front());
          queue_.pop_front();
        } else {
          wake_->expires_at(asio::steady_timer::time_point::max());
          waiting_ = true;
        }
      }
      if (!p) {
        co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      write_back->UpdateWriteBack(p);
      co_await ProcessPacket(conn, p);
      p->Drop();
    }
  }

  void AddMapping(const constant::Metadata& original, const constant::Metadata& resolved) override {
    std::unique_lock lock(mapping_mu_);
    auto key = OriginKey(original);
    if (auto it = origin_to_target_.find(key);
        it == origin_to_target_.end() || !it->second.IsValid()) {
      origin_to_target_[key] = resolved.DstIP;
    }
    if (auto it = target_to_origin_.find(resolved.DstIP);
        it == target_to_origin_.end() || !it->second.IsValid()) {
      if (resolved.DstIP.IsValid()) target_to_origin_[resolved.DstIP] = original.DstIP;
    }
  }

  netip::Addr RestoreReadFrom(const netip::Addr& from) const override {
    std::shared_lock lock(mapping_mu_);
    auto it = target_to_origin_.find(from);
    if (it != target_to_origin_.end() && it->second.IsValid()) return it->second;
    return from;
  }

  asio::awaitable<Result<void>> DoSniff(constant::MetadataPtr) override { co_return Result<void>{}; }

  void Close() override {
    cancel_();
    std::deque<constant::PacketAdapterPtr> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(queue_);
      Wake();
    }
    for (auto& p : left) p->Drop();
  }

 private:
  // Called with mu_ held.
  void Wake() {
    if (!waiting_) return;
    waiting_ = false;
    asio::post(ex_, [t = wake_] { t->cancel(); });
  }

  asio::awaitable<void> ProcessPacket(const constant::PacketConnPtr& conn,
                                      const constant::PacketAdapterPtr& p) {
    auto m = p->Metadata();
    std::optional<net::Socksaddr> target;
    {
      std::shared_lock lock(mapping_mu_);
      auto it = origin_to_target_.find(OriginKey(*m));
      if (it != origin_to_target_.end() && it->second.IsValid()) {
        target = net::Socksaddr{it->second, {}, m->DstPort};
      }
    }
    if (!target) {
      auto copy = m->Clone();
      (void)PreHandleMetadata(*copy);
      if ((copy->DNSMode == constant::DNSMode::kMapping ||
           copy->DNSMode == constant::DNSMode::kHosts) &&
          copy->DstIP.IsValid()) {
        copy = copy->Clone();
        copy->Host.clear();
      }
      if (!copy->Host.empty()) {
        if (auto r = co_await conn->ResolveUDP(ctx_, copy); !r) {
          log::Warnln("[UDP] Resolve Ip error: {}", r.error());
          co_return;
        }
      }
      if (!copy->DstIP.IsValid()) {
        log::Warnln("[UDP] Destination ip not valid: {}", constant::Dump(*copy));
        co_return;
      }
      AddMapping(*m, *copy);
      target = net::Socksaddr{copy->DstIP, {}, copy->DstPort};
    }
    if (auto w = co_await conn->WriteTo(p->Data(), *target); w) {
      conn->SetReadDeadline(net::Clock::now() + UDPTimeout());
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<asio::steady_timer> wake_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::deque<constant::PacketAdapterPtr> queue_;
  bool closed_ = false;
  bool waiting_ = false;
  mutable std::shared_mutex mapping_mu_;
  std::map<std::string, netip::Addr> origin_to_target_;
  std::map<netip::Addr, netip::Addr> target_to_origin_;
};

}  // namespace

constant::PacketSenderPtr NewPacketSender(asio::any_io_executor ex) {
  return std::make_shared<PacketSenderImpl>(ex);
}

size_t UDPQueueCount() { return TheWorkers().Count(); }

void DropFlows() {
  Table()->Clear();
  TheWorkers().Drop();
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  TheWorkers().Enqueue(constant::NewPacketAdapter(std::move(packet), std::move(metadata)));
}

constant::NatTablePtr Tunnel::NatTable() { return Table(); }

}  // namespace quarl::tunnel
