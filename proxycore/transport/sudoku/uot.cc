#include "proxycore/transport/sudoku/uot.h"

#include <cstring>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/sudoku/handshake.h"

namespace quarl::sudoku {

asio::awaitable<Result<void>> WriteDatagram(net::Conn& w, std::string_view addr,
                                            std::span<const uint8_t> payload) {
  auto a = EncodeAddress(addr);
  if (!a) co_return Unexpected(Wrapf(a.error(), "encode address: {}", a.error().Message()));
  if (payload.size() > 65535) co_return Unexpected(Errorf("payload too large: {}", payload.size()));
  const uint8_t head[4] = {static_cast<uint8_t>(a->size() >> 8), static_cast<uint8_t>(a->size()),
                           static_cast<uint8_t>(payload.size() >> 8),
                           static_cast<uint8_t>(payload.size())};
  if (auto r = co_await w.Write(head); !r) co_return Unexpected(r.error());
  if (auto r = co_await w.Write(*a); !r) co_return Unexpected(r.error());
  if (!payload.empty()) {
    if (auto r = co_await w.Write(payload); !r) co_return Unexpected(r.error());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Datagram>> ReadDatagram(net::Conn& r) {
  uint8_t head[4];
  if (auto e = co_await net::io::ReadFull(r, head); !e) co_return Unexpected(e.error());
  const size_t alen = head[0] << 8 | head[1], plen = head[2] << 8 | head[3];
  if (alen == 0) co_return Unexpected(Errorf("invalid address length: {}", alen));
  std::vector<uint8_t> abuf(alen);
  if (auto e = co_await net::io::ReadFull(r, abuf); !e) co_return Unexpected(e.error());
  preBufferedConn addrReader(nullptr, std::move(abuf));
  auto addr = co_await DecodeAddress(addrReader);
  if (!addr) co_return Unexpected(Wrapf(addr.error(), "decode address: {}", addr.error().Message()));
  Datagram d{std::move(*addr), std::vector<uint8_t>(plen)};
  if (plen > 0) {
    if (auto e = co_await net::io::ReadFull(r, d.payload); !e) co_return Unexpected(e.error());
  }
  co_return d;
}

asio::awaitable<Result<net::PacketConn::Packet>> UoTPacketConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    auto d = co_await ReadDatagram(*conn);
    if (!d) co_return Unexpected(d.error());
    if (d->payload.size() > buf.size()) co_return Unexpected(ErrShortBuffer);
    auto hp = netip::SplitHostPort(d->addr);
    auto ip = hp ? netip::Addr::Parse(hp->host) : std::nullopt;
    if (!ip) {
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address {}: ParseAddr(\"{}\"): "
                   "unable to parse IP", d->addr, hp ? hp->host : d->addr);
      continue;
    }
    uint16_t port = 0;
    if (hp) {
      unsigned p = 0;
      for (char c : hp->port) p = c >= '0' && c <= '9' && p < 65536 ? p * 10 + (c - '0') : 65536;
      port = p <= 65535 ? static_cast<uint16_t>(p) : 0;
    }
    std::memcpy(buf.data(), d->payload.data(), d->payload.size());
    co_return Packet{d->payload.size(), net::Socksaddr{ip->Unmap(), {}, port}};
  }
}

asio::awaitable<Result<size_t>> UoTPacketConn::WriteTo(std::span<const uint8_t> buf,
                                                       const net::Socksaddr& to) {
  if (!to.IsValid()) co_return Unexpected(Error("address is nil"));
  co_await writeMu.Lock();
  net::AsyncLock::Guard g{writeMu};
  const std::string addr = to.String();  // a temporary must not span the suspension
  if (auto r = co_await WriteDatagram(*conn, addr, buf); !r) co_return Unexpected(r.error());
  co_return buf.size();
}

}  // namespace quarl::sudoku
