#include "proxycore/transport/sudoku/uot.h"

#include <vector>

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::sudoku {
namespace {

using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;
using net::testing::RunCo;

class SudokuUoT : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<MemConn> mem = std::make_shared<MemConn>(io.get_executor());
};

TEST_F(SudokuUoT, FramesRoundTrip) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}}) {
    SCOPED_TRACE(n);
    mem->writes.clear();
    Bytes payload(n, 0x5a);
    ASSERT_TRUE(RunCo(io, WriteDatagram(*mem, "[2001:db8::2]:53", payload)));
    ASSERT_EQ(mem->writes.size(), n ? 3u : 2u);  // head, address, payload
    EXPECT_EQ(mem->writes[0], (Bytes{0, 19, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}));
    mem->input = mem->Written();
    mem->read_pos = 0;
    auto d = RunCo(io, ReadDatagram(*mem));
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->addr, "[2001:db8::2]:53");
    EXPECT_EQ(d->payload, payload);
  }
  mem->writes.clear();
  auto big = RunCo(io, WriteDatagram(*mem, "1.1.1.1:53", Bytes(65536)));
  EXPECT_EQ(big.error().Message(), "payload too large: 65536");
  EXPECT_TRUE(mem->writes.empty());
  EXPECT_EQ(RunCo(io, WriteDatagram(*mem, "nope", Bytes(1))).error().Message().substr(0, 16),
            "encode address: ");
}

TEST_F(SudokuUoT, BadFrames) {
  const std::pair<Bytes, const char*> cases[] = {
      {{0, 0, 0, 1, 9}, "invalid address length: 0"},
      {{0, 7, 0, 0, 2, 1, 2, 3, 4, 0, 1}, "decode address: unknown address type: 2"},
      {{0, 7, 0, 5, 1, 1, 2, 3, 4, 0, 1, 'a'}, "unexpected EOF"},
      {{0, 7}, "unexpected EOF"},
  };
  for (const auto& [in, want] : cases) {
    mem->input = in;
    mem->read_pos = 0;
    auto d = RunCo(io, ReadDatagram(*mem));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), want);
  }
}

TEST_F(SudokuUoT, PacketConnSkipsNamesAndShortBuffers) {
  auto pc = std::make_shared<UoTPacketConn>(mem);
  ASSERT_TRUE(RunCo(io, WriteDatagram(*mem, "example.com:53", Bytes{1})));
  ASSERT_TRUE(RunCo(io, pc->WriteTo(Bytes{2, 2}, *net::Socksaddr::Parse("[::ffff:10.0.0.1]:5353"))));
  ASSERT_TRUE(RunCo(io, WriteDatagram(*mem, "10.0.0.2:1", Bytes(100))));
  EXPECT_EQ(RunCo(io, pc->WriteTo(Bytes{1}, net::Socksaddr{})).error().Message(), "address is nil");
  mem->input = mem->Written();
  Bytes buf(50);
  auto p = RunCo(io, pc->ReadFrom(buf));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->n, 2u);
  EXPECT_EQ(p->from.String(), "10.0.0.1:5353");  // the name datagram was skipped, the mapped form unmapped
  auto shortBuf = RunCo(io, pc->ReadFrom(buf));
  ASSERT_FALSE(shortBuf);
  EXPECT_TRUE(shortBuf.error().Is(ErrShortBuffer));
}

}  // namespace
}  // namespace quarl::sudoku
