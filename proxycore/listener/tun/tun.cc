#include "proxycore/listener/tun/tun.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "proxycore/component/dialer/dialer.h"
#include "proxycore/component/iface/iface.h"
#include "proxycore/component/netlink/netlink.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/dns/system.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/listener/tun/stack/device.h"
#include "proxycore/listener/tun/stack/monitor.h"
#include "proxycore/listener/tun/stack/ping.h"
#include "proxycore/listener/tun/stack/stack.h"
#include "proxycore/log/log.h"

namespace quarl::tuninbound {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool CheckTunName(std::string_view name) {
  if (name.size() <= 4 || !name.starts_with("utun")) return false;
  auto rest = name.substr(4);
  int16_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  return ec == std::errc() && p == rest.data() + rest.size();
}

std::string CalculateInterfaceName() {
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return "utun";
  std::set<int> used;
  for (auto* i = list; i->if_index != 0; ++i) {
    std::string_view n = i->if_name;
    if (!n.starts_with("utun") || n.size() <= 4) continue;
    auto rest = n.substr(4);
    int16_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec == std::errc() && p == rest.data() + rest.size()) used.insert(v);
  }
  ::if_freenameindex(list);
  int k = 0;
  for (int v : used) {
    if (v < 0) continue;
    if (v != k) break;
    ++k;
  }
  return "utun" + std::to_string(k);
}

namespace {

// Go's unsigned literal forms: decimal, 0x, 0o or a leading 0, 0b;
// underscores between digits.
Result<uint32_t> ParseUint32(std::string_view s) {
  auto bad = [&] { return Unexpected(Error(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", s))); };
  std::string t(s);
  int base = 10;
  size_t at = 0;
  if (t.size() > 1 && t[0] == '0') {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[1])));
    if (c == 'x') base = 16, at = 2;
    else if (c == 'o') base = 8, at = 2;
    else if (c == 'b') base = 2, at = 2;
    else base = 8, at = 1;
  }
  std::string digits;
  bool last_us = at > 0;  // "0x_1" is allowed, "1__2" is not
  for (size_t i = at; i < t.size(); ++i) {
    if (t[i] == '_') {
      if (last_us && i != at) return bad();
      last_us = true;
      continue;
    }
    last_us = false;
    digits.push_back(t[i]);
  }
  if (digits.empty() || last_us) return bad();
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > 0xFFFFFFFFull)) {
    return Unexpected(Error(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", s)));
  }
  if (ec != std::errc() || p != digits.data() + digits.size()) return bad();
  return static_cast<uint32_t>(v);
}

template <typename T>
Result<std::vector<Range<T>>> ParseRangeT(std::vector<Range<T>> ranges,
                                          const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    auto colon = text.find(':');
    if (colon == std::string::npos) return Unexpected(Error("missing ':' in range: " + text));
    if (colon == 0) return Unexpected(Error("missing range start: " + text));
    if (colon == text.size() - 1) return Unexpected(Error("missing range end: " + text));
    auto start = ParseUint32(std::string_view(text).substr(0, colon));
    if (!start) return Unexpected(Wrap(start.error(), "parse range start"));
    auto end = ParseUint32(std::string_view(text).substr(colon + 1));
    if (!end) return Unexpected(Wrap(end.error(), "parse range end"));
    ranges.push_back({static_cast<T>(*start), static_cast<T>(*end)});
  }
  return ranges;
}

}  // namespace

Result<std::vector<Range<uint32_t>>> ParseRange32(std::vector<Range<uint32_t>> ranges,
                                                  const std::vector<std::string>& texts) {
  return ParseRangeT(std::move(ranges), texts);
}
Result<std::vector<Range<uint16_t>>> ParseRange16(std::vector<Range<uint16_t>> ranges,
                                                  const std::vector<std::string>& texts) {
  return ParseRangeT(std::move(ranges), texts);
}

Result<std::vector<netip::AddrPort>> ParseDNSHijack(const std::vector<std::string>& entries) {
  std::vector<netip::AddrPort> out;
  for (std::string e : entries) {
    if (auto p = e.find("://"); p != std::string::npos) e = e.substr(p + 3);
    if (auto p = e.find("any"); p != std::string::npos) e.replace(p, 3, "0.0.0.0");
    auto ap = netip::AddrPort::Parse(e);
    if (!ap) {
      return Unexpected(Error(fmt::format("parse dns-hijack url error: invalid address port {}", e)));
    }
    out.push_back(*ap);
  }
  return out;
}

bool ShouldHijackDns(const std::vector<netip::AddrPort>& hijack, const netip::AddrPort& dst) {
  if (dst.addr().IsLoopback() && dst.port() == 53) return true;
  for (const auto& h : hijack) {
    if (h == dst) return true;
    if (h.addr().IsUnspecified() && dst.port() == 53) return true;
  }
  return false;
}

namespace {

bool InPrefixes(const std::vector<netip::Prefix>& ps, const netip::Addr& a) {
  return std::any_of(ps.begin(), ps.end(), [&](const netip::Prefix& p) { return p.Contains(a); });
}

// Hands the stack's traffic to the routing engine, answering hijacked DNS
// itself and deciding each echo flow (local answer or relay).
class Handler final : public tunstack::Handler {
 public:
  Handler(handler::ListenerHandlerPtr bridge, std::vector<netip::AddrPort> dns,
          std::vector<netip::Prefix> inet4, std::vector<netip::Prefix> inet6, bool no_icmp)
      : bridge_(std::move(bridge)),
        dns_(std::move(dns)),
        inet4_(std::move(inet4)),
        inet6_(std::move(inet6)),
        no_icmp_(no_icmp) {}

  Result<void> NewConnection(net::ConnPtr conn, netip::AddrPort source,
                             netip::AddrPort destination) override {
    auto ex = conn->GetExecutor();
    if (!ex) return Unexpected(Error("no executor for the connection"));
    auto bridge = bridge_;
    const bool hijack = ShouldHijackDns(dns_, destination);
    auto task = [](handler::ListenerHandlerPtr bridge, net::ConnPtr conn, netip::AddrPort source,
                   netip::AddrPort destination, bool hijack) -> asio::awaitable<void> {
      if (hijack) {
        log::Debugln("[DNS] hijack tcp:{}", destination.String());
        (void)co_await resolver::RelayDnsConn(Background(), conn, 10s);
      } else {
        handler::InboundMetadata md;
        md.Source = net::Socksaddr::FromAddrPort(source);
        md.Destination = net::Socksaddr::FromAddrPort(destination);
        auto r = co_await bridge->NewConnection(Background(), conn, std::move(md));
        if (!r) bridge->NewError(r.error());
      }
    };
    listener::Spawn(ex, task(std::move(bridge), std::move(conn), source, destination, hijack));
    return {};
  }

  void NewPacket(std::vector<uint8_t> data, netip::AddrPort source, netip::AddrPort destination,
                 net::PacketConnPtr writer) override {
    auto ex = inbound::DefaultExecutor();
    if (!ex) return;
    if (ShouldHijackDns(dns_, destination)) {
      log::Debugln("[DNS] hijack udp:{} from {}", destination.String(), source.String());
      auto relay = [](std::vector<uint8_t> query, netip::AddrPort from,
                      net::PacketConnPtr writer) -> asio::awaitable<void> {
        auto [ctx, cancel] = WithTimeout(Background(), 5s);
        auto answer = co_await resolver::relayDnsPacket(ctx, query, 2048);
        cancel();
        if (!answer) co_return;
        (void)co_await writer->WriteTo(*answer, net::Socksaddr::FromAddrPort(from));
      };
      listener::Spawn(ex, relay(std::move(data), destination, std::move(writer)));
      return;
    }
    handler::InboundMetadata md;
    md.Source = net::Socksaddr::FromAddrPort(source);
    md.Destination = net::Socksaddr::FromAddrPort(destination);
    asio::post(ex, [bridge = bridge_, data = std::move(data), md = std::move(md),
                    writer = std::move(writer)]() mutable {
      bridge->NewPacket(Background(), std::move(data), std::move(md), std::move(writer));
    });
  }

  Result<tunstack::DirectRouteDestinationPtr> PrepareConnection(
      netip::Addr source, netip::Addr destination, tunstack::PacketWriter writer,
      std::chrono::nanoseconds timeout) override {
    bool local = no_icmp_ || InPrefixes(inet4_, destination) || InPrefixes(inet6_, destination);
    if (!local) {
      if (auto e = resolver::DefaultEnhancer(); e && e->IsFakeIP(destination)) local = true;
    }
    if (local) {
      log::Infoln("[ICMP] icmp {} --> {} using fake ping echo", source.String(), destination.String());
      return tunstack::DirectRouteDestinationPtr();
    }
    log::Infoln("[ICMP] icmp {} --> {} using DIRECT", source.String(), destination.String());
    auto d = tunstack::PingDestination::Connect(inbound::DefaultExecutor(),
                                                dialer::ICMPControl(destination), destination,
                                                std::move(writer), timeout);
    if (!d) {
      log::Warnln("[ICMP] failed to connect to {}: {}", destination.String(), d.error().Message());
      return Unexpected(d.error());
    }
    log::Debugln("[ICMP] success connect to {}", destination.String());
    return tunstack::DirectRouteDestinationPtr(*d);
  }

 private:
  handler::ListenerHandlerPtr bridge_;
  std::vector<netip::AddrPort> dns_;
  std::vector<netip::Prefix> inet4_, inet6_;
  bool no_icmp_;
};

// The core's cached interface table as the TUN library sees it.
class DefaultFinder final : public tunstack::InterfaceFinder {
 public:
  Result<void> Update() override {
    iface::FlushCache();
    auto r = iface::Interfaces();
    if (!r) return Unexpected(r.error());
    return {};
  }
  std::vector<iface::InterfacePtr> Interfaces() override {
    std::vector<iface::InterfacePtr> out;
    if (auto all = iface::Interfaces()) {
      for (auto& [name, ifc] : *all) out.push_back(ifc);
    }
    return out;
  }
  Result<iface::InterfacePtr> ByName(const std::string& name) override {
    auto r = iface::ResolveInterface(name);
    if (r || ::if_nametoindex(name.c_str()) == 0) return r;
    // Newer than the cached table.
    if (auto u = Update(); !u) return Unexpected(u.error());
    return iface::ResolveInterface(name);
  }
  Result<iface::InterfacePtr> ByIndex(int64_t index) override {
    auto r = Scan(index);
    char buf[IF_NAMESIZE] = {};
    if (r || index <= 0 || !::if_indextoname(static_cast<unsigned>(index), buf)) return r;
    if (auto u = Update(); !u) return Unexpected(u.error());
    return Scan(index);
  }
  Result<iface::InterfacePtr> ByAddr(const netip::Addr& addr) override {
    return iface::ResolveInterfaceByAddr(addr);
  }

 private:
  static Result<iface::InterfacePtr> Scan(int64_t index) {
    auto all = iface::Interfaces();
    if (!all) return Unexpected(all.error());
    for (auto& [name, ifc] : *all) {
      if (ifc->Index == index) return ifc;
    }
    return Unexpected(iface::ErrIfaceNotFound);
  }
};

// Binds the core's outgoing connections to the interface that leads to
// their destination outside the TUN: the kernel's route for the
// destination as the core's own (marked) sockets see it, so a second card
// or a container bridge is used for its networks, and the default
// interface for everything else.
class DialerFinder final : public dialer::InterfaceFinder {
 public:
  DialerFinder(std::string tun, std::shared_ptr<tunstack::DefaultInterfaceMonitor> m,
               tunstack::InterfaceFinderPtr finder)
      : tun_(std::move(tun)), monitor_(std::move(m)), finder_(std::move(finder)) {}

  std::string FindInterfaceName(const netip::Addr& destination) override {
    const std::string dest = destination.String();
    for (const auto& candidate :
         {destination, netip::Addr::IPv4Unspecified(), netip::Addr::IPv6Unspecified()}) {
      std::string name = DefaultInterfaceName(candidate);
      if (name == tun_) {
        log::Warnln("[TUN] Auto detect interface for {} get same name with tun", dest);
        continue;
      }
      if (!name.empty() && name != "<nil>") {
        log::Debugln("[TUN] Auto detect interface for {} --> {}", dest, name);
        return name;
      }
      log::Warnln("[TUN] Auto detect interface for {} get empty name.", dest);
    }
    log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback",
                dest);
    return "<invalid>";
  }

  // The interface for one address, or "".
  std::string DefaultInterfaceName(const netip::Addr& raw) {
    const netip::Addr addr = raw.Unmap();
    if (addr.IsValid() && !addr.IsUnspecified()) {
      // The route a socket with the core's mark takes: the TUN's table is
      // skipped as it is for the connection itself.
      auto mark = static_cast<uint32_t>(dialer::DefaultRoutingMark().load());
      if (auto index = netlink::RouteInterface(addr, mark)) {
        // The machine's own addresses route through lo: the interface that
        // holds the address is the one to name.
        auto ifc = finder_->ByIndex(*index);
        if (ifc && ((*ifc)->flags & IFF_LOOPBACK) == 0) return (*ifc)->Name;
        if (ifc && addr.IsLoopback()) return (*ifc)->Name;
      }
      if (auto ifc = finder_->ByAddr(addr)) return (*ifc)->Name;
    }
    if (auto ifc = monitor_->DefaultInterface()) return ifc->Name;
    return "";
  }

 private:
  std::string tun_;
  std::shared_ptr<tunstack::DefaultInterfaceMonitor> monitor_;
  tunstack::InterfaceFinderPtr finder_;
};

tunstack::InterfaceFinderPtr& SharedDefaultFinder() {
  static tunstack::InterfaceFinderPtr f = std::make_shared<DefaultFinder>();
  return f;
}

void OnDefaultInterfaceChange(iface::InterfacePtr ifc, int) {
  if (ifc) {
    log::Warnln("[TUN] default interface changed by monitor, => {}", ifc->Name);
  } else {
    log::Errorln("[TUN] default interface lost by monitor");
  }
  iface::FlushCache();
  resolver::ResetConnection();
}

std::string PrefixList(const std::vector<netip::Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) s += " ";
    s += ps[i].String();
  }
  return s + "]";
}

class TunListener final : public Listener {
 public:
  ~TunListener() override { (void)Close(); }

  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    if (!dns_server_ip_.empty()) dns::RemoveSystemDnsBlacklist(dns_server_ip_);
    if (finder_) {
      dialer::InterfaceFinderPtr mine = finder_;
      dialer::DefaultInterfaceFinder().CompareAndSwap(mine, nullptr);
    }
    if (stack_) stack_->Close();
    if (device_) device_->Close();
    if (monitor_) (void)monitor_->Close();
    if (network_) (void)network_->Close();
    if (mark_ != 0) {
      int32_t m = static_cast<int32_t>(mark_);
      dialer::DefaultRoutingMark().compare_exchange_strong(m, 0);
    }
    return {};
  }
  void OnReload() override {
    if (finder_) dialer::DefaultInterfaceFinder().CompareAndSwap(nullptr, finder_);
  }
  listener::Tun Config() const override { return options_; }
  std::string Address() const override { return addr_; }

  listener::Tun options_;
  std::string addr_;
  std::vector<std::string> dns_server_ip_;
  std::shared_ptr<tunstack::Device> device_;
  std::unique_ptr<tunstack::Stack> stack_;
  tunstack::NetworkUpdateMonitorPtr network_;
  std::shared_ptr<tunstack::DefaultInterfaceMonitor> monitor_;
  dialer::InterfaceFinderPtr finder_;
  uint32_t mark_ = 0;
  std::atomic<bool> closed_{false};
};

void Split(const std::vector<netip::Prefix>& all, std::vector<netip::Prefix>& v4,
           std::vector<netip::Prefix>& v6) {
  for (const auto& p : all) {
    if (p.addr().Is4()) v4.push_back(p);
    else if (p.IsValid()) v6.push_back(p);
  }
}

// Recorded only: there is no Android VPN to override here.
bool OverrideAndroidVPN() {
  const char* v = std::getenv("DISABLE_OVERRIDE_ANDROID_VPN");
  if (!v) return true;
  std::string_view t = v;
  return !(t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True");
}

}  // namespace

tunstack::InterfaceFinderPtr DefaultInterfaceFinder() { return SharedDefaultFinder(); }

dialer::InterfaceFinderPtr NewDialerInterfaceFinder(
    std::string tun_name, std::shared_ptr<tunstack::DefaultInterfaceMonitor> monitor) {
  return std::make_shared<DialerFinder>(std::move(tun_name), std::move(monitor),
                                        SharedDefaultFinder());
}

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions,
                        listener::Tun options) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
  }
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;
  if (options.FileDescriptor == 0 && (options.Device.empty() || !CheckTunName(options.Device))) {
    if (!options.Device.empty()) {
      log::Warnln("[TUN] Unsupported tunName({}) in {}, force regenerate by ourselves.",
                  options.Device, "linux");
    }
    options.Device = CalculateInterfaceName();
  }
  if (options.MTU > 65535) return Unexpected(Error("mtu over 65535"));

  tunstack::Options o;
  o.Name = options.Device;
  o.Inet4Address = options.Inet4Address;
  o.Inet6Address = options.Inet6Address;
  o.MTU = options.MTU ? options.MTU : 9000;
  o.GSO = options.GSO;
  o.AutoRoute = options.AutoRoute;
  o.StrictRoute = options.StrictRoute;
  o.IPRoute2TableIndex = options.IPRoute2TableIndex ? static_cast<uint32_t>(options.IPRoute2TableIndex) : 2022;
  o.IPRoute2RuleIndex = options.IPRoute2RuleIndex ? static_cast<uint32_t>(options.IPRoute2RuleIndex) : 9000;
  o.FileDescriptor = static_cast<int>(options.FileDescriptor);
  {
    std::vector<netip::Prefix> route = options.RouteAddress;
    route.insert(route.end(), options.Inet4RouteAddress.begin(), options.Inet4RouteAddress.end());
    route.insert(route.end(), options.Inet6RouteAddress.begin(), options.Inet6RouteAddress.end());
    Split(route, o.Inet4RouteAddress, o.Inet6RouteAddress);
    std::vector<netip::Prefix> ex = options.RouteExcludeAddress;
    ex.insert(ex.end(), options.Inet4RouteExcludeAddress.begin(), options.Inet4RouteExcludeAddress.end());
    ex.insert(ex.end(), options.Inet6RouteExcludeAddress.begin(), options.Inet6RouteExcludeAddress.end());
    Split(ex, o.Inet4RouteExcludeAddress, o.Inet6RouteExcludeAddress);
  }
  const auto udp_timeout =
      options.UDPTimeout ? std::chrono::seconds(options.UDPTimeout) : std::chrono::seconds(300);
  // The routing mark: the configured one, else the redirect output mark.
  uint32_t mark = static_cast<uint32_t>(dialer::DefaultRoutingMark().load());
  if (mark == 0) mark = options.AutoRedirectOutputMark ? options.AutoRedirectOutputMark : 8228;
  o.RouteMark = mark;

  // Carried without effect on this platform, but still checked.
  std::vector<Range<uint32_t>> r32;
  for (auto v : options.IncludeUID) r32.push_back({v, v});
  if (auto r = ParseRange32(r32, options.IncludeUIDRange); !r) {
    return Unexpected(Wrap(r.error(), "parse include_uid_range"));
  }
  r32.clear();
  for (auto v : options.ExcludeUID) r32.push_back({v, v});
  if (auto r = ParseRange32(r32, options.ExcludeUIDRange); !r) {
    return Unexpected(Wrap(r.error(), "parse exclude_uid_range"));
  }
  std::vector<Range<uint16_t>> r16;
  for (auto v : options.ExcludeSrcPort) r16.push_back({v, v});
  if (auto r = ParseRange16(r16, options.ExcludeSrcPortRange); !r) {
    return Unexpected(Wrap(r.error(), "parse exclude_src_port_range"));
  }
  r16.clear();
  for (auto v : options.ExcludeDstPort) r16.push_back({v, v});
  if (auto r = ParseRange16(r16, options.ExcludeDstPortRange); !r) {
    return Unexpected(Wrap(r.error(), "parse exclude_dst_port_range"));
  }

  auto hijack = ParseDNSHijack(options.DNSHijack);
  if (!hijack) return Unexpected(hijack.error());
  std::vector<std::string> dns_server_ip;
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address}) {
    for (const auto& p : *list) {
      auto a = p.addr().Next();
      dns_server_ip.push_back(a.String());
      hijack->push_back({a, 53});
    }
  }

  auto bridge = handler::NewListenerHandler(
      {.Tunnel = tunnel, .Type = constant::Type::kTun, .Additions = additions, .MuxOption = {}});
  if (!bridge) return Unexpected(bridge.error());
  auto h = std::make_shared<Handler>(*bridge, *hijack, options.Inet4Address, options.Inet6Address,
                                     options.DisableICMPForwarding);

  auto l = std::make_shared<TunListener>();
  l->options_ = options;
  auto fail = [&](Error e) -> Result<ListenerPtr> {
    (void)l->Close();
    return Unexpected(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    l->network_ = std::make_shared<tunstack::NetworkUpdateMonitor>();
    if (auto r = l->network_->Start(); !r) {
      return fail(Wrap(r.error(), "start NetworkUpdateMonitor"));
    }
    l->monitor_ = std::make_shared<tunstack::DefaultInterfaceMonitor>(
        l->network_, SharedDefaultFinder(), OverrideAndroidVPN());
    l->monitor_->RegisterCallback(OnDefaultInterfaceChange);
    if (auto r = l->monitor_->Start(); !r) {
      return fail(Wrap(r.error(), "start DefaultInterfaceMonitor"));
    }
    if (options.AutoDetectInterface) {
      auto f = NewDialerInterfaceFinder(options.Device, l->monitor_);
      if (!dialer::DefaultInterfaceFinder().CompareAndSwap(nullptr, f)) {
        return fail(Error("not allowed two tun listener using auto-detect-interface"));
      }
      l->finder_ = f;
    }
  }

  std::vector<netip::Addr> loop4, loop6;
  for (const auto& a : options.LoopbackAddress) (a.Is4() ? loop4 : loop6).push_back(a);
  o.Inet4LoopbackAddress = loop4;
  o.Inet6LoopbackAddress = loop6;

  if (options.AutoRoute && o.FileDescriptor == 0) {
    // The core's own sockets leave by the main table from here on.
    int32_t zero = 0;
    if (dialer::DefaultRoutingMark().compare_exchange_strong(zero, static_cast<int32_t>(mark))) {
      l->mark_ = mark;
    }
  }

  std::string stack_name(constant::String(options.Stack));
  for (char& c : stack_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto kind = tunstack::SelectStack(stack_name, false, o.GSO)) {
    o.Offloads = *kind != tunstack::StackKind::kUserspace;
  }

  auto device = tunstack::Device::Open(o);
  if (!device) return fail(Wrap(device.error(), "configure tun interface"));
  l->device_ = *device;
  l->dns_server_ip_ = dns_server_ip;
  if (!dns_server_ip.empty()) dns::AddSystemDnsBlacklist(dns_server_ip);

  auto stack = tunstack::NewStack(stack_name, *device, h, udp_timeout);
  if (!stack) return fail(stack.error());
  l->stack_ = std::move(*stack);
  if (auto r = l->stack_->Start(); !r) return fail(r.error());

  // Upstream DNS sockets opened before the mark was set would loop through
  // the device: they are reopened.
  if (!options.AutoDetectInterface || l->mark_ != 0) resolver::ResetConnection();

  std::string name = (*device)->name();
  if (options.FileDescriptor > 0) name = fmt::format("{}(fd={})", name, options.FileDescriptor);
  l->addr_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", name,
                         PrefixList(options.Inet4Address), PrefixList(options.Inet6Address), o.MTU,
                         options.AutoRoute, false, constant::String(options.Stack));
  return ListenerPtr(l);
}

}  // namespace quarl::tuninbound
