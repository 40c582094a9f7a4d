#include "proxycore/transport/tuic/v5/protocol.h"

#include <fmt/format.h>

#include "proxycore/transport/quic/endpoint/endpoint.h"

namespace quarl::tuic::v5 {

std::string CommandTypeString(uint8_t type) {
  switch (type) {
    case kAuthenticate:
      return "Authenticate";
    case kConnect:
      return "Connect";
    case kPacket:
      return "Packet";
    case kDissociate:
      return "Dissociate";
    case kHeartbeat:
      return "Heartbeat";
    default:
      return fmt::format("UnknowCommand: {:#x}", type);
  }
}

void CommandHead::WriteTo(Bytes& out) const {
  out.push_back(ver);
  out.push_back(type);
}

void Authenticate::WriteTo(Bytes& out) const {
  CommandHead{.type = kAuthenticate}.WriteTo(out);
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.insert(out.end(), token.begin(), token.end());
}

void Connect::WriteTo(Bytes& out) const {
  CommandHead{.type = kConnect}.WriteTo(out);
  addr.WriteTo(out);
}

void Packet::WriteTo(Bytes& out) const {
  CommandHead{.type = kPacket}.WriteTo(out);
  PutU16(out, assoc_id);
  PutU16(out, pkt_id);
  out.push_back(frag_total);
  out.push_back(frag_id);
  PutU16(out, static_cast<uint16_t>(data.size()));
  addr.WriteTo(out);
  out.insert(out.end(), data.begin(), data.end());
}

void Dissociate::WriteTo(Bytes& out) const {
  CommandHead{.type = kDissociate}.WriteTo(out);
  PutU16(out, assoc_id);
}

void Heartbeat::WriteTo(Bytes& out) const { CommandHead{.type = kHeartbeat}.WriteTo(out); }

Result<CommandHead> ReadCommandHead(Reader& r) {
  auto ver = r.Byte();
  if (!ver) return Unexpected(ver.error());
  auto type = r.Byte();
  if (!type) return Unexpected(type.error());
  return CommandHead{*ver, *type};
}

namespace {

Result<void> Check(const CommandHead& h, uint8_t own) {
  if (h.type != own) return Unexpected(Errorf("error command type: {}", CommandTypeString(h.type)));
  return {};
}

}  // namespace

Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& h, Reader& r) {
  if (auto c = Check(h, kAuthenticate); !c) return Unexpected(c.error());
  Authenticate a;
  auto u = r.Take(16);
  if (!u) return Unexpected(u.error());
  std::copy(u->begin(), u->end(), a.uuid.begin());
  auto t = r.Take(32);
  if (!t) return Unexpected(t.error());
  std::copy(t->begin(), t->end(), a.token.begin());
  return a;
}

Result<Connect> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (auto c = Check(h, kConnect); !c) return Unexpected(c.error());
  auto a = ReadAddress(r, true);
  if (!a) return Unexpected(a.error());
  return Connect{std::move(*a)};
}

Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  if (auto c = Check(h, kPacket); !c) return Unexpected(c.error());
  Packet p;
  auto assoc = r.U16();
  if (!assoc) return Unexpected(assoc.error());
  p.assoc_id = *assoc;
  auto pkt = r.U16();
  if (!pkt) return Unexpected(pkt.error());
  p.pkt_id = *pkt;
  auto total = r.Byte();
  if (!total) return Unexpected(total.error());
  p.frag_total = *total;
  auto id = r.Byte();
  if (!id) return Unexpected(id.error());
  p.frag_id = *id;
  auto size = r.U16();
  if (!size) return Unexpected(size.error());
  auto a = ReadAddress(r, true);
  if (!a) return Unexpected(a.error());
  p.addr = std::move(*a);
  auto d = r.Take(*size);
  if (!d) return Unexpected(d.error());
  p.data.assign(d->begin(), d->end());
  return p;
}

Result<Dissociate> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (auto c = Check(h, kDissociate); !c) return Unexpected(c.error());
  auto id = r.U16();
  if (!id) return Unexpected(id.error());
  return Dissociate{*id};
}

Result<Heartbeat> ReadHeartbeatWithHead(const CommandHead& h, Reader&) {
  if (auto c = Check(h, kHeartbeat); !c) return Unexpected(c.error());
  return Heartbeat{};
}

Result<Connect> ReadConnect(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Unexpected(h.error());
  return ReadConnectWithHead(*h, r);
}

Result<Packet> ReadPacket(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Unexpected(h.error());
  return ReadPacketWithHead(*h, r);
}

Result<std::array<uint8_t, 32>> GenToken(const quic::QuicConn& conn,
                                         const std::array<uint8_t, 16>& uuid,
                                         std::string_view password) {
  const std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  auto k = conn.ExportKeyingMaterial(
      label, {reinterpret_cast<const uint8_t*>(password.data()), password.size()}, 32);
  if (!k) return Unexpected(k.error());
  std::array<uint8_t, 32> out{};
  if (k->size() != out.size()) return Unexpected(Error("tuic: short exporter output"));
  std::copy(k->begin(), k->end(), out.begin());
  return out;
}

}  // namespace quarl::tuic::v5
