// The Hysteria 2 wire: the authentication exchange over HTTP/3 and its
// bandwidth negotiation, the request and response at the head of every
// proxied TCP stream, and UDP messages in QUIC datagrams with their
// fragmentation and reassembly. Pure functions over buffers; lengths are
// QUIC variable-length integers.
//
//   Bytes req = EncodeTCPRequest("example.com:443");
//   std::string addr; size_t used;
//   if (ParseTCPRequest(head, &addr, &used) == Parse::kOk) ...   // payload follows at used
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::hysteria2 {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

// HTTP/3 authentication.
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kAuthAuthority = "hysteria";
inline constexpr int kStatusAuthOK = 233;
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderUDP = "hysteria-udp";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";

// The frame type that opens a proxied TCP stream.
inline constexpr uint64_t kTCPRequestID = 0x401;
// Longest address and message taken, and the most padding.
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

enum class Parse { kOk, kNeedMore, kInvalid };

// Random alphanumerics of a random length in [min, max].
std::string RandomPadding(size_t min, size_t max);

Bytes EncodeTCPRequest(std::string_view address, size_t padding = 0);
// The request at the head of `buf`; `consumed` is its length (what follows is
// payload). kInvalid: not a request, or a length past its cap.
Parse ParseTCPRequest(View buf, std::string* address, size_t* consumed);

inline constexpr uint8_t kTCPStatusOK = 0x00;
inline constexpr uint8_t kTCPStatusError = 0x01;
Bytes EncodeTCPResponse(bool ok, std::string_view message, size_t padding = 0);
// Any status but 0 counts as an error.
Parse ParseTCPResponse(View buf, bool* ok, std::string* message, size_t* consumed);

struct UDPMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::string address;  // host:port
  Bytes payload;
  size_t HeaderSize() const;
  size_t Size() const { return HeaderSize() + payload.size(); }
};
Bytes EncodeUDPMessage(const UDPMessage& m);
// A whole datagram; nothing for a short one, an address past its cap, a
// count of 0 or a fragment ID not below the count.
std::optional<UDPMessage> ParseUDPMessage(View datagram);

// `m` cut into messages of at most `max_size` bytes each (one when it fits,
// with count 1); empty when it needs more than 255 fragments or the header
// alone does not fit. Fragments carry `m`'s packet ID.
std::vector<UDPMessage> FragmentUDPMessage(const UDPMessage& m, size_t max_size);

// Reassembles the fragmented packets of one session. It holds one packet at
// a time: a fragment of a newer packet ID drops the one in progress, one of
// an older ID is dropped itself.
// Duplicates are ignored; a fragment whose count disagrees drops the packet.
class Defragger {
 public:
  // The whole packet once complete (an unfragmented message at once).
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t packet_id_ = 0;
  uint8_t count_ = 0;  // 0: none in progress
  size_t received_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
};

// Which congestion control one direction runs: Brutal at `rate` bytes per
// second, or an adaptive controller (BBR through the congestion hook).
struct CCChoice {
  bool brutal = false;
  uint64_t rate = 0;
  bool operator==(const CCChoice&) const = default;
};

// The client's upload, from the server's answer (a decimal rate in bytes
// per second, "0" for no limit, or "auto"; anything else counts as "auto")
// and its own configured upload (0: none).
CCChoice ClientSendCC(std::string_view server_rx, uint64_t client_up);
// The server's sending to a client that announced `client_rx` (0: unknown),
// with the server's own upload limit (0: none).
CCChoice ServerSendCC(uint64_t client_rx, uint64_t server_up, bool ignore_client_bandwidth);
// The server's hysteria-cc-rx value.
std::string ServerRXHeader(uint64_t server_down, bool ignore_client_bandwidth);

}  // namespace quarl::hysteria2
