// UDP datagrams over a sudoku stream whose first request was 0xEE 0x01.
// Each datagram is framed as: address length (2 bytes), payload length
// (2 bytes), the SOCKS-style address, the payload; client to server the
// address is the destination, server to client the reply's source.
//
//   auto pc = std::make_shared<sudoku::UoTPacketConn>(stream);
//   co_await pc->WriteTo(payload, net::Socksaddr::Parse("1.1.1.1:53").value());
#pragma once

#include <string>
#include <vector>

#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/conn.h"

namespace quarl::sudoku {

namespace asio = boost::asio;

inline const Error ErrShortBuffer = Error::Sentinel("short buffer");

// Head, address and payload as three writes.
asio::awaitable<Result<void>> WriteDatagram(net::Conn& w, std::string_view addr,
                                            std::span<const uint8_t> payload);
struct Datagram {
  std::string addr;  // host:port
  std::vector<uint8_t> payload;
};
asio::awaitable<Result<Datagram>> ReadDatagram(net::Conn& r);

// The stream as a packet connection: datagrams whose address is a host name
// are skipped on reading; a datagram longer than the buffer is lost with
// ErrShortBuffer.
class UoTPacketConn final : public net::PacketConn {
 public:
  explicit UoTPacketConn(net::ConnPtr c) : conn(std::move(c)) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override { return conn->Close(); }
  net::Socksaddr LocalAddr() const override { return conn->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return conn->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return conn->GetExecutor(); }
  const net::ConnPtr& stream() const { return conn; }

 private:
  net::ConnPtr conn;
  net::AsyncLock writeMu;
};

}  // namespace quarl::sudoku
