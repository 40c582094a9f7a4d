#include "proxycore/transport/quic/wire/frames.h"

#include <algorithm>
#include <cstring>

namespace quarl::quic::wire {

namespace {

std::unexpected<TransportError> Bad(uint64_t type, std::string reason,
                                    ErrorCode code = ErrorCode::kFrameEncodingError) {
  return std::unexpected(TransportError{code, type, std::move(reason)});
}

bool Varints(Reader& r, std::initializer_list<uint64_t*> out) {
  for (uint64_t* v : out) {
    if (!r.Varint(v)) return false;
  }
  return true;
}

template <size_t N>
bool Fixed(Reader& r, std::array<uint8_t, N>* a) {
  View v;
  if (!r.Bytes(N, &v)) return false;
  std::memcpy(a->data(), v.data(), N);
  return true;
}

std::expected<Frame, TransportError> ParseAck(Reader& r, uint64_t type) {
  AckFrame f;
  f.has_ecn = type == 0x03;
  uint64_t count, first;
  if (!Varints(r, {&f.largest, &f.ack_delay, &count, &first})) return Bad(type, "ack frame cut");
  if (first > f.largest) return Bad(type, "ack range below zero");
  uint64_t lo = f.largest - first;
  f.ranges.push_back({lo, f.largest});
  // Each further range takes at least two bytes: a count beyond that is a lie.
  if (count > r.Remaining() / 2) return Bad(type, "ack range count beyond the frame");
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap, len;
    if (!Varints(r, {&gap, &len})) return Bad(type, "ack frame cut");
    if (lo < gap + 2) return Bad(type, "ack range below zero");
    uint64_t hi = lo - gap - 2;
    if (len > hi) return Bad(type, "ack range below zero");
    lo = hi - len;
    f.ranges.push_back({lo, hi});
  }
  if (f.has_ecn && !Varints(r, {&f.ect0, &f.ect1, &f.ce})) return Bad(type, "ack frame cut");
  return f;
}

bool WithinStreamLimit(uint64_t offset, uint64_t len) { return offset <= kMaxVarint && len <= kMaxVarint - offset; }

}  // namespace

std::expected<Frame, TransportError> ParseFrame(Reader& r) {
  uint64_t type;
  size_t type_len;
  if (!r.Varint(&type, &type_len)) return Bad(0, "frame type cut");
  if (type_len != VarintLen(type)) return Bad(type, "frame type not minimally encoded", ErrorCode::kProtocolViolation);
  switch (type) {
    case 0x00: {
      PaddingFrame f;
      while (!r.Empty() && r.Rest()[0] == 0) {
        r.Skip(1);
        ++f.length;
      }
      return f;
    }
    case 0x01: return PingFrame{};
    case 0x02:
    case 0x03: return ParseAck(r, type);
    case 0x04: {
      ResetStreamFrame f;
      if (!Varints(r, {&f.stream_id, &f.error_code, &f.final_size})) return Bad(type, "reset stream frame cut");
      return f;
    }
    case 0x05: {
      StopSendingFrame f;
      if (!Varints(r, {&f.stream_id, &f.error_code})) return Bad(type, "stop sending frame cut");
      return f;
    }
    case 0x06: {
      CryptoFrame f;
      uint64_t len;
      if (!Varints(r, {&f.offset, &len}) || len > r.Remaining()) return Bad(type, "crypto frame cut");
      if (!WithinStreamLimit(f.offset, len)) return Bad(type, "crypto data beyond 2^62-1");
      r.Bytes(len, &f.data);
      return f;
    }
    case 0x07: {
      NewTokenFrame f;
      uint64_t len;
      if (!r.Varint(&len) || len > r.Remaining()) return Bad(type, "new token frame cut");
      if (len == 0) return Bad(type, "empty token");
      r.Bytes(len, &f.token);
      return f;
    }
    case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f: {
      StreamFrame f;
      f.fin = (type & 0x01) != 0;
      f.has_length = (type & 0x02) != 0;
      if (!r.Varint(&f.stream_id)) return Bad(type, "stream frame cut");
      if ((type & 0x04) != 0 && !r.Varint(&f.offset)) return Bad(type, "stream frame cut");
      uint64_t len = r.Remaining();
      if (f.has_length && (!r.Varint(&len) || len > r.Remaining())) return Bad(type, "stream frame cut");
      if (!WithinStreamLimit(f.offset, len)) return Bad(type, "stream data beyond 2^62-1");
      r.Bytes(len, &f.data);
      return f;
    }
    case 0x10: {
      MaxDataFrame f;
      if (!r.Varint(&f.maximum)) return Bad(type, "max data frame cut");
      return f;
    }
    case 0x11: {
      MaxStreamDataFrame f;
      if (!Varints(r, {&f.stream_id, &f.maximum})) return Bad(type, "max stream data frame cut");
      return f;
    }
    case 0x12:
    case 0x13: {
      MaxStreamsFrame f{type == 0x12, 0};
      if (!r.Varint(&f.maximum)) return Bad(type, "max streams frame cut");
      if (f.maximum > kMaxStreams) return Bad(type, "stream count above 2^60");
      return f;
    }
    case 0x14: {
      DataBlockedFrame f;
      if (!r.Varint(&f.limit)) return Bad(type, "data blocked frame cut");
      return f;
    }
    case 0x15: {
      StreamDataBlockedFrame f;
      if (!Varints(r, {&f.stream_id, &f.limit})) return Bad(type, "stream data blocked frame cut");
      return f;
    }
    case 0x16:
    case 0x17: {
      StreamsBlockedFrame f{type == 0x16, 0};
      if (!r.Varint(&f.limit)) return Bad(type, "streams blocked frame cut");
      if (f.limit > kMaxStreams) return Bad(type, "stream count above 2^60");
      return f;
    }
    case 0x18: {
      NewConnectionIdFrame f;
      uint8_t len;
      if (!Varints(r, {&f.sequence, &f.retire_prior_to}) || !r.U8(&len)) return Bad(type, "new connection id frame cut");
      if (len < 1 || len > kMaxConnectionIdLen) return Bad(type, "connection id length out of range");
      if (!r.Bytes(len, &f.connection_id) || !Fixed(r, &f.stateless_reset_token)) {
        return Bad(type, "new connection id frame cut");
      }
      if (f.retire_prior_to > f.sequence) return Bad(type, "retire prior to above the sequence number");
      return f;
    }
    case 0x19: {
      RetireConnectionIdFrame f;
      if (!r.Varint(&f.sequence)) return Bad(type, "retire connection id frame cut");
      return f;
    }
    case 0x1a: {
      PathChallengeFrame f;
      if (!Fixed(r, &f.data)) return Bad(type, "path challenge frame cut");
      return f;
    }
    case 0x1b: {
      PathResponseFrame f;
      if (!Fixed(r, &f.data)) return Bad(type, "path response frame cut");
      return f;
    }
    case 0x1c:
    case 0x1d: {
      ConnectionCloseFrame f;
      f.application = type == 0x1d;
      uint64_t len;
      if (!r.Varint(&f.error_code) || (!f.application && !r.Varint(&f.frame_type)) || !r.Varint(&len) ||
          len > r.Remaining()) {
        return Bad(type, "connection close frame cut");
      }
      r.Bytes(len, &f.reason);
      return f;
    }
    case 0x1e: return HandshakeDoneFrame{};
    case 0x30:
    case 0x31: {
      DatagramFrame f;
      f.has_length = type == 0x31;
      uint64_t len = r.Remaining();
      if (f.has_length && (!r.Varint(&len) || len > r.Remaining())) return Bad(type, "datagram frame cut");
      r.Bytes(len, &f.data);
      return f;
    }
    default: return Bad(type, "unknown frame type");
  }
}

uint64_t FrameType(const Frame& frame) {
  return std::visit(
      [](const auto& f) -> uint64_t {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, PaddingFrame>) return 0x00;
        if constexpr (std::is_same_v<T, PingFrame>) return 0x01;
        if constexpr (std::is_same_v<T, AckFrame>) return f.has_ecn ? 0x03 : 0x02;
        if constexpr (std::is_same_v<T, ResetStreamFrame>) return 0x04;
        if constexpr (std::is_same_v<T, StopSendingFrame>) return 0x05;
        if constexpr (std::is_same_v<T, CryptoFrame>) return 0x06;
        if constexpr (std::is_same_v<T, NewTokenFrame>) return 0x07;
        if constexpr (std::is_same_v<T, StreamFrame>) {
          return 0x08 | (f.offset != 0 ? 0x04 : 0) | (f.has_length ? 0x02 : 0) | (f.fin ? 0x01 : 0);
        }
        if constexpr (std::is_same_v<T, MaxDataFrame>) return 0x10;
        if constexpr (std::is_same_v<T, MaxStreamDataFrame>) return 0x11;
        if constexpr (std::is_same_v<T, MaxStreamsFrame>) return f.bidi ? 0x12 : 0x13;
        if constexpr (std::is_same_v<T, DataBlockedFrame>) return 0x14;
        if constexpr (std::is_same_v<T, StreamDataBlockedFrame>) return 0x15;
        if constexpr (std::is_same_v<T, StreamsBlockedFrame>) return f.bidi ? 0x16 : 0x17;
        if constexpr (std::is_same_v<T, NewConnectionIdFrame>) return 0x18;
        if constexpr (std::is_same_v<T, RetireConnectionIdFrame>) return 0x19;
        if constexpr (std::is_same_v<T, PathChallengeFrame>) return 0x1a;
        if constexpr (std::is_same_v<T, PathResponseFrame>) return 0x1b;
        if constexpr (std::is_same_v<T, ConnectionCloseFrame>) return f.application ? 0x1d : 0x1c;
        if constexpr (std::is_same_v<T, HandshakeDoneFrame>) return 0x1e;
        if constexpr (std::is_same_v<T, DatagramFrame>) return f.has_length ? 0x31 : 0x30;
      },
      frame);
}

bool AppendFrame(Bytes& out, const Frame& frame) {
  Bytes b;
  bool ok = true;
  auto v = [&](uint64_t x) { ok = ok && AppendVarint(b, x); };
  AppendVarint(b, FrameType(frame));
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, PaddingFrame>) {
          if (f.length == 0) ok = false;
          b.insert(b.end(), f.length - 1, 0);
        } else if constexpr (std::is_same_v<T, AckFrame>) {
          if (f.ranges.empty() || f.ranges[0].second != f.largest || f.ranges[0].first > f.largest) {
            ok = false;
            return;
          }
          v(f.largest);
          v(f.ack_delay);
          v(f.ranges.size() - 1);
          v(f.largest - f.ranges[0].first);
          for (size_t i = 1; i < f.ranges.size(); ++i) {
            auto [lo, hi] = f.ranges[i];
            uint64_t prev_lo = f.ranges[i - 1].first;
            if (hi + 2 > prev_lo || lo > hi) {
              ok = false;
              return;
            }
            v(prev_lo - hi - 2);
            v(hi - lo);
          }
          if (f.has_ecn) {
            v(f.ect0);
            v(f.ect1);
            v(f.ce);
          }
        } else if constexpr (std::is_same_v<T, ResetStreamFrame>) {
          v(f.stream_id);
          v(f.error_code);
          v(f.final_size);
        } else if constexpr (std::is_same_v<T, StopSendingFrame>) {
          v(f.stream_id);
          v(f.error_code);
        } else if constexpr (std::is_same_v<T, CryptoFrame>) {
          v(f.offset);
          v(f.data.size());
          AppendBytes(b, f.data);
        } else if constexpr (std::is_same_v<T, NewTokenFrame>) {
          if (f.token.empty()) ok = false;
          v(f.token.size());
          AppendBytes(b, f.token);
        } else if constexpr (std::is_same_v<T, StreamFrame>) {
          v(f.stream_id);
          if (f.offset != 0) v(f.offset);
          if (f.has_length) v(f.data.size());
          AppendBytes(b, f.data);
        } else if constexpr (std::is_same_v<T, MaxDataFrame>) {
          v(f.maximum);
        } else if constexpr (std::is_same_v<T, MaxStreamDataFrame>) {
          v(f.stream_id);
          v(f.maximum);
        } else if constexpr (std::is_same_v<T, MaxStreamsFrame>) {
          ok = f.maximum <= kMaxStreams;
          v(f.maximum);
        } else if constexpr (std::is_same_v<T, DataBlockedFrame>) {
          v(f.limit);
        } else if constexpr (std::is_same_v<T, StreamDataBlockedFrame>) {
          v(f.stream_id);
          v(f.limit);
        } else if constexpr (std::is_same_v<T, StreamsBlockedFrame>) {
          ok = f.limit <= kMaxStreams;
          v(f.limit);
        } else if constexpr (std::is_same_v<T, NewConnectionIdFrame>) {
          size_t n = f.connection_id.size();
          ok = n >= 1 && n <= kMaxConnectionIdLen && f.retire_prior_to <= f.sequence;
          v(f.sequence);
          v(f.retire_prior_to);
          b.push_back(static_cast<uint8_t>(n));
          AppendBytes(b, f.connection_id);
          AppendBytes(b, f.stateless_reset_token);
        } else if constexpr (std::is_same_v<T, RetireConnectionIdFrame>) {
          v(f.sequence);
        } else if constexpr (std::is_same_v<T, PathChallengeFrame> || std::is_same_v<T, PathResponseFrame>) {
          AppendBytes(b, f.data);
        } else if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
          v(f.error_code);
          if (!f.application) v(f.frame_type);
          v(f.reason.size());
          AppendBytes(b, f.reason);
        } else if constexpr (std::is_same_v<T, DatagramFrame>) {
          if (f.has_length) v(f.data.size());
          AppendBytes(b, f.data);
        }
      },
      frame);
  if (!ok) return false;
  AppendBytes(out, b);
  return true;
}

bool FrameAllowedIn(uint64_t type, PacketType packet) {
  switch (packet) {
    case PacketType::kInitial:
    case PacketType::kHandshake:
      // PADDING, PING, ACK, CRYPTO and the transport CONNECTION_CLOSE.
      return type <= 0x03 || type == 0x06 || type == 0x1c;
    case PacketType::kZeroRTT:
      return !(type == 0x02 || type == 0x03 || type == 0x06 || type == 0x07 || type == 0x1b ||
               type == 0x19 || type == 0x1e);
    case PacketType::kOneRTT:
      return true;
    default:
      return false;
  }
}

std::expected<void, TransportError> ParseFramesInto(View payload, PacketType packet_type, std::vector<Frame>& frames) {
  frames.clear();
  if (payload.empty()) {
    return std::unexpected(TransportError{ErrorCode::kProtocolViolation, 0, "packet without frames"});
  }
  Reader r(payload);
  while (!r.Empty()) {
    auto f = ParseFrame(r);
    if (!f) return std::unexpected(std::move(f.error()));
    uint64_t type = FrameType(*f);
    if (std::holds_alternative<StreamFrame>(*f)) type = 0x08;
    if (!FrameAllowedIn(type, packet_type)) {
      return std::unexpected(TransportError{ErrorCode::kProtocolViolation, type, "frame not allowed in this packet type"});
    }
    frames.push_back(std::move(*f));
  }
  return {};
}

std::expected<std::vector<Frame>, TransportError> ParseFrames(View payload, PacketType packet_type) {
  std::vector<Frame> frames;
  if (auto r = ParseFramesInto(payload, packet_type, frames); !r) return std::unexpected(std::move(r.error()));
  return frames;
}

}  // namespace quarl::quic::wire
