#include "core/stats/dayfile.h"

#include <string>

#include <gtest/gtest.h>

namespace quarl::stats {
namespace {

TEST(DayFileTest, EncodesTheFixedLayout) {
  statsDay day;
  day.Date = "2026-03-29";
  day.Hours[1] = {1, 2, 3, 4};
  day.Net["wifi"] = {5, 6, 0, 0};
  day.Net["cellular"] = {1, 1, 1, 1};
  day.Conns = 7;
  day.Rejects = 1;
  day.Domains = {{"example.com", 3, 10, 20}};
  day.Updated = 1774742400;
  std::string zero = R"({"u":0,"d":0,"pu":0,"pd":0})";
  std::string hours = zero + R"(,{"u":1,"d":2,"pu":3,"pd":4})";
  for (int i = 2; i < 24; ++i) hours += "," + zero;
  EXPECT_EQ(encodeStatsDay(day),
            R"({"date":"2026-03-29","hours":[)" + hours +
                R"(],"net":{"cellular":{"u":1,"d":1,"pu":1,"pd":1},)"
                R"("wifi":{"u":5,"d":6,"pu":0,"pd":0}},"conns":7,"rejects":1,)"
                R"("domains":[{"n":"example.com","c":3,"u":10,"d":20}],"apps":[],)"
                R"("updated":1774742400})");

  statsDay empty;
  empty.Date = "2026-01-01";
  std::string text = encodeStatsDay(empty);
  EXPECT_NE(text.find(R"("net":{},"conns":0,"rejects":0,"domains":[],"apps":[])"),
            std::string::npos);
}

TEST(DayFileTest, RoundTrips) {
  statsDay day;
  day.Date = "2026-10-25";
  day.Hours[2] = {INT64_MAX, -1, 0, 9};
  day.Net["other"] = {1, 2, 3, 4};
  day.Conns = 3;
  day.Domains = {{"b.com", 1, 5, 5}, {"a.com", 2, 1, 1}};
  day.Apps = {{"Foo", 3, 6, 6}};
  day.Updated = 42;
  auto back = decodeStatsDay(encodeStatsDay(day));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, day);
}

TEST(DayFileTest, NamesWithStrayBytesStillEncode) {
  statsDay day;
  day.Date = "2026-01-01";
  day.Apps = {{"bad\xff name", 1, 0, 0}};
  auto back = decodeStatsDay(encodeStatsDay(day));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Apps.size(), 1u);
  EXPECT_EQ(back->Apps[0].Name, "bad\xEF\xBF\xBD name");
}

TEST(DayFileTest, DamagedFilesDoNotDecode) {
  const char* cases[] = {
      "",
      "not json",
      R"({"date":"2026-01-01","hours":[)",  // cut short by a crash
      "[]",
      R"({"hours":[]})",
      R"({"date":5})",
      R"({"date":null})",
      R"({"date":"2026-01-01","conns":"3"})",
      R"({"date":"2026-01-01","conns":1.5})",
      R"({"date":"2026-01-01","rejects":18446744073709551615})",
      R"({"date":"2026-01-01","hours":{}})",
      R"({"date":"2026-01-01","hours":[1]})",
      R"({"date":"2026-01-01","net":{"wifi":[1]}})",
      R"({"date":"2026-01-01","net":[]})",
      R"({"date":"2026-01-01","domains":[5]})",
      R"({"date":"2026-01-01","apps":[{"n":7}]})",
      R"({"date":"2026-01-01","apps":[{"n":"x","u":"1"}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeStatsDay(text));
  }
}

TEST(DayFileTest, ReadsLeniently) {
  // Nulls count as absent, unknown keys are ignored, a 25th hour is dropped.
  std::string hours;
  for (int i = 0; i < 25; ++i)
    hours += std::string(i ? "," : "") + R"({"u":)" + std::to_string(i) + "}";
  auto day = decodeStatsDay(R"({"date":"2026-01-01","hours":[)" + hours +
                            R"(],"net":{"cell":null,"eth":{"d":9,"x":1}},"conns":null,)"
                            R"("domains":null,"apps":[null,{"n":"X","c":2}],"more":[{}]})");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->Hours[23].Up, 23);
  EXPECT_EQ(day->Net.size(), 1u);
  EXPECT_EQ(day->Net["eth"], (statsBucket{0, 9, 0, 0}));
  EXPECT_EQ(day->Conns, 0);
  EXPECT_TRUE(day->Domains.empty());
  ASSERT_EQ(day->Apps.size(), 2u);
  EXPECT_EQ(day->Apps[1], (statsEntry{"X", 2, 0, 0}));

  auto bare = decodeStatsDay(R"({"date":"2026-01-01"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Hours[0], statsBucket{});
}

TEST(DayFileTest, TopUnionKeepsTheBusiestByCountOrTraffic) {
  EntryMap entries;
  auto add = [&](std::string name, int64_t c, int64_t u, int64_t d) {
    entries[name] = statsEntry{name, c, u, d};
  };
  add("a", 9, 0, 0);  // most connections
  add("b", 8, 0, 1);
  add("c", 1, 50, 50);  // most traffic
  add("d", 1, 40, 0);
  add("e", 2, 1, 1);  // neither
  add("f", 8, 0, 1);  // ties b on count and traffic; loses on name

  auto names = [](const std::vector<statsEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Name);
    return out;
  };
  EXPECT_EQ(names(topUnion(entries, 1)), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(names(topUnion(entries, 2)), (std::vector<std::string>{"c", "d", "b", "a"}));
  EXPECT_EQ(names(topUnion(entries, 100)),
            (std::vector<std::string>{"c", "d", "e", "b", "f", "a"}));
  EXPECT_TRUE(topUnion({}, 5).empty());
}

}  // namespace
}  // namespace quarl::stats
