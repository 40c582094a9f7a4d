#include "proxycore/transport/tuic/packet_conn.h"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "proxycore/transport/tuic/common/stream.h"
#include "proxycore/transport/tuic/v4/protocol.h"

namespace quarl::tuic {

namespace {

uint16_t RandomU16() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(rng());
}

// One command on a unidirectional stream of its own.
asio::awaitable<Result<void>> SendOnUniStream(quic::QuicConnPtr qc, Bytes b) {
  auto s = co_await qc->OpenStream(false);
  if (!s) co_return Unexpected(s.error());
  auto w = co_await (*s)->Write(b);
  (void)(*s)->CloseWrite();
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

}  // namespace

Error DatagramTooLarge(size_t limit) {
  return Error(fmt::format("{}: limit {}", quic::ErrDatagramTooLarge.Message(), limit),
               quic::ErrDatagramTooLarge);
}

RelayPacketConn::RelayPacketConn(Params p) : p_(std::move(p)), local_(p_.conn->LocalAddr()) {}

RelayPacketConn::~RelayPacketConn() { (void)Close(); }

Result<void> RelayPacketConn::SetReadDeadline(net::Deadline d) {
  read_deadline_.store(d.time_since_epoch().count());
  return {};
}

asio::awaitable<Result<net::PacketConn::Packet>> RelayPacketConn::ReadFrom(std::span<uint8_t> buf) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (!p_.inbox || closed_.load()) co_return Unexpected(ErrClosed);
    const net::Deadline d{net::Clock::duration(read_deadline_.load())};
    std::tuple<boost::system::error_code, v5::Packet> got;
    if (d == net::Deadline{}) {
      got = co_await p_.inbox->async_receive(asio::as_tuple(asio::use_awaitable));
    } else {
      if (net::Clock::now() >= d) co_return Unexpected(ErrDeadlineExceeded);
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      auto r = co_await (p_.inbox->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return Unexpected(ErrDeadlineExceeded);
      got = std::move(std::get<0>(r));
    }
    auto& [ec, pkt] = got;
    if (ec) co_return Unexpected(ErrClosed);
    std::optional<v5::Packet> whole =
        p_.version == 5 ? defrag_.Feed(std::move(pkt)) : std::optional<v5::Packet>(std::move(pkt));
    if (!whole) continue;
    const size_t n = std::min(buf.size(), whole->data.size());
    std::copy_n(whole->data.begin(), n, buf.begin());
    net::Socksaddr from = whole->addr.Socksaddr().value_or(whole->addr.UDPAddr());
    co_return Packet{n, std::move(from)};
  }
}

asio::awaitable<Result<size_t>> RelayPacketConn::WriteTo(std::span<const uint8_t> buf,
                                                         const net::Socksaddr& to) {
  auto a = NewAddressSocksaddr(to);
  if (!a) co_return Unexpected(a.error());
  co_return co_await Send(buf, *a);
}

asio::awaitable<Result<size_t>> RelayPacketConn::Send(std::span<const uint8_t> buf,
                                                      const Address& addr) {
  const bool datagram = p_.mode == UdpRelayMode::kDatagram;
  if (p_.version == 4 && datagram && buf.size() > p_.max_packet_size) {
    co_return Unexpected(DatagramTooLarge(p_.max_packet_size));
  }
  if (p_.version == 5 && buf.size() > 65535) co_return Unexpected(DatagramTooLarge(65535));
  if (closed_.load()) co_return Unexpected(ErrClosed);
  if (p_.write_closed && p_.write_closed->load()) {
    (void)Close();
    co_return Unexpected(ErrClosed);
  }
  auto qc = p_.conn;
  auto send = [this, buf, addr]() { return SendOn(buf, addr); };
  auto r = co_await On<Result<size_t>>(qc->GetExecutor(), std::move(send));
  if (!r && p_.on_error) p_.on_error(qc, r.error());
  co_return r;
}

asio::awaitable<Result<size_t>> RelayPacketConn::SendOn(std::span<const uint8_t> buf,
                                                        const Address& addr) {
  const bool datagram = p_.mode == UdpRelayMode::kDatagram;
  auto& qc = *p_.conn;
  Bytes b;
  if (p_.version == 4) {
    v4::Packet pkt{.assoc_id = p_.assoc_id, .addr = addr, .data = {buf.begin(), buf.end()}};
    b.reserve(pkt.BytesLen());
    pkt.WriteTo(b);
    if (datagram) {
      if (auto s = qc.SendDatagram(b); !s) co_return Unexpected(s.error());
    } else if (auto s = co_await SendOnUniStream(p_.conn, std::move(b)); !s) {
      co_return Unexpected(s.error());
    }
    co_return buf.size();
  }
  v5::Packet pkt{.assoc_id = static_cast<uint16_t>(p_.assoc_id),
                 .pkt_id = RandomU16(),
                 .addr = addr,
                 .data = {buf.begin(), buf.end()}};
  auto fragments = [&](size_t size) -> Result<void> {
    auto frags = v5::Fragment(pkt, size);
    if (frags.empty()) return Unexpected(DatagramTooLarge(size));
    for (const auto& f : frags) {
      Bytes fb;
      f.WriteTo(fb);
      if (auto s = qc.SendDatagram(fb); !s) return s;
    }
    return {};
  };
  if (!datagram) {
    pkt.WriteTo(b);
    if (auto s = co_await SendOnUniStream(p_.conn, std::move(b)); !s) co_return Unexpected(s.error());
    co_return buf.size();
  }
  Result<void> sent;
  if (buf.size() > p_.max_packet_size) {
    sent = fragments(p_.max_packet_size);
  } else {
    pkt.WriteTo(b);
    sent = qc.SendDatagram(b);
  }
  if (!sent && sent.error().Is(quic::ErrDatagramTooLarge)) {
    const size_t limit = qc.MaxDatagramPayload();
    if (limit <= v5::kPacketOverhead) co_return Unexpected(sent.error());
    sent = fragments(limit - v5::kPacketOverhead);
  }
  if (!sent) co_return Unexpected(sent.error());
  co_return buf.size();
}

Result<void> RelayPacketConn::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    if (p_.inbox) {
      p_.inbox->close();
      Bytes b;
      if (p_.version == 4) {
        v4::Dissociate{.assoc_id = p_.assoc_id}.WriteTo(b);
      } else {
        v5::Dissociate{.assoc_id = static_cast<uint16_t>(p_.assoc_id)}.WriteTo(b);
      }
      auto qc = p_.conn;
      auto on_error = p_.on_error;
      asio::co_spawn(
          qc->GetExecutor(),
          [qc, b = std::move(b), on_error]() mutable -> asio::awaitable<void> {
            auto r = co_await SendOnUniStream(qc, std::move(b));
            if (!r && on_error) on_error(qc, r.error());
          },
          asio::detached);
    }
    if (p_.on_close) std::exchange(p_.on_close, nullptr)();
    p_.keep.reset();
  });
  return {};
}

}  // namespace quarl::tuic
