#include "proxycore/component/sniffer/dispatcher.h"

#include "proxycore/log/log.h"

namespace quarl::sniffer {

namespace {

// The skip-list key: an IPv4-mapped destination shares its entry with the
// plain IPv4 form.
netip::AddrPort SkipKey(const constant::Metadata& m) {
  return netip::AddrPort(m.DstIP.IsValid() ? m.DstIP.Unmap() : m.DstIP, m.DstPort);
}

// Failures the network reports (time-outs, resets, a closed socket), as
// opposed to a clean end of stream.
bool IsNetError(const Error& e) { return e.IsTimeout() || e.Code() != 0 || e.Is(ErrClosed); }

bool AnyDomain(const std::vector<DomainMatcherPtr>& ms, std::string_view host) {
  for (const auto& m : ms) {
    if (m && m->MatchDomain(host)) return true;
  }
  return false;
}

bool AnyIp(const std::vector<IpMatcherPtr>& ms, const netip::Addr& ip) {
  for (const auto& m : ms) {
    if (m && m->MatchIp(ip)) return true;
  }
  return false;
}

bool SupportsNetwork(const constant::sniffer::Sniffer& s, constant::NetWork n) {
  return s.SupportNetwork() == n || s.SupportNetwork() == constant::NetWork::kAll;
}

}  // namespace

bool IsValidDomainName(std::string_view s) {
  if (s.empty() || s == ".") return false;
  size_t limit = s.back() == '.' ? 254 : 253;
  if (s.size() > limit) return false;
  bool non_digit = false;
  char last = '.';
  size_t label_len = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_digit = true;
      ++label_len;
    } else if (c >= '0' && c <= '9') {
      ++label_len;
    } else if (c == '-') {
      if (last == '.') return false;
      non_digit = true;
      ++label_len;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      label_len = 0;
    } else {
      return false;
    }
    if (label_len > 63) return false;
    last = c;
  }
  return last != '-' && non_digit;
}

Dispatcher::Dispatcher(const Config& config,
                       std::vector<std::pair<constant::sniffer::SnifferPtr, SnifferConfig>> sniffers,
                       Options options)
    : enable_(config.Enable),
      force_domain_(config.ForceDomain),
      skip_src_address_(config.SkipSrcAddress),
      skip_dst_address_(config.SkipDstAddress),
      skip_domain_(config.SkipDomain),
      skip_list_(lru::WithSize(kSkipListSize), lru::WithAge(kSkipListAge),
                 lru::WithClock(options.clock)),
      force_dns_mapping_(config.ForceDnsMapping),
      parse_pure_ip_(config.ParsePureIp),
      read_wait_(options.read_wait) {
  for (auto& [s, c] : sniffers) sniffers_.push_back({std::move(s), std::move(c)});
}

NewDispatcherResult NewDispatcher(const Config& config, Dispatcher::Options options) {
  std::vector<std::pair<constant::sniffer::SnifferPtr, SnifferConfig>> sniffers;
  // Sniffers are tried in kind order: TLS, HTTP, QUIC.
  for (const auto& [kind, sc] : config.Sniffers) {
    auto s = NewSniffer(kind, sc.Ports);
    if (!s) {
      log::Errorln("Sniffer name[{}] is error", constant::sniffer::String(kind));
      Config empty;
      empty.ForceDnsMapping = false;
      empty.ParsePureIp = false;
      return {std::make_shared<Dispatcher>(empty, decltype(sniffers){}, options), s.error()};
    }
    sniffers.emplace_back(std::move(*s), sc);
  }
  return {std::make_shared<Dispatcher>(config, std::move(sniffers), options), std::nullopt};
}

bool Dispatcher::ShouldOverride(const constant::Metadata& m) const {
  if (AnyIp(skip_dst_address_, m.DstIP)) return false;
  if (AnyIp(skip_src_address_, m.SrcIP)) return false;
  if (m.Host.empty() && parse_pure_ip_) return true;
  if (m.DNSMode == constant::DNSMode::kMapping && force_dns_mapping_) return true;
  return AnyDomain(force_domain_, m.Host);
}

uint8_t Dispatcher::SkipCount(const constant::Metadata& m) {
  auto [count, found] = skip_list_.Get(SkipKey(m));
  return found ? count : 0;
}

asio::awaitable<bool> Dispatcher::TCPSniff(net::BufferedConnPtr conn,
                                           constant::MetadataPtr metadata) {
  constant::Metadata& m = *metadata;
  if (!ShouldOverride(m)) co_return false;

  std::optional<bool> override_dest;
  for (const auto& e : sniffers_) {
    if (SupportsNetwork(*e.sniffer, constant::NetWork::kTCP) && e.sniffer->SupportPort(m.DstPort)) {
      override_dest = e.config.OverrideDest;
      break;
    }
  }
  if (!override_dest) co_return false;

  const bool forced = AnyDomain(force_domain_, m.Host);
  if (!forced) {
    auto [count, found] = skip_list_.Get(SkipKey(m));
    if (found && count > kSkipAfterFailures) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", SkipKey(m).String());
      co_return false;
    }
  }

  auto host = co_await SniffDomain(conn, m);
  if (!host) {
    if (!forced) CacheSniffFailed(m);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]",
                 m.SrcIP.IsValid() ? m.SrcIP.String() : "invalid IP", m.SrcPort, m.String(),
                 m.DstPort);
    co_return false;
  }
  if (!DomainCanReplace(*host)) {
    log::Debugln("[Sniffer] Skip sni[{}]", *host);
    co_return false;
  }
  skip_list_.Delete(SkipKey(m));
  ReplaceDomain(m, *host, *override_dest);
  co_return true;
}

asio::awaitable<Result<std::string>> Dispatcher::SniffDomain(const net::BufferedConnPtr& conn,
                                                              const constant::Metadata& m) {
  for (const auto& e : sniffers_) {
    const auto& s = *e.sniffer;
    if (s.SupportNetwork() != constant::NetWork::kTCP || !s.SupportPort(m.DstPort)) continue;

    (void)conn->SetReadDeadline(net::Clock::now() + read_wait_);
    conn->SetPeeked();
    auto first = co_await conn->Peek(1);
    (void)conn->SetReadDeadline(net::Deadline{});
    if (first.err) {
      if (IsNetError(*first.err)) {
        CacheSniffFailed(m);
        log::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip",
                     m.DstIP.IsValid() ? m.DstIP.String() : "invalid IP", s.Protocol());
        (void)conn->Close();
      }
      co_return Unexpected(*first.err);
    }

    auto peeked = co_await conn->Peek(conn->Buffered());
    if (peeked.err) {
      log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}",
                   m.DstIP.IsValid() ? m.DstIP.String() : "invalid IP", s.Protocol(),
                   *peeked.err);
      continue;
    }
    auto host = s.SniffData(peeked.bytes);
    if (!host) {
      if (auto need = NeedAtLeastLength(host.error())) {
        (void)conn->SetReadDeadline(net::Clock::now() + read_wait_);
        auto more = co_await conn->Peek(*need);
        (void)conn->SetReadDeadline(net::Deadline{});
        if (more.err) {
          log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}",
                       m.DstIP.IsValid() ? m.DstIP.String() : "invalid IP", s.Protocol(),
                       *more.err);
          continue;
        }
        host = s.SniffData(more.bytes);
      }
    }
    if (host && !netip::Addr::Parse(*host)) co_return std::move(*host);
  }
  co_return Unexpected(ErrAllSnifferFailed);
}

void Dispatcher::CacheSniffFailed(const constant::Metadata& m) {
  skip_list_.Compute(SkipKey(m), [](uint8_t count, bool found) {
    uint8_t next = found ? count : 0;
    if (next < kMaxFailureCount) ++next;
    return std::pair<uint8_t, bool>{next, false};
  });
}

bool Dispatcher::DomainCanReplace(const std::string& name) const {
  if (name == "." || !IsValidDomainName(name)) return false;
  return !AnyDomain(skip_domain_, name);
}

void Dispatcher::ReplaceDomain(constant::Metadata& m, const std::string& name,
                               bool override_dest) {
  m.SniffHost = name;
  if (override_dest) {
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]", m.NetWork,
                 m.SourceDetail(), m.RemoteAddress(), m.Host, name);
    m.Host = name;
    m.DstIP = netip::Addr();
  }
  m.DNSMode = constant::DNSMode::kNormal;
}

constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) {
  auto metadata = packet->Metadata();
  if (!metadata || !ShouldOverride(*metadata)) return sender;
  for (const auto& e : sniffers_) {
    if (!SupportsNetwork(*e.sniffer, constant::NetWork::kUDP) ||
        !e.sniffer->SupportPort(metadata->DstPort)) {
      continue;
    }
    if (auto multi = std::dynamic_pointer_cast<constant::sniffer::MultiPacketSniffer>(e.sniffer)) {
      bool override_dest = e.config.OverrideDest;
      auto self = shared_from_this();
      return multi->WrapperSender(
          std::move(sender), [self, override_dest](const constant::MetadataPtr& m,
                                                   const std::string& host) {
            if (!m) return;
            if (!self->DomainCanReplace(host)) {
              log::Debugln("[Sniffer] Skip sni[{}]", host);
              return;
            }
            ReplaceDomain(*m, host, override_dest);
          });
    }
    if (auto host = e.sniffer->SniffData(packet->Data())) {
      if (DomainCanReplace(*host)) {
        ReplaceDomain(*metadata, *host, e.config.OverrideDest);
      } else {
        log::Debugln("[Sniffer] Skip sni[{}]", *host);
      }
      break;
    }
  }
  return sender;
}

}  // namespace quarl::sniffer
