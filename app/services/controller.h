// The client of a running core's HTTP controller on the loopback interface:
// one authenticated request, a function per endpoint the application uses,
// and the per-second traffic stream.
//
// Which core it talks to is one value, the port together with that core's
// bearer secret (each core gets its own); a request reads it when it starts.
//
//   ControllerClient ctl(runtime, http);
//   ctl.SetController(9788, secret);
//   auto groups = co_await ctl.FetchProxyGroups();
//   auto stream = ctl.TrafficStream();
//   while (auto item = co_await stream->Next()) { if (!*item) break; ... }
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/services/errors.h"
#include "app/services/http.h"
#include "app/services/runtime.h"
#include "app/services/text.h"
#include "app/services/values.h"

namespace quarl::app {

struct ProxyGroup {
  std::string name;
  std::string type;
  std::string now;
  std::vector<std::string> all;
  bool operator==(const ProxyGroup&) const = default;
};

struct ConnectionsSummary {
  int64_t count = 0;
  int64_t uploadTotal = 0;
  int64_t downloadTotal = 0;
  bool operator==(const ConnectionsSummary&) const = default;
};

// The running profile's proxy-server host names (lower-case), shared by the
// configuration builder (writer) and the connection figures (readers).
class ProxyServerHosts {
 public:
  static ProxyServerHosts& Shared();
  void Replace(std::set<std::string> hosts);
  std::set<std::string> Copy() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> hosts_;
};

struct TrafficSample {
  int64_t up = 0;
  int64_t down = 0;
};

// The /traffic reading: samples in line order until the body ends (nullopt
// from Next), or an error ends it. Destroying or Close() stops the reading at
// once.
class TrafficStream {
 public:
  virtual ~TrafficStream() = default;
  // The next sample, the error that ended the stream, or nullopt at its end.
  virtual asio::awaitable<std::optional<ServiceResult<TrafficSample>>> Next() = 0;
  virtual void Close() = 0;
};

// The parsed /connections answer (done on the I/O thread).
struct ConnectionListing {
  ConnectionsSummary summary;
  std::vector<ConnectionInfo> connections;
};
// Filters a /connections body: hidden connections are the core's own ("Inner")
// and those to a proxy server in use (`proxy_hosts` and the remote destinations
// of proxied connections). Public for the benchmark.
ConnectionListing ParseConnectionListing(std::string_view body, const std::set<std::string>& proxy_hosts,
                                         bool include_hidden, bool keep_list);

class ControllerClient {
 public:
  static constexpr uint16_t kTunnelPort = 9688;
  static constexpr uint16_t kOfflinePort = 9788;

  ControllerClient(Runtime& rt, HttpClient& http);

  // The core requests go to from now on.
  void SetController(uint16_t port, std::string secret);
  uint16_t port() const;

  // The answer as a JSON object (empty for an empty, non-JSON or non-object
  // 2xx body); ApiError "controller METHOD PATH failed" for other statuses;
  // transport failures unchanged.
  asio::awaitable<ServiceResult<Json>> Request(std::string method, std::string path,
                                               std::optional<Json> body = std::nullopt);

  asio::awaitable<ServiceResult<void>> PatchMixedPort(int port);
  asio::awaitable<ServiceResult<void>> PatchAllowLan(bool allowed);
  asio::awaitable<ServiceResult<void>> PatchMode(std::string mode);
  asio::awaitable<ServiceResult<std::vector<ProxyGroup>>> FetchProxyGroups();
  asio::awaitable<ServiceResult<ConnectionsSummary>> FetchConnectionsSummary();
  asio::awaitable<ServiceResult<ConnectionListing>> FetchConnections(bool include_hidden);
  asio::awaitable<ServiceResult<void>> SelectProxy(std::string group, std::string name);
  asio::awaitable<ServiceResult<std::optional<int64_t>>> TestDelay(std::string name, std::string url,
                                                                   int timeout_ms);
  asio::awaitable<ServiceResult<void>> ReloadConfig(std::string config);
  asio::awaitable<ServiceResult<std::vector<RuleEntry>>> FetchRules();

  // Starts reading /traffic at once.
  std::unique_ptr<TrafficStream> OpenTrafficStream();

 private:
  asio::awaitable<ServiceResult<HttpResponse>> Send(std::string method, std::string path,
                                                    std::optional<Json> body);
  std::pair<uint16_t, std::string> Target() const;

  Runtime& rt_;
  HttpClient& http_;
  mutable std::mutex mu_;
  uint16_t port_ = kTunnelPort;
  std::string secret_;
};

// Groups from a /proxies answer, in GLOBAL's order (or by name without GLOBAL).
std::vector<ProxyGroup> ParseProxyGroups(const Json& answer);

}  // namespace quarl::app
