// Small operations on DNS messages shared by the resolver, the DNS server's
// handlers and the upstream clients: TTL arithmetic, caching a reply,
// empty replies, and the address and log views of a reply.
//
//   dns::updateMsgTTL(reply, seconds_left);     // shift TTLs, never below 1
//   dns::putMsgToCache(cache, key, q, reply);   // stores a copy for its lifetime
//   auto ips = dns::msgToIP(reply);             // A/AAAA of the answer section
//   log::Debugln("[DNS] {} --> {}", name, dns::msgToLogString(reply));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proxycore/common/netip/netip.h"
#include "proxycore/dns/cache.h"
#include "proxycore/dns/msg/msg.h"

namespace quarl::dns {

// The smallest TTL of the records; 0 for none.
uint32_t minimalTTL(const std::vector<RR>& records);
// Shifts all TTLs down by (smallest TTL - ttl) so the smallest becomes ttl;
// a record never drops below 1 and never rises (when ttl exceeds the
// smallest, nothing changes).
void updateTTL(std::vector<RR>& records, uint32_t ttl);
// updateTTL on the answer, authority and additional sections separately.
void updateMsgTTL(Msg& m, uint32_t ttl);
// Every record of the three sections, OPT included, gets ttl.
void setMsgTTL(Msg& m, uint32_t ttl);

// Stores a copy of the reply under key until now + its lifetime: 5 s for
// SERVFAIL, else the smallest TTL of all its records. Nothing is stored for
// a lifetime of 0 or for a TXT question under "_acme-challenge.".
void putMsgToCache(dnsCache& cache, const std::string& key, const Question& q, const Msg& reply);

// Class IN and type A, AAAA or CNAME.
bool isIPRequest(const Question& q);
// An empty NOERROR reply to the request (authoritative, recursion available).
Msg handleMsgWithEmptyAnswer(const Msg& request);

// The addresses of the answer section's A and AAAA records, in order;
// IPv4-mapped IPv6 values come back as IPv4.
std::vector<netip::Addr> msgToIP(const Msg& m);
// "alpn:h3,h2;pn:name;ipv4hint;ipv6hint", only the parts present.
std::string msgToHTTPSRRInfo(const Msg& m);
// "[192.0.2.1 192.0.2.2] A", "[alpn:h2] HTTPS", "[] AAAA".
std::string msgToLogString(const Msg& m);

// The public name of the first configuration of an ECH configuration list;
// nullopt when the list does not parse or holds no configuration.
std::optional<std::string> echPublicName(std::span<const uint8_t> config_list);

}  // namespace quarl::dns
