#include "proxycore/common/utils/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace quarl::utils {
namespace {

TEST(UUIDTest, NameBasedV5) {
  EXPECT_EQ(NewV5(UUID{}, "hello").String(), "b7502f40-1152-59f2-ba10-69aeed522cdf");
  // UUIDMap: a word maps to its v5 id, the same in every process.
  EXPECT_EQ(UUIDMap("hello").String(), "b7502f40-1152-59f2-ba10-69aeed522cdf");
  EXPECT_EQ(UUIDMap("hello"), UUIDMap("hello"));
}

TEST(UUIDTest, ParseForms) {
  const std::string canon = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  for (std::string_view text :
       {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", "1B4E28BA-2FA1-41D2-883F-0016D3CCA427",
        "1b4e28ba2fa141d2883f0016d3cca427", "{1b4e28ba-2fa1-41d2-883f-0016d3cca427}",
        "{1b4e28ba2fa141d2883f0016d3cca427}", "urn:uuid:1b4e28ba-2fa1-41d2-883f-0016d3cca427",
        "urn:uuid:1b4e28ba2fa141d2883f0016d3cca427"}) {
    auto u = UUID::Parse(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->String(), canon);
    EXPECT_EQ(UUIDMap(text).String(), canon);  // a UUID maps to itself
  }
  for (std::string_view text :
       {"", "1b4e28ba-2fa1-41d2-883f-0016d3cca42", "1b4e28ba_2fa1-41d2-883f-0016d3cca427",
        "{1b4e28ba-2fa1-41d2-883f-0016d3cca427", "1b4e28ba-2fa1-41d2-883f-0016d3cca42g",
        "urn:uuid:{1b4e28ba-2fa1-41d2-883f-0016d3cca427}"}) {
    EXPECT_FALSE(UUID::Parse(text).has_value()) << text;
    EXPECT_EQ(UUIDMap(text).Version(), 5) << text;
  }
}

TEST(UUIDTest, GeneratedIdsCarryVersionAndDiffer) {
  std::set<UUID> seen;
  UUID prev6{};
  for (int i = 0; i < 1000; ++i) {
    UUID a = NewV4(), b = NewV6();
    EXPECT_EQ(a.Version(), 4);
    EXPECT_EQ(b.Version(), 6);
    EXPECT_EQ(a.bytes[8] & 0xc0, 0x80);
    EXPECT_EQ(b.bytes[8] & 0xc0, 0x80);
    // v6 ids sort by time: the first 6 bytes never go backwards.
    EXPECT_GE(std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + 6),
              std::vector<uint8_t>(prev6.bytes.begin(), prev6.bytes.begin() + 6));
    prev6 = b;
    EXPECT_TRUE(seen.insert(a).second);
    EXPECT_TRUE(seen.insert(b).second);
  }
}

}  // namespace
}  // namespace quarl::utils
