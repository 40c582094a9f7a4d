// The optional NTP service: measures the clock offset against an NTP server
// once at start and then every interval, stores it for `ntp::Now`, and on
// request also sets the system clock.
//
//   ntp::ReCreateNTPService("time.example.org:123", 30, "", false);  // on
//   ntp::ReCreateNTPService("", 0, "", false);                       // off
//
// `Exchange` is the SNTP client the service uses; it can be called on its own.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/proxydialer/proxydialer.h"
#include "proxycore/ntp/ntp.h"

namespace quarl::ntp {

namespace asio = boost::asio;

struct Response {
  TimePoint time;  // the server's transmit time
  Offset clock_offset;  // server clock minus local clock
};

// One SNTP request and answer over `dialer`, bounded by `timeout` and `ctx`.
// A server given by name is resolved locally when `resolve_locally` is set
// (direct dialing); otherwise the name goes to the dialer's connection.
asio::awaitable<Result<Response>> Exchange(ContextPtr ctx, proxydialer::ToolkitDialer& dialer,
                                           net::Socksaddr server, bool resolve_locally,
                                           std::chrono::milliseconds timeout);

// Go-style short duration text: "2s", "1.5s", "250ms", "2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(net::Socksaddr server, proxydialer::ToolkitDialerPtr dialer, bool direct,
          std::chrono::nanoseconds interval, bool sync_system_time);
  ~Service();
  void Start();
  void Stop();

 private:
  asio::awaitable<void> Loop();
  asio::awaitable<Result<void>> Update();

  net::Socksaddr server_;
  proxydialer::ToolkitDialerPtr dialer_;
  bool direct_;
  std::chrono::nanoseconds interval_;
  bool sync_system_time_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  // The offset this service stored last, so that its end resets only its own.
  Offset stored_{0};
  bool has_stored_ = false;
  asio::io_context io_;
  std::thread thread_;
};

// Stops the current service (every time, even a stopped one) and, with a
// server and a positive interval, starts a new one.
void ReCreateNTPService(std::string server, int64_t interval_minutes, std::string dialer_proxy,
                        bool write_to_system);

namespace internal {
// The direct dialer used without a dialer proxy (the core's dialer once it is
// set up; a plain UDP socket dialer until then).
void SetDirectDialer(proxydialer::DialerPtr dialer);
// Replaces settimeofday(2) (tests).
void SetSetTimeOfDay(std::function<int(const timeval&)> fn);
}  // namespace internal

}  // namespace quarl::ntp
