// The static name table consulted before any DNS upstream: the profile's
// `hosts` section as a domain trie of entries (addresses, or an alias naming
// another domain), backed by the system hosts file when the profile allows.
//
//   trie::DomainTrie<resolver::HostValue> t;
//   t.Insert("+.corp.test", *resolver::NewHostValue("10.0.0.1"));
//   t.Insert("alias.test", *resolver::NewHostValue("corp.test"));
//   resolver::SetDefaultHosts(std::make_shared<resolver::Hosts>(std::move(t)));
//   auto [entry, matched] = resolver::DefaultHosts()->Search("alias.test", false);
//
// A table is never changed once built; the configuration publishes a new one
// whole, and readers keep the snapshot they took.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/component/trie/domain_trie.h"

namespace quarl::resolver {

inline const Error ErrHostsInvalidDomain = Error::Sentinel("invalid domain");
inline const Error ErrHostsValueType = Error::Sentinel("value type is error");

struct HostValue {
  bool IsDomain = false;
  std::vector<netip::Addr> IPs;
  std::string Domain;  // alias target: no leading or trailing dot, at least one dot

  // One of the addresses, picked uniformly; "value type is error" for an alias.
  Result<netip::Addr> RandIP() const;

  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// One text: an IP literal gives an address entry (IPv4-mapped stored as
// IPv4), anything else an alias. Several texts: all must be IP literals.
// No text: "invalid domain".
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
Result<HostValue> NewHostValue(std::string_view value);
// Strips leading and trailing dots; the rest must still hold a dot.
Result<HostValue> NewHostValueByDomain(std::string_view domain);

class Hosts {
 public:
  Hosts() = default;
  explicit Hosts(trie::DomainTrie<HostValue> trie) : trie_(std::move(trie)) {}

  // With is_domain off the caller wants addresses: alias chains are followed
  // to their address entry (matched), an alias whose target is missing comes
  // back unmatched, and a name absent from the table may be answered from the
  // system hosts file. With is_domain on the caller wants an alias: an alias
  // entry comes back matched, an address entry unmatched. A chain that comes
  // back to a name it has already visited ends unmatched.
  std::pair<std::optional<HostValue>, bool> Search(std::string_view domain, bool is_domain) const;

  const trie::DomainTrie<HostValue>& Trie() const { return trie_; }

 private:
  trie::DomainTrie<HostValue> trie_;
};

// The table in force; an empty table until the configuration installs one.
std::shared_ptr<const Hosts> DefaultHosts();
void SetDefaultHosts(std::shared_ptr<const Hosts> hosts);

// The DNS section's `use-system-hosts` (on until configured otherwise).
bool UseSystemHosts();
void SetUseSystemHosts(bool on);

// DISABLE_SYSTEM_HOSTS read once at start as a boolean; not a boolean: off.
bool DisableSystemHosts();
// Overrides the environment's answer (tests).
void SetDisableSystemHosts(bool on);

}  // namespace quarl::resolver
