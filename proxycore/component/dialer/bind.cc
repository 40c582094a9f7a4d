#include "proxycore/component/dialer/bind.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "proxycore/component/dialer/sockopt.h"
#include "proxycore/component/iface/iface.h"

namespace quarl::dialer {

namespace {

std::atomic<std::shared_ptr<const SocketHook>> g_hook;

// A port text read as at most 16 bits: not a number gives 0, too large 65535.
uint16_t ParsePort(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return 65535;
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v > 65535 ? 65535 : static_cast<uint16_t>(v);
}


}  // namespace

std::shared_ptr<const SocketHook> DefaultSocketHook() { return g_hook.load(); }

void SetDefaultSocketHook(SocketHook hook) {
  g_hook.store(hook ? std::make_shared<const SocketHook>(std::move(hook)) : nullptr);
}

Control BindControl(std::string name) {
  return [name = std::move(name)](const std::string&, const std::string& address,
                                  int fd) -> Result<void> {
    if (auto ap = netip::AddrPort::Parse(address); ap && !ap->addr().IsGlobalUnicast()) return {};
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), name.size()) != 0) {
      return Unexpected(Error::FromErrno(errno));
    }
    return {};
  };
}

Control MarkControl(int64_t mark) {
  return [mark](const std::string&, const std::string&, int fd) -> Result<void> {
    auto value = static_cast<uint32_t>(mark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) {
      return Unexpected(Wrap(Error::FromErrno(errno), "set routing mark"));
    }
    return {};
  };
}

void AddControlToDialer(SocketDialerSettings& s, Control c) {
  SocketDialerSettings prev = s;
  s.control_context = [prev = std::move(prev), c = std::move(c)](
                          const ContextPtr& ctx, const std::string& network,
                          const std::string& address, int fd) -> Result<void> {
    if (auto r = RunControls(prev, ctx, network, address, fd); !r) return r;
    return c(network, address, fd);
  };
}

void AddControlToListenConfig(ListenConfig& lc, Control c) {
  lc.control = [prev = lc.control, c = std::move(c)](const std::string& network,
                                                     const std::string& address,
                                                     int fd) -> Result<void> {
    if (prev) {
      if (auto r = prev(network, address, fd); !r) return r;
    }
    return c(network, address, fd);
  };
}

namespace {
Result<void> HookControl(const std::string& network, const std::string& address, int fd) {
  auto hook = DefaultSocketHook();
  if (!hook) return {};
  return (*hook)(network, address, fd);
}
}  // namespace

void SocketHookToDialer(SocketDialerSettings& s) { AddControlToDialer(s, HookControl); }
void SocketHookToListenConfig(ListenConfig& lc) { AddControlToListenConfig(lc, HookControl); }

void AddrReuseToListenConfig(ListenConfig& lc) {
  AddControlToListenConfig(lc, [](const std::string&, const std::string&, int fd) {
    return sockopt::ReuseControl(fd);
  });
}

Result<void> BindIfaceToDialer(const std::string& name, SocketDialerSettings& s,
                               const std::string&, const netip::Addr&) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return Unexpected(ifc.error());
  AddControlToDialer(s, BindControl((*ifc)->Name));
  return {};
}

Result<std::string> BindIfaceToListenConfig(const std::string& name, ListenConfig& lc,
                                            const std::string&, const std::string& address,
                                            const std::string&) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return Unexpected(ifc.error());
  AddControlToListenConfig(lc, BindControl((*ifc)->Name));
  return address;
}

Result<netip::AddrPort> LookupLocalAddrFromIfaceName(const std::string& name,
                                                     const std::string& network,
                                                     const netip::Addr& dest, uint16_t port) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return Unexpected(ifc.error());
  netip::Addr d = dest.Unmap();
  Result<netip::Prefix> p;
  if (network == "tcp4" || network == "udp4") {
    p = (*ifc)->PickIPv4Addr(d);
  } else if (network == "tcp6" || network == "udp6") {
    p = (*ifc)->PickIPv6Addr(d);
  } else if (d.Is6()) {
    p = (*ifc)->PickIPv6Addr(d);
  } else {
    p = (*ifc)->PickIPv4Addr(d);
  }
  if (!p) return Unexpected(p.error());
  if (!network.starts_with("tcp") && !network.starts_with("udp")) {
    return Unexpected(iface::ErrAddrNotFound);
  }
  return netip::AddrPort(p->addr().WithZone(""), port);
}

Result<void> FallbackBindIfaceToDialer(const std::string& name, SocketDialerSettings& s,
                                       const std::string& network, const netip::Addr& dest) {
  if (!dest.IsGlobalUnicast()) return {};
  uint16_t port = s.local_addr ? s.local_addr->port() : 0;
  auto local = LookupLocalAddrFromIfaceName(name, network, dest, port);
  if (!local) return Unexpected(local.error());
  s.local_addr = *local;
  return {};
}

Result<std::string> FallbackBindIfaceToListenConfig(const std::string& name, ListenConfig&,
                                                    const std::string& network,
                                                    const std::string& address,
                                                    const std::string&) {
  auto hp = netip::SplitHostPort(address);
  uint16_t port = ParsePort(hp ? hp->port : "0");
  auto local = LookupLocalAddrFromIfaceName(name, network, {}, port);
  if (!local) return Unexpected(local.error());
  return local->String();
}

}  // namespace quarl::dialer
