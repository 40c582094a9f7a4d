// TUIC version 4 commands: token authentication (the BLAKE3 digest of the
// token text), a response to every Connect, 32-bit association ids, and
// one Packet per datagram or unidirectional stream.
//
//   Bytes out;
//   v4::Packet{.assoc_id = 7, .addr = a, .data = payload}.WriteTo(out);
//   tuic::Reader r(out);
//   auto p = v4::ReadPacket(r);
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "proxycore/transport/tuic/common/address.h"

namespace quarl::tuic::v4 {

enum CommandType : uint8_t {
  kAuthenticate = 0x00,
  kConnect = 0x01,
  kPacket = 0x02,
  kDissociate = 0x03,
  kHeartbeat = 0x04,
  kResponse = 0xFF,
};
// "Authenticate", ..., "Response"; "UnknowCommand: 0x7" for any other code.
std::string CommandTypeString(uint8_t type);

struct CommandHead {
  uint8_t ver = kVersion4;
  uint8_t type = 0;
  void WriteTo(Bytes& out) const;
};

struct Authenticate {
  std::array<uint8_t, 32> token{};
  void WriteTo(Bytes& out) const;
  static constexpr size_t BytesLen() { return 34; }
};

struct Connect {
  Address addr;
  void WriteTo(Bytes& out) const;
};

struct Packet {
  uint32_t assoc_id = 0;
  Address addr;
  Bytes data;
  void WriteTo(Bytes& out) const;
  size_t BytesLen() const { return 2 + 6 + addr.BytesLen(false) + data.size(); }
};

struct Dissociate {
  uint32_t assoc_id = 0;
  void WriteTo(Bytes& out) const;
};

struct Heartbeat {
  void WriteTo(Bytes& out) const;
};

struct Response {
  bool ok = true;
  void WriteTo(Bytes& out) const;
};

// The header of a Packet to an IPv6 address: 27.
inline constexpr size_t kPacketOverhead = 2 + 6 + 3 + 16;
inline constexpr size_t kMaxCommandSize = 2 + 6 + 259 + 65535;

Result<CommandHead> ReadCommandHead(Reader& r);
// Each checks the head's type first: "error command type: Heartbeat".
Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& h, Reader& r);
Result<Connect> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
Result<Dissociate> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Result<Heartbeat> ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<Response> ReadResponseWithHead(const CommandHead& h, Reader& r);
Result<Connect> ReadConnect(Reader& r);
Result<Packet> ReadPacket(Reader& r);
Result<Response> ReadResponse(Reader& r);

// The 32-byte BLAKE3 digest of the token text.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace quarl::tuic::v4
