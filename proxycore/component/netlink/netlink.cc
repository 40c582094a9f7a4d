#include "proxycore/component/netlink/netlink.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quarl::netlink {

namespace {

// One request under construction: the netlink header, the family header and
// attributes, each aligned.
class Msg {
 public:
  Msg(uint16_t type, uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
    hdr()->nlmsg_len = NLMSG_HDRLEN;
  }
  template <typename T>
  T* Body() {
    Grow(NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(buf_.data() + NLMSG_HDRLEN);
  }
  void Attr(uint16_t type, const void* data, size_t n) {
    size_t at = buf_.size();
    Grow(RTA_ALIGN(RTA_LENGTH(n)));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(n));
    std::memcpy(RTA_DATA(rta), data, n);
  }
  void Attr32(uint16_t type, uint32_t v) { Attr(type, &v, 4); }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  void Grow(size_t n) {
    buf_.resize(buf_.size() + n, 0);
    hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
  }
  std::vector<uint8_t> buf_;
};

Error Errno(std::string_view what, int e) { return Wrap(Error::FromErrno(e), what); }

class Socket {
 public:
  explicit Socket(int groups = 0) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = static_cast<uint32_t>(groups);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

  // Sends and walks the answers: `each` sees every message of a dump; an
  // error message ends with its error.
  Result<void> Do(Msg& m, const std::function<void(const nlmsghdr*)>& each = {}) {
    if (fd_ < 0) return Unexpected(Errno("netlink socket", errno));
    m.hdr()->nlmsg_seq = ++seq_;
    auto& b = m.bytes();
    if (::send(fd_, b.data(), b.size(), 0) < 0) return Unexpected(Errno("netlink send", errno));
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Errno("netlink recv", errno));
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          if (e->error == 0) return {};
          return Unexpected(Errno("netlink", -e->error));
        }
        if (each) each(h);
        if (!(h->nlmsg_flags & NLM_F_MULTI)) return {};
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

void PutAddr(Msg& m, uint16_t type, const netip::Addr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    m.Attr(type, b.data(), 4);
  } else {
    auto b = a.As16();
    m.Attr(type, b.data(), 16);
  }
}

Msg RuleMsg(uint16_t type, uint16_t flags, const Rule& r) {
  Msg m(type, flags);
  auto* f = m.Body<fib_rule_hdr>();
  f->family = static_cast<uint8_t>(r.family);
  f->action = FR_ACT_TO_TBL;
  f->table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  if (r.invert) f->flags |= FIB_RULE_INVERT;
  m.Attr32(FRA_PRIORITY, r.priority);
  m.Attr32(FRA_TABLE, r.table);
  if (r.fwmark != 0) {
    m.Attr32(FRA_FWMARK, r.fwmark);
    m.Attr32(FRA_FWMASK, 0xFFFFFFFF);
  }
  if (r.suppress_prefixlength >= 0) {
    m.Attr32(FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(r.suppress_prefixlength));
  }
  return m;
}

}  // namespace

Result<void> SetLinkUp(int index, uint32_t mtu) {
  Socket s;
  Msg m(RTM_NEWLINK, NLM_F_ACK);
  auto* i = m.Body<ifinfomsg>();
  i->ifi_family = AF_UNSPEC;
  i->ifi_index = index;
  i->ifi_flags = IFF_UP;
  i->ifi_change = IFF_UP;
  if (mtu) m.Attr32(IFLA_MTU, mtu);
  return s.Do(m);
}

Result<void> AddAddress(int index, const netip::Prefix& p) {
  Socket s;
  Msg m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  auto* a = m.Body<ifaddrmsg>();
  a->ifa_family = p.addr().Is4() ? AF_INET : AF_INET6;
  a->ifa_prefixlen = static_cast<uint8_t>(p.bits());
  a->ifa_index = static_cast<uint32_t>(index);
  a->ifa_flags = p.addr().Is4() ? 0 : IFA_F_NODAD;
  PutAddr(m, IFA_LOCAL, p.addr());
  PutAddr(m, IFA_ADDRESS, p.addr());
  return s.Do(m);
}

Result<void> AddRoute(const netip::Prefix& dst, uint32_t table, int oif) {
  Socket s;
  Msg m(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto* r = m.Body<rtmsg>();
  r->rtm_family = dst.addr().Is4() ? AF_INET : AF_INET6;
  r->rtm_dst_len = static_cast<uint8_t>(dst.bits());
  r->rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  r->rtm_protocol = RTPROT_STATIC;
  r->rtm_scope = RT_SCOPE_LINK;
  r->rtm_type = RTN_UNICAST;
  PutAddr(m, RTA_DST, dst.Masked().addr());
  m.Attr32(RTA_TABLE, table);
  m.Attr32(RTA_OIF, static_cast<uint32_t>(oif));
  return s.Do(m);
}

Result<void> AddUnreachableDefault(int family, uint32_t table) {
  Socket s;
  Msg m(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto* r = m.Body<rtmsg>();
  r->rtm_family = static_cast<uint8_t>(family);
  r->rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  r->rtm_protocol = RTPROT_STATIC;
  r->rtm_scope = RT_SCOPE_UNIVERSE;
  r->rtm_type = RTN_UNREACHABLE;
  m.Attr32(RTA_TABLE, table);
  return s.Do(m);
}

Result<void> AddRule(const Rule& r) {
  Socket s;
  Msg m = RuleMsg(RTM_NEWRULE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, r);
  return s.Do(m);
}

Result<void> DelRule(const Rule& r) {
  Socket s;
  Msg m = RuleMsg(RTM_DELRULE, NLM_F_ACK, r);
  return s.Do(m);
}

Result<std::vector<Rule>> ListRules(int family) {
  Socket s;
  Msg m(RTM_GETRULE, NLM_F_DUMP);
  m.Body<fib_rule_hdr>()->family = static_cast<uint8_t>(family);
  std::vector<Rule> out;
  auto r = s.Do(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWRULE) return;
    auto* f = static_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
    Rule rule;
    rule.family = f->family;
    rule.table = f->table;
    rule.invert = (f->flags & FIB_RULE_INVERT) != 0;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(fib_rule_hdr)));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(f) +
                                                   NLMSG_ALIGN(sizeof(fib_rule_hdr)));
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      uint32_t v = 0;
      if (RTA_PAYLOAD(a) >= 4) std::memcpy(&v, RTA_DATA(a), 4);
      switch (a->rta_type) {
        case FRA_PRIORITY: rule.priority = v; break;
        case FRA_TABLE: rule.table = v; break;
        case FRA_FWMARK: rule.fwmark = v; break;
        case FRA_SUPPRESS_PREFIXLEN:
          rule.suppress_prefixlength = static_cast<int>(v);
          if (v == 0xFFFFFFFF) rule.suppress_prefixlength = -1;
          break;
        default: break;
      }
    }
    out.push_back(rule);
  });
  if (!r) return Unexpected(r.error());
  return out;
}

Result<int> DefaultRouteInterface() {
  Socket s;
  Msg m(RTM_GETROUTE, NLM_F_DUMP);
  m.Body<rtmsg>()->rtm_family = AF_INET;
  int found = 0;
  auto r = s.Do(m, [&](const nlmsghdr* h) {
    if (found || h->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    uint32_t table = rt->rtm_table;
    int oif = 0;
    bool gateway = false;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
      if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), 4);
      if (a->rta_type == RTA_GATEWAY) gateway = true;
    }
    if (table == RT_TABLE_MAIN && gateway && oif > 0) found = oif;
  });
  if (!r) return Unexpected(r.error());
  if (!found) return Unexpected(Error("no route to internet"));
  return found;
}

Result<void> RouteMonitor::Start(std::function<void()> on_change) {
  Socket s(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (s.fd() < 0) return Unexpected(Errno("listen network update", errno));
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) return Unexpected(Errno("eventfd", errno));
  sock_ = s.release();
  thread_ = std::thread([fd = sock_, stop = stop_, on_change = std::move(on_change)] {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      int len = static_cast<int>(n);
      bool route = false;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) route = true;
      }
      if (route) on_change();
    }
  });
  return {};
}

void RouteMonitor::Close() {
  if (stop_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (sock_ >= 0) ::close(sock_);
  if (stop_ >= 0) ::close(stop_);
  sock_ = stop_ = -1;
}

}  // namespace quarl::netlink
