#include "proxycore/component/resource/fetcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "proxycore/component/http/testing.h"

namespace quarl::resource {
namespace {

using namespace std::chrono_literals;
using http::testing::MakeReply;
using http::testing::Server;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Content "bad..." does not parse; anything else parses to itself.
Result<std::string> Parse(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  if (s.rfind("bad", 0) == 0) return Unexpected(Error("parse failed"));
  return s;
}

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("fetcher-test-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cache_ = cachefile::CacheFile::Open((dir_ / "cache.db").string());
    SetETag(true);
  }
  void TearDown() override {
    SetETag(false);
    cache_->Close();
    fs::remove_all(dir_);
  }
  std::shared_ptr<HTTPVehicle> Vehicle(const std::string& url, int64_t limit = 0) {
    auto v = std::make_shared<HTTPVehicle>(url, (dir_ / "proxies" / "sub.yaml").string(), "",
                                           http::Header{{"X-Extra", {"1"}}}, 5s, limit);
    v->SetCacheFile(cache_);
    return v;
  }
  fs::path dir_;
  std::shared_ptr<cachefile::CacheFile> cache_;
};

TEST_F(FetcherTest, ConditionalDownloadsAndFailuresKeepContent) {
  std::atomic<int> mode{0};
  std::string body = "proxies: []\n";
  Server srv([&](const http::testing::Request& req) {
    switch (mode.load()) {
      case 0:
        return MakeReply(200, body, {{"ETag", "\"e1\""}});
      case 1:  // honours the ETag
        return req["If-None-Match"] == "\"e1\"" ? MakeReply(304) : MakeReply(200, "changed");
      case 2:
        return MakeReply(200, body);  // same bytes, no ETag
      case 3:
        return MakeReply(404, "not here");
      case 4:
        return MakeReply(200, body + std::string(100, '#'));  // over the limit
      default:
        return MakeReply(200, "bad content");
    }
  });
  auto v = Vehicle(srv.URL("/sub?token=secret"), 64);
  std::vector<std::string> updates;
  auto f = Fetcher<std::string>::New("sub", 0s, v, Parse,
                                     [&](const std::string& s) { updates.push_back(s); });
  auto first = f->Initial();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, body);
  EXPECT_EQ(ReadAll(v->Path()), body);
  struct stat st {};
  ASSERT_EQ(::stat(v->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cache_->GetETagWithHash(v->Url()).ETag, "\"e1\"");
  EXPECT_EQ(srv.Requests().back()["X-Extra"], "1");

  // 304: the file is touched, nothing is parsed.
  ASSERT_TRUE(TouchFile(v->Path(), std::chrono::system_clock::now() - 24h));
  mode = 1;
  auto r = f->UpdateSync();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->unchanged);
  ASSERT_EQ(::stat(v->Path().c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, ::time(nullptr) - 60);

  // The same bytes under 200 are unchanged too; no ETag makes the next ask unconditional.
  mode = 2;
  r = f->UpdateSync();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->unchanged);
  EXPECT_EQ(cache_->GetETagWithHash(v->Url()).ETag, "");

  // Failures keep the local copy and count towards the back-off.
  for (int m : {3, 4, 5}) {
    mode = m;
    r = f->UpdateSync();
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(ReadAll(v->Path()), body) << m;
  }
  EXPECT_EQ(f->Failures(), 3u);
  mode = 3;
  EXPECT_EQ(f->UpdateSync().error().Message(), "404 Not Found");
  EXPECT_EQ(updates.size(), 1u);
  // No stray temporary files next to the copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "proxies"), fs::directory_iterator{}), 1);
  f->Close();
}

TEST_F(FetcherTest, ETagSwitchOffMakesPlainRequests) {
  SetETag(false);
  Server srv([](const auto&) { return MakeReply(200, "a", {{"ETag", "\"x\""}}); });
  auto v = Vehicle(srv.URL("/s"));
  auto f = Fetcher<std::string>::New("s", 0s, v, Parse, nullptr);
  ASSERT_TRUE(f->Initial());
  ASSERT_TRUE(f->UpdateSync());
  EXPECT_TRUE(srv.Requests().back()["If-None-Match"].empty());
  EXPECT_EQ(cache_->GetETagWithHash(v->Url()).ETag, "");
}

TEST_F(FetcherTest, EmptyBodyIsContentNotAnUnchangedAnswer) {
  std::atomic<bool> empty{false};
  Server srv([&](const auto&) { return MakeReply(200, empty ? "" : "x"); });
  auto f = Fetcher<std::string>::New("e", 0s, Vehicle(srv.URL("/e")), Parse, nullptr);
  ASSERT_TRUE(f->Initial());
  empty = true;
  auto r = f->UpdateSync();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->unchanged);
  EXPECT_EQ(ReadAll(f->Vehicle()->Path()), "");
}

TEST_F(FetcherTest, PullBacksOffAfterFailures) {
  std::atomic<bool> fail{false};
  Server srv([&](const auto&) { return fail ? MakeReply(404) : MakeReply(200, "v1"); });
  std::mutex mu;
  std::vector<std::chrono::seconds> waits;
  std::promise<void> stopped;
  FetcherOptions opts;
  // A clock that stands still: the first wait is the interval less the time
  // since the load, which a busy machine would otherwise shave a second off.
  const SystemTime t0 = std::chrono::system_clock::now();
  opts.now = [t0] { return t0; };
  opts.sleep = [&](ContextPtr, std::chrono::nanoseconds d) -> boost::asio::awaitable<bool> {
    std::lock_guard lk(mu);
    waits.push_back(std::chrono::round<std::chrono::seconds>(d));
    fail = true;  // every pull after the first load fails
    if (waits.size() >= 5) {
      stopped.set_value();
      co_return false;
    }
    co_return true;
  };
  auto f = Fetcher<std::string>::New("pulled", 3600s, Vehicle(srv.URL("/p")), Parse, nullptr, opts);
  ASSERT_TRUE(f->Initial());
  ASSERT_EQ(stopped.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lk(mu);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{3600s, 20s, 40s, 80s, 160s}));
  EXPECT_EQ(ReadAll(f->Vehicle()->Path()), "v1");
}

TEST(Backoff, DelayTable) {
  EXPECT_EQ(BackoffDelay(3600s, 1), 20s);
  EXPECT_EQ(BackoffDelay(3600s, 3), 80s);
  EXPECT_EQ(BackoffDelay(3600s, 20), 3600s);
  EXPECT_EQ(BackoffDelay(8s, 4), 8s);
}

TEST_F(FetcherTest, StaleLocalCopyLoadsThenForcesRefresh) {
  Server srv([](const auto&) { return MakeReply(200, "fresh"); });
  auto v = Vehicle(srv.URL("/p"));
  ASSERT_TRUE(SafeWrite(v->Path(), std::vector<uint8_t>{'o', 'l', 'd'}));
  ASSERT_TRUE(TouchFile(v->Path(), std::chrono::system_clock::now() - 2h));
  std::atomic<int> sleeps{0};
  FetcherOptions opts;
  opts.sleep = [&](ContextPtr, std::chrono::nanoseconds) -> boost::asio::awaitable<bool> {
    ++sleeps;
    co_return false;
  };
  auto f = Fetcher<std::string>::New("stale", 1h, v, Parse, nullptr, opts);
  auto first = f->Initial();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "old");  // the local copy answers at once
  for (int i = 0; i < 500 && sleeps == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadAll(v->Path()), "fresh");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(FetcherTest, FileVehicleWatchesItsFile) {
  std::string path = (dir_ / "rules.txt").string();
  ASSERT_TRUE(SafeWrite(path, std::vector<uint8_t>{'a'}));
  std::mutex mu;
  std::vector<std::string> seen;
  auto f = Fetcher<std::string>::New("local", 3600s, std::make_shared<FileVehicle>(path), Parse,
                                     [&](const std::string& s) {
                                       std::lock_guard lk(mu);
                                       seen.push_back(s);
                                     });
  ASSERT_TRUE(f->Initial());
  ASSERT_TRUE(SafeWrite(path, std::vector<uint8_t>{'b'}));
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(mu);
      if (seen.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  }
  // Side-loaded content is written back; the same bytes again are unchanged.
  std::string side = "c";
  auto r = f->SideUpdate({reinterpret_cast<const uint8_t*>(side.data()), side.size()});
  ASSERT_TRUE(r && !r->unchanged);
  EXPECT_EQ(ReadAll(path), "c");
  r = f->SideUpdate({reinterpret_cast<const uint8_t*>(side.data()), side.size()});
  ASSERT_TRUE(r && r->unchanged);
  f->Close();
}

TEST_F(FetcherTest, FileThatDoesNotParseFailsInitial) {
  std::string path = (dir_ / "bad.txt").string();
  ASSERT_TRUE(SafeWrite(path, std::vector<uint8_t>{'b', 'a', 'd'}));
  auto f = Fetcher<std::string>::New("bad", 0s, std::make_shared<FileVehicle>(path), Parse, nullptr);
  auto r = f->Initial();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse failed");
}

TEST(TimeText, UtcWithTrimmedFraction) {
  using namespace std::chrono;
  const SystemTime base{seconds(1700000000)};
  struct Case {
    SystemTime t;
    const char* text;
  } cases[] = {
      {SystemTime{}, "0001-01-01T00:00:00Z"},
      {base, "2023-11-14T22:13:20Z"},
      {base + milliseconds(250), "2023-11-14T22:13:20.25Z"},
      {base + nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeText(c.t), c.text);
}

}  // namespace
}  // namespace quarl::resource
