#include <libpsl.h>

#include <nlohmann/json.hpp>

#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/common/utils/utils.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::outboundgroup {

int32_t JumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0;
  int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) /
                              static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

namespace {

const psl_ctx_t* Psl() {
  // The system's list when installed, else the one built into libpsl.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c != nullptr ? c : psl_builtin();
  }();
  return ctx;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string GetKey(const constant::Metadata& m) {
  if (!m.Host.empty()) {
    if (netip::Addr::Parse(m.Host)) return m.Host;
    if (const psl_ctx_t* psl = Psl()) {
      if (const char* d = psl_registrable_domain(psl, m.Host.c_str())) return d;
    }
  }
  if (m.DstIP.IsValid()) return m.DstIP.String();
  return "";
}

static std::string GetKeyWithSrcAndDst(const constant::Metadata& m) {
  return (m.SrcIP.IsValid() ? m.SrcIP.String() : std::string("invalid IP")) + GetKey(m);
}

Result<LoadBalance::Strategy> NewStrategy(const std::string& name, std::string url,
                                          LoadBalance::Clocks clocks) {
  if (!clocks.unix_seconds) clocks.unix_seconds = lru::UnixNow;
  if (!clocks.unix_nanos) clocks.unix_nanos = UnixNanos;
  constexpr int kMaxRetry = 5;
  if (name == "consistent-hashing") {
    return LoadBalance::Strategy([url](const std::vector<ProxyPtr>& ps,
                                       const constant::Metadata& m, bool) -> ProxyPtr {
      uint64_t key = utils::MapHash(GetKey(m));
      auto n = static_cast<int32_t>(ps.size());
      for (int i = 0; i < kMaxRetry; ++i, ++key) {
        const auto& p = ps[JumpHash(key, n)];
        if (p->AliveForTestUrl(url)) return p;
      }
      for (const auto& p : ps) {
        if (p->AliveForTestUrl(url)) return p;
      }
      return ps.front();
    });
  }
  if (name == "round-robin") {
    auto state = std::make_shared<std::pair<std::mutex, size_t>>();
    state->second = 0;
    return LoadBalance::Strategy([url, state](const std::vector<ProxyPtr>& ps,
                                              const constant::Metadata&, bool touch) -> ProxyPtr {
      std::lock_guard lock(state->first);
      size_t n = ps.size();
      size_t& cursor = state->second;
      for (size_t i = 0; i < n; ++i) {
        const auto& p = ps[(cursor + i) % n];
        if (p->AliveForTestUrl(url)) {
          if (touch) cursor = (cursor + i + 1) % n;
          return p;
        }
      }
      if (touch) cursor = (cursor + n) % n;
      return ps.front();
    });
  }
  if (name == "sticky-sessions") {
    auto cache = std::make_shared<lru::LruCache<uint64_t, int32_t>>(
        lru::WithSize(1000), lru::WithAge(600), lru::WithClock(clocks.unix_seconds));
    auto nanos = clocks.unix_nanos;
    return LoadBalance::Strategy([url, cache, nanos](const std::vector<ProxyPtr>& ps,
                                                     const constant::Metadata& m,
                                                     bool) -> ProxyPtr {
      uint64_t key = utils::MapHash(GetKeyWithSrcAndDst(m));
      auto n = static_cast<int32_t>(ps.size());
      auto [stored, found] = cache->Get(key);
      int32_t start = (!found || stored >= n)
                          ? JumpHash(key + static_cast<uint64_t>(nanos()), n)
                          : stored;
      int32_t idx = start;
      for (int i = 0; i < kMaxRetry - 1; ++i) {
        const auto& p = ps[idx];
        if (p->AliveForTestUrl(url)) {
          if (!found || idx != start) cache->Set(key, idx);
          return p;
        }
        idx = JumpHash(key + static_cast<uint64_t>(nanos()), n);
      }
      cache->Set(key, 0);
      return ps.front();
    });
  }
  return Unexpected(Error(fmt::format("{}: {}", ErrUnsupportedStrategy.Message(), name),
                          ErrUnsupportedStrategy));
}

LoadBalance::LoadBalance(const GroupCommonOption& opt, GroupBasePtr base, Strategy strategy)
    : GroupAdapter(std::move(base)),
      disable_udp_(opt.DisableUDP),
      strategy_(std::move(strategy)),
      test_url_(opt.URL),
      expected_status_(opt.ExpectedStatus),
      hidden_(opt.Hidden),
      icon_(opt.Icon) {}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& opt,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy,
                                                    LoadBalance::Clocks clocks) {
  auto fn = NewStrategy(strategy, opt.URL, std::move(clocks));
  if (!fn) return Unexpected(fn.error());
  auto base = GroupBase::New({.Name = opt.Name,
                              .Type = constant::AdapterType::kLoadBalance,
                              .Filter = opt.Filter,
                              .ExcludeFilter = opt.ExcludeFilter,
                              .ExcludeType = opt.ExcludeType,
                              .TestTimeout = opt.TestTimeout,
                              .MaxFailedTimes = opt.MaxFailedTimes,
                              .Providers = std::move(providers)});
  if (!base) return Unexpected(base.error());
  return std::make_shared<LoadBalance>(opt, std::move(*base), std::move(*fn));
}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& m, bool touch) const {
  auto members = base_->GetProxies(touch);
  if (members.empty()) return nullptr;
  return strategy_(members, m, touch);
}

asio::awaitable<Result<constant::ConnPtr>> LoadBalance::DialContext(ContextPtr ctx,
                                                                    constant::MetadataPtr m) {
  auto member = Unwrap(*m, true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  std::weak_ptr<GroupBase> weak = base_;
  auto health_check = [weak] {
    if (auto b = weak.lock()) b->HealthCheck();
  };
  co_return co_await ReportedDial(member, std::move(ctx), std::move(m), health_check);
}

asio::awaitable<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  auto member = Unwrap(*m, true);
  if (!member) co_return Unexpected(Errorf("{}: no proxy", Name()));
  auto pc = co_await member->ListenPacketContext(std::move(ctx), std::move(m));
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& m) const {
  auto p = Unwrap(m, false);
  return p && p->IsL3Protocol(m);
}

Result<nlohmann::ordered_json> LoadBalance::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  j["all"] = MemberNames();
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  return j;
}

}  // namespace quarl::outboundgroup
