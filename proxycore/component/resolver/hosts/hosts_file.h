// The operating system's hosts file as a lookup table, re-read only when it
// changes: within 5 s of the last check nothing is read, after that only the
// file's modification time and size are compared before a full parse.
//
//   auto [addrs, canonical] = hosts::LookupStaticHost("Printer.lan");
//   hosts::HostsFile f("/tmp/test-hosts");       // tests use their own file
//   auto hit = f.Lookup("foo.example");
//
// A check of the file takes the lock; between checks each thread looks up
// in the table it saw last, without it.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarl::hosts {

inline constexpr const char* kDefaultHostsPath = "/etc/hosts";

struct StaticHost {
  std::vector<std::string> addrs;  // canonical address texts in file order
  std::string canonical;           // absolute lower-case first name of the line
};

class HostsFile {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HostsFile(std::string path = kDefaultHostsPath,
                     std::function<Clock::time_point()> now = Clock::now);

  // The addresses and canonical name of the host (any letter case; "a.b"
  // and "a.b." are the same name), or nullopt.
  std::optional<StaticHost> Lookup(std::string_view host);
  // Reads another file from the next lookup on.
  void SetPath(std::string path);

 private:
  using Table = std::unordered_map<std::string, StaticHost>;
  void Refresh();

  const uint64_t id_;                  // this reader among all, for threads' copies
  std::atomic<uint64_t> version_{1};  // bumped whenever the table or path changes
  std::mutex mu_;
  std::string path_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<const Table> byname_ = std::make_shared<const Table>();
  Clock::time_point expire_{};
  std::string read_path_;
  std::timespec mtime_{};
  long long size_ = -1;
};

// The process-wide reader of /etc/hosts: (addresses, canonical name), both
// empty when the host is not listed.
std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host);
// Points the process-wide reader at another file (tests, sandboxes).
void SetDefaultPath(std::string path);

// "a.b" -> "a.b."; names that already end in a dot or hold no dot stay.
std::string AbsDomainName(std::string_view name);

}  // namespace quarl::hosts
