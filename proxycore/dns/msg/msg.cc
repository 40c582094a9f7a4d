#include "proxycore/dns/msg/msg.h"

#include <array>
#include <random>

#include <fmt/format.h>

namespace quarl::dns {
namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;

uint16_t Get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
uint32_t Get32(std::span<const uint8_t> b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 |
         uint32_t{b[off + 3]};
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void AppendLabelText(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t c : label) {
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7e) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Reads a possibly compressed name of `msg` starting at `off`. Every pointer
// must point below the start of the stretch being read, so each jump lands
// strictly lower than the one before and no loop can be built.
Result<std::string> ReadName(std::span<const uint8_t> msg, size_t& off, size_t end) {
  std::string out;
  size_t pos = off;
  size_t floor = off;  // start of the stretch being read
  size_t wire_len = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= (jumped ? msg.size() : end)) return Unexpected(ErrMsgTruncated);
    uint8_t c = msg[pos];
    if ((c & 0xC0) == 0xC0) {
      if (pos + 1 >= (jumped ? msg.size() : end)) return Unexpected(ErrMsgTruncated);
      size_t target = static_cast<size_t>(c & 0x3F) << 8 | msg[pos + 1];
      if (target >= floor) return Unexpected(ErrBadPointer);
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = floor = target;
      continue;
    }
    if (c & 0xC0) return Unexpected(ErrBadName);  // 0x40/0x80 label kinds are obsolete
    if (c == 0) {
      if (!jumped) off = pos + 1;
      if (out.empty()) out = ".";
      return out;
    }
    wire_len += c + 1;
    if (wire_len + 1 > kMaxNameWire) return Unexpected(ErrBadName);
    size_t stop = jumped ? msg.size() : end;
    if (pos + 1 + c > stop) return Unexpected(ErrMsgTruncated);
    AppendLabelText(out, msg.subspan(pos + 1, c));
    out.push_back('.');
    pos += 1 + c;
  }
}

// Record types whose data holds names that senders may compress; the layout
// lists fixed-size fields as byte counts and names as -1.
std::span<const int> NameLayout(uint16_t type) {
  static constexpr int kOne[] = {-1};
  static constexpr int kTwo[] = {-1, -1};
  static constexpr int kSoa[] = {-1, -1, 20};
  static constexpr int kPrefName[] = {2, -1};
  static constexpr int kSrv[] = {6, -1};
  static constexpr int kPx[] = {2, -1, -1};
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 12:
    case 39:
      return kOne;
    case 6:
      return kSoa;
    case 14:
    case 17:
      return kTwo;
    case 15:
    case 18:
    case 21:
    case 36:
      return kPrefName;
    case 33:
      return kSrv;
    case 26:
      return kPx;
    default:
      return {};
  }
}

Result<void> ReadRdata(std::span<const uint8_t> msg, size_t off, size_t len, uint16_t type,
                       std::vector<uint8_t>& rdata) {
  auto layout = NameLayout(type);
  if (layout.empty() || len == 0) {
    rdata.assign(msg.begin() + off, msg.begin() + off + len);
    return {};
  }
  size_t end = off + len;
  rdata.reserve(len + 16);
  for (int part : layout) {
    if (part < 0) {
      auto name = ReadName(msg, off, end);
      if (!name) return Unexpected(ErrBadRdata);
      if (auto r = AppendNameWire(*name, rdata); !r) return r;
    } else {
      if (off + part > end) return Unexpected(ErrBadRdata);
      rdata.insert(rdata.end(), msg.begin() + off, msg.begin() + off + part);
      off += part;
    }
  }
  if (off != end) return Unexpected(ErrBadRdata);
  return {};
}

Result<void> ReadRRs(std::span<const uint8_t> msg, size_t& off, uint16_t count,
                     std::vector<RR>& out) {
  // Each record takes at least 11 bytes; refuse counts the message cannot hold
  // before reserving memory for them.
  if (count > (msg.size() - off) / 11) return Unexpected(ErrMsgTruncated);
  out.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    RR rr;
    auto name = ReadName(msg, off, msg.size());
    if (!name) return Unexpected(name.error());
    rr.name = std::move(*name);
    if (off + 10 > msg.size()) return Unexpected(ErrMsgTruncated);
    rr.type = Get16(msg, off);
    rr.cls = Get16(msg, off + 2);
    rr.ttl = Get32(msg, off + 4);
    size_t len = Get16(msg, off + 8);
    off += 10;
    if (off + len > msg.size()) return Unexpected(ErrMsgTruncated);
    if (auto r = ReadRdata(msg, off, len, rr.type, rr.rdata); !r) return Unexpected(r.error());
    off += len;
    out.push_back(std::move(rr));
  }
  return {};
}

// Suffixes of names already written, for compression. Views point into the
// names of the message being packed, which outlive the packing.
struct CompressionTable {
  struct Entry {
    std::string_view suffix;
    uint16_t offset;
    uint16_t wire_len;  // uncompressed length of the suffix, root byte included
  };
  static constexpr size_t kMax = 64;
  std::array<Entry, kMax> entries;
  size_t size = 0;

  const Entry* Find(std::string_view s) const {
    for (size_t i = 0; i < size; ++i) {
      if (entries[i].suffix == s) return &entries[i];
    }
    return nullptr;
  }
};

// Parses one label of a presentation name starting at `i`; leaves `i` after
// the label's terminating dot (or at the end). Returns false on bad escapes.
bool NextLabel(std::string_view name, size_t& i, std::array<uint8_t, 256>& buf, size_t& len) {
  len = 0;
  while (i < name.size()) {
    char c = name[i];
    if (c == '.') {
      ++i;
      return true;
    }
    uint8_t byte;
    if (c == '\\') {
      if (i + 1 >= name.size()) return false;
      char d = name[i + 1];
      if (d >= '0' && d <= '9') {
        if (i + 3 >= name.size()) return false;
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          char e = name[i + k];
          if (e < '0' || e > '9') return false;
          v = v * 10 + (e - '0');
        }
        if (v > 255) return false;
        byte = static_cast<uint8_t>(v);
        i += 4;
      } else {
        byte = static_cast<uint8_t>(d);
        i += 2;
      }
    } else {
      byte = static_cast<uint8_t>(c);
      ++i;
    }
    if (len >= buf.size()) return false;
    buf[len++] = byte;
  }
  return true;
}

Result<void> WriteName(std::string_view name, std::vector<uint8_t>& out, CompressionTable* table) {
  if (name.empty()) return Unexpected(ErrBadName);
  if (name == ".") {
    out.push_back(0);
    return {};
  }
  std::array<uint8_t, 256> buf;
  size_t i = 0;
  size_t wire_len = 0;
  // Pending table entries get their wire length once the whole name is known.
  std::array<std::pair<size_t, size_t>, 128> pending;  // (entry index, wire_len at start)
  size_t npending = 0;
  auto finish = [&](size_t total) -> Result<void> {
    if (total > kMaxNameWire) return Unexpected(ErrBadName);
    for (size_t k = 0; k < npending; ++k) {
      table->entries[pending[k].first].wire_len = static_cast<uint16_t>(total - pending[k].second);
    }
    return {};
  };
  while (i < name.size()) {
    std::string_view suffix = name.substr(i);
    if (table) {
      if (const auto* e = table->Find(suffix)) {
        Put16(out, static_cast<uint16_t>(0xC000 | e->offset));
        return finish(wire_len + e->wire_len);
      }
      if (out.size() < 0x4000 && table->size < CompressionTable::kMax && npending < 128) {
        pending[npending++] = {table->size, wire_len};
        table->entries[table->size++] = {suffix, static_cast<uint16_t>(out.size()), 0};
      }
    }
    size_t len;
    if (!NextLabel(name, i, buf, len)) return Unexpected(ErrBadName);
    if (len == 0 || len > kMaxLabel) return Unexpected(ErrBadName);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), buf.begin(), buf.begin() + len);
    wire_len += len + 1;
    if (wire_len > kMaxNameWire) return Unexpected(ErrBadName);
  }
  out.push_back(0);
  return finish(wire_len + 1);
}

// The extended response code lives in the first OPT record only.
Result<void> WriteRRs(const std::vector<RR>& rrs, std::vector<uint8_t>& out,
                      CompressionTable* table, uint16_t rcode_hi, bool& opt_done) {
  for (const RR& rr : rrs) {
    if (auto r = WriteName(rr.name, out, table); !r) return r;
    Put16(out, rr.type);
    Put16(out, rr.cls);
    uint32_t ttl = rr.ttl;
    if (rr.type == kTypeOPT && !opt_done) {
      ttl = (ttl & 0x00FFFFFF) | uint32_t{rcode_hi} << 24;
      opt_done = true;
    }
    Put32(out, ttl);
    if (rr.rdata.size() > 0xFFFF) return Unexpected(ErrBadRdata);
    Put16(out, static_cast<uint16_t>(rr.rdata.size()));
    out.insert(out.end(), rr.rdata.begin(), rr.rdata.end());
  }
  return {};
}

}  // namespace

std::string Question::String() const {
  return fmt::format(";{}\t{}\t{}", name, ClassName(qclass), TypeName(qtype));
}

Result<Msg> Unpack(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderLen) return Unexpected(ErrMsgTruncated);
  Msg m;
  Header& h = m.header;
  h.id = Get16(wire, 0);
  uint16_t flags = Get16(wire, 2);
  h.response = flags & 0x8000;
  h.opcode = static_cast<uint8_t>(flags >> 11 & 0xF);
  h.authoritative = flags & 0x0400;
  h.truncated = flags & 0x0200;
  h.recursion_desired = flags & 0x0100;
  h.recursion_available = flags & 0x0080;
  h.zero = flags & 0x0040;
  h.authenticated_data = flags & 0x0020;
  h.checking_disabled = flags & 0x0010;
  h.rcode = flags & 0xF;
  uint16_t qd = Get16(wire, 4), an = Get16(wire, 6), ns = Get16(wire, 8), ar = Get16(wire, 10);
  size_t off = kHeaderLen;
  if (qd > (wire.size() - off) / 5) return Unexpected(ErrMsgTruncated);
  m.question.reserve(qd);
  for (uint16_t i = 0; i < qd; ++i) {
    auto name = ReadName(wire, off, wire.size());
    if (!name) return Unexpected(name.error());
    if (off + 4 > wire.size()) return Unexpected(ErrMsgTruncated);
    m.question.push_back({std::move(*name), Get16(wire, off), Get16(wire, off + 2)});
    off += 4;
  }
  if (auto r = ReadRRs(wire, off, an, m.answer); !r) return Unexpected(r.error());
  if (auto r = ReadRRs(wire, off, ns, m.ns); !r) return Unexpected(r.error());
  if (auto r = ReadRRs(wire, off, ar, m.extra); !r) return Unexpected(r.error());
  for (const RR& rr : m.extra) {
    if (rr.type == kTypeOPT) {
      h.rcode |= static_cast<uint16_t>((rr.ttl >> 24) << 4);
      break;
    }
  }
  return m;
}

Result<void> PackTo(const Msg& m, std::vector<uint8_t>& out) {
  out.clear();
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.ns.size() > 0xFFFF ||
      m.extra.size() > 0xFFFF) {
    return Unexpected(Error("dns: too many records"));
  }
  const Header& h = m.header;
  out.reserve(512);
  Put16(out, h.id);
  uint16_t flags = static_cast<uint16_t>(h.opcode & 0xF) << 11 | (h.rcode & 0xF);
  if (h.response) flags |= 0x8000;
  if (h.authoritative) flags |= 0x0400;
  if (h.truncated) flags |= 0x0200;
  if (h.recursion_desired) flags |= 0x0100;
  if (h.recursion_available) flags |= 0x0080;
  if (h.zero) flags |= 0x0040;
  if (h.authenticated_data) flags |= 0x0020;
  if (h.checking_disabled) flags |= 0x0010;
  Put16(out, flags);
  Put16(out, static_cast<uint16_t>(m.question.size()));
  Put16(out, static_cast<uint16_t>(m.answer.size()));
  Put16(out, static_cast<uint16_t>(m.ns.size()));
  Put16(out, static_cast<uint16_t>(m.extra.size()));
  CompressionTable table;
  CompressionTable* t = m.compress ? &table : nullptr;
  for (const Question& q : m.question) {
    if (auto r = WriteName(q.name, out, t); !r) return r;
    Put16(out, q.qtype);
    Put16(out, q.qclass);
  }
  uint16_t hi = static_cast<uint16_t>(h.rcode >> 4);
  bool not_here = true;  // an OPT outside the additional section is kept as is
  if (auto r = WriteRRs(m.answer, out, t, hi, not_here); !r) return r;
  if (auto r = WriteRRs(m.ns, out, t, hi, not_here); !r) return r;
  bool opt_done = false;
  return WriteRRs(m.extra, out, t, hi, opt_done);
}

Result<std::vector<uint8_t>> Pack(const Msg& m) {
  std::vector<uint8_t> out;
  if (auto r = PackTo(m, out); !r) return Unexpected(r.error());
  return out;
}

Msg NewQuery(std::string_view name, uint16_t qtype) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  Msg m;
  m.header.id = static_cast<uint16_t>(rng());
  m.header.recursion_desired = true;
  m.question.push_back({Fqdn(name), qtype, kClassINET});
  return m;
}

void SetReply(Msg& reply, const Msg& request) {
  reply.header.id = request.header.id;
  reply.header.response = true;
  reply.header.opcode = request.header.opcode;
  if (request.header.opcode == kOpcodeQuery) {
    reply.header.recursion_desired = request.header.recursion_desired;
    reply.header.checking_disabled = request.header.checking_disabled;
  }
  reply.header.rcode = kRcodeSuccess;
  reply.question.clear();
  if (!request.question.empty()) reply.question.push_back(request.question[0]);
}

void SetRcode(Msg& reply, const Msg& request, uint16_t rcode) {
  SetReply(reply, request);
  reply.header.rcode = rcode;
}

void Truncate(Msg& m, size_t size) {
  std::vector<uint8_t> buf;
  auto fits = [&] { return PackTo(m, buf).has_value() && buf.size() <= size; };
  if (fits()) return;
  // Additional records go first, but the OPT record stays: it tells the
  // client the size it may ask for next time.
  for (size_t i = m.extra.size(); i-- > 0;) {
    if (m.extra[i].type == kTypeOPT) continue;
    m.extra.erase(m.extra.begin() + static_cast<ptrdiff_t>(i));
    if (fits()) return;
  }
  while (!m.ns.empty()) {
    m.ns.pop_back();
    m.header.truncated = true;
    if (fits()) return;
  }
  while (!m.answer.empty()) {
    m.answer.pop_back();
    m.header.truncated = true;
    if (fits()) return;
  }
}

std::string TypeName(uint16_t t) {
  switch (t) {
    case 1:
      return "A";
    case 2:
      return "NS";
    case 5:
      return "CNAME";
    case 6:
      return "SOA";
    case 12:
      return "PTR";
    case 13:
      return "HINFO";
    case 15:
      return "MX";
    case 16:
      return "TXT";
    case 17:
      return "RP";
    case 18:
      return "AFSDB";
    case 28:
      return "AAAA";
    case 29:
      return "LOC";
    case 33:
      return "SRV";
    case 35:
      return "NAPTR";
    case 39:
      return "DNAME";
    case 41:
      return "OPT";
    case 43:
      return "DS";
    case 44:
      return "SSHFP";
    case 46:
      return "RRSIG";
    case 47:
      return "NSEC";
    case 48:
      return "DNSKEY";
    case 50:
      return "NSEC3";
    case 52:
      return "TLSA";
    case 64:
      return "SVCB";
    case 65:
      return "HTTPS";
    case 99:
      return "SPF";
    case 251:
      return "IXFR";
    case 252:
      return "AXFR";
    case 255:
      return "ANY";
    case 256:
      return "URI";
    case 257:
      return "CAA";
    default:
      return fmt::format("TYPE{}", t);
  }
}

std::string ClassName(uint16_t c) {
  switch (c) {
    case 1:
      return "IN";
    case 3:
      return "CH";
    case 4:
      return "HS";
    case 254:
      return "NONE";
    case 255:
      return "ANY";
    default:
      return fmt::format("CLASS{}", c);
  }
}

std::string RcodeName(uint16_t r) {
  switch (r) {
    case 0:
      return "NOERROR";
    case 1:
      return "FORMERR";
    case 2:
      return "SERVFAIL";
    case 3:
      return "NXDOMAIN";
    case 4:
      return "NOTIMP";
    case 5:
      return "REFUSED";
    case 6:
      return "YXDOMAIN";
    case 7:
      return "YXRRSET";
    case 8:
      return "NXRRSET";
    case 9:
      return "NOTAUTH";
    case 10:
      return "NOTZONE";
    case 16:
      return "BADSIG";
    case 17:
      return "BADKEY";
    case 18:
      return "BADTIME";
    case 19:
      return "BADMODE";
    case 20:
      return "BADNAME";
    case 21:
      return "BADALG";
    case 22:
      return "BADTRUNC";
    case 23:
      return "BADCOOKIE";
    default:
      return fmt::format("RCODE{}", r);
  }
}

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // A trailing dot preceded by an odd number of backslashes is escaped.
  size_t slashes = 0;
  for (size_t i = name.size() - 1; i-- > 0 && name[i] == '\\';) ++slashes;
  return slashes % 2 == 0;
}

std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  std::string s(name);
  s.push_back('.');
  return s;
}

RR NewA(std::string_view name, uint32_t ttl, const netip::Addr& v4) {
  RR rr{std::string(name), kTypeA, kClassINET, ttl, {}};
  rr.rdata.assign(v4.data(), v4.data() + 4);
  return rr;
}

RR NewAAAA(std::string_view name, uint32_t ttl, const netip::Addr& v6) {
  RR rr{std::string(name), kTypeAAAA, kClassINET, ttl, {}};
  auto b = v6.As16();
  rr.rdata.assign(b.begin(), b.end());
  return rr;
}

Result<RR> NewNameRR(std::string_view name, uint16_t type, uint32_t ttl, std::string_view target) {
  RR rr{std::string(name), type, kClassINET, ttl, {}};
  if (auto r = AppendNameWire(Fqdn(target), rr.rdata); !r) return Unexpected(r.error());
  return rr;
}

RR NewOPT(uint16_t udp_size) { return RR{".", kTypeOPT, udp_size, 0, {}}; }

std::optional<std::string> RdataName(const RR& rr) {
  size_t off = 0;
  auto name = ReadUncompressedName(rr.rdata, off);
  if (!name || off != rr.rdata.size()) return std::nullopt;
  return name;
}

std::optional<std::string> ReadUncompressedName(std::span<const uint8_t> data, size_t& off) {
  std::string out;
  size_t wire_len = 0;
  for (;;) {
    if (off >= data.size()) return std::nullopt;
    uint8_t c = data[off];
    if (c & 0xC0) return std::nullopt;
    if (c == 0) {
      ++off;
      if (out.empty()) out = ".";
      return out;
    }
    wire_len += c + 1;
    if (wire_len + 1 > kMaxNameWire || off + 1 + c > data.size()) return std::nullopt;
    AppendLabelText(out, data.subspan(off + 1, c));
    out.push_back('.');
    off += 1 + c;
  }
}

Result<void> AppendNameWire(std::string_view name, std::vector<uint8_t>& out) {
  return WriteName(name, out, nullptr);
}

std::optional<std::vector<SvcParam>> ParseSvcParams(const RR& rr) {
  std::span<const uint8_t> d = rr.rdata;
  if (d.size() < 2) return std::nullopt;
  size_t off = 2;  // priority
  if (!ReadUncompressedName(d, off)) return std::nullopt;
  std::vector<SvcParam> params;
  while (off < d.size()) {
    if (off + 4 > d.size()) return std::nullopt;
    uint16_t key = Get16(d, off);
    size_t len = Get16(d, off + 2);
    off += 4;
    if (off + len > d.size()) return std::nullopt;
    params.push_back({key, d.subspan(off, len)});
    off += len;
  }
  return params;
}

}  // namespace quarl::dns
