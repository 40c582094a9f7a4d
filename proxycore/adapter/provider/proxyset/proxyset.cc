#include "proxycore/adapter/provider/proxyset/proxyset.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "proxycore/adapter/adapter.h"
#include "proxycore/common/convert/convert.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/component/profile/cachefile/cachefile.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/statistic/statistic.h"

namespace quarl::provider {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = text.find(sep, start);
    out.emplace_back(text.substr(start, i == std::string_view::npos ? i : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

struct HealthCheckSchema {
  bool enable = false;
  std::string url;
  int64_t interval = 0;
  int64_t timeout = 0;
  bool lazy = true;
  std::string expected_status;
  static const structure::Record<HealthCheckSchema>& Fields() {
    static const auto r =
        structure::Record<HealthCheckSchema>("healthCheckSchema")
            .Field("Enable", &HealthCheckSchema::enable, R"(provider:"enable")")
            .Field("URL", &HealthCheckSchema::url, R"(provider:"url")")
            .Field("Interval", &HealthCheckSchema::interval, R"(provider:"interval")")
            .Field("TestTimeout", &HealthCheckSchema::timeout, R"(provider:"timeout,omitempty")")
            .Field("Lazy", &HealthCheckSchema::lazy, R"(provider:"lazy,omitempty")")
            .Field("ExpectedStatus", &HealthCheckSchema::expected_status,
                   R"(provider:"expected-status,omitempty")");
    return r;
  }
};

struct ProxyNameSchema {
  std::string pattern;
  std::string target;
  static const structure::Record<ProxyNameSchema>& Fields() {
    static const auto r = structure::Record<ProxyNameSchema>("OverrideProxyNameSchema")
                              .Field("Pattern", &ProxyNameSchema::pattern, R"(provider:"pattern")")
                              .Field("Target", &ProxyNameSchema::target, R"(provider:"target")");
    return r;
  }
};

struct OverrideRecord {
  std::vector<ProxyNameSchema> names;
  static const structure::Record<OverrideRecord>& Fields() {
    using R = OverrideRecord;
    static const auto r =
        structure::Record<R>("OverrideSchema")
            .Field("TFO", &R::tfo, R"(provider:"tfo,omitempty")")
            .Field("MPTcp", &R::mptcp, R"(provider:"mptcp,omitempty")")
            .Field("UDP", &R::udp, R"(provider:"udp,omitempty")")
            .Field("UDPOverTCP", &R::udp_over_tcp, R"(provider:"udp-over-tcp,omitempty")")
            .Field("Up", &R::up, R"(provider:"up,omitempty")")
            .Field("Down", &R::down, R"(provider:"down,omitempty")")
            .Field("DialerProxy", &R::dialer_proxy, R"(provider:"dialer-proxy,omitempty")")
            .Field("SkipCertVerify", &R::skip_cert_verify, R"(provider:"skip-cert-verify,omitempty")")
            .Field("Interface", &R::interface_name, R"(provider:"interface-name,omitempty")")
            .Field("RoutingMark", &R::routing_mark, R"(provider:"routing-mark,omitempty")")
            .Field("IPVersion", &R::ip_version, R"(provider:"ip-version,omitempty")")
            .Field("AdditionalPrefix", &R::additional_prefix, R"(provider:"additional-prefix,omitempty")")
            .Field("AdditionalSuffix", &R::additional_suffix, R"(provider:"additional-suffix,omitempty")")
            .Field("ProxyName", &R::names, R"(provider:"proxy-name,omitempty")");
    return r;
  }
  // Flat members for the field table above.
  std::optional<bool> tfo, mptcp, udp, udp_over_tcp;
  std::optional<std::string> up, down, dialer_proxy;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> interface_name;
  std::optional<int64_t> routing_mark;
  std::optional<std::string> ip_version, additional_prefix, additional_suffix;
};

struct Schema {
  std::string type;
  std::string path;
  std::string url;
  std::string proxy;
  int64_t interval = 0;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string dialer_proxy;
  int64_t size_limit = 0;
  std::vector<structure::Value> payload;
  HealthCheckSchema health_check;
  OverrideRecord override_;
  std::map<std::string, std::vector<std::string>> header;
  static const structure::Record<Schema>& Fields() {
    static const auto r =
        structure::Record<Schema>("proxyProviderSchema")
            .Field("Type", &Schema::type, R"(provider:"type")")
            .Field("Path", &Schema::path, R"(provider:"path,omitempty")")
            .Field("URL", &Schema::url, R"(provider:"url,omitempty")")
            .Field("Proxy", &Schema::proxy, R"(provider:"proxy,omitempty")")
            .Field("Interval", &Schema::interval, R"(provider:"interval,omitempty")")
            .Field("Filter", &Schema::filter, R"(provider:"filter,omitempty")")
            .Field("ExcludeFilter", &Schema::exclude_filter, R"(provider:"exclude-filter,omitempty")")
            .Field("ExcludeType", &Schema::exclude_type, R"(provider:"exclude-type,omitempty")")
            .Field("DialerProxy", &Schema::dialer_proxy, R"(provider:"dialer-proxy,omitempty")")
            .Field("SizeLimit", &Schema::size_limit, R"(provider:"size-limit,omitempty")")
            .Field("Payload", &Schema::payload, R"(provider:"payload,omitempty")")
            .Field("HealthCheck", &Schema::health_check, R"(provider:"health-check,omitempty")")
            .Field("Override", &Schema::override_, R"(provider:"override,omitempty")")
            .Field("Header", &Schema::header, R"(provider:"header,omitempty")");
    return r;
  }
};

}  // namespace

// A compiled `proxy-name` rule: every match of `pattern` in a name becomes
// `target` ("$1" inserts the first group).
struct ProxiesParser::NameRule {
  std::shared_ptr<pcre2_code> code;
  std::string target;

  static Result<NameRule> Compile(const OverrideProxyName& n) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(n.pattern.data()), n.pattern.size(),
                                  PCRE2_UTF, &err, &off, nullptr);
    if (!c) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof(msg));
      return Unexpected(Errorf("invalid proxy-name pattern {:?}: {} at offset {}", n.pattern,
                               reinterpret_cast<const char*>(msg), off));
    }
    return NameRule{std::shared_ptr<pcre2_code>(c, pcre2_code_free), n.target};
  }

  Result<std::string> Replace(const std::string& name) const {
    std::string out(name.size() * 2 + target.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE len = out.size();
      int rc = pcre2_substitute(
          code.get(), reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
          reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(),
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.resize(len);
        continue;
      }
      if (rc < 0) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(rc, msg, sizeof(msg));
        return Unexpected(Error(reinterpret_cast<const char*>(msg)));
      }
      out.resize(len);
      return out;
    }
    return Unexpected(Error("replacement too long"));
  }
};

Result<ProxiesParser> ProxiesParser::New(std::string provider, std::string_view filter,
                                         std::string_view exclude_filter,
                                         std::string_view exclude_type, std::string dialer_proxy,
                                         OverrideSchema override_schema) {
  ProxiesParser p;
  p.provider_ = std::move(provider);
  if (!exclude_type.empty()) p.exclude_types_ = Split(exclude_type, '|');
  if (!exclude_filter.empty()) {
    for (const auto& piece : Split(exclude_filter, '`')) {
      auto f = NameFilter::Compile(piece);
      if (!f) return Unexpected(Wrapf(f.error(), "invalid excludeFilter regex: {}", f.error().Message()));
      p.exclude_filters_.push_back(std::move(*f));
    }
  }
  p.has_filter_ = !filter.empty();
  for (const auto& piece : Split(filter, '`')) {
    auto f = NameFilter::Compile(piece);
    if (!f) return Unexpected(Wrapf(f.error(), "invalid filter regex: {}", f.error().Message()));
    p.filters_.push_back(std::move(*f));
  }
  auto renames = std::make_shared<std::vector<NameRule>>();
  for (const auto& n : override_schema.proxy_name) {
    auto r = NameRule::Compile(n);
    if (!r) return Unexpected(r.error());
    renames->push_back(std::move(*r));
  }
  p.renames_ = std::move(renames);
  p.dialer_proxy_ = std::move(dialer_proxy);
  p.override_ = std::move(override_schema);
  return p;
}

Result<std::vector<ProxyPtr>> ProxiesParser::operator()(std::span<const uint8_t> content) const {
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  auto doc = yaml::Load(text);
  std::optional<Error> yaml_err;
  if (!doc) {
    yaml_err = doc.error();
  } else if (!doc->IsMap()) {
    yaml_err = Errorf("yaml: cannot unmarshal {} into ProxySchema", doc->KindWord());
  }
  if (yaml_err) {
    auto links = convert::ConvertsV2Ray(text);
    if (!links) {
      return Unexpected(Error(fmt::format("{}, {}", yaml_err->Message(), links.error().Message()),
                              Error::Join({*yaml_err, links.error()})));
    }
    return FromEntries(*links);
  }
  const auto* list = doc->AsMap().Find("proxies");
  if (!list || !list->IsList()) return Unexpected(Error("file must have a `proxies` field"));
  return FromEntries(list->AsList());
}

Result<std::vector<ProxyPtr>> ProxiesParser::FromEntries(
    const structure::Value::List& entries) const {
  std::vector<ProxyPtr> out;
  std::set<std::string> taken;
  for (const auto& filter : filters_) {
    for (size_t idx = 0; idx < entries.size(); ++idx) {
      if (!entries[idx].IsMap()) continue;
      structure::ValueMap m = entries[idx].AsMap();
      const auto* type = m.Find("type");
      if (!exclude_types_.empty()) {
        if (!type || !type->IsString()) continue;
        bool excluded = std::any_of(exclude_types_.begin(), exclude_types_.end(),
                                    [&](const std::string& t) { return EqualFold(t, type->AsString()); });
        if (excluded) continue;
      }
      const auto* name_v = m.Find("name");
      if (!name_v || !name_v->IsString()) continue;
      const std::string listed = name_v->AsString();
      if (std::any_of(exclude_filters_.begin(), exclude_filters_.end(),
                      [&](const NameFilter& f) { return f.Match(listed); })) {
        continue;
      }
      if (has_filter_ && !filter.Match(listed)) continue;
      if (taken.count(listed)) continue;

      if (!dialer_proxy_.empty()) m.Set("dialer-proxy", dialer_proxy_);
      const auto& o = override_;
      if (o.tfo) m.Set("tfo", *o.tfo);
      if (o.mptcp) m.Set("mptcp", *o.mptcp);
      if (o.udp) m.Set("udp", *o.udp);
      if (o.udp_over_tcp) m.Set("udp-over-tcp", *o.udp_over_tcp);
      if (o.up) m.Set("up", *o.up);
      if (o.down) m.Set("down", *o.down);
      if (o.dialer_proxy) m.Set("dialer-proxy", *o.dialer_proxy);
      if (o.skip_cert_verify) m.Set("skip-cert-verify", *o.skip_cert_verify);
      if (o.interface_name) m.Set("interface-name", *o.interface_name);
      if (o.routing_mark) m.Set("routing-mark", *o.routing_mark);
      if (o.ip_version) m.Set("ip-version", *o.ip_version);
      std::string name = listed;
      if (o.additional_prefix) name = *o.additional_prefix + name;
      if (o.additional_suffix) name += *o.additional_suffix;
      for (const auto& rule : *renames_) {
        auto r = rule.Replace(name);
        if (!r) return Unexpected(Wrapf(r.error(), "proxy name replace error: {}", r.error().Message()));
        name = std::move(*r);
      }
      m.Set("name", name);

      auto proxy = adapter::ParseProxy(structure::Value(std::move(m)),
                                       {adapter::WithProviderName(provider_)});
      if (!proxy) {
        return Unexpected(Wrapf(proxy.error(), "proxy {} error: {}", idx, proxy.error().Message()));
      }
      taken.insert(listed);
      out.push_back(std::move(*proxy));
    }
  }
  if (out.empty()) {
    if (has_filter_) return Unexpected(Error("doesn't match any proxy, please check your filter"));
    return Unexpected(Error("file doesn't have any proxy"));
  }
  return out;
}

int64_t BaseProxyProvider::Count() const {
  std::shared_lock lk(mu_);
  return static_cast<int64_t>(proxies_.size());
}

std::vector<ProxyPtr> BaseProxyProvider::Proxies() const {
  std::shared_lock lk(mu_);
  return proxies_;
}

uint32_t BaseProxyProvider::Version() const {
  std::shared_lock lk(mu_);
  return version_;
}

void BaseProxyProvider::StartHealthCheck() {
  if (hc_->Interval() != 0) hc_->Process();
}

void BaseProxyProvider::SetProxies(std::vector<ProxyPtr> proxies) {
  std::unique_lock lk(mu_);
  proxies_ = std::move(proxies);
  ++version_;
  hc_->SetProxies(proxies_);
  if (hc_->Interval() != 0) {
    // The fetcher must not wait for the tests.
    boost::asio::co_spawn(Executor(), [hc = hc_]() { return hc->AsyncCheck(); },
                          boost::asio::detached);
  }
}

Result<nlohmann::ordered_json> BaseProxyProvider::BaseJSON(std::string_view updated_at) const {
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : Proxies()) {
    auto j = p->MarshalJSON();
    if (!j) return Unexpected(j.error());
    list.push_back(std::move(*j));
  }
  nlohmann::ordered_json out;
  out["name"] = name_;
  out["type"] = "Proxy";
  out["vehicleType"] = std::string(constant::provider::String(VehicleType()));
  out["proxies"] = std::move(list);
  out["testUrl"] = hc_->Url();
  out["expectedStatus"] = hc_->ExpectedStatus().String();
  out["updatedAt"] = std::string(updated_at);
  return out;
}

// What the fetcher's and the vehicle's hooks reach: the provider weakly, and
// the subscription figures.
struct ProxySetProvider::Hooks {
  std::weak_ptr<ProxySetProvider> self;
  mutable std::mutex mu;
  std::optional<SubscriptionInfo> info;
};

Result<std::shared_ptr<ProxySetProvider>> ProxySetProvider::New(
    std::string name, std::chrono::nanoseconds interval, const structure::Value::List& payload,
    ProxiesParser parser, resource::VehiclePtr vehicle, HealthCheckPtr hc,
    resource::FetcherOptions opts) {
  std::shared_ptr<ProxySetProvider> p(new ProxySetProvider(name, {}, hc));
  if (!payload.empty()) {
    auto initial = parser.FromEntries(payload);
    if (!initial) return Unexpected(initial.error());
    p->proxies_ = *initial;
    hc->SetProxies(std::move(*initial));
  }
  p->hooks_ = std::make_shared<Hooks>();
  p->hooks_->self = p;
  auto on_update = [hooks = p->hooks_](const std::vector<ProxyPtr>& proxies) {
    if (auto self = hooks->self.lock()) self->SetProxies(proxies);
  };
  if (auto* http = dynamic_cast<resource::HTTPVehicle*>(vehicle.get())) {
    http->SetInRead([hooks = p->hooks_, name](const http::Response& r) {
      std::string header = r.Get("subscription-userinfo");
      if (header.empty()) return;
      cachefile::Cache()->SetSubscriptionInfo(name, header);
      std::lock_guard lk(hooks->mu);
      hooks->info = NewSubscriptionInfo(header);
    });
  }
  p->fetcher_ = resource::Fetcher<std::vector<ProxyPtr>>::New(
      std::move(name), interval, std::move(vehicle),
      [parser = std::move(parser)](std::span<const uint8_t> c) { return parser(c); },
      std::move(on_update), std::move(opts));
  return p;
}

ProxySetProvider::~ProxySetProvider() {
  hc_->Close();
  if (fetcher_) fetcher_->Close();
}

Result<void> ProxySetProvider::Initial() {
  StartHealthCheck();
  if (auto r = fetcher_->Initial(); !r) return Unexpected(r.error());
  if (auto kept = cachefile::Cache()->GetSubscriptionInfo(name_); !kept.empty()) {
    std::lock_guard lk(hooks_->mu);
    hooks_->info = NewSubscriptionInfo(kept);
  }
  // Connections made through the previous content of this provider go.
  std::vector<statistic::TrackerPtr> doomed;
  statistic::DefaultManager()->Range([&](const statistic::TrackerPtr& t) {
    const auto& chain = t->Info().ProviderChain;
    if (std::find(chain.begin(), chain.end(), name_) != chain.end()) doomed.push_back(t);
    return true;
  });
  for (const auto& t : doomed) (void)t->Close();
  return {};
}

Result<void> ProxySetProvider::Update() {
  auto r = fetcher_->UpdateSync();
  if (!r) return Unexpected(r.error());
  return {};
}

Result<void> ProxySetProvider::SideUpdate(std::span<const uint8_t> content) {
  auto r = fetcher_->SideUpdate(content);
  if (!r) return Unexpected(r.error());
  return {};
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::lock_guard lk(hooks_->mu);
  return hooks_->info;
}

Result<void> ProxySetProvider::Close() {
  hc_->Close();
  fetcher_->Close();
  return {};
}

Result<nlohmann::ordered_json> ProxySetProvider::MarshalJSON() const {
  auto j = BaseJSON(resource::TimeText(UpdatedAt()));
  if (!j) return j;
  if (auto info = GetSubscriptionInfo()) (*j)["subscriptionInfo"] = *info;
  return j;
}

Result<std::shared_ptr<InlineProvider>> InlineProvider::New(std::string name,
                                                            const structure::Value::List& payload,
                                                            const ProxiesParser& parser,
                                                            HealthCheckPtr hc) {
  auto proxies = parser.FromEntries(payload);
  if (!proxies) return Unexpected(proxies.error());
  hc->SetProxies(*proxies);
  return std::shared_ptr<InlineProvider>(
      new InlineProvider(std::move(name), std::move(*proxies), std::move(hc)));
}

Result<void> InlineProvider::Initial() {
  StartHealthCheck();
  return {};
}

Result<void> InlineProvider::Update() {
  updated_at_.store(std::chrono::system_clock::now());
  return {};
}

Result<void> InlineProvider::Close() {
  hc_->Close();
  return {};
}

Result<nlohmann::ordered_json> InlineProvider::MarshalJSON() const {
  return BaseJSON(resource::TimeText(updated_at_.load()));
}

Result<ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                            const structure::Value& entry) {
  Schema s;
  structure::Decoder d({.TagFamily = "provider", .WeakTyping = true, .KeyNormalizer = {}});
  if (auto r = d.Decode(entry, &s); !r) return Unexpected(r.error());
  auto expected = utils::NewUnsignedRanges<uint16_t>(s.health_check.expected_status);
  if (!expected) return Unexpected(expected.error());
  uint64_t check_interval = 0;
  if (s.health_check.enable) {
    check_interval = s.health_check.interval == 0 ? 300 : static_cast<uint64_t>(s.health_check.interval);
  }
  auto hc = HealthCheck::New({}, s.health_check.url, static_cast<uint64_t>(s.health_check.timeout),
                             check_interval, s.health_check.lazy, *expected);

  OverrideSchema o;
  const auto& r = s.override_;
  o.tfo = r.tfo;
  o.mptcp = r.mptcp;
  o.udp = r.udp;
  o.udp_over_tcp = r.udp_over_tcp;
  o.up = r.up;
  o.down = r.down;
  o.dialer_proxy = r.dialer_proxy;
  o.skip_cert_verify = r.skip_cert_verify;
  o.interface_name = r.interface_name;
  o.routing_mark = r.routing_mark;
  o.ip_version = r.ip_version;
  o.additional_prefix = r.additional_prefix;
  o.additional_suffix = r.additional_suffix;
  for (const auto& n : r.names) o.proxy_name.push_back({n.pattern, n.target});
  auto parser = ProxiesParser::New(name, s.filter, s.exclude_filter, s.exclude_type,
                                   s.dialer_proxy, std::move(o));
  if (!parser) return Unexpected(parser.error());

  if (s.type == "inline") {
    auto p = InlineProvider::New(name, s.payload, *parser, hc);
    if (!p) return Unexpected(p.error());
    return ProxyProviderPtr(*p);
  }
  auto vehicle = resource::NewVehicle({.type = s.type,
                                       .path = s.path,
                                       .url = s.url,
                                       .proxy = s.proxy,
                                       .header = s.header,
                                       .size_limit = s.size_limit},
                                      "proxies");
  if (!vehicle) return Unexpected(vehicle.error());
  if (!*vehicle) {
    static const Error kUnsupported = Error::Sentinel("unsupport vehicle type");
    return Unexpected(Error(fmt::format("{}: {}", kUnsupported.Message(), s.type), kUnsupported));
  }
  auto p = ProxySetProvider::New(name, std::chrono::seconds(s.interval), s.payload,
                                 std::move(*parser), std::move(*vehicle), hc);
  if (!p) return Unexpected(p.error());
  return ProxyProviderPtr(*p);
}

}  // namespace quarl::provider
