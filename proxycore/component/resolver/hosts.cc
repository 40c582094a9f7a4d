#include "proxycore/component/resolver/hosts.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <unordered_set>

#include "proxycore/component/resolver/hosts/hosts_file.h"

namespace quarl::resolver {
namespace {

std::optional<bool> ParseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

bool EnvDisableSystemHosts() {
  const char* v = std::getenv("DISABLE_SYSTEM_HOSTS");
  return v && ParseBool(v).value_or(false);
}

std::atomic<bool> g_use_system_hosts{true};
std::atomic<bool> g_disable_system_hosts{EnvDisableSystemHosts()};

std::mutex g_hosts_mu;
std::shared_ptr<const Hosts>& HostsSlot() {
  static std::shared_ptr<const Hosts> slot = std::make_shared<Hosts>();
  return slot;
}

Result<netip::Addr> ParseIP(std::string_view text) {
  auto a = netip::Addr::Parse(text);
  if (!a) return Unexpected(Errorf("ParseAddr(\"{}\"): unable to parse IP", text));
  return a->Unmap();
}

}  // namespace

Result<netip::Addr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Unexpected(ErrHostsValueType);
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return IPs[std::uniform_int_distribution<size_t>(0, IPs.size() - 1)(rng)];
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return Unexpected(ErrHostsInvalidDomain);
  return HostValue{true, {}, std::string(domain)};
}

Result<HostValue> NewHostValue(std::string_view value) {
  if (auto a = netip::Addr::Parse(value)) return HostValue{false, {a->Unmap()}, {}};
  return NewHostValueByDomain(value);
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return NewHostValueByDomain("");
  if (values.size() == 1) return NewHostValue(std::string_view(values[0]));
  HostValue v;
  for (const auto& text : values) {
    auto ip = ParseIP(text);
    if (!ip) return Unexpected(ip.error());
    v.IPs.push_back(*ip);
  }
  return v;
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view domain,
                                                        bool is_domain) const {
  if (const auto* node = trie_.Search(domain)) {
    HostValue current = node->Data();
    // Wildcard patterns can make an alias lead back to itself, which no check
    // at load time sees; a name met twice ends the walk.
    std::unordered_set<std::string> visited{trie::ToLowerASCII(domain)};
    for (;;) {
      if (is_domain && current.IsDomain) return {std::move(current), true};
      const auto* next = trie_.Search(current.Domain);
      if (!next) break;
      if (!visited.insert(trie::ToLowerASCII(current.Domain)).second) {
        return {std::move(current), false};
      }
      current = next->Data();
    }
    bool matched = current.IsDomain == is_domain;
    return {std::move(current), matched};
  }
  if (!is_domain && !DisableSystemHosts() && UseSystemHosts()) {
    auto [addrs, canonical] = hosts::LookupStaticHost(domain);
    if (!addrs.empty()) {
      if (auto v = NewHostValue(addrs)) return {std::move(*v), true};
    }
  }
  return {std::nullopt, false};
}

// Every DNS query asks for the table: each thread keeps its own reference,
// renewed when the table changes, so that serving threads share neither the
// lock nor the table's reference count.
std::atomic<uint64_t> g_hosts_generation{1};

std::shared_ptr<const Hosts> DefaultHosts() {
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<const Hosts> mine;
  if (g_hosts_generation.load(std::memory_order_acquire) != seen) {
    std::lock_guard lock(g_hosts_mu);
    auto holder = std::make_shared<std::shared_ptr<const Hosts>>(HostsSlot());
    mine = std::shared_ptr<const Hosts>(holder, holder->get());
    seen = g_hosts_generation.load(std::memory_order_relaxed);
  }
  return mine;
}

void SetDefaultHosts(std::shared_ptr<const Hosts> hosts) {
  if (!hosts) hosts = std::make_shared<Hosts>();
  std::lock_guard lock(g_hosts_mu);
  HostsSlot() = std::move(hosts);
  g_hosts_generation.fetch_add(1, std::memory_order_release);
}

bool UseSystemHosts() { return g_use_system_hosts.load(std::memory_order_relaxed); }
void SetUseSystemHosts(bool on) { g_use_system_hosts.store(on, std::memory_order_relaxed); }
bool DisableSystemHosts() { return g_disable_system_hosts.load(std::memory_order_relaxed); }
void SetDisableSystemHosts(bool on) { g_disable_system_hosts.store(on, std::memory_order_relaxed); }

}  // namespace quarl::resolver
