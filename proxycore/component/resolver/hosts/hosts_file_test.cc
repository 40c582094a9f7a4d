#include "proxycore/component/resolver/hosts/hosts_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace quarl::hosts {
namespace {

class HostsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hostsXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  std::string path_;
  HostsFile::Clock::time_point now_ = HostsFile::Clock::now();
  HostsFile file_{path_, [this] { return now_; }};
};

TEST_F(HostsFileTest, ParsesNamesCommentsAndOddLines) {
  Write(
      "10.0.0.1 Foo.Example foo # comment\n"
      "not-an-ip bar.example\n"
      "10.0.0.9\n"
      "\t::ffff:10.0.0.2\tfoo.example\r\n"
      "10.0.0.3 last.example");  // no final LF
  file_.SetPath(path_);
  auto hit = file_.Lookup("FOO.EXAMPLE");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->canonical, "foo.example.");
  EXPECT_EQ(hit->addrs, (std::vector<std::string>{"10.0.0.1", "::ffff:10.0.0.2"}));
  auto bare = file_.Lookup("foo");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->canonical, "foo.example.");
  EXPECT_TRUE(file_.Lookup("foo.example."));
  EXPECT_TRUE(file_.Lookup("last.example"));
  EXPECT_FALSE(file_.Lookup("bar.example"));
  EXPECT_FALSE(file_.Lookup("comment"));
}

TEST_F(HostsFileTest, RereadsOnlyAfterTheCacheAgeAndAChange) {
  file_.SetPath(path_);
  Write("10.0.0.1 a.example\n");
  EXPECT_TRUE(file_.Lookup("a.example"));
  Write("10.0.0.2 b.example\n");
  EXPECT_TRUE(file_.Lookup("a.example"));  // within 5 s: not read
  now_ += std::chrono::seconds(6);
  EXPECT_FALSE(file_.Lookup("a.example"));
  EXPECT_TRUE(file_.Lookup("b.example"));
}

TEST_F(HostsFileTest, MissingFileAndOverlongLine) {
  file_.SetPath(path_ + ".absent");
  EXPECT_FALSE(file_.Lookup("a.example"));
  Write("10.0.0.1 a.example\n1.1.1.1 " + std::string(70000, 'x') + "\n10.0.0.2 b.example\n");
  file_.SetPath(path_);
  EXPECT_TRUE(file_.Lookup("a.example"));
  EXPECT_FALSE(file_.Lookup("b.example"));  // the long line ended the reading
}

}  // namespace
}  // namespace quarl::hosts
