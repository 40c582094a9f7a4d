#include "proxycore/dns/util.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "proxycore/component/ech/echparser/echparser.h"
#include "proxycore/log/log.h"

namespace quarl::dns {

uint32_t minimalTTL(const std::vector<RR>& records) {
  if (records.empty()) return 0;
  uint32_t m = std::numeric_limits<uint32_t>::max();
  for (const RR& rr : records) m = std::min(m, rr.ttl);
  return m;
}

void updateTTL(std::vector<RR>& records, uint32_t ttl) {
  if (records.empty()) return;
  uint32_t d = minimalTTL(records) - ttl;  // wraps when ttl exceeds the minimum
  for (RR& rr : records) {
    uint32_t v = rr.ttl - d;
    if (v == 0) {
      rr.ttl = 1;
    } else if (v <= rr.ttl) {
      rr.ttl = v;
    }
  }
}

void updateMsgTTL(Msg& m, uint32_t ttl) {
  updateTTL(m.answer, ttl);
  updateTTL(m.ns, ttl);
  updateTTL(m.extra, ttl);
}

void setMsgTTL(Msg& m, uint32_t ttl) {
  for (auto* sec : {&m.answer, &m.ns, &m.extra}) {
    for (RR& rr : *sec) rr.ttl = ttl;
  }
}

void putMsgToCache(dnsCache& cache, const std::string& key, const Question& q, const Msg& reply) {
  if (q.qtype == kTypeTXT && q.name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", q.name);
    return;
  }
  uint32_t ttl;
  if (reply.header.rcode == kRcodeServerFailure) {
    ttl = 5;
  } else {
    ttl = std::numeric_limits<uint32_t>::max();
    bool any = false;
    for (const auto* sec : {&reply.answer, &reply.ns, &reply.extra}) {
      if (sec->empty()) continue;
      ttl = std::min(ttl, minimalTTL(*sec));
      any = true;
    }
    if (!any) ttl = 0;
  }
  if (ttl == 0) return;
  cache.SetWithExpire(key, reply, Clock::now() + std::chrono::seconds(ttl));
}

bool isIPRequest(const Question& q) {
  return q.qclass == kClassINET &&
         (q.qtype == kTypeA || q.qtype == kTypeAAAA || q.qtype == kTypeCNAME);
}

Msg handleMsgWithEmptyAnswer(const Msg& request) {
  Msg m;
  m.header.id = request.header.id;
  m.header.response = true;
  m.header.opcode = request.header.opcode;
  if (request.header.opcode == kOpcodeQuery) {
    m.header.recursion_desired = request.header.recursion_desired;
    m.header.checking_disabled = request.header.checking_disabled;
  }
  m.header.rcode = kRcodeSuccess;
  m.header.authoritative = true;
  m.header.recursion_available = true;
  if (!request.question.empty()) m.question.push_back(request.question[0]);
  return m;
}

std::vector<netip::Addr> msgToIP(const Msg& m) {
  std::vector<netip::Addr> ips;
  for (const RR& rr : m.answer) {
    if (rr.type != kTypeA && rr.type != kTypeAAAA) continue;
    if (rr.rdata.size() == 4) {
      std::array<uint8_t, 4> b;
      std::copy_n(rr.rdata.begin(), 4, b.begin());
      ips.push_back(netip::Addr::From4(b));
    } else if (rr.rdata.size() == 16) {
      std::array<uint8_t, 16> b;
      std::copy_n(rr.rdata.begin(), 16, b.begin());
      ips.push_back(netip::Addr::From16(b).Unmap());
    }
  }
  return ips;
}

std::optional<std::string> echPublicName(std::span<const uint8_t> d) {
  auto list = ech::echparser::ParseECHConfigList(d);
  if (!list || list->empty() || list->front().PublicName.empty()) return std::nullopt;
  const auto& n = list->front().PublicName;
  return std::string(n.begin(), n.end());
}

std::string msgToHTTPSRRInfo(const Msg& m) {
  std::vector<std::string> alpn;
  std::string public_name;
  bool v4hint = false, v6hint = false;
  for (const RR& rr : m.answer) {
    if (rr.type != kTypeHTTPS) continue;
    auto params = ParseSvcParams(rr);
    if (!params) continue;
    for (const SvcParam& p : *params) {
      switch (p.key) {
        case kSvcAlpn:
          if (alpn.empty()) {
            for (size_t i = 0; i < p.value.size();) {
              size_t n = p.value[i];
              if (i + 1 + n > p.value.size()) break;
              alpn.emplace_back(p.value.begin() + i + 1, p.value.begin() + i + 1 + n);
              i += 1 + n;
            }
          }
          break;
        case kSvcECH:
          if (public_name.empty()) {
            if (auto pn = echPublicName(p.value)) public_name = *pn;
          }
          break;
        case kSvcIPv4Hint:
          if (p.value.size() >= 4) v4hint = true;
          break;
        case kSvcIPv6Hint:
          if (p.value.size() >= 16) v6hint = true;
          break;
        default:
          break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back("alpn:" + fmt::format("{}", fmt::join(alpn, ",")));
  if (!public_name.empty()) parts.push_back("pn:" + public_name);
  if (v4hint) parts.emplace_back("ipv4hint");
  if (v6hint) parts.emplace_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string msgToLogString(const Msg& m) {
  uint16_t t = m.question.empty() ? 0 : m.question[0].qtype;
  std::string type = m.question.empty() ? "" : TypeName(t);
  if (t == kTypeHTTPS) return fmt::format("[{}] {}", msgToHTTPSRRInfo(m), type);
  std::string ips;
  for (const auto& ip : msgToIP(m)) {
    if (!ips.empty()) ips.push_back(' ');
    ips += ip.String();
  }
  return fmt::format("[{}] {}", ips, type);
}

}  // namespace quarl::dns
