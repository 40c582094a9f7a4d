#include "proxycore/component/fakeip/pool.h"

#include "proxycore/component/fakeip/lru.h"

namespace quarl::fakeip {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(size_t size) : cache_ip_(size), cache_host_(size) {}

  void CloneTo(Store& other) override {
    if (auto* m = dynamic_cast<MemoryStore*>(&other)) {
      cache_ip_.CloneTo(m->cache_ip_);
      cache_host_.CloneTo(m->cache_host_);
    }
  }
  void DelByIP(const netip::Addr& ip) override {
    if (auto host = cache_host_.Get(ip)) cache_ip_.Delete(*host);
    cache_host_.Delete(ip);
  }
  bool Exist(const netip::Addr& ip) override { return cache_host_.Exist(ip); }
  Result<void> FlushFakeIP() override {
    cache_ip_.Clear();
    cache_host_.Clear();
    return {};
  }
  // Both halves of a mapping are touched together so they age together.
  std::optional<netip::Addr> GetByHost(const std::string& host) override {
    auto ip = cache_ip_.Get(host);
    if (ip) cache_host_.Touch(*ip);
    return ip;
  }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override {
    auto host = cache_host_.Get(ip);
    if (host) cache_ip_.Touch(*host);
    return host;
  }
  void PutByHost(const std::string& host, const netip::Addr& ip) override {
    cache_ip_.Set(host, ip);
  }
  void PutByIP(const netip::Addr& ip, const std::string& host) override {
    cache_host_.Set(ip, host);
  }

 private:
  internal::Lru<std::string, netip::Addr> cache_ip_;
  internal::Lru<netip::Addr, std::string> cache_host_;
};

}  // namespace

std::unique_ptr<Store> NewMemoryStore(size_t size) { return std::make_unique<MemoryStore>(size); }

Result<std::unique_ptr<Pool>> Pool::New(const netip::Prefix& prefix, size_t size,
                                        std::shared_ptr<Store> store) {
  if (!prefix.IsValid()) return Unexpected(ErrInvalidIPNet);
  std::unique_ptr<Pool> p(new Pool());
  netip::Addr network = prefix.Masked().addr();
  p->ipnet_ = prefix;
  p->gateway_ = network.Next();
  p->first_ = network;
  for (int i = 0; i < 4 && p->first_.IsValid(); ++i) p->first_ = p->first_.Next();
  p->last_ = prefix.Last();
  if (!p->first_.IsValid() || !(p->first_ < p->last_)) return Unexpected(ErrInvalidIPNet);
  p->offset_ = p->first_.Prev();
  p->store_ = store ? std::move(store) : std::shared_ptr<Store>(NewMemoryStore(size));
  if (p->store_->Persistent()) p->Restore();
  return p;
}

netip::Addr Pool::Lookup(std::string_view host_in) {
  std::lock_guard lock(mu_);
  std::string host = Lower(host_in);
  if (auto ip = store_->GetByHost(host); ip && ipnet_.Contains(*ip)) return *ip;
  netip::Addr ip = Next(host);
  store_->PutByHost(host, ip);
  return ip;
}

netip::Addr Pool::Next(const std::string& host) {
  offset_ = offset_.Next();
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const netip::Addr& ip) {
  std::lock_guard lock(mu_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const netip::Addr& ip) {
  std::lock_guard lock(mu_);
  return store_->Exist(ip);
}

void Pool::CloneFrom(Pool& other) {
  if (&other == this) return;
  std::scoped_lock lock(mu_, other.mu_);
  other.store_->CloneTo(*store_);
}

Result<void> Pool::FlushLocked() {
  if (auto r = store_->FlushFakeIP(); !r) return r;
  cycle_ = false;
  offset_ = first_.Prev();
  return {};
}

Result<void> Pool::FlushFakeIP() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

void Pool::StoreState() {
  std::lock_guard lock(mu_);
  if (!store_->Persistent()) return;
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

void Pool::Restore() {
  std::lock_guard lock(mu_);
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto off = store_->GetByHost(kOffsetKey)) {
    if (ipnet_.Contains(*off)) {
      offset_ = *off;
      return;
    }
    (void)FlushLocked();  // the range changed: old mappings point nowhere useful
    return;
  }
  if (store_->Exist(first_)) (void)FlushLocked();  // mappings without a position
}

bool Skipper::ShouldSkipped(std::string_view host) const {
  if (!Rules.empty()) {
    for (const auto& rule : Rules) {
      if (auto target = rule(host)) return *target == "real-ip";
    }
    return false;
  }
  bool matched = false;
  for (const auto& m : Host) {
    if (m(host)) {
      matched = true;
      break;
    }
  }
  return Mode == FilterMode::kWhitelist ? !matched : matched;
}

}  // namespace quarl::fakeip
