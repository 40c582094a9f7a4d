// The sniffer dispatcher: decides which connections are sniffed, runs the
// configured sniffers on a connection's first bytes (or wraps a UDP
// session's sender for QUIC), and writes a recovered host name into the
// connection's metadata. Destinations where sniffing keeps failing are
// remembered so that they stop costing a wait.
//
//   auto [d, err] = sniffer::NewDispatcher(config);   // d is usable even on error
//   if (d->Enable()) {
//     bool applied = co_await d->TCPSniff(buffered_conn, metadata);
//     sender = d->UDPSniff(first_packet, sender);
//   }
//
// A dispatcher is read-only after construction except for its skip list,
// which has its own lock; it may serve many connections at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/lru/lru.h"
#include "proxycore/common/net/buffered.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/component/sniffer/sniffer.h"
#include "proxycore/constant/rule.h"
#include "proxycore/constant/tunnel.h"

namespace quarl::sniffer {

inline const Error ErrAllSnifferFailed = Error::Sentinel("all sniffer failed");

// The skip list's bounds.
inline constexpr int64_t kSkipListSize = 128;
inline constexpr int64_t kSkipListAge = 600;  // seconds since the last failure
// A destination is skipped once its failure count is above this.
inline constexpr uint8_t kSkipAfterFailures = 5;
inline constexpr uint8_t kMaxFailureCount = 6;

// The settings of one sniffer kind.
struct SnifferConfig {
  bool OverrideDest = true;  // a sniffed name also replaces the destination
  PortRanges Ports;          // empty: every port
};

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

struct Config {
  bool Enable = false;
  std::map<constant::sniffer::Type, SnifferConfig> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Tests shorten the first-byte wait and swap the skip list's clock.
  struct Options {
    std::chrono::milliseconds read_wait{1000};
    std::function<int64_t()> clock = lru::UnixNow;
  };
  Dispatcher(const Config& config, std::vector<std::pair<constant::sniffer::SnifferPtr,
                                                         SnifferConfig>> sniffers,
             Options options);

  bool Enable() const { return enable_; }

  // Sniffs a new TCP connection before the rule match; true when a sniffed
  // name was applied to `metadata`. Peeked bytes stay in `conn` for the
  // relay. A client that sends nothing within the wait is closed.
  asio::awaitable<bool> TCPSniff(net::BufferedConnPtr conn, constant::MetadataPtr metadata);

  // For the first packet of a UDP session: `sender` itself, or the wrapping
  // sender of a multi-packet sniffer (QUIC) configured for the port.
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                     constant::PacketSenderPtr sender);

  // Whether a connection so described is sniffed at all.
  bool ShouldOverride(const constant::Metadata& m) const;
  // The destination's failure count (0 when unknown or expired).
  uint8_t SkipCount(const constant::Metadata& m);

 private:
  struct Entry {
    constant::sniffer::SnifferPtr sniffer;
    SnifferConfig config;
  };
  asio::awaitable<Result<std::string>> SniffDomain(const net::BufferedConnPtr& conn,
                                                   const constant::Metadata& m);
  void CacheSniffFailed(const constant::Metadata& m);
  bool DomainCanReplace(const std::string& name) const;
  static void ReplaceDomain(constant::Metadata& m, const std::string& name, bool override_dest);

  bool enable_ = false;
  std::vector<Entry> sniffers_;
  std::vector<DomainMatcherPtr> force_domain_;
  std::vector<IpMatcherPtr> skip_src_address_;
  std::vector<IpMatcherPtr> skip_dst_address_;
  std::vector<DomainMatcherPtr> skip_domain_;
  lru::LruCache<netip::AddrPort, uint8_t> skip_list_;
  bool force_dns_mapping_ = false;
  bool parse_pure_ip_ = false;
  std::chrono::milliseconds read_wait_;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

struct NewDispatcherResult {
  DispatcherPtr dispatcher;  // never null
  std::optional<Error> err;
};
// Builds the dispatcher of a configuration. A sniffer kind that cannot be
// made gives an empty, disabled dispatcher together with the error; the
// caller installs it all the same.
NewDispatcherResult NewDispatcher(const Config& config, Dispatcher::Options options = {});

// Whether `name` may stand as a destination: a DNS name of letters, digits,
// "-", "_" and "." with at least one non-digit (IP literals and "." fail).
bool IsValidDomainName(std::string_view name);

}  // namespace quarl::sniffer
