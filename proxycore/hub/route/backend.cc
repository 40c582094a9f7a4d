// The default engine entries of the controller, used until the executor
// installs its own.
#include <mutex>

#include <nlohmann/json.hpp>

#include "proxycore/adapter/provider/compatible/compatible.h"
#include "proxycore/adapter/provider/proxyset/proxyset.h"
#include "proxycore/component/profile/cachefile/cachefile.h"
#include "proxycore/dns/msg/msg.h"
#include "proxycore/dns/resolver.h"
#include "proxycore/hub/route/route.h"
#include "proxycore/rules/provider/ruleset/ruleset.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::route {

namespace {

const Error ErrUnavailable = Error::Sentinel("not available in this core");

std::mutex g_backend_mu;
std::shared_ptr<Backend> g_backend = std::make_shared<Backend>();

dns::DNSResolverPtr MainResolver() {
  auto front = std::dynamic_pointer_cast<dns::ResolversFront>(tunnel::DefaultResolver());
  return front ? front->resolvers().Main : nullptr;
}

}  // namespace

nlohmann::ordered_json Backend::GetGeneral() { return nlohmann::ordered_json::object(); }
void Backend::PatchConfigs(const ConfigPatch&) {}
Result<void> Backend::ApplyBytes(const std::string&, bool) { return Unexpected(ErrUnavailable); }
Result<void> Backend::ApplyPath(const std::string&, bool) { return Unexpected(ErrUnavailable); }
Result<void> Backend::UpdateGeoDatabases() { return Unexpected(ErrUnavailable); }

GroupKind Backend::KindOf(const constant::Proxy&) { return {}; }
Result<void> Backend::Select(const constant::ProxyPtr&, const std::string&, bool) {
  return Unexpected(ErrUnavailable);
}
boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> Backend::GroupURLTest(
    ContextPtr, constant::ProxyPtr, std::string, utils::IntRanges<uint16_t>) {
  co_return Unexpected(ErrUnavailable);
}
void Backend::SetSelected(const std::string& group, const std::string& name) {
  cachefile::Cache()->SetSelected(group, name);
}

namespace {

// The time text providers give content that was never fetched.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// For providers of kinds this core does not know.
nlohmann::ordered_json GenericProviderJSON(const constant::provider::ProxyProviderPtr& p) {
  nlohmann::ordered_json proxies = nlohmann::ordered_json::array();
  for (auto& proxy : p->Proxies()) {
    auto j = proxy->MarshalJSON();
    proxies.push_back(j ? *j : nlohmann::ordered_json::object());
  }
  nlohmann::ordered_json out;
  out["name"] = p->Name();
  out["type"] = std::string(constant::provider::String(p->Type()));
  out["vehicleType"] = std::string(constant::provider::String(p->VehicleType()));
  out["proxies"] = std::move(proxies);
  out["testUrl"] = p->HealthCheckURL();
  return out;
}

}  // namespace

nlohmann::ordered_json Backend::ProxyProviderJSON(const constant::provider::ProxyProviderPtr& p) {
  Result<nlohmann::ordered_json> j = Unexpected(ErrUnavailable);
  namespace pp = ::quarl::provider;
  if (auto* set = dynamic_cast<const pp::ProxySetProvider*>(p.get())) {
    j = set->MarshalJSON();
  } else if (auto* in = dynamic_cast<const pp::InlineProvider*>(p.get())) {
    j = in->MarshalJSON();
  } else if (auto* compat = dynamic_cast<const pp::CompatibleProvider*>(p.get())) {
    j = compat->MarshalJSON();
  }
  if (!j) return GenericProviderJSON(p);
  // A provider that never fetched its content has no update time to show.
  if (auto it = j->find("updatedAt"); it != j->end() && it->is_string() && *it == kZeroTime)
    j->erase(it);
  return std::move(*j);
}

nlohmann::ordered_json Backend::RuleProviderJSON(const constant::provider::RuleProviderPtr& p) {
  namespace rp = ::quarl::rules::provider;
  if (auto* set = dynamic_cast<const rp::RuleSetProvider*>(p.get())) return set->MarshalJSON();
  if (auto* in = dynamic_cast<const rp::InlineRuleProvider*>(p.get())) return in->MarshalJSON();
  nlohmann::ordered_json out;
  out["behavior"] = std::string(constant::provider::String(p->Behavior()));
  out["format"] = "";
  out["name"] = p->Name();
  out["ruleCount"] = p->Count();
  out["type"] = std::string(constant::provider::String(p->Type()));
  out["vehicleType"] = std::string(constant::provider::String(p->VehicleType()));
  return out;
}

bool Backend::HasResolver() { return tunnel::DefaultResolver() != nullptr; }

boost::asio::awaitable<Result<std::vector<uint8_t>>> Backend::ExchangeWire(
    ContextPtr ctx, std::vector<uint8_t> query) {
  auto r = MainResolver();
  if (!r) co_return Unexpected(ErrUnavailable);
  auto q = dns::Unpack(query);
  if (!q) co_return Unexpected(q.error());
  auto reply = co_await r->ExchangeContext(ctx, *q);
  if (!reply) co_return Unexpected(reply.error());
  co_return dns::Pack(*reply);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> Backend::RelayDnsPacket(
    ContextPtr ctx, std::vector<uint8_t> query, size_t limit) {
  auto q = dns::Unpack(query);
  if (!q) co_return Unexpected(q.error());
  auto r = MainResolver();
  Result<dns::Msg> reply = Unexpected(ErrUnavailable);
  if (r) reply = co_await r->ExchangeContext(ctx, *q);
  dns::Msg out;
  if (reply) {
    out = std::move(*reply);
    out.header.id = q->header.id;
  } else {
    dns::SetRcode(out, *q, dns::kRcodeServerFailure);
  }
  dns::Truncate(out, limit);
  co_return dns::Pack(out);
}

Result<void> Backend::FlushFakeIP() { return {}; }
void Backend::ClearDNSCache() {
  if (auto front = std::dynamic_pointer_cast<dns::ResolversFront>(tunnel::DefaultResolver()))
    front->ClearCache();
}

void Backend::ShutdownEngine() {}
bool Backend::Standalone() { return false; }
Result<Backend::Release> Backend::FetchCore(const std::string&, bool) {
  return Unexpected(ErrUnavailable);
}
Result<void> Backend::DownloadUI() { return Unexpected(ErrUnavailable); }

void SetBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard l(g_backend_mu);
  g_backend = backend ? std::move(backend) : std::make_shared<Backend>();
}

std::shared_ptr<Backend> GetBackend() {
  std::lock_guard l(g_backend_mu);
  return g_backend;
}

}  // namespace quarl::route
