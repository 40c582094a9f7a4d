#include "proxycore/transport/quic/connection/connection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proxycore/component/tls/crypto.h"
#include "proxycore/transport/quic/congestion/cubic_sender.h"
#include "proxycore/transport/quic/congestion/select/select.h"

namespace quarl::quic {

namespace {

// Storage a sending thread reuses: datagram buffers and the frame lists of
// sent packets, both freed and allocated anew for every packet otherwise.
// Bounded, so that a thread holds at most a burst's worth of each.
constexpr size_t kPoolDatagrams = 96;
constexpr size_t kPoolFrameLists = 512;
thread_local std::vector<Bytes> datagram_pool;
thread_local std::vector<std::vector<recovery::SentFrame>> frame_list_pool;

Bytes TakeDatagramBuffer() {
  if (datagram_pool.empty()) return {};
  Bytes b = std::move(datagram_pool.back());
  datagram_pool.pop_back();
  b.clear();
  return b;
}

std::vector<recovery::SentFrame> TakeFrameList() {
  if (frame_list_pool.empty()) return {};
  auto f = std::move(frame_list_pool.back());
  frame_list_pool.pop_back();
  f.clear();
  return f;
}

void RecycleFrameList(std::vector<recovery::SentFrame>&& f) {
  if (f.capacity() == 0 || f.capacity() > 64 || frame_list_pool.size() >= kPoolFrameLists) return;
  frame_list_pool.push_back(std::move(f));
}

}  // namespace

void RecycleDatagram(Bytes&& data) {
  // Only what fits one datagram of the largest path: a larger buffer (one
  // of several packets coalesced) is no better than a new one.
  if (data.capacity() == 0 || data.capacity() > 65536 || datagram_pool.size() >= kPoolDatagrams) return;
  datagram_pool.push_back(std::move(data));
}

using recovery::SentFrame;
using recovery::SentPacket;
using wire::ErrorCode;
using wire::TransportError;

namespace {

constexpr int kInitial = 0, kHandshake = 1, kApp = 2;
constexpr size_t kMinInitialDatagram = 1200;
constexpr uint64_t kMaxCryptoBuffer = 256 * 1024;
constexpr uint64_t kAckDelayExponent = 3;
// How long we may hold an ACK back (our max_ack_delay). We acknowledge at
// once after two ack-eliciting packets, so the delay only ever applies to a
// lone packet, and the peer adds it to every probe time-out: when a whole
// flight is lost (one GSO send dropped in one piece), the sender waits
// srtt + 4 rttvar + this before it probes. 5 ms instead of RFC 9000's
// default 25 ms makes that stall a fifth as long for a few more ACK-only
// packets on sparse traffic.
constexpr Duration kMaxAckDelay = 5 * congestion::kMillisecond;

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

cid::ResetToken TokenFor(View key, View id) {
  Bytes mac = quarl::tls::crypto::HMAC(EVP_sha256(), key, id);
  cid::ResetToken t;
  std::memcpy(t.data(), mac.data(), t.size());
  return t;
}

crypto::Level LevelOf(int space) {
  return space == kInitial ? crypto::Level::kInitial : space == kHandshake ? crypto::Level::kHandshake
                                                                           : crypto::Level::kOneRtt;
}

std::unexpected<TransportError> Error(ErrorCode code, std::string reason, uint64_t frame_type = 0) {
  return std::unexpected(TransportError{code, frame_type, std::move(reason)});
}

bool IsProbing(const wire::Frame& f) {
  return std::holds_alternative<wire::PaddingFrame>(f) || std::holds_alternative<wire::PathChallengeFrame>(f) ||
         std::holds_alternative<wire::PathResponseFrame>(f) ||
         std::holds_alternative<wire::NewConnectionIdFrame>(f);
}

bool IsAckEliciting(const wire::Frame& f) {
  return !std::holds_alternative<wire::PaddingFrame>(f) && !std::holds_alternative<wire::AckFrame>(f) &&
         !std::holds_alternative<wire::ConnectionCloseFrame>(f);
}

// Bytes a frame of `type` with two varint fields takes at most.
constexpr size_t kSmallFrame = 1 + 8 + 8;

}  // namespace

Bytes MakeRetry(View odcid, View client_scid, View new_scid, View token) {
  Bytes b;
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  b.push_back(static_cast<uint8_t>(0xf0 | (r & 0x0f)));
  wire::AppendU32(b, wire::kVersion1);
  b.push_back(static_cast<uint8_t>(client_scid.size()));
  wire::AppendBytes(b, client_scid);
  b.push_back(static_cast<uint8_t>(new_scid.size()));
  wire::AppendBytes(b, new_scid);
  wire::AppendBytes(b, token);
  auto tag = crypto::RetryIntegrityTag(odcid, b);
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}

Bytes MakeVersionNegotiation(View client_dcid, View client_scid) {
  Bytes b;
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  b.push_back(static_cast<uint8_t>(0x80 | r));
  wire::AppendU32(b, 0);
  b.push_back(static_cast<uint8_t>(client_scid.size()));
  wire::AppendBytes(b, client_scid);
  b.push_back(static_cast<uint8_t>(client_dcid.size()));
  wire::AppendBytes(b, client_dcid);
  wire::AppendU32(b, wire::kVersion1);
  return b;
}

struct Connection::Space {
  explicit Space(recovery::Space s) : acks(s, kMaxAckDelay) {}
  std::unique_ptr<crypto::DirectionKeys> read, write;
  recovery::AckTracker acks;
  stream::SendBuffer crypto_out;
  stream::ReceiveBuffer crypto_in;
  recovery::PacketNumber next_pn = 0;
  recovery::PacketNumber largest_received = -1;
  bool discarded = false;
};

struct Connection::StreamState {
  std::optional<stream::SendStream> send;
  std::optional<stream::RecvStream> recv;
  std::optional<uint64_t> stop_code;  // the peer's STOP_SENDING
};

// ---- construction ------------------------------------------------------------------

Connection::Connection(bool server, TransportConfig transport, Time now)
    : server_(server),
      transport_(transport),
      driver_(&rtt_, congestion::NewDefaultController(transport.initial_packet_size),
              transport.initial_packet_size),
      loss_(&rtt_, &driver_, server),
      // Long headers carry their length in two bytes: packets stay below 16 KiB.
      pmtu_(std::clamp<size_t>(transport.max_udp_payload, pmtud::kBasePlpmtu, 16000)),
      local_ids_(Random(kConnectionIdLen),
                 [this](uint64_t seq) {
                   cid::ConnectionId c{seq, Random(kConnectionIdLen), std::nullopt};
                   c.token = TokenFor(reset_key_, c.id);
                   return c;
                 }),
      ids_(server, transport.max_streams_bidi, transport.max_streams_uni),
      conn_window_(transport.max_data, std::max(transport.max_data, transport.max_window_data)),
      datagrams_(transport.datagram_queue, transport.max_datagram_frame_size) {
  spaces_[kInitial] = std::make_unique<Space>(recovery::Space::kInitial);
  spaces_[kHandshake] = std::make_unique<Space>(recovery::Space::kHandshake);
  spaces_[kApp] = std::make_unique<Space>(recovery::Space::kApplication);
  datagrams_.SetPathFrameRoom(pmtu_.Current() - (1 + kConnectionIdLen + 4 + crypto::kTagLen));
  rtt_.SetMaxAckDelay(kMaxAckDelay);
  RestartIdle(now);
  static const bool trace = std::getenv("QUARL_QUIC_TRACE") != nullptr;
  trace_ = trace;
  loss_.TrackSpurious(trace_);
}

Connection::~Connection() {
  if (!trace_) return;
  const auto& c = loss_.Stats();
  std::fprintf(stderr,
               "quic %s: lost %llu (by time %llu) in %llu events, spurious %llu, ptos %llu, persistent %llu\n",
               server_ ? "server" : "client", static_cast<unsigned long long>(c.lost),
               static_cast<unsigned long long>(c.lost_by_time), static_cast<unsigned long long>(c.loss_events),
               static_cast<unsigned long long>(c.spurious), static_cast<unsigned long long>(c.ptos),
               static_cast<unsigned long long>(c.persistent));
}

void Connection::TraceCongestion(Time now) {
  if (now - trace_at_ < 10 * congestion::kMillisecond) return;
  trace_at_ = now;
  const auto& c = loss_.Stats();
  auto& d = driver_;
  auto cc = d.Controller();
  auto* cubic = dynamic_cast<congestion::cubicSender*>(cc.get());
  std::fprintf(stderr, "trace %s t=%lld cwnd=%lld ssthresh=%lld inflight=%lld srtt=%lld min=%lld latest=%lld "
               "lost=%llu events=%llu spurious=%llu ptos=%llu recovery=%d\n",
               server_ ? "server" : "client", static_cast<long long>(now / 1000),
               static_cast<long long>(d.GetCongestionWindow()),
               static_cast<long long>(cubic ? cubic->slowStartThreshold : -1),
               static_cast<long long>(loss_.BytesInFlight()), static_cast<long long>(rtt_.SmoothedRTT() / 1000),
               static_cast<long long>(rtt_.MinRTT() / 1000), static_cast<long long>(rtt_.LatestRTT() / 1000),
               static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.loss_events),
               static_cast<unsigned long long>(c.spurious), static_cast<unsigned long long>(c.ptos),
               d.InRecovery() ? 1 : 0);
}

std::unique_ptr<Connection> Connection::Client(ClientOptions opts, Address peer, Time now) {
  std::unique_ptr<Connection> c(new Connection(false, opts.transport, now));
  c->reset_key_ = Random(32);
  c->path_.peer = std::move(peer);
  c->path_.validated = true;
  c->original_dcid_ = Random(kConnectionIdLen);
  c->initial_dcid_ = c->original_dcid_;
  c->token_ = std::move(opts.token);
  c->InstallInitialKeys(c->initial_dcid_);
  c->hs_ = tls::Handshake::Client(std::move(opts.tls), c->OurTransportParameters(), c->HandshakeCallbacks());
  c->Start(now);
  return c;
}

std::unique_ptr<Connection> Connection::Server(ServerOptions opts, Address peer, View initial_dcid,
                                               View client_scid, Time now) {
  std::unique_ptr<Connection> c(new Connection(true, opts.transport, now));
  c->reset_key_ = opts.reset_key.empty() ? Random(32) : opts.reset_key;
  c->path_.peer = std::move(peer);
  c->path_.validated = opts.address_validated;
  c->original_dcid_ = opts.original_dcid;
  c->initial_dcid_.assign(initial_dcid.begin(), initial_dcid.end());
  c->retry_scid_ = opts.retry_scid;
  c->token_to_send_ = std::move(opts.new_token);
  c->peer_initial_scid_.assign(client_scid.begin(), client_scid.end());
  c->peer_ids_ = std::make_unique<cid::PeerIds>(c->peer_initial_scid_, cid::LocalIds::kMaxActive);
  c->got_server_packet_ = true;
  c->InstallInitialKeys(initial_dcid);
  opts.tls.EarlyDataContext = c->EarlyDataContext();
  c->hs_ = tls::Handshake::Server(std::move(opts.tls), c->OurTransportParameters(), c->HandshakeCallbacks());
  if (!c->path_.validated) c->loss_.SetAmplificationLimited(true, now);
  c->Start(now);
  return c;
}

void Connection::InstallInitialKeys(View dcid) {
  auto init = crypto::InitialSecrets::Derive(dcid);
  const crypto::Secret& mine = server_ ? init.server : init.client;
  const crypto::Secret& theirs = server_ ? init.client : init.server;
  spaces_[kInitial]->write = std::make_unique<crypto::DirectionKeys>(crypto::kInitialSuite, mine.view());
  spaces_[kInitial]->read = std::make_unique<crypto::DirectionKeys>(crypto::kInitialSuite, theirs.view());
}

tls::Callbacks Connection::HandshakeCallbacks() {
  tls::Callbacks cb;
  cb.send = [this](crypto::Level l, View b) {
    int s = l == crypto::Level::kInitial ? kInitial : l == crypto::Level::kHandshake ? kHandshake : kApp;
    spaces_[s]->crypto_out.Write(b);
  };
  cb.keys = [this](crypto::Level l, tls::Direction d, crypto::CipherSuite s, View secret) {
    InstallKeys(l, d, s, secret);
  };
  cb.peer_transport_parameters = [this](View p) { return TakePeerParameters(p); };
  cb.done = [this] { handshake_complete_ = true; };
  return cb;
}

void Connection::Start(Time now) {
  hs_status_ = hs_->Start();
  if (!hs_status_) {
    CloseWithError({static_cast<ErrorCode>(hs_status_.error().code), 0, hs_status_.error().reason}, now);
    return;
  }
  if (!server_ && hs_->EarlyDataOffered()) {
    if (const Bytes* remembered = hs_->RememberedTransportParameters()) {
      if (auto p = wire::ParseTransportParameters(*remembered, true)) ApplyPeerLimits(*p, true);
    }
  }
}

Bytes Connection::OurTransportParameters() const {
  wire::TransportParameters p;
  p.max_idle_timeout = static_cast<uint64_t>(transport_.idle_timeout / congestion::kMillisecond);
  p.max_udp_payload_size = std::max<uint64_t>(transport_.max_udp_payload, 1200);
  p.initial_max_data = transport_.max_data;
  p.initial_max_stream_data_bidi_local = transport_.max_stream_data;
  p.initial_max_stream_data_bidi_remote = transport_.max_stream_data;
  p.initial_max_stream_data_uni = transport_.max_stream_data;
  p.initial_max_streams_bidi = transport_.max_streams_bidi;
  p.initial_max_streams_uni = transport_.max_streams_uni;
  p.ack_delay_exponent = kAckDelayExponent;
  p.max_ack_delay = static_cast<uint64_t>(kMaxAckDelay / congestion::kMillisecond);
  p.active_connection_id_limit = cid::LocalIds::kMaxActive;
  p.initial_source_connection_id = local_ids_.Active().front().id;
  p.max_datagram_frame_size = transport_.max_datagram_frame_size;
  if (server_) {
    p.original_destination_connection_id = original_dcid_;
    p.retry_source_connection_id = retry_scid_;
    p.stateless_reset_token = TokenFor(reset_key_, local_ids_.Active().front().id);
  }
  return wire::EncodeTransportParameters(p, server_).value_or(Bytes{});
}

Bytes Connection::EarlyDataContext() const {
  // The limits 0-RTT relies on (RFC 9000 section 7.4.1), not the IDs.
  wire::TransportParameters p;
  p.max_udp_payload_size = std::max<uint64_t>(transport_.max_udp_payload, 1200);
  p.initial_max_data = transport_.max_data;
  p.initial_max_stream_data_bidi_local = transport_.max_stream_data;
  p.initial_max_stream_data_bidi_remote = transport_.max_stream_data;
  p.initial_max_stream_data_uni = transport_.max_stream_data;
  p.initial_max_streams_bidi = transport_.max_streams_bidi;
  p.initial_max_streams_uni = transport_.max_streams_uni;
  p.active_connection_id_limit = cid::LocalIds::kMaxActive;
  p.max_datagram_frame_size = transport_.max_datagram_frame_size;
  return wire::EncodeTransportParameters(p, true).value_or(Bytes{});
}

tls::Status Connection::TakePeerParameters(View data) {
  auto p = wire::ParseTransportParameters(data, !server_);
  auto fail = [](std::string why) {
    return std::unexpected(tls::HandshakeError{tls::kTransportParameterError, std::move(why)});
  };
  if (!p) return fail(p.error().reason);
  if (p->initial_source_connection_id != peer_initial_scid_) return fail("initial_source_connection_id mismatch");
  if (!server_) {
    if (p->original_destination_connection_id != original_dcid_) {
      return fail("original_destination_connection_id mismatch");
    }
    if (p->retry_source_connection_id != retry_scid_) return fail("retry_source_connection_id mismatch");
  }
  peer_params_ = *p;
  ApplyPeerLimits(*p, false);
  return {};
}

void Connection::ApplyPeerLimits(const wire::TransportParameters& p, bool remembered) {
  conn_credit_.OnLimit(p.initial_max_data);
  ids_.OnPeerLimit(true, p.initial_max_streams_bidi);
  ids_.OnPeerLimit(false, p.initial_max_streams_uni);
  peer_bidi_local_ = std::max(peer_bidi_local_, p.initial_max_stream_data_bidi_local);
  peer_bidi_remote_ = std::max(peer_bidi_remote_, p.initial_max_stream_data_bidi_remote);
  peer_uni_ = std::max(peer_uni_, p.initial_max_stream_data_uni);
  for (auto& [id, s] : streams_) {
    if (!s->send) continue;
    bool ours = stream::IsServerInitiated(id) == server_;
    s->send->OnMaxStreamData(!stream::IsBidi(id) ? peer_uni_ : ours ? peer_bidi_remote_ : peer_bidi_local_);
  }
  datagrams_.SetPeerMaxFrameSize(p.max_datagram_frame_size);
  if (remembered) return;
  loss_.SetPeerAckDelayExponent(p.ack_delay_exponent);
  rtt_.SetMaxAckDelay(static_cast<Duration>(p.max_ack_delay) * congestion::kMillisecond);
  local_ids_.SetPeerLimit(p.active_connection_id_limit);
  if (p.stateless_reset_token && peer_ids_) peer_ids_->SetInitialResetToken(*p.stateless_reset_token);
  pmtu_.SetCeiling(std::max<size_t>(pmtud::kBasePlpmtu,
                                    std::min<uint64_t>(p.max_udp_payload_size, transport_.max_udp_payload)));
}

void Connection::InstallKeys(crypto::Level level, tls::Direction dir, crypto::CipherSuite suite, View secret) {
  bool read = dir == tls::Direction::kRead;
  switch (level) {
    case crypto::Level::kInitial:
      break;
    case crypto::Level::kZeroRtt:
      (read ? zero_rtt_read_ : zero_rtt_write_) = std::make_unique<crypto::DirectionKeys>(suite, secret);
      break;
    case crypto::Level::kHandshake:
      (read ? spaces_[kHandshake]->read : spaces_[kHandshake]->write) =
          std::make_unique<crypto::DirectionKeys>(suite, secret);
      if (!server_) loss_.OnHandshakeKeysAvailable();
      break;
    case crypto::Level::kOneRtt:
      (read ? one_rtt_read_secret_ : one_rtt_write_secret_) = crypto::Secret(Bytes(secret.begin(), secret.end()));
      one_rtt_suite_ = suite;
      if (one_rtt_read_secret_ && one_rtt_write_secret_) {
        one_rtt_ = std::make_unique<crypto::OneRttKeys>(suite, one_rtt_read_secret_->view(),
                                                         one_rtt_write_secret_->view());
        one_rtt_read_secret_.reset();
        one_rtt_write_secret_.reset();
      }
      break;
  }
}

// ---- state ---------------------------------------------------------------------------

Duration Connection::Pto() const { return rtt_.PTO(true); }

Duration Connection::IdleTimeout() const {
  Duration t = transport_.idle_timeout;
  if (peer_params_ && peer_params_->max_idle_timeout != 0) {
    Duration peer = static_cast<Duration>(peer_params_->max_idle_timeout) * congestion::kMillisecond;
    t = t == 0 ? peer : std::min(t, peer);
  }
  if (t == 0) return 0;
  return std::max(t, 3 * Pto());
}

void Connection::RestartIdle(Time now) {
  Duration t = IdleTimeout();
  idle_deadline_ = t == 0 ? 0 : now + t;
}

void Connection::OnHandshakeDone(Time now) {
  if (state_ == ConnState::kHandshake) state_ = ConnState::kEstablished;
  if (!early_data_rejected_checked_) {
    early_data_rejected_checked_ = true;
    if (!server_ && hs_->EarlyDataOffered() && !hs_->EarlyDataAccepted()) {
      // Whatever went in 0-RTT goes again under 1-RTT.
      for (const SentPacket& p : loss_.TakeAll(recovery::Space::kApplication, now)) OnLost(kApp, p);
    }
    zero_rtt_write_.reset();
  }
  if (server_) {
    handshake_done_pending_ = true;
    new_token_pending_ = !token_to_send_.empty();
    ConfirmHandshake(now);
  }
}

void Connection::ConfirmHandshake(Time now) {
  if (handshake_confirmed_) return;
  handshake_confirmed_ = true;
  loss_.OnHandshakeConfirmed(now);
  DiscardSpace(kHandshake, now);
  zero_rtt_read_.reset();
  pmtu_.Start(now);
}

void Connection::DiscardSpace(int space, Time now) {
  Space& s = *spaces_[space];
  if (s.discarded) return;
  s.discarded = true;
  s.read.reset();
  s.write.reset();
  loss_.DiscardSpace(space == kInitial ? recovery::Space::kInitial : recovery::Space::kHandshake, now);
}

void Connection::SetCongestionController(std::shared_ptr<congestion::CongestionController> cc) {
  if (!cc) return;
  driver_.Install(std::move(cc));
  if (pmtu_.Current() > transport_.initial_packet_size) {
    driver_.SetMaxDatagramSize(static_cast<congestion::ByteCount>(pmtu_.Current()));
  }
}

std::vector<Bytes> Connection::LocalConnectionIds() const {
  std::vector<Bytes> out;
  ForEachLocalConnectionId([&](View id) { out.emplace_back(id.begin(), id.end()); });
  return out;
}

cid::ResetToken Connection::StatelessResetToken() const {
  return TokenFor(reset_key_, local_ids_.Active().front().id);
}

std::vector<Bytes> Connection::TakeRetiredIds() { return std::exchange(retired_ids_, {}); }

std::optional<Bytes> Connection::TakeNewToken() { return std::exchange(new_token_, std::nullopt); }

void Connection::Terminate(CloseReason why) {
  if (!close_) close_ = std::move(why);
  state_ = ConnState::kClosed;
}

void Connection::CloseWithError(const TransportError& e, Time now) {
  if (state_ >= ConnState::kClosing) return;
  wire::ConnectionCloseFrame f;
  f.error_code = static_cast<uint64_t>(e.code);
  f.frame_type = e.frame_type;
  close_reason_text_ = e.reason.substr(0, 256);
  close_ = CloseReason{false, f.error_code, e.reason};
  close_frame_ = f;
  state_ = ConnState::kClosing;
  close_deadline_ = now + 3 * Pto();
  close_due_ = true;
}

void Connection::Close(uint64_t app_code, std::string_view reason, Time now) {
  if (state_ >= ConnState::kClosing) return;
  wire::ConnectionCloseFrame f;
  f.application = true;
  f.error_code = app_code;
  close_reason_text_ = std::string(reason.substr(0, 256));
  close_ = CloseReason{true, app_code, std::string(reason)};
  close_frame_ = f;
  state_ = ConnState::kClosing;
  close_deadline_ = now + 3 * Pto();
  close_due_ = true;
}

void Connection::EnterDraining(Time now) {
  if (state_ >= ConnState::kDraining) return;
  state_ = ConnState::kDraining;
  close_deadline_ = now + 3 * Pto();
}

bool Connection::InitiateKeyUpdate(Time now) {
  if (!handshake_confirmed_ || !one_rtt_ || !phase_acked_ || one_rtt_->HasPrevious()) return false;
  one_rtt_->Update();
  ++key_updates_;
  phase_acked_ = false;
  phase_first_sent_ = spaces_[kApp]->next_pn;
  key_update_drop_at_ = now + 3 * Pto();
  return true;
}

// ---- timers --------------------------------------------------------------------------

Time Connection::Timer() const {
  if (state_ == ConnState::kClosed) return 0;
  if (state_ >= ConnState::kClosing) return close_deadline_;
  Time t = 0;
  auto take = [&t](Time x) {
    if (x != 0 && (t == 0 || x < t)) t = x;
  };
  take(loss_.Timer());
  take(idle_deadline_);
  // Deadlines already passed wait for the next send: nothing could go then.
  auto take_future = [&](Time x) {
    if (x > last_activity_) take(x);
  };
  for (int s = 0; s < 3; ++s) {
    if (!spaces_[s]->discarded) take_future(spaces_[s]->acks.AckDeadline());
  }
  if (transport_.keep_alive > 0 && handshake_complete_) take(last_eliciting_sent_ + transport_.keep_alive);
  take(key_update_drop_at_);
  if (path_.challenge) take(path_.challenge_sent + 3 * Pto());
  // Data held back by the pacer only.
  if (one_rtt_) {
    auto& d = const_cast<congestion::Driver&>(driver_);
    take_future(d.TimeUntilSend(loss_.BytesInFlight()));
  }
  return t;
}

void Connection::OnTimer(Time now) {
  last_activity_ = std::max(last_activity_, now);
  if (state_ == ConnState::kClosed) return;
  if (state_ >= ConnState::kClosing) {
    if (now >= close_deadline_) state_ = ConnState::kClosed;
    return;
  }
  if (idle_deadline_ != 0 && now >= idle_deadline_) {
    CloseReason r;
    r.idle = true;
    r.reason = "idle timeout";
    Terminate(r);
    return;
  }
  if (loss_.Timer() != 0 && now >= loss_.Timer()) {
    recovery::TimeoutResult t = loss_.OnTimeout(now);
    int probe_space = t.probe_space == recovery::Space::kInitial     ? kInitial
                      : t.probe_space == recovery::Space::kHandshake ? kHandshake
                                                                     : kApp;
    for (const SentPacket& p : t.lost) OnLost(probe_space, p);
    if (t.probes > 0) {
      // The probe carries the oldest unacknowledged data again.
      SentPacket again;
      again.frames = std::move(t.probe_candidates);
      OnLost(probe_space, again);
    }
  }
  if (transport_.keep_alive > 0 && handshake_complete_ && now >= last_eliciting_sent_ + transport_.keep_alive) {
    ping_pending_ = true;
  }
  if (key_update_drop_at_ != 0 && now >= key_update_drop_at_) {
    key_update_drop_at_ = 0;
    if (one_rtt_) one_rtt_->DropPrevious();
  }
  if (path_.challenge && now >= path_.challenge_sent + 3 * Pto()) {
    if (path_.challenges >= 3 && old_path_) {
      // The new address never answered: back to the one that worked.
      path_ = std::move(*old_path_);
      old_path_.reset();
    } else {
      path_.challenge_sent = 0;  // sent again with the next packet
    }
  }
}

// ---- receiving -----------------------------------------------------------------------

void Connection::OnDatagram(View datagram, const Address& from, Time now) {
  if (state_ == ConnState::kClosed || state_ == ConnState::kDraining) {
    last_activity_ = std::max(last_activity_, now);
    return;
  }
  Bytes copy(datagram.begin(), datagram.end());
  OnDatagramInPlace(copy, from, now);
}

void Connection::OnDatagramInPlace(std::span<uint8_t> buf, const Address& from, Time now) {
  last_activity_ = std::max(last_activity_, now);
  if (state_ == ConnState::kClosed || state_ == ConnState::kDraining) return;
  // Packets are opened where they lie; the last 16 bytes (a stateless
  // reset's token) stay as they came when nothing opens.
  View datagram = buf;
  if (from == path_.peer) {
    path_.received += datagram.size();
  } else if (old_path_ && from == old_path_->peer) {
    old_path_->received += datagram.size();
  }
  current_from_ = from;
  current_datagram_size_ = datagram.size();
  bool decrypted = false;
  size_t offset = 0;
  while (offset < buf.size() && state_ != ConnState::kClosed) {
    size_t used = ProcessPacket(buf, offset, from, now, &decrypted);
    if (used == 0) break;
    offset += used;
  }
  if (!decrypted && peer_ids_ && datagram.size() >= 21 && (datagram[0] & 0x80) == 0 &&
      peer_ids_->IsStatelessReset(datagram)) {
    CloseReason r;
    r.stateless_reset = true;
    r.remote = true;
    r.reason = "stateless reset";
    Terminate(r);
    return;
  }
  if (state_ == ConnState::kClosing && decrypted) close_due_ = true;
  if (server_ && !path_.validated) {
    loss_.SetAmplificationLimited(AmplificationRoom() == 0, now);
  }
}

size_t Connection::ProcessPacket(std::span<uint8_t> datagram, size_t offset, const Address& from, Time now,
                                 bool* decrypted) {
  std::span<uint8_t> rest = datagram.subspan(offset);
  auto h = wire::ParseHeader(rest, kConnectionIdLen);
  if (!h) return 0;
  std::span<uint8_t> packet = rest.first(h->packet_size);
  const bool established_before = handshake_complete_;
  if (h->type == wire::PacketType::kVersionNegotiation) {
    OnVersionNegotiation(*h, now);
    return 0;
  }
  if (h->type == wire::PacketType::kRetry) {
    OnRetry(*h, packet, now);
    return 0;
  }
  if (h->type == wire::PacketType::kUnknownVersion) return 0;
  // Packets to an ID that is not ours belong elsewhere.
  bool ours = local_ids_.Owns(h->dcid) ||
              (server_ && h->IsLong() && std::equal(h->dcid.begin(), h->dcid.end(), initial_dcid_.begin(),
                                                    initial_dcid_.end()));
  if (!ours) return h->packet_size;
  packet_dcid_.assign(h->dcid.begin(), h->dcid.end());

  int space = h->type == wire::PacketType::kInitial     ? kInitial
              : h->type == wire::PacketType::kHandshake ? kHandshake
                                                        : kApp;
  Space& sp = *spaces_[space];
  crypto::HeaderKey* hk = nullptr;
  if (h->type == wire::PacketType::kZeroRTT) {
    if (!server_ || !zero_rtt_read_) return h->packet_size;
    hk = &zero_rtt_read_->header;
  } else if (space == kApp) {
    // A server reads 1-RTT only once the handshake is complete.
    if (!one_rtt_ || (server_ && !handshake_complete_)) return h->packet_size;
    hk = &one_rtt_->ReadHeader();
  } else {
    if (!sp.read) return h->packet_size;
    hk = &sp.read->header;
  }
  size_t pn_len = hk->Unprotect(packet, h->pn_offset);
  if (pn_len == 0) return h->packet_size;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pn_len; ++i) truncated = truncated << 8 | packet[h->pn_offset + i];
  auto pn = wire::DecodePacketNumber(sp.largest_received, truncated, pn_len);
  View header = View(packet).first(h->pn_offset + pn_len);
  std::span<uint8_t> body = packet.subspan(h->pn_offset + pn_len);
  if (body.size() < crypto::kTagLen) return h->packet_size;
  bool opened = false;
  if (h->type == wire::PacketType::kZeroRTT) {
    opened = zero_rtt_read_->packet.Open(static_cast<uint64_t>(pn), header, body);
  } else if (space == kApp) {
    auto r = one_rtt_->Open((packet[0] & 0x04) != 0, static_cast<uint64_t>(pn), header, body);
    opened = r != crypto::OneRttKeys::Opened::kFailed;
    if (r == crypto::OneRttKeys::Opened::kNext) {
      // The peer moved to the next key phase; our writes followed.
      ++key_updates_;
      phase_acked_ = false;
      phase_first_sent_ = sp.next_pn;
      key_update_drop_at_ = now + 3 * Pto();
    }
    if (!opened && one_rtt_->IntegrityLimitReached()) {
      CloseWithError({ErrorCode::kAoeLimitReached, 0, "AEAD integrity limit reached"}, now);
    }
  } else {
    opened = sp.read->packet.Open(static_cast<uint64_t>(pn), header, body);
  }
  if (!opened) return h->packet_size;
  *decrypted = true;
  uint8_t reserved = h->IsLong() ? (packet[0] & 0x0c) : (packet[0] & 0x18);
  View payload = View(body).first(body.size() - crypto::kTagLen);
  if (reserved != 0) {
    CloseWithError({ErrorCode::kProtocolViolation, 0, "reserved bits set"}, now);
    return 0;
  }
  if (sp.acks.IsDuplicate(pn)) return h->packet_size;
  if (state_ >= ConnState::kClosing) return h->packet_size;
  if (!server_ && !got_server_packet_ && space == kInitial) {
    got_server_packet_ = true;
    peer_initial_scid_.assign(h->scid.begin(), h->scid.end());
    peer_ids_ = std::make_unique<cid::PeerIds>(peer_initial_scid_, cid::LocalIds::kMaxActive);
    initial_dcid_ = peer_initial_scid_;
  }
  std::vector<wire::Frame>& frames = frames_scratch_;
  if (auto parsed = wire::ParseFramesInto(payload, h->type, frames); !parsed) {
    CloseWithError(parsed.error(), now);
    return 0;
  }
  bool ack_eliciting = false, probing_only = true;
  for (const wire::Frame& f : frames) {
    bool probing = IsProbing(f);
    probing_only = probing_only && probing;
    if (IsAckEliciting(f)) ack_eliciting = true;
    if (auto r = OnFrame(space, f, &ack_eliciting, &probing, now); !r) {
      CloseWithError(r.error(), now);
      return 0;
    }
    if (state_ >= ConnState::kDraining) return 0;
  }
  if (pn > sp.largest_received) sp.largest_received = pn;
  sp.acks.OnPacketReceived(pn, ack_eliciting, now);
  RestartIdle(now);
  eliciting_since_receive_ = false;
  if (server_ && space == kHandshake) {
    // The client's Handshake packet proves its address.
    path_.validated = true;
    loss_.SetAmplificationLimited(false, now);
    DiscardSpace(kInitial, now);
  }
  // A client that moved (NAT rebinding): follow its newest non-probing packet.
  if (server_ && space == kApp && from != path_.peer && !probing_only && pn == sp.largest_received &&
      handshake_confirmed_) {
    if (old_path_ && old_path_->peer == from) {
      std::swap(path_, *old_path_);
    } else {
      old_path_ = std::move(path_);
      path_ = PathState{};
      path_.peer = from;
      path_.received = rest.size();
      std::array<uint8_t, 8> ch;
      RAND_bytes(ch.data(), ch.size());
      path_.challenge = ch;
    }
  }
  if (!established_before && handshake_complete_) OnHandshakeDone(now);
  return h->packet_size;
}

void Connection::OnVersionNegotiation(const wire::Header& h, Time now) {
  (void)now;
  if (server_ || got_server_packet_) return;
  if (!local_ids_.Owns(h.dcid)) return;
  if (std::find(h.supported_versions.begin(), h.supported_versions.end(), wire::kVersion1) !=
      h.supported_versions.end()) {
    return;
  }
  CloseReason r;
  r.version_negotiation = true;
  r.remote = true;
  r.reason = "the server supports no version we speak";
  Terminate(r);
}

void Connection::OnRetry(const wire::Header& h, View packet, Time now) {
  if (server_ || got_retry_ || got_server_packet_ || h.token.empty()) return;
  if (!crypto::VerifyRetryIntegrity(original_dcid_, packet)) return;
  got_retry_ = true;
  retry_scid_ = Bytes(h.scid.begin(), h.scid.end());
  peer_initial_scid_ = *retry_scid_;
  initial_dcid_ = *retry_scid_;
  token_.assign(h.token.begin(), h.token.end());
  InstallInitialKeys(initial_dcid_);
  for (const SentPacket& p : loss_.TakeAll(recovery::Space::kInitial, now)) OnLost(kInitial, p);
  for (const SentPacket& p : loss_.TakeAll(recovery::Space::kApplication, now)) OnLost(kApp, p);
}

Connection::StreamState* Connection::FindStream(uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const Connection::StreamState* Connection::FindStream(uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::expected<void, TransportError> Connection::OnStreamFrameFor(uint64_t id, stream::Half half, uint64_t type) {
  auto opened = ids_.OnPeerFrame(id, half, type);
  if (!opened) return std::unexpected(opened.error());
  for (uint64_t i = 0; i < opened->count; ++i) {
    uint64_t sid = opened->first + 4 * i;
    auto st = std::make_unique<StreamState>();
    bool bidi = stream::IsBidi(sid);
    st->recv.emplace(sid, transport_.max_stream_data, transport_.max_window_stream);
    if (bidi) st->send.emplace(sid, peer_bidi_local_);
    streams_.emplace(sid, std::move(st));
    accept_queue_.push_back(sid);
  }
  return {};
}

std::expected<void, TransportError> Connection::OnFrame(int space, const wire::Frame& frame, bool* ack_eliciting,
                                                       bool* probing, Time now) {
  (void)ack_eliciting;
  (void)probing;
  const uint64_t type = wire::FrameType(frame);
  if (auto* f = std::get_if<wire::AckFrame>(&frame)) {
    auto r = loss_.OnAck(space == kInitial ? recovery::Space::kInitial : space == kHandshake
                                                                           ? recovery::Space::kHandshake
                                                                           : recovery::Space::kApplication,
                         *f, now);
    if (!r) return std::unexpected(r.error());
    for (SentPacket& p : r->acked) {
      OnAcked(space, p, now);
      RecycleFrameList(std::move(p.frames));
    }
    for (SentPacket& p : r->lost) {
      OnLost(space, p);
      RecycleFrameList(std::move(p.frames));
    }
    if (trace_ && space == kApp) TraceCongestion(now);
    return {};
  }
  if (auto* f = std::get_if<wire::CryptoFrame>(&frame)) {
    Space& sp = *spaces_[space];
    if (f->offset + f->data.size() > sp.crypto_in.ReadOffset() + kMaxCryptoBuffer) {
      return Error(ErrorCode::kCryptoBufferExceeded, "CRYPTO data too far ahead", type);
    }
    auto r = sp.crypto_in.OnData(f->offset, f->data, false);
    if (!r) return std::unexpected(r.error());
    uint8_t buf[4096];
    while (size_t n = sp.crypto_in.Read(buf)) {
      auto s = hs_->Provide(LevelOf(space), View(buf, n));
      if (!s) return Error(static_cast<ErrorCode>(s.error().code), s.error().reason, type);
    }
    return {};
  }
  if (auto* f = std::get_if<wire::StreamFrame>(&frame)) {
    if (auto r = OnStreamFrameFor(f->stream_id, stream::Half::kPeerSends, type); !r) return r;
    StreamState* st = FindStream(f->stream_id);
    if (!st || !st->recv) return {};  // closed and forgotten
    bool discarding = st->recv->Discarding();
    auto cost = st->recv->OnStreamFrame(f->offset, f->data, f->fin);
    if (!cost) return std::unexpected(cost.error());
    if (auto r = conn_window_.OnReceived(*cost); !r) return std::unexpected(r.error());
    if (discarding) conn_window_.OnConsumed(*cost, now, rtt_.SmoothedRTT());
    stream_events_.push_back(f->stream_id);
    return {};
  }
  if (auto* f = std::get_if<wire::ResetStreamFrame>(&frame)) {
    if (auto r = OnStreamFrameFor(f->stream_id, stream::Half::kPeerSends, type); !r) return r;
    StreamState* st = FindStream(f->stream_id);
    if (!st || !st->recv) return {};
    bool discarding = st->recv->Discarding();
    auto cost = st->recv->OnResetStream(f->error_code, f->final_size);
    if (!cost) return std::unexpected(cost.error());
    if (auto r = conn_window_.OnReceived(*cost); !r) return std::unexpected(r.error());
    conn_window_.OnConsumed(discarding ? *cost : st->recv->Unread(), now, rtt_.SmoothedRTT());
    stream_events_.push_back(f->stream_id);
    return {};
  }
  if (auto* f = std::get_if<wire::StopSendingFrame>(&frame)) {
    if (auto r = OnStreamFrameFor(f->stream_id, stream::Half::kWeSend, type); !r) return r;
    StreamState* st = FindStream(f->stream_id);
    if (st && st->send) {
      st->send->OnStopSending(f->error_code);
      if (!st->stop_code) {
        st->stop_code = f->error_code;
        stream_events_.push_back(f->stream_id);
      }
    }
    return {};
  }
  if (auto* f = std::get_if<wire::MaxStreamDataFrame>(&frame)) {
    if (auto r = OnStreamFrameFor(f->stream_id, stream::Half::kWeSend, type); !r) return r;
    if (StreamState* st = FindStream(f->stream_id); st && st->send) st->send->OnMaxStreamData(f->maximum);
    return {};
  }
  if (auto* f = std::get_if<wire::StreamDataBlockedFrame>(&frame)) {
    return OnStreamFrameFor(f->stream_id, stream::Half::kPeerSends, type);
  }
  if (auto* f = std::get_if<wire::MaxDataFrame>(&frame)) {
    conn_credit_.OnLimit(f->maximum);
    return {};
  }
  if (auto* f = std::get_if<wire::MaxStreamsFrame>(&frame)) {
    ids_.OnPeerLimit(f->bidi, f->maximum);
    return {};
  }
  if (auto* f = std::get_if<wire::NewTokenFrame>(&frame)) {
    if (server_) return Error(ErrorCode::kProtocolViolation, "NEW_TOKEN from a client", type);
    new_token_ = Bytes(f->token.begin(), f->token.end());
    return {};
  }
  if (auto* f = std::get_if<wire::NewConnectionIdFrame>(&frame)) {
    if (!peer_ids_) return {};
    return peer_ids_->OnNewConnectionId(*f);
  }
  if (auto* f = std::get_if<wire::RetireConnectionIdFrame>(&frame)) {
    auto r = local_ids_.OnRetire(f->sequence, packet_dcid_);
    if (!r) return std::unexpected(r.error());
    if (*r) retired_ids_.push_back(**r);
    return {};
  }
  if (auto* f = std::get_if<wire::PathChallengeFrame>(&frame)) {
    // Answered on the path it came from (RFC 9000 section 8.2.2).
    if (path_responses_.size() < 4) path_responses_.push_back({f->data, current_from_, current_datagram_size_});
    return {};
  }
  if (auto* f = std::get_if<wire::PathResponseFrame>(&frame)) {
    if (path_.challenge && *path_.challenge == f->data) {
      path_.challenge.reset();
      path_.validated = true;
      old_path_.reset();
    }
    return {};
  }
  if (auto* f = std::get_if<wire::ConnectionCloseFrame>(&frame)) {
    CloseReason r;
    r.application = f->application;
    r.code = f->error_code;
    r.reason.assign(f->reason.begin(), f->reason.end());
    r.remote = true;
    if (!close_) close_ = r;
    EnterDraining(now);
    return {};
  }
  if (std::holds_alternative<wire::HandshakeDoneFrame>(frame)) {
    if (server_) return Error(ErrorCode::kProtocolViolation, "HANDSHAKE_DONE from a client", type);
    ConfirmHandshake(now);
    return {};
  }
  if (auto* f = std::get_if<wire::DatagramFrame>(&frame)) {
    return datagrams_.OnReceived(*f);
  }
  // PADDING, PING, DATA_BLOCKED, STREAMS_BLOCKED: nothing to do.
  return {};
}

void Connection::OnAcked(int space, const SentPacket& p, Time now) {
  if (space == kApp && !phase_acked_ && p.number >= phase_first_sent_) phase_acked_ = true;
  if (p.mtu_probe) {
    if (auto grown = pmtu_.OnProbeAcked(static_cast<size_t>(p.bytes), now)) {
      driver_.SetMaxDatagramSize(static_cast<congestion::ByteCount>(*grown));
      datagrams_.SetPathFrameRoom(*grown - (1 + kConnectionIdLen + 4 + crypto::kTagLen));
    }
  }
  for (const SentFrame& f : p.frames) {
    if (f.type == 0x02) {
      spaces_[space]->acks.OnAckAcked(static_cast<recovery::PacketNumber>(f.offset));
    } else if (f.type == 0x06) {
      spaces_[space]->crypto_out.OnAcked({f.offset, f.length, false});
    } else if (f.type >= 0x08 && f.type <= 0x0f) {
      if (StreamState* st = FindStream(f.id); st && st->send) {
        st->send->OnFrameAcked({f.offset, f.length, f.fin});
        MaybeCollectStream(f.id);
      }
    } else if (f.type == 0x04) {
      if (StreamState* st = FindStream(f.id); st && st->send) {
        st->send->OnResetAcked();
        MaybeCollectStream(f.id);
      }
    } else if (f.type == 0x19) {
      if (peer_ids_) peer_ids_->OnRetireAcked(f.id);
    }
  }
}

void Connection::OnLost(int space, const SentPacket& p) {
  if (p.mtu_probe) pmtu_.OnProbeLost(static_cast<size_t>(p.bytes), last_activity_);
  for (const SentFrame& f : p.frames) {
    StreamState* st = (f.type >= 0x04 && f.type <= 0x15 && f.type != 0x06 && f.type != 0x07) ? FindStream(f.id)
                                                                                              : nullptr;
    switch (f.type) {
      case 0x06:
        if (!spaces_[space]->discarded) spaces_[space]->crypto_out.OnLost({f.offset, f.length, false});
        break;
      case 0x04:
        if (st && st->send) st->send->OnResetLost();
        break;
      case 0x05:
        if (st && st->recv) st->recv->OnStopSendingLost();
        break;
      case 0x10:
        conn_window_.OnUpdateLost(f.offset);
        break;
      case 0x11:
        if (st && st->recv) st->recv->OnMaxStreamDataLost(f.offset);
        break;
      case 0x12:
      case 0x13:
        ids_.OnMaxStreamsLost(f.type == 0x12, f.offset);
        break;
      case 0x14:
        conn_credit_.OnBlockedLost(f.offset);
        break;
      case 0x15:
        if (st && st->send) st->send->OnBlockedLost(f.offset);
        break;
      case 0x16:
      case 0x17:
        ids_.OnBlockedLost(f.type == 0x16, f.offset);
        break;
      case 0x18:
        local_ids_.OnNewLost(f.id);
        break;
      case 0x19:
        if (peer_ids_) peer_ids_->OnRetireLost(f.id);
        break;
      case 0x1e:
        handshake_done_pending_ = true;
        break;
      case 0x07:
        new_token_pending_ = !token_to_send_.empty();
        break;
      default:
        if (f.type >= 0x08 && f.type <= 0x0f) {
          if (StreamState* s = FindStream(f.id); s && s->send) s->send->OnFrameLost({f.offset, f.length, f.fin});
        }
        break;
    }
  }
}

void Connection::MaybeCollectStream(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  bool send_done = !s.send || s.send->Terminal();
  bool recv_done = !s.recv || s.recv->Finished();
  if (!send_done || !recv_done) return;
  bool peer = stream::IsServerInitiated(id) != server_;
  streams_.erase(it);
  if (peer) ids_.OnPeerStreamClosed(stream::IsBidi(id));
}

// ---- the application's side ----------------------------------------------------------

std::optional<uint64_t> Connection::OpenStream(bool bidi) {
  if (state_ >= ConnState::kClosing) return std::nullopt;
  auto id = ids_.Open(bidi);
  if (!id) return std::nullopt;
  auto st = std::make_unique<StreamState>();
  st->send.emplace(*id, bidi ? peer_bidi_remote_ : peer_uni_);
  if (bidi) st->recv.emplace(*id, transport_.max_stream_data, transport_.max_window_stream);
  streams_.emplace(*id, std::move(st));
  return id;
}

std::optional<uint64_t> Connection::AcceptStream() {
  while (!accept_queue_.empty()) {
    uint64_t id = accept_queue_.front();
    accept_queue_.pop_front();
    if (FindStream(id)) return id;
  }
  return std::nullopt;
}

size_t Connection::Write(uint64_t id, View data) {
  StreamState* st = FindStream(id);
  if (!st || !st->send || state_ >= ConnState::kClosing) return 0;
  return st->send->Write(data) ? data.size() : 0;
}

uint64_t Connection::Buffered(uint64_t id) const {
  const StreamState* st = FindStream(id);
  return st && st->send ? st->send->Buffer().Buffered() : 0;
}

bool Connection::Finish(uint64_t id) {
  StreamState* st = FindStream(id);
  bool ok = st && st->send && st->send->Finish();
  MaybeCollectStream(id);
  return ok;
}

size_t Connection::Read(uint64_t id, std::span<uint8_t> out, Time now) {
  StreamState* st = FindStream(id);
  if (!st || !st->recv) return 0;
  size_t n = st->recv->Read(out, now, rtt_.SmoothedRTT());
  if (n > 0) {
    conn_window_.OnConsumed(n, now, rtt_.SmoothedRTT());
    conn_window_.EnsureWindow(st->recv->Window().Window() * 3 / 2);
  }
  if (st->recv->State() == stream::RecvState::kResetRecvd) {
    // The reset stays readable (Stream) until the application lets the
    // stream go: a reset must never read as a clean end.
    st->recv->AcknowledgeReset();
    return n;
  }
  MaybeCollectStream(id);
  return n;
}

StreamInfo Connection::Stream(uint64_t id) const {
  StreamInfo info;
  const StreamState* st = FindStream(id);
  if (!st) {
    info.finished = true;
    return info;
  }
  if (st->recv) {
    info.readable = st->recv->Readable() > 0;
    info.reset_code = st->recv->ResetCode();
    info.finished = st->recv->Buffer().AllRead() || st->recv->ResetCode().has_value();
  }
  info.stop_sending_code = st->stop_code;
  return info;
}

bool Connection::ResetStream(uint64_t id, uint64_t code) {
  StreamState* st = FindStream(id);
  return st && st->send && st->send->Reset(code);
}

bool Connection::StopSending(uint64_t id, uint64_t code) {
  StreamState* st = FindStream(id);
  if (!st || !st->recv || st->recv->Discarding()) return false;
  st->recv->StopSending(code);
  conn_window_.OnConsumed(st->recv->Unread(), last_activity_, rtt_.SmoothedRTT());
  MaybeCollectStream(id);
  return true;
}

std::vector<uint64_t> Connection::TakeStreamEvents() {
  std::vector<uint64_t> out = std::exchange(stream_events_, {});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<void, dgram::TooLarge> Connection::SendDatagram(View payload) {
  if (state_ >= ConnState::kClosing) return std::unexpected(dgram::TooLarge{0});
  return datagrams_.Send(payload);
}

std::optional<Bytes> Connection::ReceiveDatagram() { return datagrams_.PopReceived(); }

// ---- sending -------------------------------------------------------------------------

size_t Connection::AmplificationRoom() const {
  if (!server_ || path_.validated) return SIZE_MAX;
  uint64_t limit = 3 * path_.received;
  return limit > path_.sent ? static_cast<size_t>(limit - path_.sent) : 0;
}

bool Connection::CongestionAllows(Time now) const {
  auto& d = const_cast<congestion::Driver&>(driver_);
  return d.CanSend(loss_.BytesInFlight()) && d.HasPacingBudget(now);
}

void Connection::AddStreamFrames(Bytes& payload, size_t room, std::vector<SentFrame>& frames) {
  if (streams_.empty()) return;
  // Round robin from where the last packet stopped.
  auto it = streams_.lower_bound(stream_cursor_);
  size_t visited = 0;
  const size_t total = streams_.size();
  while (visited < total) {
    if (it == streams_.end()) it = streams_.begin();
    StreamState& s = *it->second;
    uint64_t id = it->first;
    ++visited;
    ++it;
    if (!s.send) continue;
    size_t used = payload.size();
    if (used + 24 >= room) break;
    size_t overhead = 1 + wire::VarintLen(id) + 8 + 2;
    auto c = s.send->NextFrame(room - used - overhead, conn_credit_.Available());
    if (!c) continue;
    conn_credit_.OnSent(s.send->LastNewBytes());
    uint8_t type = 0x08 | 0x02 | (c->offset > 0 ? 0x04 : 0) | (c->fin ? 0x01 : 0);
    payload.push_back(type);
    wire::AppendVarint(payload, id);
    if (c->offset > 0) wire::AppendVarint(payload, c->offset);
    wire::AppendVarint(payload, c->length);
    size_t at = payload.size();
    payload.resize(at + c->length);
    s.send->ForEachSpan(*c, [&](const uint8_t* p, size_t n) {
      stream_sources_.push_back({at, p, n});
      at += n;
    });
    frames.push_back({type, id, c->offset, c->length, c->fin});
    stream_cursor_ = id;
    if (payload.size() + 24 >= room) break;
  }
}

namespace {

// A packet before it is sealed: `payload` starts with `header_len` bytes
// the header (packet number included) goes into once it is known, so that
// a datagram of one packet is sealed where it was built, never copied.
struct Plain {
  int space = 0;
  bool zero_rtt = false;
  Bytes payload;
  SentPacket sent;
  size_t header_len = 0;
  size_t pn_len = 0;
};

// A datagram's packets: at most one per packet-number space, in place.
class Plains {
 public:
  void push_back(Plain&& p) { p_[n_++] = std::move(p); }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  Plain& back() { return p_[n_ - 1]; }
  Plain* begin() { return p_.data(); }
  Plain* end() { return p_.data() + n_; }

 private:
  std::array<Plain, 3> p_;
  size_t n_ = 0;
};

}  // namespace

std::optional<OutDatagram> Connection::NextDatagram(Time now) {
  last_activity_ = std::max(last_activity_, now);
  if (state_ == ConnState::kClosed || state_ == ConnState::kDraining) return std::nullopt;
  if (state_ == ConnState::kClosing && !close_due_) return std::nullopt;

  const Bytes& dcid = peer_ids_ ? peer_ids_->Current() : initial_dcid_;
  const Bytes& scid = local_ids_.Active().front().id;
  size_t max_size = std::min(pmtu_.Current(), AmplificationRoom());
  if (max_size < 64) return std::nullopt;

  // Asked once per datagram: the window and the pacer are costly to ask.
  const bool cc_ok = CongestionAllows(now);
  // An MTU probe goes alone, when nothing else is due first.
  size_t probe = 0;  // the probe's size
  if (state_ == ConnState::kEstablished && handshake_confirmed_ && one_rtt_ && cc_ok && path_.validated) {
    probe = pmtu_.ProbeToSend(now).value_or(0);
    if (probe && probe <= max_size) probe = 0;
    if (probe) max_size = std::min(probe, AmplificationRoom());
  }

  auto header_len = [&](int space, bool zero_rtt, size_t pn_len) {
    if (space == kApp && !zero_rtt) return 1 + dcid.size() + pn_len;
    size_t n = 1 + 4 + 1 + dcid.size() + 1 + scid.size() + 2 + pn_len;
    if (space == kInitial) n += wire::VarintLen(server_ ? 0 : token_.size()) + (server_ ? 0 : token_.size());
    return n;
  };

  // A challenge from another address is answered there, alone.
  std::optional<PathResponse> off_path;
  if (one_rtt_ && handshake_complete_ && state_ < ConnState::kClosing && !path_responses_.empty() &&
      path_responses_.front().peer != path_.peer) {
    off_path = path_responses_.front();
    path_responses_.pop_front();
    max_size = std::min<size_t>(pmtud::kBasePlpmtu, 3 * off_path->received);
    probe = 0;
  }

  stream_sources_.clear();
  Plains plains;
  size_t total = 0;
  bool has_initial = false, initial_eliciting = false;
  for (int space = 0; space < 3; ++space) {
    Space& sp = *spaces_[space];
    if (sp.discarded) continue;
    bool zero_rtt = false;
    if (space == kApp) {
      if (!one_rtt_) {
        if (server_ || !zero_rtt_write_ || state_ >= ConnState::kClosing) continue;
        zero_rtt = true;
      }
    } else if (!sp.write) {
      continue;
    }
    recovery::Space rs = static_cast<recovery::Space>(space);
    size_t pn_len = wire::PacketNumberLength(sp.next_pn, loss_.LargestAcked(rs));
    size_t hlen = header_len(space, zero_rtt, pn_len);
    if (total + hlen + crypto::kTagLen + 8 > max_size) break;
    size_t room = max_size - total - hlen - crypto::kTagLen;
    if (probe && space == kApp) room = std::min(room, probe - hlen - crypto::kTagLen);
    Plain pl;
    pl.space = space;
    pl.zero_rtt = zero_rtt;
    pl.pn_len = pn_len;
    pl.header_len = hlen;
    Bytes& payload = pl.payload;
    // Storage from the thread's pool; that of a packet given up (nothing to
    // send in this space, or nothing at all) goes back there.
    payload = TakeDatagramBuffer();
    auto& frames = pl.sent.frames;
    frames = TakeFrameList();
    struct GiveBack {
      Bytes& payload;
      std::vector<SentFrame>& frames;
      ~GiveBack() {
        RecycleDatagram(std::move(payload));
        RecycleFrameList(std::move(frames));
      }
    } give_back{payload, frames};
    payload.reserve(hlen + room + crypto::kTagLen);
    payload.resize(hlen);
    // Frames end before `limit` (an offset in `payload`, header included).
    const size_t limit = hlen + room;
    if (off_path) {
      if (space != kApp || zero_rtt) continue;
      wire::AppendFrame(payload, wire::PathResponseFrame{off_path->data});
      total += payload.size() + crypto::kTagLen;
      plains.push_back(std::move(pl));
      break;
    }

    if (state_ == ConnState::kClosing) {
      // The close goes in every space the peer may be able to read.
      wire::ConnectionCloseFrame f = *close_frame_;
      if (f.application && space != kApp) {
        f = wire::ConnectionCloseFrame{};
        f.error_code = static_cast<uint64_t>(ErrorCode::kApplicationError);
      } else {
        f.reason = View(reinterpret_cast<const uint8_t*>(close_reason_text_.data()), close_reason_text_.size());
      }
      wire::AppendFrame(payload, f);
      plains.push_back(std::move(pl));
      total += plains.back().payload.size() + crypto::kTagLen;
      continue;
    }

    const int probes = zero_rtt ? 0 : loss_.ProbesOwed(rs);
    const bool may_send = cc_ok || probes > 0;
    // ACK first: it is sent whatever the congestion window says.
    std::optional<wire::AckFrame> ack;
    if (!zero_rtt && sp.acks.HasNewAck()) {
      ack = sp.acks.BuildAck(now, kAckDelayExponent);
      if (ack) wire::AppendFrame(payload, *ack);
    }
    // Where the ack-eliciting frames start, and the room left for them.
    const size_t body_start = payload.size();
    auto left = [&] { return limit > payload.size() ? limit - payload.size() : 0; };
    if (may_send && left() > kSmallFrame) {
      if (!zero_rtt) {
        const size_t body_room = left();
        if (auto c = sp.crypto_out.Next(body_room > 16 ? body_room - 16 : 0, UINT64_MAX)) {
          payload.push_back(0x06);
          wire::AppendVarint(payload, c->offset);
          wire::AppendVarint(payload, c->length);
          size_t at = payload.size();
          payload.resize(at + c->length);
          sp.crypto_out.Copy(c->offset, c->length, payload.data() + at);
          frames.push_back({0x06, 0, c->offset, c->length, false});
        }
      }
      if (space == kApp) {
        auto fits = [&] { return payload.size() + kSmallFrame + 8 < limit; };
        if (!zero_rtt && handshake_done_pending_ && fits()) {
          handshake_done_pending_ = false;
          payload.push_back(0x1e);
          frames.push_back({0x1e});
        }
        if (!zero_rtt && new_token_pending_ && payload.size() + token_to_send_.size() + kSmallFrame < limit) {
          new_token_pending_ = false;
          wire::AppendFrame(payload, wire::NewTokenFrame{token_to_send_});
          frames.push_back({0x07});
        }
        while (!zero_rtt && !path_responses_.empty() && path_responses_.front().peer == path_.peer && fits()) {
          wire::AppendFrame(payload, wire::PathResponseFrame{path_responses_.front().data});
          path_responses_.pop_front();
        }
        if (!zero_rtt && path_.challenge && path_.challenge_sent == 0 && fits()) {
          wire::AppendFrame(payload, wire::PathChallengeFrame{*path_.challenge});
          path_.challenge_sent = now;
          ++path_.challenges;
        }
        if (!zero_rtt) {
          for (const cid::ConnectionId& c : local_ids_.TakeNew()) {
            wire::NewConnectionIdFrame f;
            f.sequence = c.sequence;
            f.retire_prior_to = local_ids_.RetirePriorToValue();
            f.connection_id = c.id;
            f.stateless_reset_token = *c.token;
            wire::AppendFrame(payload, f);
            frames.push_back({0x18, c.sequence});
          }
          if (peer_ids_) {
            for (uint64_t seq : peer_ids_->TakeRetires()) {
              wire::AppendFrame(payload, wire::RetireConnectionIdFrame{seq});
              frames.push_back({0x19, seq});
            }
          }
        }
        if (conn_window_.UpdatePending() && fits()) {
          uint64_t m = conn_window_.TakeUpdate();
          wire::AppendFrame(payload, wire::MaxDataFrame{m});
          frames.push_back({0x10, 0, m});
        }
        for (bool bidi : {true, false}) {
          if (!fits()) break;
          if (auto f = ids_.TakeMaxStreams(bidi)) {
            wire::AppendFrame(payload, *f);
            frames.push_back({bidi ? 0x12u : 0x13u, 0, f->maximum});
          }
          if (!fits()) break;
          if (auto f = ids_.TakeBlocked(bidi)) {
            wire::AppendFrame(payload, *f);
            frames.push_back({bidi ? 0x16u : 0x17u, 0, f->limit});
          }
        }
        for (auto& [id, s] : streams_) {
          if (!fits()) break;
          if (s->send) {
            if (auto f = s->send->TakeReset()) {
              wire::AppendFrame(payload, *f);
              frames.push_back({0x04, id});
            }
            if (fits()) {
              if (auto l = s->send->TakeBlocked()) {
                wire::AppendFrame(payload, wire::StreamDataBlockedFrame{id, *l});
                frames.push_back({0x15, id, *l});
              }
            }
          }
          if (s->recv && fits()) {
            if (auto f = s->recv->TakeStopSending()) {
              wire::AppendFrame(payload, *f);
              frames.push_back({0x05, id});
            }
            if (fits()) {
              if (auto f = s->recv->TakeMaxStreamData()) {
                wire::AppendFrame(payload, *f);
                frames.push_back({0x11, id, f->maximum});
              }
            }
          }
        }
        while (datagrams_.HasPending() && payload.size() + 16 < limit) {
          auto d = datagrams_.PopSend(limit - payload.size());
          if (!d) break;
          wire::AppendFrame(payload, wire::DatagramFrame{*d, true});
          frames.push_back({0x31});
        }
        if (!probe) AddStreamFrames(payload, limit, frames);
        if (fits()) {
          if (auto l = conn_credit_.TakeBlocked()) {
            wire::AppendFrame(payload, wire::DataBlockedFrame{*l});
            frames.push_back({0x14, 0, *l});
          }
        }
        if (ping_pending_ && !zero_rtt) {
          ping_pending_ = false;
          if (payload.size() == body_start) {
            payload.push_back(0x01);
            frames.push_back({0x01});
          }
        }
      }
      if (probes > 0 && payload.size() == body_start) {
        payload.push_back(0x01);
        frames.push_back({0x01});
      }
      if (probe && space == kApp && payload.size() == body_start && !ack) {
        payload.push_back(0x01);
        frames.push_back({0x01});
      }
    }
    bool eliciting = payload.size() > body_start;
    if (!eliciting && !(ack && (sp.acks.AckDue(now) || !plains.empty()))) continue;
    if (ack) {
      sp.acks.OnAckSent();
      if (eliciting) frames.insert(frames.begin(), SentFrame{0x02, 0, static_cast<uint64_t>(ack->largest)});
    }
    pl.sent.ack_eliciting = eliciting;
    if (space == kInitial) {
      has_initial = true;
      initial_eliciting = initial_eliciting || eliciting;
    }
    total += payload.size() + crypto::kTagLen;
    plains.push_back(std::move(pl));
    if (probe && space == kApp) break;
  }
  if (plains.empty()) {
    if (state_ == ConnState::kClosing) close_due_ = false;
    // Nothing to send although the controller would let a packet go.
    if (cc_ok && state_ == ConnState::kEstablished && one_rtt_) driver_.OnApplicationLimited(loss_.BytesInFlight());
    return std::nullopt;
  }
  if (state_ == ConnState::kClosing) close_due_ = false;

  // Padding: a client's Initial datagram, a server's with an ack-eliciting
  // Initial, an MTU probe; and room for the header-protection sample.
  size_t target = 0;
  if (has_initial && (!server_ || initial_eliciting)) target = kMinInitialDatagram;
  bool is_probe = probe && plains.back().space == kApp && plains.back().sent.ack_eliciting;
  if (is_probe) target = probe;
  if (off_path) target = max_size;
  if (target > max_size) target = max_size;
  if (total < target) {
    plains.back().payload.resize(plains.back().payload.size() + (target - total), 0);
    total = target;
  }
  for (Plain& pl : plains) {
    // Room for the header-protection sample.
    if (pl.payload.size() - pl.header_len + pl.pn_len < 4) pl.payload.resize(pl.header_len + 4 - pl.pn_len, 0);
  }

  OutDatagram out;
  out.peer = off_path ? off_path->peer : path_.peer;
  if (plains.size() > 1) {
    out.data = TakeDatagramBuffer();
    out.data.reserve(total);
  }
  for (Plain& pl : plains) {
    Space& sp = *spaces_[pl.space];
    uint64_t pn = static_cast<uint64_t>(sp.next_pn++);
    // The bytes after the length field: packet number, frames, tag.
    size_t length = pl.payload.size() - pl.header_len + pl.pn_len + crypto::kTagLen;
    Bytes& hdr = header_scratch_;
    hdr.clear();
    if (pl.space == kApp && !pl.zero_rtt) {
      hdr.push_back(static_cast<uint8_t>(0x40 | (one_rtt_->KeyPhase() ? 0x04 : 0) | (pl.pn_len - 1)));
      wire::AppendBytes(hdr, dcid);
    } else {
      uint8_t type = pl.space == kInitial ? 0 : pl.space == kHandshake ? 2 : 1;
      hdr.push_back(static_cast<uint8_t>(0xc0 | type << 4 | (pl.pn_len - 1)));
      wire::AppendU32(hdr, wire::kVersion1);
      hdr.push_back(static_cast<uint8_t>(dcid.size()));
      wire::AppendBytes(hdr, dcid);
      hdr.push_back(static_cast<uint8_t>(scid.size()));
      wire::AppendBytes(hdr, scid);
      if (pl.space == kInitial) {
        const Bytes& tok = server_ ? Bytes{} : token_;
        wire::AppendVarint(hdr, tok.size());
        wire::AppendBytes(hdr, tok);
      }
      wire::AppendVarintWithLen(hdr, length, 2);
    }
    size_t pn_offset = hdr.size();
    wire::AppendUint(hdr, pn, pl.pn_len);
    // Stream bytes (only ever in the last packet, the application's) are
    // read from their send buffers as the packet is sealed, when it is the
    // datagram's only one and its header came out as planned; else they
    // are copied in first.
    crypto::SealSources sources;
    if (&pl == &plains.back() && !stream_sources_.empty()) {
      if (plains.size() == 1 && hdr.size() == pl.header_len) {
        for (crypto::SealSource& src : stream_sources_) src.at -= pl.header_len;
        sources = stream_sources_;
      } else {
        for (const crypto::SealSource& src : stream_sources_) {
          std::memcpy(pl.payload.data() + src.at, src.data, src.len);
        }
      }
    }
    if (hdr.size() != pl.header_len) {
      // Never expected: the header came out another size than planned.
      pl.payload.erase(pl.payload.begin(), pl.payload.begin() + static_cast<std::ptrdiff_t>(pl.header_len));
      pl.payload.insert(pl.payload.begin(), hdr.begin(), hdr.end());
    } else {
      std::memcpy(pl.payload.data(), hdr.data(), hdr.size());
    }
    Bytes& pkt = out.data;
    size_t start = pkt.size();
    if (plains.size() == 1) {
      pkt = std::move(pl.payload);
    } else {
      wire::AppendBytes(pkt, pl.payload);
    }
    pkt.resize(pkt.size() + crypto::kTagLen);
    std::span<uint8_t> whole(pkt.data() + start, pkt.size() - start);
    if (pl.space == kApp && !pl.zero_rtt) {
      one_rtt_->Protect(pn, whole, pn_offset, pl.pn_len, sources);
      if (one_rtt_->UpdateNeeded()) InitiateKeyUpdate(now);
    } else if (pl.zero_rtt) {
      zero_rtt_write_->Protect(pn, whole, pn_offset, pl.pn_len, sources);
    } else {
      sp.write->Protect(pn, whole, pn_offset, pl.pn_len, sources);
    }
    pl.sent.number = static_cast<recovery::PacketNumber>(pn);
    pl.sent.time_sent = now;
    pl.sent.bytes = static_cast<congestion::ByteCount>(whole.size());
    pl.sent.mtu_probe = is_probe && &pl == &plains.back();
    if (pl.sent.mtu_probe) pmtu_.OnProbeSent(static_cast<size_t>(probe));
    if (pl.sent.ack_eliciting) {
      if (!eliciting_since_receive_) RestartIdle(now);
      eliciting_since_receive_ = true;
      last_eliciting_sent_ = now;
    }
    if (state_ != ConnState::kClosing) loss_.OnPacketSent(static_cast<recovery::Space>(pl.space), std::move(pl.sent));
    // The client drops its Initial keys once it sends a Handshake packet.
    if (!server_ && pl.space == kHandshake) DiscardSpace(kInitial, now);
  }
  if (!off_path) path_.sent += out.data.size();
  if (server_ && !path_.validated) loss_.SetAmplificationLimited(AmplificationRoom() == 0, now);
  return out;
}

}  // namespace quarl::quic
