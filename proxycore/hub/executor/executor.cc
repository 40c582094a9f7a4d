#include "proxycore/hub/executor/executor.h"


#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/adapter/provider/compatible/compatible.h"
#include "proxycore/adapter/provider/healthcheck/healthcheck.h"
#include "proxycore/adapter/provider/proxyset/proxyset.h"
#include "proxycore/common/alloc/alloc.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/dialer/dialer.h"
#include "proxycore/component/dialer/keepalive.h"
#include "proxycore/component/geodata/geodata.h"
#include "proxycore/component/http/http.h"
#include "proxycore/component/iface/iface.h"
#include "proxycore/component/profile/cachefile/cachefile.h"
#include "proxycore/component/profile/profile.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/component/resolver/hosts.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/component/resource/vehicle.h"
#include "proxycore/component/tls/hello.h"
#include "proxycore/dns/resolver.h"
#include "proxycore/dns/server.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/inner/inner.h"
#include "proxycore/listener/auth/auth.h"
#include "proxycore/listener/listener.h"
#include "proxycore/log/log.h"
#include "proxycore/ntp/ntp/service.h"
#include "proxycore/rules/provider/ruleset/ruleset.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::executor {

namespace asio = boost::asio;

namespace {

std::mutex g_apply_mu;

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_provider_loaded_hook;

// Values written by UpdateGeneral/updateUpdater that no other component
// keeps; GetGeneral reads them back.
struct Stored {
  std::mutex mu;
  config::General last;  // the fields below plus what no component can report
  std::string loader = "memconservative";
  std::string matcher = "succinct";
  bool unified_delay_set = false;
};
Stored& S() {
  static Stored s;
  return s;
}

// A `listeners` entry as the configuration carries it: the listener object
// the listener side built, handed back to it after an apply.
class ListenerEntry final : public config::InboundListener {
 public:
  explicit ListenerEntry(constant::InboundListenerPtr l) : l_(std::move(l)) {}
  std::string Name() const override { return l_->Name(); }
  const constant::InboundListenerPtr& Get() const { return l_; }

 private:
  constant::InboundListenerPtr l_;
};

// The DNS enhancer as the routing engine sees it.
class TunnelEnhancer final : public tunnel::Enhancer {
 public:
  explicit TunnelEnhancer(dns::EnhancerPtr e) : e_(std::move(e)) {}
  bool MappingEnabled() const override { return e_->MappingEnabled(); }
  bool IsFakeIP(const netip::Addr& ip) const override { return e_->IsFakeIP(ip); }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override {
    return e_->FindHostByIP(ip);
  }

 private:
  dns::EnhancerPtr e_;
};

constant::ProxyPtr Wrap(constant::ProxyAdapterPtr a) {
  return std::make_shared<adapter::Proxy>(std::move(a));
}

constant::ProxyPtr Builtin(const std::string& name, constant::AdapterType type) {
  auto base = outbound::BuiltinBase(name, type);
  switch (type) {
    // COMPATIBLE is what a group without members dials through: it must
    // reach the destination, or such a group's own provider downloads, routed
    // back through it, could never fill it.
    case constant::AdapterType::kDirect:
    case constant::AdapterType::kCompatible:
      return Wrap(outbound::NewDirect(std::move(base)));
    case constant::AdapterType::kRejectDrop:
      return Wrap(std::make_shared<outbound::Reject>(std::move(base), true));
    default:  // REJECT and PASS
      return Wrap(std::make_shared<outbound::Reject>(std::move(base), false));
  }
}

asio::awaitable<Result<net::ConnPtr>> InnerDial(ContextPtr, std::string address,
                                                std::string special_proxy) {
  co_return inner::HandleTcp(tunnel::Default(), address, special_proxy);
}

std::vector<dns::NameServer> ToDns(const std::vector<config::NameServer>& in) {
  std::vector<dns::NameServer> out;
  out.reserve(in.size());
  for (const auto& n : in) {
    dns::NameServer d;
    d.Net = n.Net;
    d.Addr = n.Addr;
    d.ProxyName = n.ProxyName;
    d.Params = n.Params;
    d.PreferH3 = n.PreferH3;
    out.push_back(std::move(d));
  }
  return out;
}

void UpdateExperimental(const config::Experimental& e) {
  // The QUIC transport reads these once; they are never turned back on.
  if (e.QUICDisableGSO) ::setenv("QUIC_GO_DISABLE_GSO", "true", 1);
  if (e.QUICDisableECN) ::setenv("QUIC_GO_DISABLE_ECN", "true", 1);
  resolver::SetIP4PEnabled(e.IP4PEnable);
}

void UpdateUsers(const std::vector<config::AuthUser>& users) {
  if (users.empty()) {
    auth::DefaultStore()->SetAuthenticator(nullptr);
    return;
  }
  std::vector<auth::AuthUser> list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back({u.User, u.Pass});
  auth::DefaultStore()->SetAuthenticator(auth::NewAuthenticator(list));
  log::Infoln("Authentication of local server updated");
}

void UpdateSniffer(const std::shared_ptr<sniffer::Config>& cfg) {
  sniffer::Config empty;
  const sniffer::Config& c = cfg ? *cfg : empty;
  auto r = sniffer::NewDispatcher(c);
  if (r.err) log::Warnln("initial sniffer failed, err:{}", r.err->Message());
  tunnel::UpdateSniffer(r.dispatcher);
  if (c.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

void UpdateNTP(const config::RawNTP& ntp) {
  if (!ntp.Enable) {
    ntp::ReCreateNTPService("", 0, "", false);
    return;
  }
  ntp::ReCreateNTPService(NTPAddress(ntp.Server, ntp.Port), ntp.Interval, ntp.DialerProxy,
                          ntp.WriteToSystem);
}

void UpdateDNS(const std::shared_ptr<config::DNS>& c, bool general_ipv6) {
  if (!c || !c->Enable) {
    resolver::ClearDNS();
    tunnel::SetDefaultResolver(nullptr);
    tunnel::SetDefaultEnhancer(nullptr);
    dns::ReCreateServer("", nullptr);
    return;
  }
  const bool ipv6 = c->IPv6 && general_ipv6;
  dns::Config cfg;
  cfg.NameServer = ToDns(c->NameServer);
  cfg.Fallback = ToDns(c->Fallback);
  cfg.DefaultNameserver = ToDns(c->DefaultNameserver);
  cfg.ProxyServerNameserver = ToDns(c->ProxyServerNameserver);
  cfg.DirectNameServer = ToDns(c->DirectNameServer);
  cfg.DirectFollowPolicy = c->DirectFollowPolicy;
  cfg.IPv6 = ipv6;
  cfg.IPv6Timeout = static_cast<uint32_t>(c->IPv6Timeout);
  for (const auto& m : c->FallbackIPFilter) {
    cfg.FallbackIPFilter.push_back([m](const netip::Addr& ip) { return m->MatchIp(ip); });
  }
  for (const auto& m : c->FallbackDomainFilter) {
    cfg.FallbackDomainFilter.push_back([m](std::string_view d) { return m->MatchDomain(d); });
  }
  for (const auto& p : c->NameServerPolicy) {
    dns::Policy dp;
    dp.Domain = p.Domain;
    if (p.Matcher) {
      auto m = p.Matcher;
      dp.Matcher = [m](std::string_view d) { return m->MatchDomain(d); };
    }
    dp.NameServers = ToDns(p.NameServers);
    cfg.NameServerPolicy.push_back(std::move(dp));
  }
  cfg.CacheAlgorithm = c->CacheAlgorithm;
  cfg.CacheMaxSize = c->CacheMaxSize > 0 ? static_cast<size_t>(c->CacheMaxSize) : 0;
  dns::Resolvers rs = dns::NewResolver(cfg);

  auto enhancer = std::make_shared<dns::ResolverEnhancer>(
      ipv6, c->EnhancedMode, c->FakeIPPool, c->FakeIPPool6, c->FakeIPSkipper,
      static_cast<int>(c->FakeIPTTL), c->UseHosts);
  if (auto old = resolver::DefaultEnhancer()) enhancer->PatchFrom(*old);
  auto service = std::make_shared<dns::Service>(dns::newHandler(rs.Main, enhancer));

  resolver::InstallDNS(rs, enhancer, service);
  resolver::SetUseSystemHosts(c->UseSystemHosts);
  tunnel::SetDefaultResolver(resolver::DefaultResolver());
  tunnel::SetDefaultEnhancer(std::make_shared<TunnelEnhancer>(enhancer));
  dns::ReCreateServer(c->Listen, service);
}

// Initial provider loads still running; Shutdown waits for them so that none
// outlives the statics it logs through.
std::mutex g_loads_mu;
std::condition_variable g_loads_cv;
int g_loads_running = 0;

void LoadProviders(std::vector<std::pair<std::string, std::function<Result<void>()>>> loads,
                   std::vector<bool> compatible, const char* kind) {
  for (size_t i = 0; i < loads.size(); ++i) {
    std::string name = loads[i].first;
    auto initial = std::move(loads[i].second);
    const bool compat = compatible[i];
    // Initial loads read files and download; they run on threads of their
    // own so that no I/O thread blocks and the apply does not wait.
    {
      std::lock_guard l(g_loads_mu);
      ++g_loads_running;
    }
    std::thread([name, initial = std::move(initial), compat, kind] {
      struct Done {
        ~Done() {
          std::lock_guard l(g_loads_mu);
          --g_loads_running;
          g_loads_cv.notify_all();
        }
      } done;
      if (compat) {
        log::Infoln("Start initial compatible provider {}", name);
      } else {
        log::Infoln("Start initial provider {}", name);
      }
      auto r = initial();
      if (!r) {
        log::Warnln("initial {} provider {} error: {}", kind, name, r.error().Message());
        return;
      }
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard l(g_hook_mu);
        hook = g_provider_loaded_hook;
      }
      if (hook) hook(name);
    }).detach();
  }
}

void LoadProxyProviders(const config::ProviderMap& providers) {
  std::vector<std::pair<std::string, std::function<Result<void>()>>> loads;
  std::vector<bool> compat;
  for (const auto& [name, p] : providers) {
    loads.emplace_back(name, [p] { return p->Initial(); });
    compat.push_back(p->VehicleType() == constant::provider::VehicleType::kCompatible);
  }
  LoadProviders(std::move(loads), std::move(compat), "proxy");
}

void LoadRuleProviders(const config::RuleProviderMap& providers) {
  std::vector<std::pair<std::string, std::function<Result<void>()>>> loads;
  std::vector<bool> compat;
  for (const auto& [name, p] : providers) {
    loads.emplace_back(name, [p] { return p->Initial(); });
    compat.push_back(p->VehicleType() == constant::provider::VehicleType::kCompatible);
  }
  LoadProviders(std::move(loads), std::move(compat), "rule");
}

void PatchSelectGroup(const config::ProxyMap& proxies) {
  auto selected = cachefile::Cache()->SelectedMap();
  if (!selected || selected->empty()) return;
  for (const auto& [name, proxy] : proxies) {
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    auto s = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter());
    if (s) s->ForceSet(it->second);
  }
}

void UpdateProfile(const config::Config& cfg) {
  const bool store = cfg.Profile ? cfg.Profile->StoreSelected : true;
  profile::StoreSelected.store(store);
  if (store) PatchSelectGroup(cfg.Proxies);
}

void UpdateUpdater(const config::Config& cfg) {
  std::lock_guard l(S().mu);
  S().last.GeoAutoUpdate = cfg.General->GeoAutoUpdate;
  S().last.GeoUpdateInterval = cfg.General->GeoUpdateInterval;
  // The web-UI download is left to the controller's upgrade route.
}

// The table is not copyable; the configuration keeps its own, so the
// resolver gets a rebuilt copy.
std::shared_ptr<const resolver::Hosts> CopyHosts(const trie::DomainTrie<resolver::HostValue>* t) {
  trie::DomainTrie<resolver::HostValue> copy;
  if (t) {
    t->Foreach([&copy](const std::string& key, const resolver::HostValue& v) {
      (void)copy.Insert(key, v);
      return true;
    });
  }
  return std::make_shared<resolver::Hosts>(std::move(copy));
}

}  // namespace

std::string NTPAddress(const std::string& server, int64_t port) {
  if (server.find(':') != std::string::npos) return fmt::format("[{}]:{}", server, port);
  return fmt::format("{}:{}", server, port);
}

void SetProviderLoadedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard l(g_hook_mu);
  g_provider_loaded_hook = std::move(hook);
}

void InstallConstructors() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& c = config::Installed();
    c.proxy = [](const config::ValueMap& option) {
      return adapter::ParseProxy(structure::Value(option));
    };
    c.group = [](const config::ValueMap& option, const config::ProxyMap& proxies,
                 const config::ProviderMap& providers, const std::vector<std::string>& names,
                 const std::vector<std::string>& provider_names) -> Result<constant::ProxyPtr> {
      // The group's own compatible provider joins the configuration's
      // providers so that it is loaded (its health check started) and listed
      // like every other; the pipeline hands us its own, non-const map.
      auto& mutable_providers = const_cast<config::ProviderMap&>(providers);
      std::map<std::string, constant::ProxyPtr> table(proxies.begin(), proxies.end());
      auto g = outboundgroup::ParseProxyGroup(structure::Value(option), table, mutable_providers,
                                              names, provider_names);
      if (!g) return Unexpected(g.error());
      return Wrap(*g);
    };
    c.builtin = &Builtin;
    c.proxy_provider = [](const std::string& name, const config::ValueMap& option) {
      return provider::ParseProxyProvider(name, structure::Value(option));
    };
    c.default_provider =
        [](const std::vector<constant::ProxyPtr>& proxies) -> Result<config::ProxyProviderPtr> {
      auto hc = provider::HealthCheck::New(proxies, "", 5000, 0, true, {});
      auto p = provider::NewCompatibleProvider("default", proxies, hc);
      if (!p) return Unexpected(p.error());
      return config::ProxyProviderPtr(*p);
    };
    c.global_group = [](const config::ProxyProviderPtr& def) -> Result<constant::ProxyPtr> {
      // Built directly: group entries may not name the provider "default".
      outboundgroup::GroupBaseOption bo;
      bo.Name = "GLOBAL";
      bo.Type = constant::AdapterType::kSelector;
      bo.Providers = {def};
      auto base = outboundgroup::GroupBase::New(std::move(bo));
      if (!base) return Unexpected(base.error());
      outboundgroup::GroupCommonOption opt;
      opt.Name = "GLOBAL";
      opt.Type = "select";
      opt.Use = {"default"};
      return Wrap(std::make_shared<outboundgroup::Selector>(opt, *base));
    };
    c.rule_provider_tunnel = [] { rules::provider::InstallTunnel(tunnel::Default()); };
    c.rule_provider = [](const std::string& name, const config::ValueMap& option,
                         const rules::ParseRuleFunc& parse) {
      return rules::provider::ParseRuleProvider(name, structure::Value(option), parse);
    };
    c.fakeip_store = [](const netip::Prefix& range) -> std::shared_ptr<fakeip::Store> {
      if (range.addr().Is6()) return cachefile::Cache()->FakeIpStore6();
      return cachefile::Cache()->FakeIpStore();
    };
    c.listener = [](const config::ValueMap& option) -> Result<config::InboundListenerPtr> {
      auto l = listener::ParseListener(structure::Value(option));
      if (!l) return Unexpected(l.error());
      return std::make_shared<ListenerEntry>(*l);
    };

    config::SetTemporaryUpdateGeneral([](const config::General& g) -> std::function<void()> {
      config::General before = GetGeneral();
      UpdateGeneral(g, false);
      return [before] { UpdateGeneral(before, false); };
    });
    outboundgroup::SetCompatibleLookup([]() -> constant::ProxyPtr {
      auto proxies = tunnel::Proxies();
      auto it = proxies->find("COMPATIBLE");
      return it == proxies->end() ? nullptr : it->second;
    });
    // Time synchronisation without a dialer proxy dials like every other
    // direct connection (interface, routing mark) instead of a bare socket.
    ntp::internal::SetDirectDialer(std::make_shared<dialer::Dialer>());
  });
}

std::map<std::string, constant::InboundListenerPtr> ListenerObjects(const config::Config& cfg) {
  std::map<std::string, constant::InboundListenerPtr> out;
  for (const auto& [name, l] : cfg.Listeners) {
    if (auto e = std::dynamic_pointer_cast<ListenerEntry>(l)) out[name] = e->Get();
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return Unexpected(Error(fmt::format("stat {}: {}", path, ec.message())));
    return Unexpected(Error(fmt::format("stat {}: no such file or directory", path)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Unexpected(Error(fmt::format("read {}: {}", path, std::strerror(errno))));
  return std::move(ss).str();
}

Result<std::string> ReadConfig(const std::string& path) {
  auto data = ReadFile(path);
  if (data && data->empty()) {
    return Unexpected(Error(fmt::format("configuration file {} is empty", path)));
  }
  return data;
}

Result<std::unique_ptr<config::Config>> ParseWithPath(const std::string& path) {
  auto data = ReadConfig(path);
  if (!data) return Unexpected(data.error());
  return config::Parse(*data);
}

void UpdateGeneral(const config::General& g, bool log) {
  if (auto m = tunnel::ParseTunnelMode(g.Mode)) tunnel::SetMode(*m);
  if (auto m = process::ParseFindProcessMode(g.FindProcessMode)) tunnel::SetFindProcessMode(*m);
  resolver::SetDisableIPv6(!g.IPv6);

  dialer::SetTcpConcurrent(g.TCPConcurrent);
  if (log && g.TCPConcurrent) log::Infoln("Use tcp concurrent");

  inbound::SetTfo(g.InboundTfo);
  inbound::SetMPTCP(g.InboundMPTCP);

  keepalive::SetKeepAliveIdle(std::chrono::seconds(g.KeepAliveIdle));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(g.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(g.DisableKeepAlive);

  adapter::UnifiedDelay().store(g.UnifiedDelay);

  dialer::DefaultInterfaceName().Store(g.Interface);
  dialer::DefaultRoutingMark().store(static_cast<int32_t>(g.RoutingMark));
  if (log && g.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", g.RoutingMark);

  iface::FlushCache();

  geodata::Settings gs;
  gs.geodata_mode = g.GeodataMode;
  gs.loader_name = g.GeodataLoader == "memc" ? "memconservative" : g.GeodataLoader;
  gs.geosite_matcher =
      (g.GeositeMatcher == "mph" || g.GeositeMatcher == "hybrid") ? "mph" : "succinct";
  gs.geoip_url = g.GeoXUrl.GeoIp;
  gs.mmdb_url = g.GeoXUrl.Mmdb;
  gs.asn_url = g.GeoXUrl.ASN;
  gs.geosite_url = g.GeoXUrl.GeoSite;
  geodata::SetSettings(gs);
  // A later profile that leaves geodata-mode out keeps the mode in force.
  config::SetCurrentGeodataMode(g.GeodataMode);

  http::SetUA(g.GlobalUA);
  resource::SetETag(g.ETagSupport);

  tls::SetGlobalFingerprint(g.GlobalClientFingerprint);
  if (!g.GlobalClientFingerprint.empty()) {
    log::Warnln(
        "The `global-client-fingerprint` configuration is deprecated, please set "
        "`client-fingerprint` directly on the proxy instead");
  }
  std::lock_guard l(S().mu);
  S().last.GlobalClientFingerprint = g.GlobalClientFingerprint;
  S().last.Tun = g.Tun;
  S().last.TuicServer = g.TuicServer;
}

config::General GetGeneral() {
  config::General g;
  {
    std::lock_guard l(S().mu);
    g.Tun = S().last.Tun;
    g.TuicServer = S().last.TuicServer;
    g.GlobalClientFingerprint = S().last.GlobalClientFingerprint;
    g.GeoAutoUpdate = S().last.GeoAutoUpdate;
    g.GeoUpdateInterval = S().last.GeoUpdateInterval;
  }
  auto ports = listener::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  if (auto a = auth::DefaultStore()->Authenticator()) g.Authentication = a->Users();
  g.SkipAuthPrefixes = inbound::SkipAuthPrefixes();
  g.LanAllowedIPs = inbound::AllowedIPs();
  g.LanDisAllowedIPs = inbound::DisAllowedIPs();
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  g.InboundTfo = inbound::Tfo();
  g.InboundMPTCP = inbound::MPTCP();
  g.Mode = std::string(tunnel::String(tunnel::Mode()));
  g.FindProcessMode = std::string(process::String(tunnel::FindProcessMode()));
  g.Sniffing = tunnel::Sniffing();
  g.UnifiedDelay = adapter::UnifiedDelay().load();
  g.LogLevel = log::Level();
  g.IPv6 = !resolver::DisableIPv6();
  g.Interface = dialer::DefaultInterfaceName().Load();
  g.RoutingMark = dialer::DefaultRoutingMark().load();
  auto gs = geodata::GetSettings();
  g.GeoXUrl.GeoIp = gs.geoip_url;
  g.GeoXUrl.Mmdb = gs.mmdb_url;
  g.GeoXUrl.ASN = gs.asn_url;
  g.GeoXUrl.GeoSite = gs.geosite_url;
  g.GeodataMode = gs.geodata_mode;
  g.GeodataLoader = gs.loader_name;
  g.GeositeMatcher = gs.geosite_matcher;
  g.TCPConcurrent = dialer::GetTcpConcurrent();
  g.GlobalUA = http::UA();
  g.ETagSupport = resource::ETag();
  g.KeepAliveIdle =
      std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveIdle()).count();
  g.KeepAliveInterval =
      std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveInterval()).count();
  g.DisableKeepAlive = keepalive::DisableKeepAlive();
  return g;
}

void ApplyConfig(const config::Config& cfg, bool /*force*/) {
  std::lock_guard lock(g_apply_mu);
  config::General general = cfg.General ? *cfg.General : config::General{};

  log::SetLevel(general.LogLevel);  // 1
  tunnel::OnSuspend();              // 2

  ca::ResetCertificate();  // 3
  if (cfg.TLS && cfg.TLS->CustomTrustCert) {
    for (const auto& cert : *cfg.TLS->CustomTrustCert) {
      if (auto r = ca::AddCertificate(cert); !r) {
        log::Warnln("{}\nadd error: {}", cert, r.error().Message());
      }
    }
  }

  if (cfg.Experimental) UpdateExperimental(*cfg.Experimental);  // 4
  UpdateUsers(cfg.Users);                                       // 5

  tunnel::UpdateProxies(tunnel::ProxyTable(cfg.Proxies.begin(), cfg.Proxies.end()),  // 6
                        tunnel::ProxyProviders(cfg.Providers.begin(), cfg.Providers.end()));
  tunnel::SubRules sub_rules;  // 7
  if (cfg.SubRules) {
    for (const auto& [name, list] : *cfg.SubRules) sub_rules.emplace(name, list);
  }
  tunnel::UpdateRules(cfg.Rules, std::move(sub_rules),
                      tunnel::RuleProviders(cfg.RuleProviders.begin(), cfg.RuleProviders.end()));

  UpdateSniffer(cfg.Sniffer);  // 8

  resolver::SetDefaultHosts(CopyHosts(cfg.Hosts.get()));  // 9

  UpdateGeneral(general, true);  // 10

  UpdateNTP(cfg.NTP ? *cfg.NTP : config::RawNTP{});  // 11
  UpdateDNS(cfg.DNS, general.IPv6);                  // 12

  std::vector<listener::TunnelConfig> forwards;  // 13
  for (const auto& v : cfg.Tunnels) {
    Result<listener::TunnelConfig> t = Unexpected(Error("invalid tunnel entry"));
    if (v.IsString()) {
      t = listener::ParseTunnelText(v.AsString());
    } else if (v.IsMap()) {
      listener::TunnelConfig tc;
      const auto& m = v.AsMap();
      if (auto* n = m.Find("network"); n && n->IsList()) {
        for (const auto& x : n->AsList())
          if (x.IsString()) tc.Network.push_back(x.AsString());
      }
      if (auto* a = m.Find("address"); a && a->IsString()) tc.Address = a->AsString();
      if (auto* a = m.Find("target"); a && a->IsString()) tc.Target = a->AsString();
      if (auto* a = m.Find("proxy"); a && a->IsString()) tc.Proxy = a->AsString();
      t = std::move(tc);
    }
    if (t) {
      forwards.push_back(std::move(*t));
    } else {
      log::Warnln("tunnel entry skipped: {}", t.error().Message());
    }
  }
  listener::PatchTunnel(forwards, tunnel::Default());

  tunnel::OnInnerLoading();  // 14
  // 15: the core's own downloads reach the engine through the inner dialer,
  // which always uses the current engine. It is installed first here: before
  // the first apply the engine is suspended and would drop every connection
  // offered to it, so the first parse's downloads (a missing geodata
  // database) dial directly.
  http::SetInnerDialer(&InnerDial);

  LoadProxyProviders(cfg.Providers);  // 16
  UpdateProfile(cfg);                 // 17
  LoadRuleProviders(cfg.RuleProviders);  // 18

  alloc::Release();  // 19

  tunnel::OnRunning();  // 20
  if (cfg.General) UpdateUpdater(cfg);  // 21
  // 22: inline rather than on detached threads: resetting only drops
  // pooled upstream connections, and a thread still running when the
  // process exits would walk the system resolver after its static is gone.
  if (auto r = resolver::DefaultResolver()) r->ResetConnection();
  dns::SystemDNSResolver()->ResetConnection();
}

void StopProviders() {
  auto snapshot = tunnel::CurrentSnapshot();
  for (const auto& [name, p] : *snapshot->proxy_providers) {
    if (auto c = std::dynamic_pointer_cast<provider::CompatibleProvider>(p)) {
      (void)c->Close();
    } else if (auto s = std::dynamic_pointer_cast<provider::ProxySetProvider>(p)) {
      (void)s->Close();
    } else if (auto i = std::dynamic_pointer_cast<provider::InlineProvider>(p)) {
      (void)i->Close();
    }
  }
  for (const auto& [name, p] : *snapshot->rule_providers) {
    if (auto s = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) s->Close();
  }
}

void Shutdown() {
  // The TUN device, its routes and rules go first; the fake-IP pool is kept.
  listener::Cleanup();
  if (auto e = resolver::DefaultEnhancer()) e->StoreFakePoolState();
  log::Warnln("Pandro shutting down");
  // A download stuck past its own timeout is not waited for.
  std::unique_lock l(g_loads_mu);
  g_loads_cv.wait_for(l, std::chrono::seconds(5), [] { return g_loads_running == 0; });
}

}  // namespace quarl::executor
