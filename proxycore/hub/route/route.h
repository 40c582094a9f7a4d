// The controller: the running core's HTTP interface (plain TCP, TLS and a
// unix socket), with bearer-secret authentication, JSON answers and chunked
// or WebSocket streams.
//
//   route::Config cfg;
//   cfg.Addr = "127.0.0.1:9788";
//   cfg.Secret = "s3cret";
//   route::ReCreateServer(cfg);          // returns at once; servers start on tasks
//   route::WaitReCreated();              // tests: until the start tasks are done
//   route::ListeningAddrs().plain;       // "127.0.0.1:9788"
//
// Engine parts that are applied by the configuration executor (parsing and
// applying, listener switches, groups, providers' JSON, updaters) are reached
// through a `Backend` that the executor installs with SetBackend.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/utils/ranges.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/constant/provider/provider.h"

namespace quarl::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;  // carried; no server on this platform
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
};

// Closes each kind's current server and starts the configured ones on tasks
// of their own; returns at once.
void ReCreateServer(const Config& cfg);
// The same after `delay` (a reload's answer goes out first on the connection
// the re-creation would close), with the interface folder `ui_path`. A later
// ReCreateServer or Shutdown cancels it, so a stopped controller stays
// stopped.
void ReCreateServerAfter(const Config& cfg, std::string ui_path, std::chrono::milliseconds delay);
// Waits until every start task of earlier ReCreateServer and
// ReCreateServerAfter calls has finished.
void WaitReCreated();
// Closes every server (process end, tests).
void Shutdown();

// The addresses the current servers are bound to; "" for an absent kind.
struct Addrs {
  std::string plain;
  std::string tls;
  std::string unix_path;
};
Addrs ListeningAddrs();

// Sets the web UI folder, resolved against the home directory.
void SetUIPath(std::string_view path);

// The body of PATCH /configs after decoding; absent keys are nullopt. The
// `tun` and `tuic-server` objects are handed over as JSON, merged by the
// listener side into the last settings.
struct ConfigPatch {
  std::optional<int> Port, SocksPort, RedirPort, TProxyPort, MixedPort;
  std::shared_ptr<const nlohmann::json> Tun;
  std::shared_ptr<const nlohmann::json> TuicServer;
  std::optional<std::string> ShadowSocksConfig, VmessConfig;
  std::optional<bool> AllowLan;
  std::optional<std::vector<std::string>> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  std::optional<std::string> BindAddress;
  std::optional<std::string> Mode;          // checked text
  std::optional<std::string> LogLevel;      // checked text
  std::optional<bool> IPv6, Sniffing, TCPConcurrent;
  std::optional<std::string> FindProcessMode;  // checked text
  std::optional<std::string> InterfaceName;
};

// What a group route needs of a proxy's adapter.
struct GroupKind {
  bool group = false;
  bool selectable = false;
};

// Engine entries that arrive with the configuration executor. The defaults
// answer as a core without those parts would.
class Backend {
 public:
  virtual ~Backend() = default;

  // GET /configs: the General record's JSON.
  virtual nlohmann::ordered_json GetGeneral();
  // PATCH /configs after decoding; the listener re-creations and switches.
  virtual void PatchConfigs(const ConfigPatch& patch);
  // PUT /configs: parse then apply; the error text is the answer.
  virtual Result<void> ApplyBytes(const std::string& payload, bool force);
  virtual Result<void> ApplyPath(const std::string& path, bool force);
  virtual Result<void> UpdateGeoDatabases();

  virtual GroupKind KindOf(const constant::Proxy& proxy);
  // Set (force=false) or ForceSet (force=true) on a selectable group.
  virtual Result<void> Select(const constant::ProxyPtr& group, const std::string& name,
                              bool force);
  // Tests every member; member name -> delay for those that answered.
  virtual boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> GroupURLTest(
      ContextPtr ctx, constant::ProxyPtr group, std::string url,
      utils::IntRanges<uint16_t> expected);
  // Remembers a group's choice in the cache file.
  virtual void SetSelected(const std::string& group, const std::string& name);

  virtual nlohmann::ordered_json ProxyProviderJSON(
      const constant::provider::ProxyProviderPtr& p);
  virtual nlohmann::ordered_json RuleProviderJSON(const constant::provider::RuleProviderPtr& p);

  // DNS: whether a default resolver is installed, a query through it, the
  // DoH relay with a reply size limit, fake-IP flush and cache clear.
  virtual bool HasResolver();
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> ExchangeWire(
      ContextPtr ctx, std::vector<uint8_t> query);
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> RelayDnsPacket(
      ContextPtr ctx, std::vector<uint8_t> query, size_t limit);
  virtual Result<void> FlushFakeIP();
  virtual void ClearDNSCache();

  // Process: the executor's shutdown before a restart; whether this is the
  // standalone executable (only it may replace its own image).
  virtual void ShutdownEngine();
  virtual bool Standalone();
  // The new core executable of a channel and its detached Ed25519
  // signature; fails with the updater's message when nothing is newer and
  // `force` is not set. The route verifies before anything is replaced.
  struct Release {
    std::vector<uint8_t> executable;
    std::vector<uint8_t> signature;
  };
  virtual Result<Release> FetchCore(const std::string& channel, bool force);
  virtual Result<void> DownloadUI();
};

void SetBackend(std::shared_ptr<Backend> backend);

// The Ed25519 public key (32 bytes, hex or standard Base64) that a core
// upgrade must be signed with; empty refuses every upgrade.
Result<void> SetUpgradePublicKey(std::string_view key);
std::shared_ptr<Backend> GetBackend();

}  // namespace quarl::route
