#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/adapter/provider/compatible/compatible.h"
#include "proxycore/adapter/provider/healthcheck/healthcheck.h"
#include "proxycore/constant/version.h"
#include "proxycore/log/log.h"

namespace quarl::outboundgroup {

namespace {

Result<std::vector<ProxyPtr>> GetProxiesByName(const std::map<std::string, ProxyPtr>& table,
                                               const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Unexpected(Errorf("'{}' not found", n));
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> GetProviders(
    const std::map<std::string, ProxyProviderPtr>& table, const std::vector<std::string>& names) {
  std::vector<ProxyProviderPtr> out;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Unexpected(Errorf("'{}' not found", n));
    if (it->second->VehicleType() == constant::provider::VehicleType::kCompatible) {
      return Unexpected(Errorf("proxy group {} can't contains in `use`", n));
    }
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

Result<constant::ProxyAdapterPtr> ParseProxyGroup(
    const structure::Value& entry, const std::map<std::string, ProxyPtr>& proxy_table,
    std::map<std::string, ProxyProviderPtr>& provider_table,
    const std::vector<std::string>& all_proxies, const std::vector<std::string>& all_providers) {
  structure::Decoder decoder({.TagFamily = "group", .WeakTyping = true, .KeyNormalizer = {}});
  GroupCommonOption opt;  // `lazy` starts true
  if (auto r = decoder.Decode(entry, &opt); !r || opt.Name.empty() || opt.Type.empty()) {
    return Unexpected(Error("format error"));
  }
  const std::string name = opt.Name;
  auto fail = [&](const Error& e) { return Unexpected(Wrapf(e, "{}: {}", name, e.Message())); };

  if (opt.RoutingMark != 0) {
    log::Errorln("The group [{}] with routing-mark configuration was removed, please set it "
                 "directly on the proxy instead",
                 name);
  }
  if (!opt.InterfaceName.empty()) {
    log::Errorln("The group [{}] with interface-name configuration was removed, please set it "
                 "directly on the proxy instead",
                 name);
  }
  if (opt.IncludeAll) {
    opt.IncludeAllProxies = true;
    opt.IncludeAllProviders = true;
  }
  if (opt.IncludeAllProviders) opt.Use = all_providers;
  if (opt.IncludeAllProxies) {
    if (!opt.Filter.empty()) {
      std::vector<provider::NameFilter> regs;
      size_t start = 0;
      while (start <= opt.Filter.size()) {
        size_t end = opt.Filter.find('`', start);
        if (end == std::string::npos) end = opt.Filter.size();
        auto re = provider::NameFilter::Compile(
            std::string_view(opt.Filter).substr(start, end - start));
        if (!re) return fail(re.error());
        regs.push_back(std::move(*re));
        start = end + 1;
      }
      for (const auto& n : all_proxies) {
        for (const auto& re : regs) {
          if (re.Match(n)) opt.Proxies.push_back(n);
        }
      }
    } else {
      opt.Proxies.insert(opt.Proxies.end(), all_proxies.begin(), all_proxies.end());
    }
    if (opt.Proxies.empty() && opt.Use.empty()) opt.Proxies = {"COMPATIBLE"};
  }
  if (opt.Proxies.empty() && opt.Use.empty()) return fail(Error("`use` or `proxies` missing"));

  auto expected = utils::NewUnsignedRanges<uint16_t>(opt.ExpectedStatus);
  if (!expected) return fail(expected.error());
  opt.ExpectedStatus = std::string(provider::TrimSpace(opt.ExpectedStatus));
  if (opt.ExpectedStatus.empty()) opt.ExpectedStatus = "*";

  std::vector<ProxyProviderPtr> providers;
  if (!opt.Use.empty()) {
    auto used = GetProviders(provider_table, opt.Use);
    if (!used) return fail(used.error());
    if (!opt.URL.empty()) {
      for (const auto& p : *used) {
        p->RegisterHealthCheckTask(opt.URL, *expected, opt.Filter,
                                   static_cast<uint64_t>(std::max<int64_t>(opt.Interval, 0)));
      }
    } else {
      for (const auto& p : *used) {
        if (auto u = p->HealthCheckURL(); !u.empty()) {
          opt.URL = u;
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = constant::DefaultTestURL();
    }
    providers = std::move(*used);
  }
  if (!opt.Proxies.empty()) {
    auto ps = GetProxiesByName(proxy_table, opt.Proxies);
    if (!ps) return fail(ps.error());
    if (provider_table.contains(name)) return fail(Error("duplicate provider name"));
    if (opt.URL.empty()) opt.URL = constant::DefaultTestURL();
    if (opt.Type != "select" && opt.Type != "relay" && opt.Interval == 0) opt.Interval = 300;
    auto hc = provider::HealthCheck::New(
        *ps, opt.URL, static_cast<uint64_t>(std::max<int64_t>(opt.TestTimeout, 0)),
        static_cast<uint64_t>(std::max<int64_t>(opt.Interval, 0)), opt.Lazy, *expected);
    auto pd = provider::NewCompatibleProvider(name, *ps, hc);
    if (!pd) return fail(pd.error());
    providers.insert(providers.begin(), *pd);
    provider_table[name] = *pd;
  }

  auto base_option = [&](constant::AdapterType type) {
    return GroupBaseOption{.Name = name,
                           .Type = type,
                           .Filter = opt.Filter,
                           .ExcludeFilter = opt.ExcludeFilter,
                           .ExcludeType = opt.ExcludeType,
                           .TestTimeout = opt.TestTimeout,
                           .MaxFailedTimes = opt.MaxFailedTimes,
                           .Providers = providers};
  };
  auto make_base = [&](constant::AdapterType type) -> Result<GroupBasePtr> {
    auto b = GroupBase::New(base_option(type));
    if (!b) return Unexpected(Wrapf(b.error(), "{}: {}", name, b.error().Message()));
    return *b;
  };
  const auto& map = entry.AsMap();
  if (opt.Type == "url-test") {
    uint16_t tolerance = 0;
    if (const auto* t = map.Find("tolerance")) {
      if (t->IsInt()) tolerance = static_cast<uint16_t>(t->AsInt());
      if (t->IsUint()) tolerance = static_cast<uint16_t>(t->AsUint());
    }
    auto b = make_base(constant::AdapterType::kURLTest);
    if (!b) return Unexpected(b.error());
    return std::make_shared<URLTestGroup>(opt, *b, tolerance);
  }
  if (opt.Type == "select") {
    auto b = make_base(constant::AdapterType::kSelector);
    if (!b) return Unexpected(b.error());
    return std::make_shared<Selector>(opt, *b);
  }
  if (opt.Type == "fallback") {
    auto b = make_base(constant::AdapterType::kFallback);
    if (!b) return Unexpected(b.error());
    return std::make_shared<Fallback>(opt, *b);
  }
  if (opt.Type == "load-balance") {
    std::string strategy = "consistent-hashing";
    if (const auto* s = map.Find("strategy"); s != nullptr && s->IsString()) {
      strategy = s->AsString();
    }
    auto lb = NewLoadBalance(opt, providers, strategy);
    if (!lb) return Unexpected(lb.error());
    return *lb;
  }
  if (opt.Type == "relay") {
    return Unexpected(Error(
        fmt::format("{}: The group [{}] with relay type was removed, please using dialer-proxy "
                    "instead",
                    ErrUnsupportedType.Message(), name),
        ErrUnsupportedType));
  }
  return Unexpected(
      Error(fmt::format("{}: {}", ErrUnsupportedType.Message(), opt.Type), ErrUnsupportedType));
}

}  // namespace quarl::outboundgroup
