// What the rest of the core expects of providers: sources of proxies (a file,
// an HTTP URL, an inline list, or a group's own proxies) and of rule payloads
// for RULE-SET rules, the vehicle that fetches their content, and the routing
// engine's table of both.
//
//   auto behavior = provider::ParseBehavior(opts.behavior);   // "domain", ...
//   if (!behavior) return Unexpected(behavior.error());
//   for (const auto& [name, p] : tunnel->RuleProviders()) p->Match(*metadata, helper);
//
// Providers are shared by groups, rules and the controller and are called from
// many threads at once; implementations lock what they change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <any>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/callback/callback.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/utils/ranges.h"
#include "proxycore/common/utils/utils.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/constant/rule.h"

namespace quarl::constant::provider {

namespace asio = boost::asio;

enum class ProviderType : int64_t {
  kProxy = 0,
  kRule = 1,
};
// "Proxy", "Rule"; "Unknown" for any other number.
std::string_view String(ProviderType t);

// Where a provider's content comes from; the display name is the
// `vehicleType` of the controller's provider listing.
enum class VehicleType : int64_t {
  kFile = 0,
  kHTTP = 1,
  kCompatible = 2,
  kInline = 3,
};
// "File", "HTTP", "Compatible", "Inline"; "Unknown" for any other number.
std::string_view String(VehicleType t);

// How a rule provider's payload is read.
enum class RuleBehavior : int64_t {
  kDomain = 0,
  kIPCIDR = 1,
  kClassical = 2,
};
// "Domain", "IPCIDR", "Classical"; "Unknown" for any other number.
std::string_view String(RuleBehavior b);
// The one-byte code of the binary rule-set format: 0, 1, 2; 255 otherwise.
uint8_t Byte(RuleBehavior b);
// Exactly "domain", "ipcidr" or "classical" (lower case only); anything else
// fails with "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);

// The file format of a rule provider.
enum class RuleFormat : int64_t {
  kYamlRule = 0,
  kTextRule = 1,
  kPrsRule = 2,  // the core's own binary rule-set format
};
// "YamlRule", "TextRule", "PrsRule"; "Unknown" for any other number.
std::string_view String(RuleFormat f);
// "" and "yaml" give YamlRule, "text" TextRule, "prs" PrsRule (lower case
// only); anything else fails with "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

// The source of a provider's content.
class Vehicle {
 public:
  virtual ~Vehicle() = default;

  struct Content {
    std::vector<uint8_t> bytes;
    utils::HashType hash;  // of `bytes`
  };

  // The local file that holds the content.
  virtual std::string Path() const = 0;
  // The proxy an HTTP vehicle fetches through; "" for a direct fetch.
  virtual std::string Proxy() const = 0;
  // The current content. An HTTP vehicle passes `known` to its server so it
  // sends the content only when it changed.
  virtual asio::awaitable<Result<Content>> Read(ContextPtr ctx, utils::HashType known) = 0;
  virtual VehicleType Type() const = 0;
  // The source URL; "" for a file vehicle.
  virtual std::string Url() const = 0;
  // Stores content in `Path`.
  virtual Result<void> Write(std::span<const uint8_t> content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// What every provider offers.
class Provider {
 public:
  virtual ~Provider() = default;
  // The first load of the content.
  virtual Result<void> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetches and parses the content again.
  virtual Result<void> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

// A provider of proxies.
class ProxyProvider : public Provider {
 public:
  virtual int64_t Count() const = 0;
  // Runs the provider's health check now.
  virtual void HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // The current proxies, in the provider's order.
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Registers the test a group using this provider wants run on its proxies;
  // `interval` in seconds.
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                                       std::string filter, uint64_t interval) = 0;
  // Marks the provider as in use.
  virtual void Touch() = 0;
  // Changes whenever the provider's proxies change.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// A provider of rule payloads.
class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  // Whether `metadata` matches any entry; an IP behaviour may call
  // `helper.ResolveIP`, a classical one either action.
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  // The parsed matcher, for callers that need its concrete kind.
  virtual std::any Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// The routing engine's providers as the provider and rule-set parts see them.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // Emitted with a rule provider whose content changed.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace quarl::constant::provider

QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::provider::ProviderType)
QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::provider::VehicleType)
QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::provider::RuleBehavior)
QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::provider::RuleFormat)
