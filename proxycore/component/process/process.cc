#include "proxycore/component/process/process.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proxycore/common/net/event.h"

namespace quarl::process {

namespace {

struct SocketRecord {
  netip::Addr addr;
  netip::AddrPort peer;
  uint32_t uid = 0;
  uint32_t inode = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Every socket of one family and protocol whose local port is `port`.
Result<std::vector<SocketRecord>> DumpSockets(int family, int protocol, uint16_t port) {
  Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Unexpected(Error::FromErrno(errno));
  // The kernel answers at once; the limit only guards against a stuck reply.
  timeval tv{2, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<uint8_t>(protocol);
  msg.req.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Unexpected(Error::FromErrno(errno));
  }

  std::vector<SocketRecord> out;
  alignas(nlmsghdr) static thread_local std::array<uint8_t, 32768> buf;
  const uint16_t want_port = htons(port);
  for (;;) {
    ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno));
    }
    if (n == 0) return out;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Unexpected(Error("netlink error"));
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return Unexpected(Error::FromErrno(err->error < 0 ? -err->error : EPROTO));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->id.idiag_sport != want_port) continue;
      SocketRecord r;
      if (d->idiag_family == AF_INET) {
        std::array<uint8_t, 4> a, b;
        std::memcpy(a.data(), d->id.idiag_src, 4);
        std::memcpy(b.data(), d->id.idiag_dst, 4);
        r.addr = netip::Addr::From4(a);
        r.peer = {netip::Addr::From4(b), ntohs(d->id.idiag_dport)};
      } else if (d->idiag_family == AF_INET6) {
        std::array<uint8_t, 16> a, b;
        std::memcpy(a.data(), d->id.idiag_src, 16);
        std::memcpy(b.data(), d->id.idiag_dst, 16);
        r.addr = netip::Addr::From16(a);
        r.peer = {netip::Addr::From16(b), ntohs(d->id.idiag_dport)};
      } else {
        continue;
      }
      r.uid = d->idiag_uid;
      r.inode = d->idiag_inode;
      out.push_back(r);
    }
  }
}

template <typename F>
void ForEachEntry(const std::string& dir, F&& f) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!f(std::string_view(e->d_name))) break;
  }
  closedir(d);
}

std::optional<uint32_t> SocketInode(const std::string& link_path) {
  char target[64];
  ssize_t n = readlink(link_path.c_str(), target, sizeof target);
  if (n <= 0) return std::nullopt;
  std::string_view t(target, static_cast<size_t>(n));
  constexpr std::string_view kPrefix = "socket:[";
  if (t.size() <= kPrefix.size() + 1 || t.substr(0, kPrefix.size()) != kPrefix || t.back() != ']') {
    return std::nullopt;
  }
  uint32_t inode = 0;
  auto digits = t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

bool PidHasSocket(int pid, uint32_t inode) {
  bool found = false;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  ForEachEntry(dir, [&](std::string_view fd) {
    found = SocketInode(dir + "/" + std::string(fd)) == inode;
    return !found;
  });
  return found;
}

// Socket inode to the process holding it. A full /proc scan is costly, so
// the last scan is kept and an entry is checked against its process before
// use; a miss or a stale entry triggers a new scan.
class InodeIndex {
 public:
  std::optional<int> Find(uint32_t inode) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(inode); it != map_.end() && PidHasSocket(it->second, inode)) {
      return it->second;
    }
    Rescan();
    if (auto it = map_.find(inode); it != map_.end()) return it->second;
    return std::nullopt;
  }

 private:
  void Rescan() {
    map_.clear();
    ForEachEntry("/proc", [&](std::string_view name) {
      int pid = 0;
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec != std::errc() || p != name.data() + name.size()) return true;
      std::string dir = "/proc/" + std::string(name) + "/fd";
      ForEachEntry(dir, [&](std::string_view fd) {
        if (auto ino = SocketInode(dir + "/" + std::string(fd))) map_.emplace(*ino, pid);
        return true;
      });
      return true;
    });
  }

  std::mutex mu_;
  std::unordered_map<uint32_t, int> map_;
};

InodeIndex& Index() {
  static InodeIndex index;
  return index;
}

Result<std::string> ExecutablePath(int pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buf;
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Unexpected(Error::FromErrno(errno));
  return std::string(buf.data(), static_cast<size_t>(n));
}

Result<ProcessInfo> Resolve(const SocketRecord& r) {
  // Sockets without an owner (TIME_WAIT and the like) have no inode.
  if (r.inode == 0) return Unexpected(ErrNotFound);
  auto pid = Index().Find(r.inode);
  if (!pid) return Unexpected(ErrNotFound);
  auto path = ExecutablePath(*pid);
  if (!path) return Unexpected(path.error());
  return ProcessInfo{r.uid, std::move(*path)};
}

std::mutex hook_mu;
std::shared_ptr<const PackageNameHook> hook;

}  // namespace

std::string_view String(FindProcessMode mode) {
  switch (mode) {
    case FindProcessMode::kAlways:
      return "always";
    case FindProcessMode::kOff:
      return "off";
    default:
      return "strict";
  }
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "strict") return FindProcessMode::kStrict;
  if (lower == "always") return FindProcessMode::kAlways;
  if (lower == "off") return FindProcessMode::kOff;
  return Unexpected(ErrInvalidFindProcessMode);
}

Result<ProcessInfo> FindProcessName(std::string_view network, const netip::Addr& asked,
                                    uint16_t port, const std::vector<netip::AddrPort>& peers) {
  int protocol;
  if (network == "tcp") {
    protocol = IPPROTO_TCP;
  } else if (network == "udp") {
    protocol = IPPROTO_UDP;
  } else {
    return Unexpected(ErrInvalidNetwork);
  }
  if (!asked.IsValid()) return Unexpected(ErrNotFound);
  const netip::Addr ip = asked.Unmap();
  const bool udp = protocol == IPPROTO_UDP;

  // IPv4 sockets first, then IPv6 ones (where a dual-stack socket shows an
  // IPv4 peer as ::ffff:a.b.c.d).
  std::optional<SocketRecord> fallback;
  std::vector<int> families = ip.Is4() ? std::vector<int>{AF_INET, AF_INET6}
                                       : std::vector<int>{AF_INET6};
  for (int family : families) {
    auto records = DumpSockets(family, protocol, port);
    if (!records) return Unexpected(records.error());
    std::stable_partition(records->begin(), records->end(), [&](const SocketRecord& r) {
      const netip::AddrPort peer(r.peer.addr().Unmap(), r.peer.port());
      return std::any_of(peers.begin(), peers.end(), [&](const netip::AddrPort& p) {
        return netip::AddrPort(p.addr().Unmap(), p.port()) == peer;
      });
    });
    std::optional<SocketRecord> family_fallback;
    for (const auto& r : *records) {
      // A closed socket lingering in TIME_WAIT can share the port with the
      // live one and has no owner: look past it.
      if (r.inode == 0) continue;
      if (r.addr.Unmap() == ip) {
        if (auto info = Resolve(r)) return info;
        continue;
      }
      if (udp && r.addr.IsUnspecified()) family_fallback = r;
    }
    if (family_fallback && !fallback) fallback = family_fallback;
  }
  if (fallback) {
    if (auto info = Resolve(*fallback)) return info;
  }
  return Unexpected(ErrNotFound);
}

boost::asio::awaitable<Result<ProcessInfo>> FindProcessNameOn(
    boost::asio::any_io_executor blocking, std::string network, netip::Addr ip, uint16_t port,
    std::vector<netip::AddrPort> peers) {
  // Named, not a temporary: g++ 12 mishandles the lifetime of lambda
  // temporaries with captures inside a co_await expression.
  auto find = [network = std::move(network), ip, port, peers = std::move(peers)] {
    return FindProcessName(network, ip, port, peers);
  };
  co_return co_await net::RunOn(std::move(blocking), std::move(find));
}

void SetPackageNameHook(PackageNameHook h) {
  auto p = h ? std::make_shared<const PackageNameHook>(std::move(h)) : nullptr;
  std::lock_guard lock(hook_mu);
  hook = std::move(p);
}

Result<std::string> FindPackageName(const constant::Metadata& metadata) {
  std::shared_ptr<const PackageNameHook> h;
  {
    std::lock_guard lock(hook_mu);
    h = hook;
  }
  if (!h) return Unexpected(ErrPlatformNotSupport);
  return (*h)(metadata);
}

void to_json(nlohmann::json& j, const MemoryInfoStat& m) {
  j = nlohmann::json{{"rss", m.RSS}, {"vms", m.VMS}};
}
void to_json(nlohmann::ordered_json& j, const MemoryInfoStat& m) {
  j = nlohmann::ordered_json{{"rss", m.RSS}, {"vms", m.VMS}};
}

Result<MemoryInfoStat> GetMemoryInfo(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  if (!in) return Unexpected(Error::FromErrno(ENOENT));
  if (!(in >> size >> resident)) return Unexpected(Error("malformed statm"));
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return MemoryInfoStat{.RSS = resident * page, .VMS = size * page};
}

}  // namespace quarl::process
