#include "core/tun/tun.h"

#include <algorithm>
#include <cctype>

#include "proxycore/log/log.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::coretun {

namespace {

std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string p = text.substr(start, comma == std::string::npos ? comma : comma - start);
    auto b = p.find_first_not_of(" \t\r\n");
    auto e = p.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(p.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

Result<listener::Tun> Settings(int fd, const std::string& stack, const std::string& address,
                               const std::string& dns) {
  listener::Tun t;
  t.Enable = true;
  t.AutoDetectInterface = true;
  t.MTU = 9000;
  t.FileDescriptor = fd;
  std::string name = stack;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t.Stack = name == "gvisor"  ? constant::TUNStack::kGvisor
            : name == "mixed" ? constant::TUNStack::kMixed
                              : constant::TUNStack::kSystem;
  for (const auto& piece : Pieces(address)) {
    auto p = netip::Prefix::Parse(piece);
    if (!p) return Unexpected(Errorf("netip.ParsePrefix({:?}): no '/'", piece));
    (p->addr().Is4() ? t.Inet4Address : t.Inet6Address).push_back(*p);
  }
  for (const auto& piece : Pieces(dns)) {
    t.DNSHijack.push_back(piece.find(':') != std::string::npos ? "[" + piece + "]:53"
                                                                : piece + ":53");
  }
  return t;
}

tuninbound::ListenerPtr Start(int fd, const std::string& stack, const std::string& address,
                              const std::string& dns) {
  auto t = Settings(fd, stack, address, dns);
  if (!t) {
    log::Errorln("TUN: {}", t.error().Message());
    return nullptr;
  }
  auto l = tuninbound::New(tunnel::Default(), {}, *t);
  if (!l) {
    log::Errorln("TUN: {}", l.error().Message());
    return nullptr;
  }
  return *l;
}

}  // namespace quarl::coretun
