// The settings store: typed reads, atomic rewrites, unreadable files.
#include "app/services/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/services/testing/helpers.h"

namespace quarl::app {
namespace {

TEST(SettingsTest, TypedReadsCoerceAsTheReadersExpect) {
  testing::TempDir dir;
  auto file = dir.path() / "kelo" / "settings.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"consent": true, "off": false, "port": "8080", "portNum": 7688.9, "mode": "global",
    "text": "yes", "bypass": "true", "selections": {"Main": "a"}, "bad": [1]})";
  Settings s(file);
  struct Case {
    const char* key;
    std::optional<std::string> text;
    bool boolean;
    int64_t integer;
    std::optional<bool> object_bool;
  };
  for (const auto& c : std::vector<Case>{
           {"consent", "1", true, 1, true},
           {"off", "0", false, 0, false},
           {"port", "8080", true, 8080, std::nullopt},
           {"portNum", "7688.9", true, 7688, std::nullopt},
           {"mode", "global", false, 0, std::nullopt},
           {"text", "yes", true, 0, std::nullopt},
           {"bypass", "true", true, 0, std::nullopt},
           {"bad", std::nullopt, false, 0, std::nullopt},
           {"absent", std::nullopt, false, 0, std::nullopt},
       }) {
    EXPECT_EQ(s.GetString(c.key), c.text) << c.key;
    EXPECT_EQ(s.GetBool(c.key), c.boolean) << c.key;
    EXPECT_EQ(s.GetInteger(c.key), c.integer) << c.key;
    EXPECT_EQ(s.GetObjectBool(c.key), c.object_bool) << c.key;
  }
  EXPECT_EQ((*s.Get("selections"))["Main"], "a");

  // Writes survive a new store and keep values they did not touch.
  s.Set("mode", "direct");
  s.Remove("port");
  Settings again(file);
  EXPECT_EQ(again.GetString("mode"), "direct");
  EXPECT_FALSE(again.Get("port"));
  EXPECT_EQ(again.Get("bad"), Json::parse("[1]"));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SettingsTest, UnparsableFileIsKeptAside) {
  testing::TempDir dir;
  auto file = dir.path() / "settings.json";
  std::ofstream(file) << "{not json";
  Settings s(file);
  EXPECT_FALSE(s.Get("anything"));
  std::ifstream kept(file.string() + ".bad");
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "{not json");
  s.Set("lang", "en");
  EXPECT_EQ(Settings(file).GetString("lang"), "en");
}

TEST(SettingsTest, PersistentSecretIsDrawnOnceAndReplacedWhenMalformed) {
  testing::TempDir dir;
  Settings s(dir.path() / "settings.json");
  s.Set("controllerSecret", std::string(31, 'a'));
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = s.PersistentRandomSecret("controllerSecret", 32).value(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  ASSERT_EQ(got[0].size(), 32u);
  EXPECT_EQ(got[0].find_first_not_of("abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);
  EXPECT_EQ(Settings(dir.path() / "settings.json").PersistentRandomSecret("controllerSecret", 32), got[0]);
}

}  // namespace
}  // namespace quarl::app
