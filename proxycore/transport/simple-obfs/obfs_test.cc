#include "proxycore/transport/simple-obfs/obfs.h"

#include <gtest/gtest.h>

#include <string>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::obfs {
namespace {

using Bytes = std::vector<uint8_t>;
using MemConn = shadowaead::testing::MemConn;
using net::testing::RunCo;

size_t Get16(const Bytes& b, size_t at) { return size_t(b[at]) << 8 | b[at + 1]; }

TEST(TLSObfs, ClientHelloLengthsFollowDataAndServerName) {
  Bytes data(100, 0xAB);
  auto hello = MakeClientHelloMsg(data, "example.org");
  ASSERT_EQ(hello.size(), 5 + 323u);
  EXPECT_EQ(Get16(hello, 3), 323u);
  EXPECT_EQ(Get16(hello, 7), 100 + 11 + 208u);  // low half of the handshake length
  // Extensions length sits after record (5), handshake head (4), version (2),
  // random (32), session id (33), suites (58) and compression (2).
  size_t ext = 5 + 4 + 2 + 32 + 33 + 58 + 2;
  EXPECT_EQ(Get16(hello, ext), 190u);
  EXPECT_EQ(Get16(hello, ext + 2), 0x0023u);
  EXPECT_EQ(Get16(hello, ext + 4), 100u);
  EXPECT_EQ(Bytes(hello.begin() + ext + 6, hello.begin() + ext + 106), data);
  std::string sni(hello.begin() + ext + 106 + 9, hello.begin() + ext + 106 + 9 + 11);
  EXPECT_EQ(sni, "example.org");
}

TEST(TLSObfs, LongFirstWriteSplitsIntoHelloAndRecord) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto c = std::make_shared<TLSObfs>(mem, "bing.com");
  Bytes data(20000, 7);
  auto n = RunCo(io, c->Write(data));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20000u);
  ASSERT_EQ(mem->writes.size(), 2u);
  EXPECT_EQ(Get16(mem->writes[0], 3), 16384 + 8 + 212u);
  EXPECT_EQ(mem->writes[1].size(), 5 + 3616u);
  EXPECT_EQ(Bytes(mem->writes[1].begin(), mem->writes[1].begin() + 5),
            (Bytes{0x17, 0x03, 0x03, 0x0E, 0x20}));
  // Later writes are plain records.
  ASSERT_TRUE(RunCo(io, c->Write(Bytes(3, 1))));
  EXPECT_EQ(mem->writes[2], (Bytes{0x17, 0x03, 0x03, 0x00, 0x03, 1, 1, 1}));
}

// A server answer: 105 bytes before the first length, then records.
Bytes Answer(const std::vector<Bytes>& records) {
  Bytes b(105, 0x16);
  bool first = true;
  for (const auto& r : records) {
    if (!first) b.insert(b.end(), {0x17, 0x03, 0x03});
    first = false;
    b.push_back(uint8_t(r.size() >> 8));
    b.push_back(uint8_t(r.size()));
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

TEST(TLSObfs, ReadsRecordsLargerThanTheBufferInPieces) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  Bytes big(5000), small = {9, 8, 7};
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
  mem->input = Answer({big, small});
  mem->read_limit = 700;  // the peer's bytes trickle in
  auto c = std::make_shared<TLSObfs>(mem, "bing.com");
  Bytes got, buf(1024);
  while (got.size() < big.size()) {
    auto n = RunCo(io, c->Read(buf));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_LE(*n, 1024u);
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, big);
  auto n = RunCo(io, c->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), small);
  // A record length cut off is an error, not a clean end.
  mem->input.insert(mem->input.end(), {0x17, 0x03, 0x03, 0x01});
  auto e = RunCo(io, c->Read(buf));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrUnexpectedEOF));
}

TEST(HTTPObfs, HostCarriesThePortUnless80) {
  struct Case {
    std::string port, host;
  } cases[] = {{"80", "Host: example.org\r\n"}, {"8388", "Host: example.org:8388\r\n"}};
  for (const auto& tc : cases) {
    asio::io_context io;
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto c = std::make_shared<HTTPObfs>(mem, "example.org", tc.port);
    Bytes body = {'a', 'b', 'c'};
    auto n = RunCo(io, c->Write(body));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    std::string req(mem->writes[0].begin(), mem->writes[0].end());
    EXPECT_TRUE(req.starts_with("GET / HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find(tc.host), std::string::npos) << req;
    EXPECT_NE(req.find("Content-Length: 3\r\n"), std::string::npos);
    EXPECT_NE(req.find("Upgrade: websocket\r\n"), std::string::npos);
    EXPECT_TRUE(req.ends_with("\r\n\r\nabc"));
    ASSERT_TRUE(RunCo(io, c->Write(body)));
    EXPECT_EQ(mem->writes[1], body);  // only the first write is disguised
  }
}

TEST(HTTPObfs, AnswerBodyIsDeliveredAcrossSmallReads) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nhello world";
  mem->input.assign(answer.begin(), answer.end());
  mem->input.insert(mem->input.end(), {'!', '?'});
  auto c = std::make_shared<HTTPObfs>(mem, "h", "80");
  std::string got;
  Bytes buf(4);
  while (got.size() < 13) {
    auto n = RunCo(io, c->Read(buf));
    ASSERT_TRUE(n) << n.error().Message();
    got.append(buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, "hello world!?");
}

TEST(HTTPObfs, AnswerHeadSplitOverTwoReadsEndsTheStream) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\ndata";
  mem->input.assign(answer.begin(), answer.end());
  mem->read_limit = 20;
  auto c = std::make_shared<HTTPObfs>(mem, "h", "80");
  Bytes buf(64);
  auto n = RunCo(io, c->Read(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrEOF));
}

}  // namespace
}  // namespace quarl::obfs
