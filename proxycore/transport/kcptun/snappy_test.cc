#include "proxycore/transport/kcptun/snappy_stream.h"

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

const char* kId = "ff060000734e61507059";

TEST(SnappyTest, Checksums) {
  const std::string nine = "123456789";
  EXPECT_EQ(Crc32c({reinterpret_cast<const uint8_t*>(nine.data()), nine.size()}), 0xe3069283u);
  EXPECT_EQ(Crc32c(std::vector<uint8_t>(32)), 0x8a9136aau);
}

TEST(SnappyTest, ReaderDecodesKnownStreamsInAnySplit) {
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  };
  std::vector<Case> cases = {
      {"uncompressed", std::string(kId) + "01090000bb1f1c1968656c6c6f", "hello"},
      {"compressed", std::string(kId) + "000c0000773138931508616263460300",
       "abcabcabcabcabcabcabc"},
      {"padding and skippable", std::string(kId) + "fe020000aaaa800100000001090000bb1f1c1968656c6c6f",
       "hello"},
      {"repeated identifier", std::string(kId) + kId + "01090000bb1f1c1968656c6c6f", "hello"},
      {"unchecked uncompressed", std::string(kId) + "0305000068656c6c6f", "hello"},
  };
  for (auto& c : cases) {
    auto bytes = Hex(c.stream);
    for (size_t split = 0; split <= bytes.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
      SnappyReader r;
      std::vector<uint8_t> out;
      ASSERT_FALSE(r.Feed(std::span(bytes).first(split), out));
      ASSERT_FALSE(r.Feed(std::span(bytes).subspan(split), out));
      EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
    }
  }
}

TEST(SnappyTest, ReaderRefusesBrokenStreams) {
  for (std::string s : {
           std::string("01090000bb1f1c1968656c6c6f"),                // no identifier
           std::string(kId) + "01090000bb1f1c1968656c6c6e",          // bad CRC
           std::string(kId) + "05010000aa",                          // reserved unskippable
           std::string(kId) + "01050101",                            // chunk over 65540
           std::string(kId) + "000c0000000000001508616263460000",    // copy at offset 0
           std::string(kId) + "000c0000000000001508616263460900",    // offset past the output
           std::string(kId) + "0008000000000000ffff7f00",            // block over 65536
       }) {
    SCOPED_TRACE(s);
    auto bytes = Hex(s);
    SnappyReader r;
    std::vector<uint8_t> out;
    EXPECT_TRUE(r.Feed(bytes, out));
    EXPECT_TRUE(r.Feed(Hex(std::string(kId)), out));  // stays broken
  }
}

TEST(SnappyTest, WriterOutputReadsBack) {
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i / 7) % 251);
  SnappyWriter w;
  std::vector<uint8_t> wire;
  w.Write(std::vector<uint8_t>{'h', 'i'}, wire);
  w.Write(big, wire);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 10), Hex(kId));
  SnappyReader r;
  std::vector<uint8_t> out;
  ASSERT_FALSE(r.Feed(wire, out));
  std::vector<uint8_t> want = {'h', 'i'};
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(out, want);
  EXPECT_LT(wire.size(), big.size() / 2);  // repetitive data compresses
}

}  // namespace
}  // namespace quarl::kcptun
