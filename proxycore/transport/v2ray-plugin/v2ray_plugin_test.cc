#include "proxycore/transport/v2ray-plugin/v2ray_plugin.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::v2rayplugin {
namespace {

using Bytes = std::vector<uint8_t>;
using MemConn = shadowaead::testing::MemConn;
using net::testing::RunCo;

TEST(Mux, FirstWriteCarriesNewAndKeepFrames) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto m = NewMux(mem, 0, 0, "127.0.0.1");
  auto n = RunCo(io, m->Write(Bytes{0xAB, 0xCD, 0xEF}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(mem->writes[0], (Bytes{0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01,
                                   0x7F, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x02, 0x01,
                                   0x00, 0x03, 0xAB, 0xCD, 0xEF}));
  ASSERT_TRUE(RunCo(io, m->Write(Bytes{0x01})));
  EXPECT_EQ(mem->writes[1], (Bytes{0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01, 0x01}));
}

// The length field has 16 bits: a longer write must not wrap it.
TEST(Mux, WriteOverOneFrameSplitsIntoKeepFrames) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto m = NewMux(mem, 0, 0, "127.0.0.1");
  ASSERT_TRUE(RunCo(io, m->Write(Bytes{1})));
  Bytes big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 9));
  auto n = RunCo(io, m->Write(big));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, big.size());
  ASSERT_EQ(mem->writes.size(), 2u);
  const Bytes& w = mem->writes[1];
  // Parse the frames back: each is a data Keep frame, payloads in order.
  Bytes got;
  std::vector<size_t> sizes;
  for (size_t at = 0; at < w.size();) {
    ASSERT_LE(at + 8, w.size());
    EXPECT_EQ(Bytes(w.begin() + at, w.begin() + at + 6), (Bytes{0, 4, 0, 0, 2, 1}));
    size_t len = size_t(w[at + 6]) << 8 | w[at + 7];
    ASSERT_LE(at + 8 + len, w.size());
    got.insert(got.end(), w.begin() + at + 8, w.begin() + at + 8 + len);
    sizes.push_back(len);
    at += 8 + len;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{65535, 70000 - 65535}));
  EXPECT_EQ(got, big);
}

Bytes Frame(uint8_t status, uint8_t option, const Bytes& data, bool with_len = true) {
  Bytes b = {0x00, 0x04, 0x00, 0x00, status, option};
  if (with_len) {
    b.push_back(uint8_t(data.size() >> 8));
    b.push_back(uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}

TEST(Mux, ReadSkipsKeepAliveAndDatalessFramesAndSplitsLongOnes) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  for (const auto& f : {Frame(0x04, 0x00, {}, false), Frame(0x02, 0x00, {}, false),
                        Frame(0x02, 0x01, data), Frame(0x03, 0x00, {}, false)}) {
    mem->input.insert(mem->input.end(), f.begin(), f.end());
  }
  auto m = NewMux(mem, 0, 0, "127.0.0.1");
  Bytes got, buf(300);
  while (got.size() < data.size()) {
    auto n = RunCo(io, m->Read(buf));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_LE(*n, 300u);
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, data);
  auto end = RunCo(io, m->Read(buf));  // the End frame carries no data
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEOF));
}

TEST(Mux, BadAnswersEndTheStream) {
  struct Case {
    const char* name;
    Bytes input;
    std::string want;
  } cases[] = {
      {"metadata length 513", {0x02, 0x01, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01, 0x00},
       "invalid metalen"},
      {"data length cut", {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00}, "unexpected EOF"},
      {"payload shorter than announced", {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05},
       "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    asio::io_context io;
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = tc.input;
    auto m = NewMux(mem, 0, 0, "127.0.0.1");
    Bytes buf(16);
    auto n = RunCo(io, m->Read(buf));
    ASSERT_FALSE(n) << tc.name;
    EXPECT_EQ(n.error().Message(), tc.want) << tc.name;
  }
}

TEST(Mux, CloseSendsEndFrameThenClosesTheStream) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto m = NewMux(mem, 0, 0, "127.0.0.1");
  ASSERT_TRUE(m->Close());
  io.run();
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(mem->writes[0], (Bytes{0x00, 0x04, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_TRUE(mem->closed);
}

}  // namespace
}  // namespace quarl::v2rayplugin
