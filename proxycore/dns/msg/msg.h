// DNS messages as plain values, and their wire codec.
//
// A Msg is copied with its copy constructor (the resolver's cache hands out
// copies), changed in place and packed again:
//
//   auto m = dns::Unpack(bytes);                 // Result<Msg>; never reads past the end
//   if (!m) return Unexpected(m.error());
//   for (auto& rr : m->answer) rr.ttl = 60;
//   auto wire = dns::Pack(*m);                    // Result<std::vector<uint8_t>>
//
//   dns::Msg q = dns::NewQuery("example.com.", dns::kTypeA);
//
// Names are kept in presentation form ("example.com.", case as received,
// "\." and "\DDD" escapes for odd bytes). Record data is kept as wire bytes
// with every embedded name expanded, so a record can be packed anywhere
// without its compression pointers going stale. Everything read from outside
// is bounds-checked; compression pointers must point backwards, so pointer
// loops cannot be built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kTypeANY = 255;

inline constexpr uint16_t kClassINET = 1;

inline constexpr uint8_t kOpcodeQuery = 0;

inline constexpr uint16_t kRcodeSuccess = 0;
inline constexpr uint16_t kRcodeFormatError = 1;
inline constexpr uint16_t kRcodeServerFailure = 2;
inline constexpr uint16_t kRcodeNameError = 3;
inline constexpr uint16_t kRcodeNotImplemented = 4;
inline constexpr uint16_t kRcodeRefused = 5;

// SVCB/HTTPS service parameter keys.
inline constexpr uint16_t kSvcAlpn = 1;
inline constexpr uint16_t kSvcIPv4Hint = 4;
inline constexpr uint16_t kSvcECH = 5;
inline constexpr uint16_t kSvcIPv6Hint = 6;

inline const Error ErrMsgTruncated = Error::Sentinel("dns: message truncated");
inline const Error ErrBadName = Error::Sentinel("dns: bad domain name");
inline const Error ErrBadPointer = Error::Sentinel("dns: bad compression pointer");
inline const Error ErrBadRdata = Error::Sentinel("dns: bad rdata");

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = kOpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  // Up to 12 bits: the header's 4 bits plus the OPT record's extension.
  uint16_t rcode = kRcodeSuccess;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = kClassINET;

  // ";name\tCLASS\tTYPE": unique per name (case kept), class and type.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

struct RR {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kClassINET;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;  // embedded names uncompressed

  friend bool operator==(const RR&, const RR&) = default;
};

struct Msg {
  Header header;
  bool compress = false;  // compress owner and question names when packing
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  friend bool operator==(const Msg&, const Msg&) = default;
};

// Decodes one message. Fails on any read past the end, a label over 63
// bytes, a name over 255 bytes, a forward or self compression pointer, or
// record data whose embedded names do not fit the record.
Result<Msg> Unpack(std::span<const uint8_t> wire);

// Encodes a message; fails only on names that cannot be written (an empty
// label inside a name, a label over 63 bytes, a name over 255 bytes).
Result<std::vector<uint8_t>> Pack(const Msg& m);
// The same, appending to `out` (which is cleared first); reuses its capacity.
Result<void> PackTo(const Msg& m, std::vector<uint8_t>& out);

// A query for one name and type with recursion desired and a random ID.
Msg NewQuery(std::string_view name, uint16_t qtype);
// Makes `reply` an answer to `request`: ID, opcode, question, response flag,
// and recursion-desired and checking-disabled copied as servers must.
void SetReply(Msg& reply, const Msg& request);
// Like SetReply but also sets the response code.
void SetRcode(Msg& reply, const Msg& request, uint16_t rcode);

// Drops records (additional first, then authority, then answer) until the
// packed message fits `size` bytes, keeping the OPT record; sets the
// truncated flag when answer or authority records had to go.
void Truncate(Msg& m, size_t size);

// Standard mnemonics; "TYPE%d", "CLASS%d" and "RCODE%d" for unknown numbers.
std::string TypeName(uint16_t t);
std::string ClassName(uint16_t c);
std::string RcodeName(uint16_t r);

// "example.com" -> "example.com."; a name already ending in an unescaped dot
// is returned as is.
std::string Fqdn(std::string_view name);
// True when the name ends with an unescaped dot.
bool IsFqdn(std::string_view name);

// Record constructors for the common kinds (name in presentation form).
RR NewA(std::string_view name, uint32_t ttl, const netip::Addr& v4);
RR NewAAAA(std::string_view name, uint32_t ttl, const netip::Addr& v6);
// For CNAME, NS, PTR and the other one-name kinds.
Result<RR> NewNameRR(std::string_view name, uint16_t type, uint32_t ttl, std::string_view target);
// The OPT pseudo-record advertising a UDP payload size.
RR NewOPT(uint16_t udp_size);

// The single domain name held by a CNAME/NS/PTR/DNAME record's data.
std::optional<std::string> RdataName(const RR& rr);

// Wire helpers exposed for record parsers.
// Reads an uncompressed name at `off` inside `data`, advancing `off`.
std::optional<std::string> ReadUncompressedName(std::span<const uint8_t> data, size_t& off);
// Appends the uncompressed wire form of a presentation name.
Result<void> AppendNameWire(std::string_view name, std::vector<uint8_t>& out);

// One service parameter of an SVCB/HTTPS record.
struct SvcParam {
  uint16_t key = 0;
  std::span<const uint8_t> value;  // points into the record's rdata
};
// The parameters of an SVCB/HTTPS record in wire order; nullopt when the
// data is malformed (then no parameter of it is trusted).
std::optional<std::vector<SvcParam>> ParseSvcParams(const RR& rr);

}  // namespace quarl::dns
