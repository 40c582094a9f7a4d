#include "proxycore/transport/anytls/padding.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::anytls {
namespace {

using Sizes = std::vector<int64_t>;

TEST(PaddingScheme, DefaultIsTheBuiltInText) {
  EXPECT_EQ(kDefaultPaddingScheme.size(), 137u);
  auto f = DefaultPaddingFactory();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop, 8u);
  EXPECT_EQ(f->Md5.size(), 32u);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), Sizes{30});
  EXPECT_EQ(std::string(f->RawScheme.begin(), f->RawScheme.end()), kDefaultPaddingScheme);
}

TEST(PaddingScheme, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t stop;
  };
  const Case cases[] = {
      {"", false, 0},
      {"\n\n", false, 0},
      {"0=30-30\n1=100-400", false, 0},  // no stop line
      {"stop=abc", false, 0},
      {"stop=", false, 0},
      {"stop=8\r", false, 0},  // nothing is trimmed
      {"stop= 8", false, 0},
      {"stop", false, 0},  // a line without "=" gives no key
      {"stop=8", true, 8},
      {"stop=+3", true, 3},
      {"stop=0", true, 0},
      {"stop=-1", true, 0xffffffffu},
      {"stop=1\nstop=5", true, 5},  // the last line wins
      {"x\nstop=2\njunk", true, 2},
  };
  for (const auto& c : cases) {
    auto f = NewPaddingFactory(c.text);
    EXPECT_EQ(bool(f), c.ok) << c.text;
    if (f && c.ok) {
      EXPECT_EQ(f->Stop, c.stop) << c.text;
    }
  }
}

TEST(PaddingScheme, SizeEntriesTable) {
  struct Case {
    std::string value;
    Sizes want;  // fixed draws only
  };
  const Case cases[] = {
      {"7-7", {7}},
      {"x", {}},
      {"c,c", {kCheckMark, kCheckMark}},
      {"0-10", {}},
      {"-5-10", {}},
      {"5--10", {}},
      {"a-b", {}},
      {"9-9,c,x,3-3", {9, kCheckMark, 3}},
      {"C", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto f = NewPaddingFactory("stop=9\n4=" + c.value);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GenerateRecordPayloadSizes(4), c.want) << c.value;
  }
  // Keys are the plain decimal text: "01" is not packet 1.
  EXPECT_TRUE(NewPaddingFactory("stop=9\n01=5-5")->GenerateRecordPayloadSizes(1).empty());
}

TEST(PaddingScheme, RangesDrawHalfOpenInEitherOrder) {
  for (const char* v : {"400-403", "403-400"}) {
    auto f = NewPaddingFactory(std::string("stop=9\n1=") + v);
    std::set<int64_t> seen;
    for (int i = 0; i < 400; ++i) {
      auto s = f->GenerateRecordPayloadSizes(1);
      ASSERT_EQ(s.size(), 1u);
      seen.insert(s[0]);
    }
    EXPECT_EQ(seen, (std::set<int64_t>{400, 401, 402})) << v;
  }
}

TEST(PaddingScheme, UpdateKeepsTheOldSchemeOnBadText) {
  PaddingSlot slot(DefaultPaddingFactory());
  const std::string bad = "stop=abc";
  EXPECT_FALSE(UpdatePaddingScheme({reinterpret_cast<const uint8_t*>(bad.data()), bad.size()}, slot));
  EXPECT_EQ(slot.Load(), DefaultPaddingFactory());
  const std::string good = "stop=3\n1=10-10";
  EXPECT_TRUE(UpdatePaddingScheme({reinterpret_cast<const uint8_t*>(good.data()), good.size()}, slot));
  EXPECT_EQ(slot.Load()->Stop, 3u);
  EXPECT_EQ(slot.Load()->Md5, NewPaddingFactory(good)->Md5);
}

// Shapes one payload per call and records each write.
struct Shaper {
  explicit Shaper(std::string scheme) : slot(NewPaddingFactory(scheme)) {}
  std::vector<std::vector<uint8_t>> Shape(size_t payload_len, size_t* count = nullptr) {
    std::vector<std::vector<uint8_t>> writes;
    RecordWriter w = [&](std::span<const uint8_t> b) -> asio::awaitable<Result<size_t>> {
      writes.emplace_back(b.begin(), b.end());
      co_return b.size();
    };
    std::vector<uint8_t> payload(payload_len, 0xAB);
    asio::io_context io;
    auto n = net::testing::RunCo(io, WriteShaped(w, counter, slot, send_padding, payload));
    EXPECT_TRUE(n);
    if (count && n) *count = *n;
    return writes;
  }
  PaddingSlot slot;
  std::atomic<uint32_t> counter{0};
  std::atomic<bool> send_padding{true};
};

std::vector<size_t> Lens(const std::vector<std::vector<uint8_t>>& w) {
  std::vector<size_t> out;
  for (const auto& x : w) out.push_back(x.size());
  return out;
}

TEST(PaddingShaping, RecordsTable) {
  struct Case {
    const char* line;  // the scheme's line for packet 1
    size_t payload;
    std::vector<size_t> writes;
  };
  const Case cases[] = {
      // payload plus a filler frame make up the record exactly
      {"1=250-250", 105, {250}},
      // no room for a filler header: the payload alone, then a filler-only record
      {"1=9-9,20-20", 5, {5, 7 + 20}},
      // the check mark ends the list once the payload is used up
      {"1=400-400,c,600-600", 300, {400}},
      // a payload longer than all sizes: its rest in one plain write
      {"1=10-10,c,20-20", 100, {10, 20, 70}},
      // exactly l bytes of payload leave no gap
      {"1=50-50", 50, {50}},
      // 7 bytes short leaves a gap of 0: no filler
      {"1=57-57", 50, {50}},
      {"1=58-58", 50, {58}},
      // a packet without a line goes out plainly
      {"2=10-10", 33, {33}},
      // sizes above a filler frame's reach are cut to it
      {"1=70000-70000", 0, {7 + 65535}},
  };
  for (const auto& c : cases) {
    Shaper s(std::string("stop=5\n") + c.line);
    size_t n = 0;
    auto w = s.Shape(c.payload, &n);
    EXPECT_EQ(Lens(w), c.writes) << c.line << " payload " << c.payload;
    EXPECT_EQ(n, c.payload) << c.line;
    EXPECT_TRUE(s.send_padding) << c.line;
  }
}

TEST(PaddingShaping, FillerFramesAreZeroFilledAndPayloadIsKept) {
  Shaper s("stop=5\n1=30-30,10-10");
  auto w = s.Shape(5);
  ASSERT_EQ(Lens(w), (std::vector<size_t>{30, 17}));
  // payload, then command 0, stream 0, length 18, 18 zero bytes
  std::vector<uint8_t> first(30, 0);
  std::fill_n(first.begin(), 5, 0xAB);
  first[11] = 18;
  EXPECT_EQ(w[0], first);
  std::vector<uint8_t> second(17, 0);
  second[6] = 10;
  EXPECT_EQ(w[1], second);
}

TEST(PaddingShaping, StopTurnsShapingOffForGood) {
  for (uint32_t stop : {0u, 1u}) {
    Shaper s("stop=" + std::to_string(stop) + "\n1=500-500");
    EXPECT_EQ(Lens(s.Shape(3)), std::vector<size_t>{3});
    EXPECT_FALSE(s.send_padding);
  }
  // Packets without a line still count toward the stop.
  Shaper s("stop=3\n3=500-500\n2=100-100");
  EXPECT_EQ(Lens(s.Shape(3)), std::vector<size_t>{3});    // packet 1: no line
  EXPECT_EQ(Lens(s.Shape(3)), std::vector<size_t>{100});  // packet 2
  EXPECT_TRUE(s.send_padding);
  EXPECT_EQ(Lens(s.Shape(3)), std::vector<size_t>{3});  // packet 3 is the stop
  EXPECT_FALSE(s.send_padding);
}

}  // namespace
}  // namespace quarl::anytls
