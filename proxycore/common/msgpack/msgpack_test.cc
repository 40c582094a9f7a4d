#include "proxycore/common/msgpack/msgpack.h"

#include <functional>

#include <gtest/gtest.h>

namespace quarl::msgpack {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(MsgpackTest, ShortestForms) {
  struct Case {
    std::function<void(Writer&)> write;
    std::string hex;
  };
  std::vector<Case> cases = {
      {[](Writer& w) { w.Str(std::string(31, 'a')); }, "bf" + Hex(std::string(31, 'a'))},
      {[](Writer& w) { w.Str(std::string(32, 'a')); }, "d920" + Hex(std::string(32, 'a'))},
      {[](Writer& w) { w.Str(std::string(256, 'a')); }, "da0100" + Hex(std::string(256, 'a'))},
      {[](Writer& w) { w.Int(-33); }, "d0df"},
      {[](Writer& w) { w.Int(-1); }, "ff"},
      {[](Writer& w) { w.Uint(65536); }, "ce00010000"},
      // Timestamps: 32-bit seconds, 34-bit seconds or nanoseconds, then the 12-byte form.
      {[](Writer& w) { w.Time({1700000000, 0}); }, "d6ff6553f100"},
      {[](Writer& w) { w.Time({1700000000, 5}); }, "d7ff000000146553f100"},
      {[](Writer& w) { w.Time({int64_t{1} << 32, 0}); }, "d7ff0000000100000000"},
      {[](Writer& w) { w.Time({-1, 0}); }, "c70cff00000000ffffffffffffffff"},
      {[](Writer& w) { w.Time({int64_t{1} << 34, 7}); }, "c70cff000000070000000400000000"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Writer w;
    cases[i].write(w);
    EXPECT_EQ(Hex(w.bytes()), cases[i].hex) << "case " << i;
  }
}

TEST(MsgpackTest, RoundTripAndSkip) {
  Writer w;
  w.MapHeader(3);
  w.Str("skip");
  w.ArrayHeader(2);
  w.Uint(0xffffffffffffffffull);
  w.MapHeader(1);
  w.Str("x");
  w.Nil();
  w.Str("t");
  w.Time({-62135596800, 999999999});
  w.Str("b");
  const uint8_t bin[] = {1, 2, 3};
  w.Bin(bin);

  Reader r(w.bytes());
  ASSERT_EQ(*r.MapHeader(), 3u);
  EXPECT_EQ(*r.Str(), "skip");
  ASSERT_TRUE(r.Skip());
  EXPECT_EQ(*r.Str(), "t");
  EXPECT_EQ(*r.Time(), (Timestamp{-62135596800, 999999999}));
  EXPECT_EQ(*r.Str(), "b");
  EXPECT_EQ(*r.Bin(), std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(r.AtEnd());
}

TEST(MsgpackTest, MalformedInputFailsWithoutMoving) {
  struct Case {
    std::string bytes;
    std::function<bool(Reader&)> read;  // true when the read succeeded
  };
  std::vector<Case> cases = {
      {std::string("\xd9\xc8zz"), [](Reader& r) { return r.Str().has_value(); }},
      {std::string("\xc4\x10\x01", 3), [](Reader& r) { return r.Bin().has_value(); }},
      {std::string("\xd5\xff\x00\x00", 4), [](Reader& r) { return r.Time().has_value(); }},
      {std::string("\xd6\x05\x00\x00\x00\x00", 6), [](Reader& r) { return r.Time().has_value(); }},
      {std::string("\xa1x"), [](Reader& r) { return r.Bin().has_value(); }},
      {std::string(100, '\x91'), [](Reader& r) { return r.Skip().has_value(); }},
      {std::string("\x82\xa1x"), [](Reader& r) { return r.Skip().has_value(); }},
  };
  for (auto& c : cases) {
    Reader r(c.bytes);
    EXPECT_FALSE(c.read(r)) << Hex(c.bytes);
    EXPECT_EQ(r.pos(), 0u) << Hex(c.bytes);
  }
}

}  // namespace
}  // namespace quarl::msgpack
