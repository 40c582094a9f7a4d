#include "proxycore/rules/provider/ruleset/ruleset.h"

#include <mutex>

#include <fmt/format.h>

#include "proxycore/common/structure/structure.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/log/log.h"
#include "proxycore/rules/provider/geodata.h"

namespace quarl::rules::provider {

namespace {

using constant::provider::VehicleType;

std::mutex g_tunnel_mu;
std::weak_ptr<constant::provider::Tunnel> g_tunnel;

constant::provider::TunnelPtr CurrentTunnel() {
  std::lock_guard lk(g_tunnel_mu);
  return g_tunnel.lock();
}

// The first text of `key`'s list in a parsed RulePayload document, if any.
std::optional<std::string> FirstOf(const structure::Value& doc, std::string_view key) {
  if (!doc.IsMap()) return std::nullopt;
  const auto* v = doc.AsMap().Find(std::string(key));
  if (!v || !v->IsList() || v->AsList().empty()) return std::nullopt;
  return structure::internal::ToText(true, v->AsList().front()).value_or("");
}

bool HasList(const structure::Value& doc) {
  if (!doc.IsMap()) return false;
  for (auto key : {"rules", "payload"}) {
    const auto* v = doc.AsMap().Find(key);
    if (v && v->IsList() && !v->AsList().empty()) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct Schema {
  std::string type;
  std::string behavior;
  std::string path;
  std::string url;
  std::string proxy;
  std::string format;
  int64_t interval = 0;
  int64_t size_limit = 0;
  std::vector<std::string> payload;
  std::map<std::string, std::vector<std::string>> header;
  static const structure::Record<Schema>& Fields() {
    static const auto r = structure::Record<Schema>("ruleProviderSchema")
                              .Field("Type", &Schema::type, R"(provider:"type,omitempty")")
                              .Field("Behavior", &Schema::behavior, R"(provider:"behavior,omitempty")")
                              .Field("Path", &Schema::path, R"(provider:"path,omitempty")")
                              .Field("URL", &Schema::url, R"(provider:"url,omitempty")")
                              .Field("Proxy", &Schema::proxy, R"(provider:"proxy,omitempty")")
                              .Field("Format", &Schema::format, R"(provider:"format,omitempty")")
                              .Field("Interval", &Schema::interval, R"(provider:"interval,omitempty")")
                              .Field("SizeLimit", &Schema::size_limit,
                                     R"(provider:"size-limit,omitempty")")
                              .Field("Payload", &Schema::payload, R"(provider:"payload,omitempty")")
                              .Field("Header", &Schema::header, R"(provider:"header,omitempty")");
    return r;
  }
};

class Matcher final : public RuleSetMatcher {
 public:
  bool Match(std::string_view name, bool is_src, bool no_resolve, constant::Metadata& m,
             const constant::RuleMatchHelper& h) const override {
    auto tunnel = CurrentTunnel();
    if (!tunnel) return false;
    auto table = tunnel->RuleProviders();
    auto it = table.find(std::string(name));
    if (it == table.end() || !it->second) return false;
    if (is_src) {
      auto swap = [&m] {
        std::swap(m.SrcIP, m.DstIP);
        std::swap(m.SrcPort, m.DstPort);
        std::swap(m.SrcIPASN, m.DstIPASN);
        std::swap(m.SrcGeoIP, m.DstGeoIP);
      };
      swap();
      struct Restore {
        std::function<void()> f;
        ~Restore() { f(); }
      } restore{swap};
      constant::RuleMatchHelper src_helper{.ResolveIP = nullptr, .FindProcess = h.FindProcess};
      return it->second->Match(m, src_helper);
    }
    if (no_resolve) {
      constant::RuleMatchHelper nr{.ResolveIP = nullptr, .FindProcess = h.FindProcess};
      return it->second->Match(m, nr);
    }
    return it->second->Match(m, h);
  }
};

}  // namespace

Result<RuleStrategyPtr> RulesParse(std::span<const uint8_t> content, RuleStrategyPtr strategy,
                                   RuleFormat format) {
  strategy->Reset();
  if (format == RuleFormat::kPrsRule) {
    auto* prs = dynamic_cast<PrsRuleStrategy*>(strategy.get());
    if (!prs) return Unexpected(Error("invalid format"));
    if (auto r = prs->FromPrs(content); !r) return Unexpected(r.error());
    return strategy;
  }
  if (format != RuleFormat::kTextRule && format != RuleFormat::kYamlRule) {
    return Unexpected(Error("invalid format"));
  }
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  std::string buf;
  size_t header_len = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = last ? text.substr(pos) : text.substr(pos, nl - pos + 1);
    pos = last ? text.size() : nl + 1;
    if (format == RuleFormat::kTextRule) {
      auto t = Trim(line);
      if (t.empty() || t.starts_with("#") || t.starts_with("//")) continue;
      strategy->Insert(std::string(t));
      continue;
    }
    if (last && header_len == 0) return Unexpected(Error("file must have a `payload` field"));
    auto t = Trim(line);
    if (t.empty() || t.starts_with("#")) continue;
    buf.append(line);
    if (!last && buf.back() != '\n') buf.push_back('\n');
    if (last && buf.back() != '\n') buf.push_back('\n');
    if (header_len == 0) {
      header_len = buf.size();
      buf.append("  - ''\n");
      auto doc = yaml::Load(buf);
      buf.resize(header_len);
      if (!doc || !HasList(*doc)) {
        buf.clear();
        header_len = 0;
      }
      continue;
    }
    auto doc = yaml::Load(buf);
    buf.resize(header_len);
    if (!doc) continue;
    std::optional<std::string> rule = FirstOf(*doc, "rules");
    if (auto p = FirstOf(*doc, "payload")) rule = p;
    if (rule && !rule->empty()) strategy->Insert(*rule);
  }
  strategy->FinishInsert();
  return strategy;
}

RuleStrategyPtr RulesParseInline(const std::vector<std::string>& rules, RuleStrategyPtr strategy) {
  strategy->Reset();
  for (const auto& r : rules) {
    if (!r.empty()) strategy->Insert(r);
  }
  strategy->FinishInsert();
  return strategy;
}

std::shared_ptr<RuleSetProvider> RuleSetProvider::New(std::string name, RuleBehavior behavior,
                                                      RuleFormat format,
                                                      std::chrono::nanoseconds interval,
                                                      resource::VehiclePtr vehicle,
                                                      RuleParser parse,
                                                      const std::vector<std::string>& payload,
                                                      resource::FetcherOptions opts) {
  std::shared_ptr<RuleSetProvider> p(new RuleSetProvider(behavior, format));
  auto initial = NewStrategy(behavior, parse);
  if (!payload.empty()) initial = RulesParseInline(payload, initial);
  p->state_->strategy.store(initial);
  p->state_->self = p;
  auto parser = [behavior, format, parse](std::span<const uint8_t> content) {
    return RulesParse(content, NewStrategy(behavior, parse), format);
  };
  // The hook holds the provider's state, not the provider, so a pull that
  // outlives the provider changes nothing that anyone reads.
  auto on_update = [state = p->state_](const RuleStrategyPtr& s) {
    state->strategy.store(s);
    if (auto self = state->self.lock()) {
      if (auto tunnel = CurrentTunnel()) tunnel->RuleUpdateCallback().Emit(self);
    }
  };
  p->fetcher_ = resource::Fetcher<RuleStrategyPtr>::New(std::move(name), interval,
                                                         std::move(vehicle), std::move(parser),
                                                         std::move(on_update), std::move(opts));
  return p;
}

RuleSetProvider::~RuleSetProvider() {
  if (fetcher_) fetcher_->Close();
}

Result<void> RuleSetProvider::Initial() {
  auto r = fetcher_->Initial();
  if (!r) return Unexpected(r.error());
  return {};
}

Result<void> RuleSetProvider::Update() {
  auto r = fetcher_->UpdateSync();
  if (!r) return Unexpected(r.error());
  return {};
}

Result<void> RuleSetProvider::SideUpdate(std::span<const uint8_t> content) {
  auto r = fetcher_->SideUpdate(content);
  if (!r) return Unexpected(r.error());
  return {};
}

int64_t RuleSetProvider::Count() const {
  auto s = state_->strategy.load();
  return s ? s->Count() : 0;
}

bool RuleSetProvider::Match(Metadata& m, const RuleMatchHelper& h) const {
  auto s = state_->strategy.load();
  return s && s->Match(m, h);
}

std::any RuleSetProvider::Strategy() const { return state_->strategy.load(); }

nlohmann::ordered_json RuleSetProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = std::string(constant::provider::String(behavior_));
  j["format"] = std::string(constant::provider::String(format_));
  j["name"] = Name();
  j["ruleCount"] = Count();
  j["type"] = "Rule";
  j["vehicleType"] = std::string(constant::provider::String(VehicleType()));
  j["updatedAt"] = resource::TimeText(UpdatedAt());
  return j;
}

InlineRuleProvider::InlineRuleProvider(std::string name, RuleBehavior behavior,
                                       std::vector<std::string> payload, RuleParser parse)
    : name_(std::move(name)), behavior_(behavior), payload_(std::move(payload)) {
  strategy_ = RulesParseInline(payload_, NewStrategy(behavior, std::move(parse)));
  updated_at_.store(std::chrono::system_clock::now());
}

Result<void> InlineRuleProvider::Update() {
  updated_at_.store(std::chrono::system_clock::now());
  return {};
}

nlohmann::ordered_json InlineRuleProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = std::string(constant::provider::String(behavior_));
  j["format"] = "";
  j["name"] = name_;
  j["ruleCount"] = Count();
  j["type"] = "Rule";
  j["vehicleType"] = "Inline";
  j["updatedAt"] = resource::TimeText(updated_at_.load());
  if (!payload_.empty()) j["payload"] = payload_;
  return j;
}

Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const structure::Value& entry,
                                          RuleParser parse) {
  Schema s;
  structure::Decoder d({.TagFamily = "provider", .WeakTyping = true, .KeyNormalizer = {}});
  if (auto r = d.Decode(entry, &s); !r) return Unexpected(r.error());
  auto behavior = constant::provider::ParseBehavior(s.behavior);
  if (!behavior) return Unexpected(behavior.error());
  auto format = constant::provider::ParseRuleFormat(s.format);
  if (!format) return Unexpected(format.error());
  if (s.type == "inline") {
    return std::make_shared<InlineRuleProvider>(name, *behavior, s.payload, std::move(parse));
  }
  auto vehicle = resource::NewVehicle({.type = s.type,
                                       .path = s.path,
                                       .url = s.url,
                                       .proxy = s.proxy,
                                       .header = s.header,
                                       .size_limit = s.size_limit},
                                      "rules");
  if (!vehicle) return Unexpected(vehicle.error());
  if (!*vehicle) return Unexpected(Errorf("unsupported vehicle type: {}", s.type));
  return RuleSetProvider::New(name, *behavior, *format, std::chrono::seconds(s.interval),
                              std::move(*vehicle), std::move(parse), s.payload);
}

void InstallTunnel(const constant::provider::TunnelPtr& tunnel) {
  {
    std::lock_guard lk(g_tunnel_mu);
    g_tunnel = tunnel;
  }
  static const auto matcher = std::make_shared<const Matcher>();
  SetRuleSetMatcher(matcher);
}

}  // namespace quarl::rules::provider
