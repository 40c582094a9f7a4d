#include "proxycore/transport/tuic/v4/protocol.h"

#include <fmt/format.h>

#include "proxycore/common/crypto/blake3.h"

namespace quarl::tuic::v4 {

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
    case kResponse:
      return "Response";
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
  out.insert(out.end(), token.begin(), token.end());
}

void Connect::WriteTo(Bytes& out) const {
  CommandHead{.type = kConnect}.WriteTo(out);
  addr.WriteTo(out, false);
}

void Packet::WriteTo(Bytes& out) const {
  CommandHead{.type = kPacket}.WriteTo(out);
  PutU32(out, assoc_id);
  PutU16(out, static_cast<uint16_t>(data.size()));
  addr.WriteTo(out, false);
  out.insert(out.end(), data.begin(), data.end());
}

void Dissociate::WriteTo(Bytes& out) const {
  CommandHead{.type = kDissociate}.WriteTo(out);
  PutU32(out, assoc_id);
}

void Heartbeat::WriteTo(Bytes& out) const { CommandHead{.type = kHeartbeat}.WriteTo(out); }

void Response::WriteTo(Bytes& out) const {
  CommandHead{.type = kResponse}.WriteTo(out);
  out.push_back(ok ? 0x00 : 0xFF);
}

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
  auto t = r.Take(32);
  if (!t) return Unexpected(t.error());
  Authenticate a;
  std::copy(t->begin(), t->end(), a.token.begin());
  return a;
}

Result<Connect> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (auto c = Check(h, kConnect); !c) return Unexpected(c.error());
  auto a = ReadAddress(r, false);
  if (!a) return Unexpected(a.error());
  return Connect{std::move(*a)};
}

Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  if (auto c = Check(h, kPacket); !c) return Unexpected(c.error());
  Packet p;
  auto id = r.U32();
  if (!id) return Unexpected(id.error());
  p.assoc_id = *id;
  auto len = r.U16();
  if (!len) return Unexpected(len.error());
  auto a = ReadAddress(r, false);
  if (!a) return Unexpected(a.error());
  p.addr = std::move(*a);
  auto d = r.Take(*len);
  if (!d) return Unexpected(d.error());
  p.data.assign(d->begin(), d->end());
  return p;
}

Result<Dissociate> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (auto c = Check(h, kDissociate); !c) return Unexpected(c.error());
  auto id = r.U32();
  if (!id) return Unexpected(id.error());
  return Dissociate{*id};
}

Result<Heartbeat> ReadHeartbeatWithHead(const CommandHead& h, Reader&) {
  if (auto c = Check(h, kHeartbeat); !c) return Unexpected(c.error());
  return Heartbeat{};
}

Result<Response> ReadResponseWithHead(const CommandHead& h, Reader& r) {
  if (auto c = Check(h, kResponse); !c) return Unexpected(c.error());
  auto b = r.Byte();
  if (!b) return Unexpected(b.error());
  return Response{*b != 0xFF};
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

Result<Response> ReadResponse(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Unexpected(h.error());
  return ReadResponseWithHead(*h, r);
}

std::array<uint8_t, 32> GenTKN(std::string_view token) {
  crypto::Blake3 h;
  h.Update({reinterpret_cast<const uint8_t*>(token.data()), token.size()});
  std::array<uint8_t, 32> out;
  h.Finalize(out);
  return out;
}

}  // namespace quarl::tuic::v4
