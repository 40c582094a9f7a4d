#include "proxycore/transport/hysteria/core/protocol.h"

#include <algorithm>

namespace quarl::hysteria {

namespace {

void U16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void U32(Bytes& b, uint32_t v) {
  U16(b, static_cast<uint16_t>(v >> 16));
  U16(b, static_cast<uint16_t>(v));
}
void U64(Bytes& b, uint64_t v) {
  U32(b, static_cast<uint32_t>(v >> 32));
  U32(b, static_cast<uint32_t>(v));
}

// Big-endian reads off the front of a view.
struct Reader {
  View v;
  size_t at = 0;
  bool Has(size_t n) const { return v.size() - at >= n; }
  uint64_t N(size_t n) {
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x = x << 8 | v[at++];
    return x;
  }
  std::string Text(size_t n) {
    std::string s(v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
    return s;
  }
};

}  // namespace

Bytes EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, std::string_view auth) {
  Bytes b{kProtocolVersion};
  U64(b, send_bps);
  U64(b, recv_bps);
  U16(b, static_cast<uint16_t>(auth.size()));
  b.insert(b.end(), auth.begin(), auth.end());
  return b;
}

Parse ParseServerHello(View buf, ServerHello* out, size_t* used) {
  Reader r{buf};
  if (!r.Has(19)) return Parse::kNeedMore;
  out->OK = r.N(1) == 1;
  out->SendBPS = r.N(8);
  out->RecvBPS = r.N(8);
  const size_t m = r.N(2);
  if (!r.Has(m)) return Parse::kNeedMore;
  out->Message = r.Text(m);
  *used = r.at;
  return Parse::kOk;
}

Bytes EncodeClientRequest(bool udp, std::string_view host, uint16_t port) {
  Bytes b{static_cast<uint8_t>(udp ? 1 : 0)};
  U16(b, static_cast<uint16_t>(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  U16(b, port);
  return b;
}

Parse ParseServerResponse(View buf, ServerResponse* out, size_t* used) {
  Reader r{buf};
  if (!r.Has(7)) return Parse::kNeedMore;
  out->OK = r.N(1) == 1;
  out->UDPSessionID = static_cast<uint32_t>(r.N(4));
  const size_t m = r.N(2);
  if (!r.Has(m)) return Parse::kNeedMore;
  out->Message = r.Text(m);
  *used = r.at;
  return Parse::kOk;
}

Bytes UDPMessage::Pack() const {
  Bytes b;
  b.reserve(Size());
  U32(b, SessionID);
  U16(b, static_cast<uint16_t>(Host.size()));
  b.insert(b.end(), Host.begin(), Host.end());
  U16(b, Port);
  U16(b, MsgID);
  b.push_back(FragID);
  b.push_back(FragCount);
  U16(b, static_cast<uint16_t>(Data.size()));
  b.insert(b.end(), Data.begin(), Data.end());
  return b;
}

Result<UDPMessage> UnpackUDPMessage(View datagram) {
  Reader r{datagram};
  UDPMessage m;
  if (!r.Has(6)) return Unexpected(ErrEOF);
  m.SessionID = static_cast<uint32_t>(r.N(4));
  const size_t h = r.N(2);
  if (!r.Has(h)) return Unexpected(ErrEOF);
  m.Host = r.Text(h);
  if (!r.Has(8)) return Unexpected(ErrEOF);
  m.Port = static_cast<uint16_t>(r.N(2));
  m.MsgID = static_cast<uint16_t>(r.N(2));
  m.FragID = static_cast<uint8_t>(r.N(1));
  m.FragCount = static_cast<uint8_t>(r.N(1));
  const size_t d = r.N(2);
  if (datagram.size() - r.at != d) return Unexpected(ErrInvalidDataLength);
  m.Data.assign(datagram.begin() + static_cast<ptrdiff_t>(r.at), datagram.end());
  return m;
}

std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t max_size) {
  if (m.Size() <= max_size) return {m};
  if (max_size <= m.HeaderSize()) return {};
  const size_t p = max_size - m.HeaderSize();
  const size_t count = (m.Data.size() + p - 1) / p;
  if (count > 255) return {};
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.SessionID = m.SessionID;
    f.Host = m.Host;
    f.Port = m.Port;
    f.MsgID = m.MsgID;
    f.FragID = static_cast<uint8_t>(i);
    f.FragCount = static_cast<uint8_t>(count);
    const size_t from = i * p, to = std::min(m.Data.size(), from + p);
    f.Data.assign(m.Data.begin() + static_cast<ptrdiff_t>(from), m.Data.begin() + static_cast<ptrdiff_t>(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msg_id_) {
    msg_id_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    const size_t id = m.FragID;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  const size_t id = m.FragID;
  frags_[id] = m;
  if (++count_ < frags_.size()) return std::nullopt;
  Bytes joined;
  for (const auto& f : frags_) joined.insert(joined.end(), f->Data.begin(), f->Data.end());
  m.Data = std::move(joined);
  m.FragID = 0;
  m.FragCount = 1;
  return m;
}

}  // namespace quarl::hysteria
