// What runs the tunnel: the core through libquarl.so in the helper, a fake in
// tests. Calls come one at a time from the daemon's executor.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quarl::tunneld {

namespace asio = boost::asio;

class TunnelRunner {
 public:
  virtual ~TunnelRunner() = default;
  // Starts the tunnel for `uid` with the start options (text by key). Empty
  // on success, else the error text to show.
  virtual asio::awaitable<std::string> Start(uid_t uid, std::map<std::string, std::string> options) = 0;
  virtual asio::awaitable<void> Stop() = 0;
  // A provider message to the running tunnel; the reply text.
  virtual asio::awaitable<std::string> Message(std::string text) = 0;
  // Set by the daemon: the tunnel went down without a stop request, with the
  // failure's text. May be called on any thread.
  std::function<void(std::string)> on_failure;
};

// The per-user folder of the helper (root's, 0700): the core's home while it
// runs for that user, and its statistics day files.
std::string UserStateDir(const std::string& state_dir, uid_t uid);

// The core in this process, started as the tunnel's core (TUN with
// auto-route, DNS hijack and the controller on 127.0.0.1:9688), with the
// GeoIP database of `resource_dir` (empty: none). Makes the guardian process
// (guard.h): call it while the process has one thread.
std::unique_ptr<TunnelRunner> MakeCoreRunner(std::string state_dir, std::string resource_dir);

}  // namespace quarl::tunneld
