#include "core/bridge/setup_actions.h"

#include <atomic>
#include <mutex>
#include <semaphore>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/bridge/memory.h"
#include "core/bridge/proxy_actions.h"
#include "core/platform/platform.h"
#include "core/tun/tun.h"
#include "proxycore/component/process/process.h"
#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/common/path/path.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/component/dialer/dialer.h"
#include "proxycore/component/geodata/adapter/adapter.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/dns/resolver.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/config/config.h"
#include "proxycore/config/raw_config.h"
#include "proxycore/constant/version.h"
#include "proxycore/dns/system.h"
#include "proxycore/hub/engine.h"
#include "proxycore/hub/executor/executor.h"
#include "proxycore/hub/hub.h"
#include "proxycore/hub/route/route.h"
#include "proxycore/listener/listener.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::bridge {

namespace {

std::atomic<bool> g_is_init{false};
std::atomic<bool> g_listeners_running{false};
std::atomic<int64_t> g_host_version{0};
// Guarded by bridgeLock.
std::shared_ptr<config::Config> g_current;

struct SetupParams {
  std::map<std::string, std::string> selected;
  std::string test_url;
};

// The connectivity check: answers 204 to everybody.
constexpr const char* kConnectivityCheckURL = "https://www.gstatic.com/generate_204";

SetupParams DefaultSetupParams() { return SetupParams{{}, kConnectivityCheckURL}; }

template <typename T>
Result<void> Field(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Error(fmt::format("{}: {}", key, e.what())));
  }
  return {};
}

template <typename T>
Result<void> OptField(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  T v{};
  if (auto r = Field(j, key, v); !r) return r;
  out = std::move(v);
  return {};
}

Result<SetupParams> DecodeSetupParams(const std::string& text) {
  SetupParams p = DefaultSetupParams();
  auto j = DecodeObject(text);
  if (!j) return Unexpected(j.error());
  if (auto r = Field(*j, "selected-map", p.selected); !r) return Unexpected(r.error());
  if (auto r = Field(*j, "test-url", p.test_url); !r) return Unexpected(r.error());
  return p;
}

// ---- listeners ----

listener::TuicServer ListenerTuic(const config::TuicServer& t) {
  listener::TuicServer o;
  o.Enable = t.Enable;
  o.Listen = t.Listen;
  if (t.Token) o.Token = *t.Token;
  if (t.Users) o.Users = *t.Users;
  o.Certificate = t.Certificate;
  o.PrivateKey = t.PrivateKey;
  o.CongestionController = t.CongestionController;
  o.MaxIdleTime = t.MaxIdleTime;
  o.AuthenticationTimeout = t.AuthenticationTimeout;
  o.ALPN = t.ALPN;
  o.MaxUdpRelayPacketSize = t.MaxUdpRelayPacketSize;
  o.CWND = t.CWND;
  return o;
}

void UpdateListenersLocked() {
  if (!g_listeners_running.load() || !g_current || !g_current->General) return;
  const config::General& g = *g_current->General;
  auto t = tunnel::Default();
  listener::PatchInboundListeners(executor::ListenerObjects(*g_current), t, true);
  hub::ApplyInboundSettings(g);
  hub::ReCreatePortListeners(g, t);
  listener::ReCreateShadowSocks(g.ShadowSocksConfig, t);
  listener::ReCreateVmess(g.VmessConfig, t);
  listener::ReCreateTuic(ListenerTuic(g.TuicServer), t);
  listener::ReCreateTun(hub::ListenerTun(g.Tun), t);
}

void CloseResolverConnections() {
  if (auto r = resolver::DefaultResolver()) r->ResetConnection();
  dns::SystemDNSResolver()->ResetConnection();
}

// ---- set-up ----

void PatchSelectGroup(const std::map<std::string, std::string>& selected) {
  if (selected.empty()) return;
  for (const auto& [name, proxy] : tunnel::ProxiesWithProviders()) {
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    if (auto s = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter())) {
      s->ForceSet(it->second);
    }
  }
}

std::unique_ptr<config::Config> DefaultConfig() {
  config::RawConfig raw = config::DefaultRawConfig();
  auto cfg = config::ParseRawConfig(raw);
  if (cfg) return std::move(*cfg);
  // The defaults always parse; an empty configuration keeps the bridge going.
  log::Errorln("default configuration: {}", cfg.error().Message());
  auto c = std::make_unique<config::Config>();
  c->General = std::make_shared<config::General>();
  c->Controller = std::make_shared<config::Controller>();
  c->SubRules = std::make_shared<rules::SubRules>();
  return c;
}

std::string ApplyConfig(const SetupParams& params) {
  ReclaimMemory();
  std::lock_guard l(bridgeLock);
  constant::SetDefaultTestURL(params.test_url);
  static std::once_flag backend;
  std::call_once(backend, [] { hub::InstallBackend(/*standalone=*/false); });
  hub::StartEngine();
  std::string parse_error;
  auto cfg = executor::ParseWithPath(constant::Path().Config());
  if (cfg) {
    g_current = std::move(*cfg);
  } else {
    parse_error = cfg.error().Message();
    g_current = DefaultConfig();
  }
  hub::ApplyConfig(*g_current, /*listeners=*/false);
  // The answer means the controller listens (or has logged why not).
  route::WaitReCreated();
  PatchSelectGroup(params.selected);
  UpdateListenersLocked();
  return parse_error;
}

// ---- handlers ----

bool InitQuarl(const std::string& text) {
  std::lock_guard l(bridgeLock);
  auto j = DecodeObject(text);
  std::string home;
  int64_t version = 0;
  if (!j || !Field(*j, "home-dir", home) || !Field(*j, "version", version)) return false;
  g_host_version.store(version);
  constant::SetHomeDir(home);
  g_is_init.store(true);
  return true;
}

void HandleInitQuarl(Action& a, ActionResult& r) { r.success(InitQuarl(TextData(a))); }

std::string SetupConfig(const std::string& text) {
  if (!g_is_init.load()) return "not initialized";
  auto params = DecodeSetupParams(text);
  if (!params) {
    log::Errorln("unmarshalRawConfig error {}", params.error().Message());
    ApplyConfig(DefaultSetupParams());
    return params.error().Message();
  }
  return ApplyConfig(*params);
}

void HandleSetupConfig(Action& a, ActionResult& r) { r.success(SetupConfig(TextData(a))); }

struct UpdateParams {
  std::optional<nlohmann::json> tun;
  std::optional<bool> allow_lan;
  std::optional<int64_t> mixed_port;
  std::optional<std::string> find_process_mode, mode, log_level;
  std::optional<bool> ipv6, sniffing, tcp_concurrent, unified_delay;
  std::optional<std::string> external_controller, interface_name;
  // Checked values.
  std::optional<process::FindProcessMode> fpm;
  std::optional<tunnel::TunnelMode> tunnel_mode;
  std::optional<log::LogLevel> level;
  std::optional<constant::TUNStack> stack;
};

Result<UpdateParams> DecodeUpdateParams(const std::string& text) {
  UpdateParams p;
  auto j = DecodeObject(text);
  if (!j) return Unexpected(j.error());
  Result<void> r;
  if (r = OptField(*j, "tun", p.tun); !r) return Unexpected(r.error());
  if (p.tun && !p.tun->is_object()) return Unexpected(Error("tun: not an object"));
  if (r = OptField(*j, "allow-lan", p.allow_lan); !r) return Unexpected(r.error());
  if (r = OptField(*j, "mixed-port", p.mixed_port); !r) return Unexpected(r.error());
  if (r = OptField(*j, "find-process-mode", p.find_process_mode); !r) return Unexpected(r.error());
  if (r = OptField(*j, "mode", p.mode); !r) return Unexpected(r.error());
  if (r = OptField(*j, "log-level", p.log_level); !r) return Unexpected(r.error());
  if (r = OptField(*j, "ipv6", p.ipv6); !r) return Unexpected(r.error());
  if (r = OptField(*j, "sniffing", p.sniffing); !r) return Unexpected(r.error());
  if (r = OptField(*j, "tcp-concurrent", p.tcp_concurrent); !r) return Unexpected(r.error());
  if (r = OptField(*j, "external-controller", p.external_controller); !r) {
    return Unexpected(r.error());
  }
  if (r = OptField(*j, "interface-name", p.interface_name); !r) return Unexpected(r.error());
  if (r = OptField(*j, "unified-delay", p.unified_delay); !r) return Unexpected(r.error());
  if (p.find_process_mode) {
    auto m = process::ParseFindProcessMode(*p.find_process_mode);
    if (!m) return Unexpected(m.error());
    p.fpm = *m;
  }
  if (p.mode) {
    auto m = tunnel::ParseTunnelMode(*p.mode);
    if (!m) return Unexpected(m.error());
    p.tunnel_mode = *m;
  }
  if (p.log_level) {
    auto m = log::ParseLogLevel(*p.log_level);
    if (!m) return Unexpected(m.error());
    p.level = *m;
  }
  return p;
}

// The "tun" object: absent members keep their current values.
Result<void> PatchTun(const nlohmann::json& j, config::Tun& tun) {
  config::Tun t = tun;
  if (auto r = Field(j, "enable", t.Enable); !r) return r;
  if (auto r = Field(j, "device", t.Device); !r) return r;
  if (auto it = j.find("stack"); it != j.end() && it->is_string()) {
    auto s = constant::ParseTUNStack(it->get<std::string>());
    if (!s) return Unexpected(s.error());
    t.Stack = *s;
  }
  if (auto r = Field(j, "dns-hijack", t.DNSHijack); !r) return r;
  if (auto r = Field(j, "auto-route", t.AutoRoute); !r) return r;
  if (auto it = j.find("route-address"); it != j.end() && it->is_array()) {
    std::vector<netip::Prefix> prefixes;
    for (const auto& v : *it) {
      if (!v.is_string()) return Unexpected(Error("route-address: not a text"));
      auto p = netip::Prefix::Parse(v.get<std::string>());
      if (!p) return Unexpected(Error("route-address: invalid prefix " + v.get<std::string>()));
      prefixes.push_back(*p);
    }
    t.RouteAddress = std::move(prefixes);
  }
  tun = std::move(t);
  return {};
}

void UpdateConfigLocked(const UpdateParams& p) {
  config::General& g = *g_current->General;
  if (p.mixed_port) g.MixedPort = *p.mixed_port;
  if (p.sniffing) {
    g.Sniffing = *p.sniffing;
    tunnel::SetSniffing(*p.sniffing);
  }
  if (p.fpm) {
    g.FindProcessMode = *p.find_process_mode;
    tunnel::SetFindProcessMode(*p.fpm);
  }
  if (p.tcp_concurrent) {
    g.TCPConcurrent = *p.tcp_concurrent;
    dialer::SetTcpConcurrent(*p.tcp_concurrent);
  }
  if (p.interface_name) {
    g.Interface = *p.interface_name;
    dialer::DefaultInterfaceName().Store(*p.interface_name);
  }
  if (p.unified_delay) {
    g.UnifiedDelay = *p.unified_delay;
    adapter::UnifiedDelay().store(*p.unified_delay);
  }
  if (p.tunnel_mode) {
    g.Mode = *p.mode;
    tunnel::SetMode(*p.tunnel_mode);
  }
  if (p.level) {
    g.LogLevel = *p.level;
    log::SetLevel(*p.level);
  }
  if (p.ipv6) {
    g.IPv6 = *p.ipv6;
    resolver::SetDisableIPv6(!*p.ipv6);
  }
  if (p.external_controller) {
    if (!g_current->Controller) g_current->Controller = std::make_shared<config::Controller>();
    config::Controller& c = *g_current->Controller;
    c.ExternalController = *p.external_controller;
    // The controller moves with the same secret and keeps the configuration's
    // cross-origin settings: an empty origin list would open it to every
    // page; the TLS and local-socket servers stop.
    route::Config rc;
    rc.Addr = c.ExternalController;
    rc.Secret = c.Secret;
    rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
    rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
    route::ReCreateServer(rc);
    route::WaitReCreated();
  }
  if (p.tun) {
    if (auto r = PatchTun(*p.tun, g.Tun); !r) log::Warnln("updateConfig tun: {}", r.error().Message());
  }
  UpdateListenersLocked();
}

void HandleUpdateConfig(Action& a, ActionResult& r) {
  auto p = DecodeUpdateParams(TextData(a));
  if (!p) {
    r.success(p.error().Message());
    return;
  }
  {
    std::lock_guard l(bridgeLock);
    if (g_current && g_current->General) {
      UpdateConfigLocked(*p);
    } else {
      r.success("not set up");
      return;
    }
  }
  r.success("");
}

void HandleGetConfig(Action& a, ActionResult& r) {
  auto bytes = executor::ReadFile(TextData(a));
  if (!bytes) {
    r.error(bytes.error().Message());
    return;
  }
  auto raw = config::UnmarshalRawConfig(*bytes);
  if (!raw) {
    r.error(raw.error().Message());
    return;
  }
  r.success(config::ToJson(*raw));
}

void HandleValidateConfig(Action& a, ActionResult& r) {
  auto bytes = executor::ReadFile(TextData(a));
  if (!bytes) {
    r.success(bytes.error().Message());
    return;
  }
  auto raw = config::UnmarshalRawConfig(*bytes);
  r.success(raw ? std::string() : raw.error().Message());
}

// One proxy entry in the profile's YAML form, built as the profile's proxies
// are (without a name one is lent): "" when it builds, else the error.
void HandleValidateProxy(Action& a, ActionResult& r) {
  auto doc = yaml::Load(TextData(a));
  if (!doc) {
    r.success(doc.error().Message());
    return;
  }
  if (!doc->IsMap() || doc->AsMap().empty()) {
    r.success(std::string("proxy entry is not a mapping"));
    return;
  }
  structure::ValueMap entry = doc->AsMap();
  if (!entry.Find("name")) entry.Set("name", structure::Value(std::string("landing")));
  auto proxy = adapter::ParseProxy(structure::Value(std::move(entry)));
  r.success(proxy ? std::string() : proxy.error().Message());
}

void HandleDeleteFile(Action& a, ActionResult& r) {
  Go([path = TextData(a), r = std::move(r)]() mutable {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
      bool missing = !ec || ec == std::errc::no_such_file_or_directory;
      r.success(missing ? std::string() : fmt::format("lstat {}: {}", path, ec.message()));
      return;
    }
    if (std::filesystem::is_directory(st)) {
      std::filesystem::remove_all(path, ec);
    } else {
      std::filesystem::remove(path, ec);
    }
    r.success(ec ? fmt::format("remove {}: {}", path, ec.message()) : std::string());
  });
}

}  // namespace

void RegisterSetupActions(HandlerTable& t) {
  t.Add("initQuarl", HandleInitQuarl);
  t.Add("setupConfig", HandleSetupConfig);
  t.Add("getIsInit", [](Action&, ActionResult& r) { r.success(g_is_init.load()); });
  t.Add("updateConfig", HandleUpdateConfig);
  t.Add("getConfig", HandleGetConfig);
  t.Add("validateConfig", HandleValidateConfig);
  t.Add("validateProxy", HandleValidateProxy);
  t.Add("deleteFile", HandleDeleteFile);
  t.Add("startListener", [](Action&, ActionResult& r) {
    StartListeners();
    r.success(true);
  });
  t.Add("stopListener", [](Action&, ActionResult& r) {
    StopListeners();
    r.success(true);
  });
  t.Add("shutdown", [](Action&, ActionResult& r) {
    Shutdown();
    r.success(true);
    // The task that answered is the last of this engine's; the pool's
    // threads leave once it ends.
    RetireIdleWorkers();
  });
}

bool IsInit() { return g_is_init.load(); }
bool ListenersRunning() { return g_listeners_running.load(); }

void StartListeners() {
  std::lock_guard l(bridgeLock);
  g_listeners_running.store(true);
  UpdateListenersLocked();
  CloseResolverConnections();
}

void StopListeners() {
  std::lock_guard l(bridgeLock);
  g_listeners_running.store(false);
  hub::StopListeners();
  CloseResolverConnections();
}

void UpdateListeners() { UpdateListenersLocked(); }

void QuickSetup(HostObject object, char* init_params, char* setup_params) {
  Go([object, init_params, setup_params] {
    std::string init = takeCString(init_params);
    std::string setup = takeCString(setup_params);
    if (!InitQuarl(init)) {
      invokeResult(object, "init failed");
      return;
    }
    g_listeners_running.store(true);
    invokeResult(object, SetupConfig(setup));
  });
}

void Shutdown() {
  // The log pump holds a task of its own and delay tests wait on the
  // engine's loops: a stopped core keeps none of them.
  StopProxyActions();
  hub::StopEngine();
  ForceGC();
  g_is_init.store(false);
}

void UpdateDns(std::string servers) {
  Go([servers = std::move(servers)] {
    log::Infoln("[DNS] updateDns {}", servers);
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t comma = servers.find(',', start);
      pieces.push_back(servers.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    dns::UpdateSystemDNS(pieces);
    if (auto r = resolver::DefaultResolver()) {
      r->ClearCache();
      r->ResetConnection();
    }
    dns::SystemDNSResolver()->ClearCache();
    dns::SystemDNSResolver()->ResetConnection();
  });
}

namespace {

// The host's TUN: its callback object and the inbound running on its
// descriptor. Host callbacks hold one unit of `limit`; start and close hold
// all four, so the object is never released while a callback uses it.
struct TunHandler {
  tuninbound::ListenerPtr listener;
  HostObject callback = nullptr;
  std::counting_semaphore<4> limit{4};

  void AcquireAll() {
    for (int i = 0; i < 4; ++i) limit.acquire();
  }
  void ReleaseAll() { limit.release(4); }
  // Hooks removed, inbound closed, host object released.
  void Clear() {
    dialer::SetDefaultSocketHook({});
    process::SetPackageNameHook({});
    if (listener) (void)listener->Close();
    listener.reset();
    if (callback) releaseObject(callback);
    callback = nullptr;
  }
};

std::mutex g_tun_mu;  // serialises TUN start and stop
std::mutex g_tun_handler_mu;
std::shared_ptr<TunHandler> g_tun_handler;

std::shared_ptr<TunHandler> CurrentTun() {
  std::lock_guard l(g_tun_handler_mu);
  return g_tun_handler;
}

void Protect(int fd) {
  auto h = CurrentTun();
  if (!h) return;
  h->limit.acquire();
  if (h->listener) protect(h->callback, fd);
  h->limit.release();
}

std::string ResolveProcess(const net::Socksaddr& source, const net::Socksaddr& target,
                           int32_t protocol) {
  auto h = CurrentTun();
  if (!h) return "";
  h->limit.acquire();
  std::string out;
  if (h->listener) {
    out = resolve_process(h->callback, protocol, source.String().c_str(),
                          target.String().c_str(), -1);
  }
  h->limit.release();
  return out;
}

void StartHandler(const std::shared_ptr<TunHandler>& h, int32_t fd, const std::string& stack,
                  const std::string& address, const std::string& dns) {
  std::lock_guard bl(bridgeLock);
  h->AcquireAll();
  dialer::SetDefaultSocketHook([](const std::string&, const std::string&, int fd) -> Result<void> {
    if (platform::ShouldBlockConnection()) return Unexpected(Error("blocked"));
    Protect(fd);
    return {};
  });
  process::SetPackageNameHook([](const constant::Metadata& m) -> Result<std::string> {
    if (!m.RawSrcAddr || !m.RawDstAddr) return Unexpected(Error("invalid network"));
    int32_t proto = m.NetWork == constant::NetWork::kTCP   ? 6
                    : m.NetWork == constant::NetWork::kUDP ? 17
                                                           : 0;
    return ResolveProcess(*m.RawSrcAddr, *m.RawDstAddr, proto);
  });
  h->listener = coretun::Start(fd, stack, address, dns);
  if (h->listener) {
    log::Infoln("TUN address: {}", h->listener->Address());
  } else {
    h->Clear();
  }
  h->ReleaseAll();
}

// Stops the running TUN; the caller holds g_tun_mu.
void StopTunLocked() {
  auto h = CurrentTun();
  if (!h) return;
  h->AcquireAll();
  h->Clear();
  h->ReleaseAll();
}

}  // namespace

bool StartTun(HostObject object, int32_t fd, char* stack, char* address, char* dns) {
  std::string stack_text = takeCString(stack);
  std::string address_text = takeCString(address);
  std::string dns_text = takeCString(dns);
  {
    // Stop and start under one hold of the lock, so a concurrent start
    // cannot slip in between and leave two devices.
    std::lock_guard l(g_tun_mu);
    StopTunLocked();
    if (fd != 0) {
      auto h = std::make_shared<TunHandler>();
      h->callback = object;
      {
        std::lock_guard hl(g_tun_handler_mu);
        g_tun_handler = h;
      }
      StartHandler(h, fd, stack_text, address_text, dns_text);
    }
  }
  if (ListenersRunning()) {
    CloseResolverConnections();
  } else {
    StartListeners();
  }
  return true;
}

void StopTun() {
  {
    std::lock_guard l(g_tun_mu);
    StopTunLocked();
  }
  if (ListenersRunning()) StopListeners();
}

}  // namespace quarl::bridge
