#include "proxycore/hub/hub.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/adapter/provider/compatible/compatible.h"
#include "proxycore/adapter/provider/proxyset/proxyset.h"
#include "proxycore/common/path/path.h"
#include "proxycore/component/dialer/dialer.h"
#include "proxycore/component/profile/cachefile/cachefile.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/component/updater/updater.h"
#include "proxycore/hub/executor/executor.h"
#include "proxycore/hub/route/route.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/listener.h"
#include "proxycore/log/log.h"
#include "proxycore/rules/provider/ruleset/ruleset.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::hub {

namespace {

route::Config ControllerConfig(const config::Config& cfg) {
  route::Config rc;
  if (cfg.Controller) {
    const auto& c = *cfg.Controller;
    rc.Addr = c.ExternalController;
    rc.TLSAddr = c.ExternalControllerTLS;
    rc.UnixAddr = c.ExternalControllerUnix;
    rc.PipeAddr = c.ExternalControllerPipe;
    rc.Secret = c.Secret;
    rc.DohServer = c.ExternalDohServer;
    rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
    rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  }
  if (cfg.TLS) {
    rc.Certificate = cfg.TLS->Certificate;
    rc.PrivateKey = cfg.TLS->PrivateKey;
    rc.ClientAuthType = cfg.TLS->ClientAuthType;
    rc.ClientAuthCert = cfg.TLS->ClientAuthCert;
    rc.EchKey = cfg.TLS->EchKey;
  }
  rc.IsDebug = cfg.General && cfg.General->LogLevel == log::LogLevel::kDebug;
  return rc;
}

void UpdateListenersOf(const config::Config& cfg);
void UpdateUIUpdater(const config::Config& cfg);

// A reload through the controller applies everything a start applies: the
// engine, the listeners and the controller itself (a new secret or address).
// The controller is re-created a moment later, once the answer to the request
// that asked for the reload has gone out on the connection it would close.
Result<void> ApplyParsed(Result<std::unique_ptr<config::Config>> cfg, bool force) {
  if (!cfg) return Unexpected(cfg.error());
  executor::ApplyConfig(**cfg, force);
  UpdateListenersOf(**cfg);
  UpdateUIUpdater(**cfg);
  std::string ui = (*cfg)->Controller ? (*cfg)->Controller->ExternalUI : std::string();
  route::ReCreateServerAfter(ControllerConfig(**cfg), std::move(ui), std::chrono::milliseconds(200));
  return {};
}

class ExecutorBackend final : public route::Backend {
 public:
  explicit ExecutorBackend(bool standalone) : standalone_(standalone) {}

  nlohmann::ordered_json GetGeneral() override {
    return config::ToJson(executor::GetGeneral());
  }

  void PatchConfigs(const route::ConfigPatch& p) override {
    if (p.AllowLan) listener::SetAllowLan(*p.AllowLan);
    if (p.SkipAuthPrefixes) inbound::SetSkipAuthPrefixes(Prefixes(*p.SkipAuthPrefixes));
    if (p.LanAllowedIPs) inbound::SetAllowedIPs(Prefixes(*p.LanAllowedIPs));
    if (p.LanDisAllowedIPs) inbound::SetDisAllowedIPs(Prefixes(*p.LanDisAllowedIPs));
    if (p.BindAddress) listener::SetBindAddress(*p.BindAddress);
    if (p.Sniffing) tunnel::SetSniffing(*p.Sniffing);
    if (p.TCPConcurrent) dialer::SetTcpConcurrent(*p.TCPConcurrent);
    if (p.InterfaceName) dialer::DefaultInterfaceName().Store(*p.InterfaceName);

    auto ports = listener::GetPorts();
    auto t = tunnel::Default();
    listener::ReCreateHTTP(p.Port.value_or(ports.Port), t);
    listener::ReCreateSocks(p.SocksPort.value_or(ports.SocksPort), t);
    listener::ReCreateRedir(p.RedirPort.value_or(ports.RedirPort), t);
    listener::ReCreateTProxy(p.TProxyPort.value_or(ports.TProxyPort), t);
    listener::ReCreateMixed(p.MixedPort.value_or(ports.MixedPort), t);
    if (p.Tun) {
      auto tun = MergeTunPatch(listener::GetTunConf(), *p.Tun);
      if (tun) {
        listener::ReCreateTun(std::move(*tun), t);
      } else {
        log::Errorln("Start TUN listening error: {}", tun.error().Message());
      }
    }

    if (p.Mode) {
      if (auto m = tunnel::ParseTunnelMode(*p.Mode)) tunnel::SetMode(*m);
    }
    if (p.FindProcessMode) {
      if (auto m = process::ParseFindProcessMode(*p.FindProcessMode))
        tunnel::SetFindProcessMode(*m);
    }
    if (p.LogLevel) {
      if (auto l = log::ParseLogLevel(*p.LogLevel)) log::SetLevel(*l);
    }
    if (p.IPv6) resolver::SetDisableIPv6(!*p.IPv6);
  }

  Result<void> ApplyBytes(const std::string& payload, bool force) override {
    return ApplyParsed(config::Parse(payload), force);
  }
  Result<void> ApplyPath(const std::string& path, bool force) override {
    return ApplyParsed(executor::ParseWithPath(path), force);
  }

  route::GroupKind KindOf(const constant::Proxy& proxy) override {
    auto a = proxy.Adapter();
    route::GroupKind k;
    k.group = std::dynamic_pointer_cast<outboundgroup::ProxyGroup>(a) != nullptr;
    k.selectable = std::dynamic_pointer_cast<outboundgroup::SelectAble>(a) != nullptr;
    return k;
  }

  Result<void> Select(const constant::ProxyPtr& group, const std::string& name,
                      bool force) override {
    auto s = std::dynamic_pointer_cast<outboundgroup::SelectAble>(group->Adapter());
    if (!s) return Unexpected(Error("Must be a Selector"));
    if (force) {
      s->ForceSet(name);
      return {};
    }
    return s->Set(name);
  }

  boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> GroupURLTest(
      ContextPtr ctx, constant::ProxyPtr group, std::string url,
      utils::IntRanges<uint16_t> expected) override {
    auto g = std::dynamic_pointer_cast<outboundgroup::ProxyGroup>(group->Adapter());
    if (!g) co_return Result<std::map<std::string, uint16_t>>(Unexpected(Error("not a group")));
    auto r = co_await g->URLTest(std::move(ctx), std::move(url), std::move(expected));
    if (!r) co_return Result<std::map<std::string, uint16_t>>(Unexpected(r.error()));
    co_return std::map<std::string, uint16_t>(r->begin(), r->end());
  }

  nlohmann::ordered_json ProxyProviderJSON(
      const constant::provider::ProxyProviderPtr& p) override {
    Result<nlohmann::ordered_json> j = Unexpected(Error("unknown provider"));
    if (auto c = std::dynamic_pointer_cast<provider::CompatibleProvider>(p)) {
      j = c->MarshalJSON();
    } else if (auto s = std::dynamic_pointer_cast<provider::ProxySetProvider>(p)) {
      j = s->MarshalJSON();
    } else if (auto i = std::dynamic_pointer_cast<provider::InlineProvider>(p)) {
      j = i->MarshalJSON();
    }
    if (j) return *j;
    return Backend::ProxyProviderJSON(p);
  }

  nlohmann::ordered_json RuleProviderJSON(
      const constant::provider::RuleProviderPtr& p) override {
    if (auto s = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) {
      return s->MarshalJSON();
    }
    if (auto i = std::dynamic_pointer_cast<rules::provider::InlineRuleProvider>(p)) {
      return i->MarshalJSON();
    }
    return Backend::RuleProviderJSON(p);
  }

  Result<void> FlushFakeIP() override {
    if (auto e = resolver::DefaultEnhancer()) return e->FlushFakeIP();
    return {};
  }

  void ShutdownEngine() override { executor::Shutdown(); }
  bool Standalone() override { return standalone_; }

  Result<void> UpdateGeoDatabases() override { return updater::UpdateGeoDatabases(); }

  Result<Release> FetchCore(const std::string& channel, bool force) override {
    auto r = updater::DefaultCoreUpdater().Fetch(channel, force);
    if (!r) return Unexpected(r.error());
    return Release{std::move(r->executable), std::move(r->signature)};
  }

  Result<void> DownloadUI() override {
    auto u = updater::CurrentUiUpdater();
    if (!u) return Unexpected(Error("external-ui is not set"));
    return u->DownloadUI();
  }

 private:
  static std::vector<netip::Prefix> Prefixes(const std::vector<std::string>& texts) {
    std::vector<netip::Prefix> out;
    for (const auto& t : texts) {
      if (auto p = netip::Prefix::Parse(t)) out.push_back(*p);
    }
    return out;
  }

  const bool standalone_;
};

}  // namespace

Result<std::unique_ptr<config::Config>> Parse(std::string_view document) {
  return config::Parse(document);
}

void ApplyInboundSettings(const config::General& g) {
  listener::SetAllowLan(g.AllowLan);
  listener::SetBindAddress(g.BindAddress);
  inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  inbound::SetAllowedIPs(g.LanAllowedIPs);
  inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
}

void ReCreatePortListeners(const config::General& g, const constant::TunnelPtr& t) {
  listener::ReCreateHTTP(static_cast<int>(g.Port), t);
  listener::ReCreateSocks(static_cast<int>(g.SocksPort), t);
  listener::ReCreateRedir(static_cast<int>(g.RedirPort), t);
  listener::ReCreateTProxy(static_cast<int>(g.TProxyPort), t);
  listener::ReCreateMixed(static_cast<int>(g.MixedPort), t);
}

void UpdateListeners(const config::General& g,
                     const std::map<std::string, constant::InboundListenerPtr>& listeners) {
  ApplyInboundSettings(g);
  auto t = tunnel::Default();
  ReCreatePortListeners(g, t);
  listener::PatchInboundListeners(listeners, t, true);
  listener::ReCreateTun(ListenerTun(g.Tun), t);
}

listener::Tun ListenerTun(const config::Tun& t) {
  listener::Tun o;
  o.Enable = t.Enable;
  o.Stack = t.Stack;
  o.Device = t.Device;
  o.DNSHijack = t.DNSHijack;
  o.AutoRoute = t.AutoRoute;
  o.AutoDetectInterface = t.AutoDetectInterface;
  o.MTU = t.MTU;
  o.GSO = t.GSO;
  o.GSOMaxSize = t.GSOMaxSize;
  o.Inet4Address = t.Inet4Address;
  o.Inet6Address = t.Inet6Address;
  o.IPRoute2TableIndex = t.IPRoute2TableIndex;
  o.IPRoute2RuleIndex = t.IPRoute2RuleIndex;
  o.AutoRedirect = t.AutoRedirect;
  o.AutoRedirectInputMark = t.AutoRedirectInputMark;
  o.AutoRedirectOutputMark = t.AutoRedirectOutputMark;
  o.StrictRoute = t.StrictRoute;
  auto copy = [](auto& to, const auto& from) {
    if (from) to = *from;
  };
  copy(o.LoopbackAddress, t.LoopbackAddress);
  copy(o.RouteAddress, t.RouteAddress);
  copy(o.RouteAddressSet, t.RouteAddressSet);
  copy(o.RouteExcludeAddress, t.RouteExcludeAddress);
  copy(o.RouteExcludeAddressSet, t.RouteExcludeAddressSet);
  copy(o.IncludeInterface, t.IncludeInterface);
  copy(o.ExcludeInterface, t.ExcludeInterface);
  copy(o.IncludeUID, t.IncludeUID);
  copy(o.IncludeUIDRange, t.IncludeUIDRange);
  copy(o.ExcludeUID, t.ExcludeUID);
  copy(o.ExcludeUIDRange, t.ExcludeUIDRange);
  copy(o.ExcludeSrcPort, t.ExcludeSrcPort);
  copy(o.ExcludeSrcPortRange, t.ExcludeSrcPortRange);
  copy(o.ExcludeDstPort, t.ExcludeDstPort);
  copy(o.ExcludeDstPortRange, t.ExcludeDstPortRange);
  copy(o.IncludeAndroidUser, t.IncludeAndroidUser);
  copy(o.IncludePackage, t.IncludePackage);
  copy(o.ExcludePackage, t.ExcludePackage);
  copy(o.Inet4RouteAddress, t.Inet4RouteAddress);
  copy(o.Inet6RouteAddress, t.Inet6RouteAddress);
  copy(o.Inet4RouteExcludeAddress, t.Inet4RouteExcludeAddress);
  copy(o.Inet6RouteExcludeAddress, t.Inet6RouteExcludeAddress);
  o.EndpointIndependentNat = t.EndpointIndependentNat;
  o.UDPTimeout = t.UDPTimeout;
  o.DisableICMPForwarding = t.DisableICMPForwarding;
  o.FileDescriptor = t.FileDescriptor;
  o.RecvMsgX = t.RecvMsgX;
  o.SendMsgX = t.SendMsgX;
  return o;
}

Result<listener::Tun> MergeTunPatch(listener::Tun o, const nlohmann::json& j) {
  try {
    o.Enable = j.is_object() && j.contains("enable") && j["enable"].get<bool>();
    if (!j.is_object()) return o;
    auto take = [&](const char* key, auto& field) {
      if (j.contains(key) && !j[key].is_null()) j[key].get_to(field);
    };
    auto prefixes = [&](const char* key, std::vector<netip::Prefix>& field) -> Result<void> {
      if (!j.contains(key) || j[key].is_null()) return {};
      std::vector<netip::Prefix> out;
      for (const auto& v : j[key]) {
        auto p = netip::Prefix::Parse(v.get<std::string>());
        if (!p) return Unexpected(Errorf("invalid prefix {}", v.get<std::string>()));
        out.push_back(*p);
      }
      field = std::move(out);
      return {};
    };
    take("device", o.Device);
    if (j.contains("stack") && j["stack"].is_string()) {
      auto st = constant::ParseTUNStack(j["stack"].get<std::string>());
      if (!st) return Unexpected(st.error());
      o.Stack = *st;
    }
    take("dns-hijack", o.DNSHijack);
    take("auto-route", o.AutoRoute);
    take("auto-detect-interface", o.AutoDetectInterface);
    take("mtu", o.MTU);
    take("gso", o.GSO);
    take("gso-max-size", o.GSOMaxSize);
    if (auto r = prefixes("inet6-address", o.Inet6Address); !r) return Unexpected(r.error());
    take("iproute2-table-index", o.IPRoute2TableIndex);
    take("iproute2-rule-index", o.IPRoute2RuleIndex);
    take("auto-redirect", o.AutoRedirect);
    take("auto-redirect-input-mark", o.AutoRedirectInputMark);
    take("auto-redirect-output-mark", o.AutoRedirectOutputMark);
    if (j.contains("loopback-address") && !j["loopback-address"].is_null()) {
      std::vector<netip::Addr> out;
      for (const auto& v : j["loopback-address"]) {
        auto a = netip::Addr::Parse(v.get<std::string>());
        if (!a) return Unexpected(Errorf("invalid address {}", v.get<std::string>()));
        out.push_back(*a);
      }
      o.LoopbackAddress = std::move(out);
    }
    take("strict-route", o.StrictRoute);
    for (auto [key, field] : {std::pair{"route-address", &o.RouteAddress},
                              std::pair{"route-exclude-address", &o.RouteExcludeAddress},
                              std::pair{"inet4-route-address", &o.Inet4RouteAddress},
                              std::pair{"inet6-route-address", &o.Inet6RouteAddress},
                              std::pair{"inet4-route-exclude-address", &o.Inet4RouteExcludeAddress},
                              std::pair{"inet6-route-exclude-address", &o.Inet6RouteExcludeAddress}}) {
      if (auto r = prefixes(key, *field); !r) return Unexpected(r.error());
    }
    take("route-address-set", o.RouteAddressSet);
    take("route-exclude-address-set", o.RouteExcludeAddressSet);
    take("include-interface", o.IncludeInterface);
    take("exclude-interface", o.ExcludeInterface);
    take("include-uid", o.IncludeUID);
    take("exclude-uid", o.ExcludeUID);
    take("include-uid-range", o.IncludeUIDRange);
    take("exclude-uid-range", o.ExcludeUIDRange);
    take("include-android-user", o.IncludeAndroidUser);
    take("include-package", o.IncludePackage);
    take("exclude-package", o.ExcludePackage);
    take("endpoint-independent-nat", o.EndpointIndependentNat);
    take("udp-timeout", o.UDPTimeout);
    take("file-descriptor", o.FileDescriptor);
    take("recvmsgx", o.RecvMsgX);
    take("sendmsgx", o.SendMsgX);
  } catch (const std::exception& e) {
    return Unexpected(Errorf("invalid tun settings: {}", e.what()));
  }
  return o;
}

namespace {
// The dashboard's updater follows the applied controller settings; a missing
// dashboard is fetched in the background when a URL is given.
void UpdateUIUpdater(const config::Config& cfg) {
  if (!cfg.Controller || cfg.Controller->ExternalUI.empty()) {
    updater::SetCurrentUiUpdater(nullptr);
    return;
  }
  const auto& c = *cfg.Controller;
  auto u = updater::NewUiUpdater(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
  updater::SetCurrentUiUpdater(u);
  if (!c.ExternalUIURL.empty()) {
    std::thread([u] { u->AutoDownloadUI(); }).detach();
  }
}

void UpdateListenersOf(const config::Config& cfg) {
  if (cfg.General) UpdateListeners(*cfg.General, executor::ListenerObjects(cfg));
}
}  // namespace

void ApplyConfig(const config::Config& cfg) { ApplyConfig(cfg, true); }

void ApplyConfig(const config::Config& cfg, bool listeners) {
  route::ReCreateServer(ControllerConfig(cfg));
  if (cfg.Controller) route::SetUIPath(cfg.Controller->ExternalUI);
  executor::ApplyConfig(cfg, true);
  if (listeners) UpdateListenersOf(cfg);
  UpdateUIUpdater(cfg);
}

void InstallBackend(bool standalone) {
  route::SetBackend(std::make_shared<ExecutorBackend>(standalone));
  updater::SetStandalone(standalone);
  // Core upgrades must be signed with this Ed25519 key (hex or Base64); with
  // none set, every upgrade is refused.
  if (const char* key = std::getenv("PANDRO_UPGRADE_PUBLIC_KEY"); key && *key) {
    auto a = route::SetUpgradePublicKey(key);
    auto b = updater::SetCorePublicKey(key);
    if (!a || !b) {
      log::Errorln("PANDRO_UPGRADE_PUBLIC_KEY is not a valid Ed25519 public key: {}",
                   (!a ? a.error() : b.error()).Message());
    }
  }
}

}  // namespace quarl::hub
