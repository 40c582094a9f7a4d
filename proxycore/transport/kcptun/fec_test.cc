#include "proxycore/transport/kcptun/fec.h"

#include <gtest/gtest.h>

namespace quarl::kcptun {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : h) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(FecTest, EncodingMatricesMatchTheReference) {
  ReedSolomon rs42(4, 2);
  EXPECT_EQ(std::vector<uint8_t>(rs42.Row(4).begin(), rs42.Row(4).end()), Hex("1b 1c 12 14"));
  EXPECT_EQ(std::vector<uint8_t>(rs42.Row(5).begin(), rs42.Row(5).end()), Hex("1c 1b 14 12"));
  ReedSolomon rs103(10, 3);
  EXPECT_EQ(std::vector<uint8_t>(rs103.Row(10).begin(), rs103.Row(10).end()),
            Hex("81 96 af b8 d2 c4 fe e8 03 02"));
  EXPECT_EQ(std::vector<uint8_t>(rs103.Row(12).begin(), rs103.Row(12).end()),
            Hex("bf d6 62 0a 06 6f df b7 05 04"));
}

TEST(FecTest, ThreePlusTwoGroupEncodesAndRecovers) {
  FecEncoder enc(3, 2);
  std::vector<std::vector<uint8_t>> pkts;
  for (std::string_view p : {"abc", "hello", "Z"}) {
    for (auto& x : enc.Encode({reinterpret_cast<const uint8_t*>(p.data()), p.size()})) {
      pkts.push_back(x);
    }
  }
  ASSERT_EQ(pkts.size(), 5u);
  EXPECT_EQ(pkts[0], Hex("00000000 f100 0500 616263"));
  EXPECT_EQ(pkts[1], Hex("01000000 f100 0700 68656c6c6f"));
  EXPECT_EQ(pkts[2], Hex("02000000 f100 0300 5a"));
  EXPECT_EQ(pkts[3], Hex("03000000 f200 0100 53070f6c6f"));
  EXPECT_EQ(pkts[4], Hex("04000000 f200 0100 b30b4c475f"));

  // Every way to lose up to two packets: what arrives yields all three.
  for (int lost = 0; lost < 32; ++lost) {
    if (__builtin_popcount(lost) > 2) continue;
    SCOPED_TRACE(lost);
    FecDecoder dec(3, 2);
    std::multiset<std::string> got;
    for (int i = 0; i < 5; ++i) {
      if (lost & (1 << i)) continue;
      for (auto& d : dec.Decode(pkts[i], nullptr)) got.emplace(d.begin(), d.end());
    }
    EXPECT_EQ(got, (std::multiset<std::string>{"abc", "hello", "Z"}));
  }
  // Three lost: only what arrived.
  FecDecoder dec(3, 2);
  size_t n = 0;
  for (int i : {1, 3}) n += dec.Decode(pkts[i], nullptr).size();
  EXPECT_EQ(n, 1u);
}

TEST(FecTest, MalformedPacketsYieldNothing) {
  FecDecoder dec(3, 2);
  for (auto p : {Hex("00000000 f100 0900 616263"),  // size past the packet
                 Hex("00000000 f100 0100 616263"),  // size below 2
                 Hex("00000000 f100 05"),           // no size
                 Hex("03000000 f100 0500 616263"),  // data flag at a parity index
                 Hex("00000000 f200 01"),           // parity flag at a data index
                 Hex("ffffffff f100 0500 616263"),  // seqid at the wrap point
                 Hex("00000000 f300 0500 616263")}) {
    EXPECT_TRUE(dec.Decode(p, nullptr).empty());
  }
}

TEST(FecTest, SeqidWrapsBeforeAGroupWouldStraddleIt) {
  FecEncoder enc(10, 3);
  enc.set_next(4294967287u - 1);  // the last seqid before the wrap for 13 shards
  const uint8_t b = 1;
  auto a = enc.Encode({&b, 1});
  auto c = enc.Encode({&b, 1});
  EXPECT_EQ(std::vector<uint8_t>(a[0].begin(), a[0].begin() + 4), Hex("f6ffffff"));
  EXPECT_EQ(std::vector<uint8_t>(c[0].begin(), c[0].begin() + 4), Hex("00000000"));
}

}  // namespace
}  // namespace quarl::kcptun
