#include "proxycore/adapter/outboundgroup/groupbase.h"

#include <algorithm>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxycore/adapter/provider/healthcheck/healthcheck.h"
#include "proxycore/common/batch/batch.h"
#include "proxycore/common/net/callback.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/log/log.h"

namespace quarl::outboundgroup {

const structure::Record<GroupCommonOption>& GroupCommonOption::Fields() {
  using O = GroupCommonOption;
  static const auto r = structure::Record<O>("GroupCommonOption")
                            .Field("Name", &O::Name, R"(group:"name")")
                            .Field("Type", &O::Type, R"(group:"type")")
                            .Field("Proxies", &O::Proxies, R"(group:"proxies,omitempty")")
                            .Field("Use", &O::Use, R"(group:"use,omitempty")")
                            .Field("URL", &O::URL, R"(group:"url,omitempty")")
                            .Field("Interval", &O::Interval, R"(group:"interval,omitempty")")
                            .Field("TestTimeout", &O::TestTimeout, R"(group:"timeout,omitempty")")
                            .Field("MaxFailedTimes", &O::MaxFailedTimes,
                                   R"(group:"max-failed-times,omitempty")")
                            .Field("Lazy", &O::Lazy, R"(group:"lazy,omitempty")")
                            .Field("DisableUDP", &O::DisableUDP, R"(group:"disable-udp,omitempty")")
                            .Field("Filter", &O::Filter, R"(group:"filter,omitempty")")
                            .Field("ExcludeFilter", &O::ExcludeFilter,
                                   R"(group:"exclude-filter,omitempty")")
                            .Field("ExcludeType", &O::ExcludeType, R"(group:"exclude-type,omitempty")")
                            .Field("ExpectedStatus", &O::ExpectedStatus,
                                   R"(group:"expected-status,omitempty")")
                            .Field("IncludeAll", &O::IncludeAll, R"(group:"include-all,omitempty")")
                            .Field("IncludeAllProxies", &O::IncludeAllProxies,
                                   R"(group:"include-all-proxies,omitempty")")
                            .Field("IncludeAllProviders", &O::IncludeAllProviders,
                                   R"(group:"include-all-providers,omitempty")")
                            .Field("Hidden", &O::Hidden, R"(group:"hidden,omitempty")")
                            .Field("Icon", &O::Icon, R"(group:"icon,omitempty")")
                            .Field("InterfaceName", &O::InterfaceName,
                                   R"(group:"interface-name,omitempty")")
                            .Field("RoutingMark", &O::RoutingMark, R"(group:"routing-mark,omitempty")");
  return r;
}

namespace {
std::mutex g_lookup_mu;
std::function<ProxyPtr()> g_lookup;

ProxyPtr LookupCompatible() {
  std::function<ProxyPtr()> f;
  {
    std::lock_guard lock(g_lookup_mu);
    f = g_lookup;
  }
  return f ? f() : nullptr;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

void SetCompatibleLookup(std::function<ProxyPtr()> lookup) {
  std::lock_guard lock(g_lookup_mu);
  g_lookup = std::move(lookup);
}

GroupBase::GroupBase(GroupBaseOption opt)
    : name_(std::move(opt.Name)),
      type_(opt.Type),
      providers_(std::move(opt.Providers)),
      test_timeout_(opt.TestTimeout == 0 ? 5000 : opt.TestTimeout),
      max_failed_times_(opt.MaxFailedTimes == 0 ? 5 : opt.MaxFailedTimes),
      now_(std::move(opt.Now)) {}

Result<std::shared_ptr<GroupBase>> GroupBase::New(GroupBaseOption opt) {
  std::vector<provider::NameFilter> filters, excludes;
  std::optional<std::vector<std::string>> exclude_types;
  if (!opt.ExcludeType.empty()) {
    exclude_types.emplace();
    size_t start = 0;
    while (start <= opt.ExcludeType.size()) {
      size_t end = opt.ExcludeType.find('|', start);
      if (end == std::string::npos) end = opt.ExcludeType.size();
      exclude_types->push_back(opt.ExcludeType.substr(start, end - start));
      start = end + 1;
    }
  }
  auto compile = [](const std::string& text,
                    std::vector<provider::NameFilter>& out) -> Result<void> {
    if (text.empty()) return {};
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('`', start);
      if (end == std::string::npos) end = text.size();
      auto f = provider::NameFilter::Compile(std::string_view(text).substr(start, end - start));
      if (!f) return Unexpected(f.error());
      out.push_back(std::move(*f));
      start = end + 1;
    }
    return {};
  };
  if (auto r = compile(opt.ExcludeFilter, excludes); !r) return Unexpected(r.error());
  if (auto r = compile(opt.Filter, filters); !r) return Unexpected(r.error());
  auto base = std::shared_ptr<GroupBase>(new GroupBase(std::move(opt)));
  base->filter_regs_ = std::move(filters);
  base->exclude_filter_regs_ = std::move(excludes);
  base->exclude_type_array_ = std::move(exclude_types);
  return base;
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

std::vector<ProxyPtr> GroupBase::GetProxies(bool touch) {
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    versions.push_back(p->Version());
  }
  std::lock_guard lock(get_proxies_mutex_);
  if (cached_ && versions == provider_versions_) return provider_proxies_;

  std::vector<ProxyPtr> proxies;
  if (filter_regs_.empty()) {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      proxies.insert(proxies.end(), ps.begin(), ps.end());
    }
  } else {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      if (p->VehicleType() == constant::provider::VehicleType::kCompatible) {
        proxies.insert(proxies.end(), ps.begin(), ps.end());
        continue;
      }
      std::set<std::string> taken;
      for (const auto& re : filter_regs_) {
        for (const auto& proxy : ps) {
          auto name = proxy->Name();
          if (re.Match(name) && taken.insert(name).second) proxies.push_back(proxy);
        }
      }
    }
  }
  if (providers_.size() > 1 && filter_regs_.size() > 1) {
    std::vector<ProxyPtr> ordered;
    std::set<std::string> names;
    for (const auto& re : filter_regs_) {
      for (const auto& proxy : proxies) {
        auto name = proxy->Name();
        if (re.Match(name) && names.insert(name).second) ordered.push_back(proxy);
      }
    }
    for (const auto& proxy : proxies) {
      if (names.insert(proxy->Name()).second) ordered.push_back(proxy);
    }
    proxies = std::move(ordered);
  }
  if (!exclude_filter_regs_.empty()) {
    std::erase_if(proxies, [&](const ProxyPtr& p) {
      auto name = p->Name();
      return std::any_of(exclude_filter_regs_.begin(), exclude_filter_regs_.end(),
                         [&](const provider::NameFilter& re) { return re.Match(name); });
    });
  }
  if (exclude_type_array_) {
    std::erase_if(proxies, [&](const ProxyPtr& p) {
      auto type = constant::String(p->Type());
      return std::any_of(exclude_type_array_->begin(), exclude_type_array_->end(),
                         [&](const std::string& t) { return EqualFold(t, type); });
    });
  }
  if (proxies.empty()) {
    auto compatible = LookupCompatible();
    return compatible ? std::vector<ProxyPtr>{compatible} : std::vector<ProxyPtr>{};
  }
  provider_versions_ = std::move(versions);
  provider_proxies_ = proxies;
  cached_ = true;
  return proxies;
}

asio::awaitable<Result<DelayMap>> GroupBase::URLTest(ContextPtr ctx, std::string url,
                                                     utils::IntRanges<uint16_t> expected) {
  auto members = GetProxies(false);
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<std::pair<std::mutex, DelayMap>>();
  auto [b, bctx] = batch::Batch<bool>::New(Background());
  for (size_t i = 0; i < members.size(); ++i) {
    auto member = members[i];
    b->Go(ex, std::to_string(i),
          [ctx, member, url, expected, shared]() -> asio::awaitable<Result<bool>> {
            auto slot = co_await provider::AcquireURLTest(ctx);
            if (!slot.second) co_return true;
            auto delay = co_await member->URLTest(ctx, url, expected);
            if (delay) {
              std::lock_guard lock(shared->first);
              shared->second[member->Name()] = *delay;
            }
            slot.first();
            co_return true;
          });
  }
  auto waited = co_await b->AsyncWait();
  (void)waited;
  std::lock_guard lock(shared->first);
  if (shared->second.empty()) {
    co_return Unexpected(Error("get delay: all proxies timeout"));
  }
  co_return shared->second;
}

void GroupBase::OnDialFailed(constant::AdapterType member_type, const Error& err,
                             std::function<void()> health_check) {
  using T = constant::AdapterType;
  if (member_type == T::kDirect || member_type == T::kReject || member_type == T::kRejectDrop ||
      member_type == T::kCompatible || member_type == T::kPass || err.Is(ErrNoSupport)) {
    return;
  }
  std::thread([self = shared_from_this(), err, hc = std::move(health_check)] {
    self->CountFailure(err, hc);
  }).detach();
}

void GroupBase::CountFailure(const Error& err, const std::function<void()>& health_check) {
  if (err.Message().find("connection refused") != std::string::npos) {
    health_check();
    return;
  }
  std::lock_guard lock(failed_test_mux_);
  int count = ++failed_times_;
  if (count == 1) {
    log::Debugln("ProxyGroup: {} first failed", name_);
    failed_time_ = now_();
    return;
  }
  if (now_() - failed_time_ > std::chrono::milliseconds(test_timeout_)) {
    failed_times_ = 0;
    return;
  }
  log::Debugln("ProxyGroup: {} failed count: {}", name_, count);
  if (count >= max_failed_times_) {
    log::Warnln("because {} failed multiple times, active health check", name_);
    health_check();
  }
}

void GroupBase::OnDialSuccess() {
  if (!failed_testing_.load()) failed_times_.store(0);
}

void GroupBase::HealthCheck() {
  bool expected = false;
  if (!failed_testing_.compare_exchange_strong(expected, true)) return;
  std::vector<std::thread> runs;
  for (const auto& p : providers_) runs.emplace_back([p] { p->HealthCheck(); });
  for (auto& t : runs) t.join();
  failed_testing_.store(false);
  failed_times_.store(0);
}

std::vector<std::string> GroupAdapter::MemberNames() const {
  std::vector<std::string> names;
  for (const auto& p : base_->GetProxies(false)) names.push_back(p->Name());
  return names;
}

asio::awaitable<Result<constant::ConnPtr>> GroupAdapter::ReportedDial(
    ProxyPtr member, ContextPtr ctx, constant::MetadataPtr metadata,
    std::function<void()> health_check) {
  auto conn = co_await member->DialContext(std::move(ctx), std::move(metadata));
  if (!conn) {
    base_->OnDialFailed(member->Type(), conn.error(), std::move(health_check));
    co_return conn;
  }
  (*conn)->AppendToChains(*this);
  if (net::NeedHandshake(conn->get())) {
    auto base = base_;
    auto type = member->Type();
    co_return net::NewFirstWriteCallBackConn(
        *conn, [base, type, hc = std::move(health_check)](std::optional<Error> e) {
          if (e) {
            base->OnDialFailed(type, *e, hc);
          } else {
            base->OnDialSuccess();
          }
        });
  }
  co_return conn;
}

}  // namespace quarl::outboundgroup
