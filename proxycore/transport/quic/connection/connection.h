// One QUIC version 1 connection as a clock-driven state machine (RFC 9000,
// 9001, 9002, 9221): packet protection, the TLS handshake, the three
// packet-number spaces with their acknowledgements and loss recovery, the
// congestion controller behind its driver, streams with flow control,
// connection IDs, datagrams, path MTU discovery, key updates, idle time-out
// and keep-alive, closing and draining. No socket, thread or clock of its
// own: the endpoint feeds in datagrams with the peer's address and the
// time, takes datagrams out, and arms one timer.
//
//   auto c = Connection::Client(cfg, peer_address, now);
//   while (auto d = c->NextDatagram(now)) socket.send_to(d->data, d->peer);
//   c->OnDatagram(bytes, from, now);   // as datagrams arrive
//   if (c->Timer() <= now) c->OnTimer(now);
//
// A server connection is made by its endpoint for a client's first Initial
// (ServerOptions carries what the endpoint learnt: the client's first DCID,
// a Retry's, whether the address was validated by a token). The server
// follows a client that moves to a new address (NAT rebinding): the new
// path is checked with PATH_CHALLENGE and held to three times what it
// received until it answers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxycore/transport/quic/cid/connection_ids.h"
#include "proxycore/transport/quic/congestion/driver.h"
#include "proxycore/transport/quic/congestion/select/select.h"
#include "proxycore/transport/quic/crypto/keys.h"
#include "proxycore/transport/quic/dgram/datagram_queue.h"
#include "proxycore/transport/quic/flowcontrol/flow_control.h"
#include "proxycore/transport/quic/pmtud/path_mtu.h"
#include "proxycore/transport/quic/recovery/ack_tracker.h"
#include "proxycore/transport/quic/recovery/loss_detector.h"
#include "proxycore/transport/quic/stream/send_buffer.h"
#include "proxycore/transport/quic/stream/receive_buffer.h"
#include "proxycore/transport/quic/stream/stream.h"
#include "proxycore/transport/quic/stream/stream_ids.h"
#include "proxycore/transport/quic/tls/handshake.h"
#include "proxycore/transport/quic/wire/frames.h"
#include "proxycore/transport/quic/wire/transport_parameters.h"

namespace quarl::quic {

using congestion::Duration;
using congestion::Time;
using wire::Bytes;
using wire::View;

// The peer's address as the endpoint knows it (opaque here: compared only).
using Address = std::string;

inline constexpr size_t kConnectionIdLen = 8;

// Limits and timers of a connection (what our transport parameters say).
struct TransportConfig {
  Duration idle_timeout = 30 * congestion::kSecond;
  // A PING after this long without sending anything ack-eliciting (0: none).
  Duration keep_alive = 0;
  uint64_t max_data = 1 << 20;
  uint64_t max_stream_data = 256 * 1024;
  // How far receive windows may grow as they autotune.
  uint64_t max_window_data = 16 << 20;
  uint64_t max_window_stream = 8 << 20;
  uint64_t max_streams_bidi = 100;
  uint64_t max_streams_uni = 100;
  // 0: no datagrams taken.
  uint64_t max_datagram_frame_size = 65535;
  size_t datagram_queue = 128;
  // The largest UDP payload the path's interface allows (the PMTU search's
  // ceiling); 1200 turns the search off.
  size_t max_udp_payload = 1452;
  uint16_t initial_packet_size = 1252;
};

enum class ConnState { kHandshake, kEstablished, kClosing, kDraining, kClosed };

// Why a connection ended.
struct CloseReason {
  bool application = false;
  uint64_t code = 0;
  std::string reason;
  bool remote = false;            // the peer closed
  bool idle = false;              // the idle time-out
  bool stateless_reset = false;   // the peer lost its state
  bool version_negotiation = false;
};

struct OutDatagram {
  Bytes data;
  Address peer;
};

// Gives a sent datagram's storage back for the thread's next datagrams
// (NextDatagram takes its packet storage there first, so that a sender
// allocates nothing per packet); what the small pool has no room for is
// freed.
void RecycleDatagram(Bytes&& data);

// A stream event for the application: data to read, room to write, the end.
struct StreamInfo {
  bool readable = false;
  bool finished = false;  // the peer's FIN or reset was read
  std::optional<uint64_t> reset_code;
  std::optional<uint64_t> stop_sending_code;
};

// The packets an endpoint answers a client's first datagram with, before
// any connection exists: a Retry carrying `token` (to the client's SCID,
// from `new_scid`, tagged for its first DCID `odcid`), and a Version
// Negotiation listing version 1.
Bytes MakeRetry(View odcid, View client_scid, View new_scid, View token);
Bytes MakeVersionNegotiation(View client_dcid, View client_scid);

class Connection final : public congestion::ControllerHost {
 public:
  struct ClientOptions {
    tls::ClientConfig tls;
    TransportConfig transport;
    Bytes token;  // from NEW_TOKEN of a previous connection
  };
  struct ServerOptions {
    tls::ServerConfig tls;
    TransportConfig transport;
    // The DCID of the client's very first Initial (before any Retry).
    Bytes original_dcid;
    // Set when this server sent a Retry: the SCID it chose in it.
    std::optional<Bytes> retry_scid;
    // The client's address came with a valid token: no amplification limit.
    bool address_validated = false;
    // Key of the stateless reset tokens (the endpoint's, so a reset
    // outlives the connection's state).
    Bytes reset_key;
    // Sent in NEW_TOKEN once the handshake is done (empty: none).
    Bytes new_token;
  };

  static std::unique_ptr<Connection> Client(ClientOptions opts, Address peer, Time now);
  // `initial_dcid`: the DCID of the Initial this connection answers (after
  // a Retry: the Retry's SCID), its own first ID is fresh.
  static std::unique_ptr<Connection> Server(ServerOptions opts, Address peer, View initial_dcid,
                                            View client_scid, Time now);
  ~Connection() override;

  // ---- I/O ----
  void OnDatagram(View datagram, const Address& from, Time now);
  // The same without a copy: packets are opened in `datagram` itself, whose
  // bytes are then no longer what came.
  void OnDatagramInPlace(std::span<uint8_t> datagram, const Address& from, Time now);
  // The next datagram to send now (coalesced packets), or nothing.
  std::optional<OutDatagram> NextDatagram(Time now);
  // When OnTimer wants to run (0: nothing armed): loss/probe, ack delay,
  // idle, keep-alive, pacing, closing.
  Time Timer() const;
  void OnTimer(Time now);

  // ---- state ----
  ConnState State() const { return state_; }
  bool HandshakeComplete() const { return handshake_complete_; }
  const std::optional<CloseReason>& Closed() const { return close_; }
  bool IsServer() const { return server_; }
  const std::string& ALPN() const { return hs_->ALPN(); }
  const std::string& ServerName() const { return hs_->ServerName(); }
  bool Resumed() const { return hs_->Resumed(); }
  bool EarlyDataAccepted() const { return hs_->EarlyDataAccepted(); }
  // A client before its handshake ends that can send 0-RTT.
  bool CanSendEarly() const { return !server_ && !handshake_complete_ && zero_rtt_write_ != nullptr; }
  Result<Bytes> ExportKeyingMaterial(std::string_view label, View context, size_t length) const {
    return hs_->ExportKeyingMaterial(label, context, length);
  }
  const congestion::RTTStats& RTT() const { return rtt_; }
  const recovery::LossDetector::Counters& RecoveryStats() const { return loss_.Stats(); }
  const Address& Peer() const { return path_.peer; }
  // The connection IDs the endpoint routes to this connection.
  std::vector<Bytes> LocalConnectionIds() const;
  // The same, each given to `f` as a view (no copies).
  template <typename F>
  void ForEachLocalConnectionId(F&& f) const {
    for (const auto& c : local_ids_.Active()) f(View(c.id));
    if (server_) f(View(initial_dcid_));
  }
  // IDs retired since the last call (the endpoint stops routing them).
  std::vector<Bytes> TakeRetiredIds();
  // A NEW_TOKEN from the server (client): what the next connection sends.
  std::optional<Bytes> TakeNewToken();
  size_t MaxDatagramSize() const { return pmtu_.Current(); }
  uint64_t KeyPhaseCount() const { return key_updates_; }
  // The client went through a Retry.
  bool Retried() const { return got_retry_; }
  // The reset token of this end's first connection ID.
  cid::ResetToken StatelessResetToken() const;

  // ---- congestion (congestion::ControllerHost) ----
  uint16_t InitialPacketSize() const override { return transport_.initial_packet_size; }
  void SetCongestionController(std::shared_ptr<congestion::CongestionController> cc) override;
  std::shared_ptr<congestion::CongestionController> CongestionController() const { return driver_.Controller(); }

  // ---- streams ----
  // Our next stream, nullopt while the peer's limit holds.
  std::optional<uint64_t> OpenStream(bool bidi);
  // The peer's next stream not yet accepted.
  std::optional<uint64_t> AcceptStream();
  // Bytes taken (all of them, or 0 when the stream cannot take data: ended,
  // reset, unknown). Writes beyond the peer's credit wait in the stream.
  size_t Write(uint64_t id, View data);
  // Bytes written and not yet acknowledged (what the caller may bound).
  uint64_t Buffered(uint64_t id) const;
  bool Finish(uint64_t id);
  size_t Read(uint64_t id, std::span<uint8_t> out, Time now);
  StreamInfo Stream(uint64_t id) const;
  bool ResetStream(uint64_t id, uint64_t code);
  bool StopSending(uint64_t id, uint64_t code);
  // Streams that got data, an end or a reset since the last call.
  std::vector<uint64_t> TakeStreamEvents();

  // ---- datagrams ----
  std::expected<void, dgram::TooLarge> SendDatagram(View payload);
  std::optional<Bytes> ReceiveDatagram();
  size_t MaxDatagramPayload() const { return datagrams_.MaxPayload(); }

  // ---- ending ----
  // CONNECTION_CLOSE with an application error code and reason.
  void Close(uint64_t app_code, std::string_view reason, Time now);
  // Starts a key update (only once the handshake is confirmed and the
  // current phase is acknowledged); false when not allowed yet.
  bool InitiateKeyUpdate(Time now);

 private:
  struct Space;
  struct StreamState;
  struct PathState {
    Address peer;
    bool validated = false;
    uint64_t received = 0, sent = 0;  // for the amplification limit
    std::optional<std::array<uint8_t, 8>> challenge;
    Time challenge_sent = 0;
    int challenges = 0;
  };

  Connection(bool server, TransportConfig transport, Time now);
  void InstallInitialKeys(View dcid);
  tls::Callbacks HandshakeCallbacks();
  void Start(Time now);
  Bytes OurTransportParameters() const;
  Bytes EarlyDataContext() const;
  tls::Status TakePeerParameters(View data);
  void ApplyPeerLimits(const wire::TransportParameters& p, bool remembered);
  void InstallKeys(crypto::Level level, tls::Direction dir, crypto::CipherSuite suite, View secret);
  void OnHandshakeDone(Time now);
  void ConfirmHandshake(Time now);
  void DiscardSpace(int space, Time now);

  // Receiving.
  size_t ProcessPacket(std::span<uint8_t> datagram, size_t offset, const Address& from, Time now, bool* decrypted);
  void OnRetry(const wire::Header& h, View packet, Time now);
  void OnVersionNegotiation(const wire::Header& h, Time now);
  std::expected<void, wire::TransportError> OnFrame(int space, const wire::Frame& f, bool* ack_eliciting,
                                                   bool* probing, Time now);
  std::expected<void, wire::TransportError> OnStreamFrameFor(uint64_t id, stream::Half half, uint64_t type);
  StreamState* FindStream(uint64_t id);
  const StreamState* FindStream(uint64_t id) const;
  void OnAcked(int space, const recovery::SentPacket& p, Time now);
  void OnLost(int space, const recovery::SentPacket& p);
  void CloseWithError(const wire::TransportError& e, Time now);
  void EnterDraining(Time now);
  void Terminate(CloseReason why);
  void RestartIdle(Time now);
  Duration IdleTimeout() const;
  Duration Pto() const;

  // Sending.
  bool CongestionAllows(Time now) const;
  void AddStreamFrames(Bytes& payload, size_t room, std::vector<recovery::SentFrame>& frames);
  size_t AmplificationRoom() const;
  void MaybeCollectStream(uint64_t id);

  bool server_;
  TransportConfig transport_;
  std::unique_ptr<tls::Handshake> hs_;
  tls::Status hs_status_;
  std::unique_ptr<Space> spaces_[3];
  std::unique_ptr<crypto::DirectionKeys> zero_rtt_read_, zero_rtt_write_;
  std::unique_ptr<crypto::OneRttKeys> one_rtt_;
  std::optional<crypto::Secret> one_rtt_read_secret_, one_rtt_write_secret_;
  crypto::CipherSuite one_rtt_suite_ = crypto::kInitialSuite;

  congestion::RTTStats rtt_;
  congestion::Driver driver_;
  recovery::LossDetector loss_;
  pmtud::PathMtu pmtu_;
  PathState path_;
  std::optional<PathState> old_path_;

  Bytes original_dcid_, initial_dcid_;
  std::optional<Bytes> retry_scid_;
  Bytes token_;
  bool got_retry_ = false, got_server_packet_ = false;
  cid::LocalIds local_ids_;
  std::unique_ptr<cid::PeerIds> peer_ids_;
  Bytes peer_initial_scid_;
  Bytes packet_dcid_;  // the DCID of the packet being processed
  std::vector<Bytes> retired_ids_;
  Bytes reset_key_;

  std::optional<wire::TransportParameters> peer_params_;
  bool handshake_complete_ = false, handshake_confirmed_ = false, handshake_done_pending_ = false;
  bool early_data_rejected_checked_ = false;

  stream::StreamIds ids_;
  std::map<uint64_t, std::unique_ptr<StreamState>> streams_;
  std::deque<uint64_t> accept_queue_;
  std::vector<uint64_t> stream_events_;
  uint64_t stream_cursor_ = 0;
  flowcontrol::SendCredit conn_credit_{0};
  flowcontrol::ReceiveWindow conn_window_;
  uint64_t peer_bidi_local_ = 0, peer_bidi_remote_ = 0, peer_uni_ = 0;
  dgram::DatagramQueue datagrams_;

  std::optional<Bytes> new_token_;  // the client's, received
  Bytes token_to_send_;              // the server's
  bool new_token_pending_ = false;
  struct PathResponse {
    std::array<uint8_t, 8> data;
    Address peer;     // where the challenge came from
    size_t received;  // the size of its datagram (3x bounds the answer)
  };
  std::deque<PathResponse> path_responses_;
  Address current_from_;
  size_t current_datagram_size_ = 0;
  bool ping_pending_ = false;
  // QUARL_QUIC_TRACE set: a line of congestion state on stderr every 10 ms
  // of acknowledgements, and the recovery counters when the connection goes.
  bool trace_ = false;
  Time trace_at_ = 0;
  void TraceCongestion(Time now);

  ConnState state_ = ConnState::kHandshake;
  std::optional<CloseReason> close_;
  std::optional<wire::ConnectionCloseFrame> close_frame_;
  std::string close_reason_text_;
  Time close_deadline_ = 0, close_sent_ = 0;
  bool close_due_ = false;
  Time idle_deadline_ = 0, last_eliciting_sent_ = 0, last_activity_ = 0;
  bool eliciting_since_receive_ = false;
  Time key_update_drop_at_ = 0;
  uint64_t key_updates_ = 0;
  recovery::PacketNumber phase_first_sent_ = -1;  // first packet sent in the current key phase
  bool phase_acked_ = true;
  Time pmtu_started_ = 0;
  Bytes header_scratch_;                   // a packet's header as NextDatagram writes it
  // Where the stream bytes of the packet being built go (offsets in its
  // payload) and where they are read from when it is sealed: they are
  // never copied into the packet in plaintext.
  std::vector<crypto::SealSource> stream_sources_;
  std::vector<wire::Frame> frames_scratch_;  // the frames of the packet being processed
};

}  // namespace quarl::quic
