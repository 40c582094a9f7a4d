// TUIC version 5 commands: a UUID with a token from the TLS exporter, no
// Connect response, 16-bit association ids, Packets that may be fragments
// (only the first carries the address; the rest carry the bare none type),
// and Heartbeat datagrams.
//
//   auto token = v5::GenToken(conn, uuid, "password");
//   Bytes out;
//   v5::Authenticate{.uuid = uuid, .token = *token}.WriteTo(out);
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "proxycore/transport/tuic/common/address.h"

namespace quarl::quic {
class QuicConn;
}

namespace quarl::tuic::v5 {

enum CommandType : uint8_t {
  kAuthenticate = 0x00,
  kConnect = 0x01,
  kPacket = 0x02,
  kDissociate = 0x03,
  kHeartbeat = 0x04,
};
// "Authenticate", ..., "Heartbeat"; "UnknowCommand: 0xff" for any other code.
std::string CommandTypeString(uint8_t type);

struct CommandHead {
  uint8_t ver = kVersion5;
  uint8_t type = 0;
  void WriteTo(Bytes& out) const;
};

struct Authenticate {
  std::array<uint8_t, 16> uuid{};
  std::array<uint8_t, 32> token{};
  void WriteTo(Bytes& out) const;
  static constexpr size_t BytesLen() { return 50; }
};

struct Connect {
  Address addr;
  void WriteTo(Bytes& out) const;
};

struct Packet {
  uint16_t assoc_id = 0;
  uint16_t pkt_id = 0;
  uint8_t frag_total = 1;
  uint8_t frag_id = 0;
  Address addr;
  Bytes data;
  void WriteTo(Bytes& out) const;
  size_t BytesLen() const { return 2 + 8 + addr.BytesLen() + data.size(); }
};

struct Dissociate {
  uint16_t assoc_id = 0;
  void WriteTo(Bytes& out) const;
};

struct Heartbeat {
  void WriteTo(Bytes& out) const;
};

// The header of a Packet to an IPv6 address: 29.
inline constexpr size_t kPacketOverhead = 2 + 8 + 3 + 16;
// The largest relay packet size a client uses.
inline constexpr size_t kMaxFragmentSize = 1170;
inline constexpr size_t kMaxCommandSize = 2 + 8 + 259 + 65535;

Result<CommandHead> ReadCommandHead(Reader& r);
Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& h, Reader& r);
Result<Connect> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
Result<Dissociate> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Result<Heartbeat> ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<Connect> ReadConnect(Reader& r);
Result<Packet> ReadPacket(Reader& r);

// 32 bytes of the connection's TLS exporter, labelled with the UUID's raw
// bytes, with the password as context.
Result<std::array<uint8_t, 32>> GenToken(const quic::QuicConn& conn,
                                         const std::array<uint8_t, 16>& uuid,
                                         std::string_view password);

}  // namespace quarl::tuic::v5
