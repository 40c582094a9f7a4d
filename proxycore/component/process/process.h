// Finds the local process that owns a connection (for the process rule kinds
// and the find-process mode), lets the host application answer with its own
// package name, and measures a process's memory for the statistics.
//
// The lookup reads the kernel's socket tables (sock_diag) and /proc, so it
// blocks: run it on a blocking pool, never on an I/O thread.
//
//   auto info = co_await process::FindProcessNameOn(blocking_pool.get_executor(),
//                                                   "tcp", m->SrcIP, m->SrcPort);
//   if (info) m->ProcessPath = info->path;       // e.g. "/usr/bin/curl"
//   auto mem = process::GetMemoryInfo(getpid());  // {RSS, VMS} in bytes
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/constant/metadata.h"

namespace quarl::process {

inline const Error ErrInvalidNetwork = Error::Sentinel("invalid network");
inline const Error ErrNotFound = Error::Sentinel("process not found");
inline const Error ErrPlatformNotSupport = Error::Sentinel("not support on this platform");
inline const Error ErrInvalidFindProcessMode = Error::Sentinel("invalid find process mode");

// When the outbound choice looks the owning process up.
enum class FindProcessMode : int32_t {
  kStrict = 0,  // only when a rule asks (the default)
  kAlways = 1,  // before the rules, for every connection
  kOff = 2,     // never
};
// "strict", "always", "off"; any other number prints as "strict".
std::string_view String(FindProcessMode mode);
// Case-insensitive "strict", "always" or "off"; else ErrInvalidFindProcessMode.
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);

struct ProcessInfo {
  uint32_t uid = 0;  // the socket owner's user id
  std::string path;  // the executable of the process holding the socket
};

// The process with a socket bound to ip:port on `network` ("tcp" or "udp",
// else ErrInvalidNetwork). For UDP, a socket bound to the unspecified address
// on that port answers when no socket matches the address exactly. An IPv4
// address also matches dual-stack IPv6 sockets. Blocking.
//
// Connected sockets of different processes may share one local address and
// port when they lead to different peers; `peers` lists where the wanted one
// may lead (the connection's destination, the listener it reached), and a
// socket leading to one of them is taken before the others.
Result<ProcessInfo> FindProcessName(std::string_view network, const netip::Addr& ip,
                                    uint16_t port, const std::vector<netip::AddrPort>& peers = {});

// FindProcessName run on `blocking` (a thread pool's executor); resumes on
// the caller's executor.
boost::asio::awaitable<Result<ProcessInfo>> FindProcessNameOn(
    boost::asio::any_io_executor blocking, std::string network, netip::Addr ip, uint16_t port,
    std::vector<netip::AddrPort> peers = {});

// The host application's answer for a connection (e.g. the package that owns
// it on a mobile platform). Installing an empty function removes the hook.
using PackageNameHook = std::function<Result<std::string>(const constant::Metadata&)>;
void SetPackageNameHook(PackageNameHook hook);
// The hook's answer; ErrPlatformNotSupport without a hook.
Result<std::string> FindPackageName(const constant::Metadata& metadata);

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident bytes
  uint64_t VMS = 0;  // virtual bytes
};
// {"rss": ..., "vms": ...}
void to_json(nlohmann::json& j, const MemoryInfoStat& m);
void to_json(nlohmann::ordered_json& j, const MemoryInfoStat& m);

// The memory figure of a process (from /proc/<pid>/statm).
Result<MemoryInfoStat> GetMemoryInfo(int pid);

}  // namespace quarl::process
