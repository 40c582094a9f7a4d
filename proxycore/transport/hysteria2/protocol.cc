#include "proxycore/transport/hysteria2/protocol.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::hysteria2 {

namespace wire = quic::wire;

namespace {

uint32_t RandomU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

void AppendPadding(Bytes& out, size_t n) {
  wire::AppendVarint(out, n);
  size_t at = out.size();
  out.resize(at + n);
  if (n > 0) RAND_bytes(out.data() + at, static_cast<int>(n));
}

// A varint length capped at `cap`, then that many bytes.
Parse ReadLengthPrefixed(wire::Reader& r, size_t cap, View* v) {
  uint64_t n = 0;
  if (!r.Varint(&n)) return Parse::kNeedMore;
  if (n > cap) return Parse::kInvalid;
  if (!r.Bytes(static_cast<size_t>(n), v)) return Parse::kNeedMore;
  return Parse::kOk;
}

std::string Text(View v) { return std::string(v.begin(), v.end()); }

}  // namespace

std::string RandomPadding(size_t min, size_t max) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t n = min + (max > min ? RandomU32() % (max - min + 1) : 0);
  std::string s(n, 'a');
  for (char& c : s) c = kAlphabet[RandomU32() % (sizeof kAlphabet - 1)];
  return s;
}

Bytes EncodeTCPRequest(std::string_view address, size_t padding) {
  Bytes out;
  wire::AppendVarint(out, kTCPRequestID);
  wire::AppendVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  AppendPadding(out, padding);
  return out;
}

Parse ParseTCPRequest(View buf, std::string* address, size_t* consumed) {
  wire::Reader r(buf);
  uint64_t id = 0;
  if (!r.Varint(&id)) return Parse::kNeedMore;
  if (id != kTCPRequestID) return Parse::kInvalid;
  View addr, pad;
  if (auto p = ReadLengthPrefixed(r, kMaxAddressLength, &addr); p != Parse::kOk) return p;
  if (addr.empty()) return Parse::kInvalid;
  if (auto p = ReadLengthPrefixed(r, kMaxPaddingLength, &pad); p != Parse::kOk) return p;
  *address = Text(addr);
  *consumed = r.Offset();
  return Parse::kOk;
}

Bytes EncodeTCPResponse(bool ok, std::string_view message, size_t padding) {
  Bytes out{ok ? kTCPStatusOK : kTCPStatusError};
  wire::AppendVarint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  AppendPadding(out, padding);
  return out;
}

Parse ParseTCPResponse(View buf, bool* ok, std::string* message, size_t* consumed) {
  wire::Reader r(buf);
  uint8_t status = 0;
  if (!r.U8(&status)) return Parse::kNeedMore;
  View msg, pad;
  if (auto p = ReadLengthPrefixed(r, kMaxMessageLength, &msg); p != Parse::kOk) return p;
  if (auto p = ReadLengthPrefixed(r, kMaxPaddingLength, &pad); p != Parse::kOk) return p;
  *ok = status == kTCPStatusOK;
  *message = Text(msg);
  *consumed = r.Offset();
  return Parse::kOk;
}

size_t UDPMessage::HeaderSize() const { return 8 + wire::VarintLen(address.size()) + address.size(); }

Bytes EncodeUDPMessage(const UDPMessage& m) {
  Bytes out;
  out.reserve(m.Size());
  wire::AppendU32(out, m.session_id);
  wire::AppendU16(out, m.packet_id);
  out.push_back(m.frag_id);
  out.push_back(m.frag_count);
  wire::AppendVarint(out, m.address.size());
  out.insert(out.end(), m.address.begin(), m.address.end());
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

std::optional<UDPMessage> ParseUDPMessage(View datagram) {
  wire::Reader r(datagram);
  UDPMessage m;
  View addr;
  if (!r.U32(&m.session_id) || !r.U16(&m.packet_id) || !r.U8(&m.frag_id) || !r.U8(&m.frag_count)) {
    return std::nullopt;
  }
  if (ReadLengthPrefixed(r, kMaxAddressLength, &addr) != Parse::kOk || addr.empty()) return std::nullopt;
  if (m.frag_count == 0 || m.frag_id >= m.frag_count) return std::nullopt;
  m.address = Text(addr);
  View rest = r.Rest();
  m.payload.assign(rest.begin(), rest.end());
  return m;
}

std::vector<UDPMessage> FragmentUDPMessage(const UDPMessage& m, size_t max_size) {
  if (m.Size() <= max_size) {
    UDPMessage one = m;
    one.frag_id = 0;
    one.frag_count = 1;
    return {std::move(one)};
  }
  const size_t header = m.HeaderSize();
  if (max_size <= header) return {};
  const size_t room = max_size - header;
  const size_t count = (m.payload.size() + room - 1) / room;
  if (count > 255) return {};
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.session_id = m.session_id;
    f.packet_id = m.packet_id;
    f.frag_id = static_cast<uint8_t>(i);
    f.frag_count = static_cast<uint8_t>(count);
    f.address = m.address;
    size_t from = i * room, to = std::min(m.payload.size(), from + room);
    f.payload.assign(m.payload.begin() + static_cast<ptrdiff_t>(from),
                     m.payload.begin() + static_cast<ptrdiff_t>(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.frag_count <= 1) return m;
  if (count_ == 0 || m.packet_id != packet_id_ || m.frag_count != count_) {
    if (count_ != 0 && m.packet_id == packet_id_) {  // the count changed: give the packet up
      count_ = 0;
      frags_.clear();
      return std::nullopt;
    }
    // A late fragment of a packet older than the one in progress (IDs wrap).
    if (count_ != 0 && static_cast<int16_t>(m.packet_id - packet_id_) < 0) return std::nullopt;
    packet_id_ = m.packet_id;
    count_ = m.frag_count;
    received_ = 0;
    frags_.assign(count_, std::nullopt);
  }
  auto& slot = frags_[m.frag_id];
  if (slot) return std::nullopt;  // a duplicate
  slot = std::move(m);
  if (++received_ < count_) return std::nullopt;
  UDPMessage whole = std::move(*frags_[0]);
  for (size_t i = 1; i < frags_.size(); ++i) {
    whole.payload.insert(whole.payload.end(), frags_[i]->payload.begin(), frags_[i]->payload.end());
  }
  whole.frag_id = 0;
  whole.frag_count = 1;
  count_ = 0;
  frags_.clear();
  return whole;
}

CCChoice ClientSendCC(std::string_view server_rx, uint64_t client_up) {
  uint64_t m = 0;
  auto [end, ec] = std::from_chars(server_rx.data(), server_rx.data() + server_rx.size(), m);
  if (server_rx.empty() || ec != std::errc{} || end != server_rx.data() + server_rx.size()) {
    return {};  // "auto", or nothing we can read: adaptive
  }
  if (client_up == 0) return {};
  if (m == 0) return {true, client_up};
  return {true, std::min(m, client_up)};
}

CCChoice ServerSendCC(uint64_t client_rx, uint64_t server_up, bool ignore_client_bandwidth) {
  if (ignore_client_bandwidth || client_rx == 0) return {};
  return {true, server_up == 0 ? client_rx : std::min(client_rx, server_up)};
}

std::string ServerRXHeader(uint64_t server_down, bool ignore_client_bandwidth) {
  return ignore_client_bandwidth ? "auto" : std::to_string(server_down);
}

}  // namespace quarl::hysteria2
