#include "proxycore/component/profile/cachefile/cachefile.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "proxycore/common/path/path.h"
#include "proxycore/component/fakeip/pool.h"
#include "proxycore/component/profile/profile.h"
#include "proxycore/log/log.h"
#include "proxycore/log/testing.h"
#include "tests/testing/require.h"

namespace quarl::cachefile {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

netip::Addr Ip(std::string_view s) { return *netip::Addr::Parse(s); }

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cachefile-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/cache.db";
    profile::StoreSelected = true;
  }
  void TearDown() override {
    profile::StoreSelected = true;
    fs::remove_all(dir_);
  }
  // Log lines of the cache file published so far.
  static std::vector<std::string> CacheLines(log::Subscription& sub) {
    std::vector<std::string> out;
    for (auto& line : log::testing::DrainPayloads(sub)) {
      if (line.starts_with("[CacheFile]")) out.push_back(std::move(line));
    }
    return out;
  }
  // Writes a raw value, bypassing the store's encoding.
  void RawPut(std::string_view bucket, std::string_view key, std::string_view value) {
    auto c = CacheFile::Open(path_);
    ASSERT_TRUE(c->Batch([&](CacheFile::Tx& tx) { return tx.Put(bucket, key, value); }));
  }

  std::string dir_, path_;
};

TEST_F(CacheFileTest, ValuesSurviveReopenAndFileIsPrivate) {
  auto hash = utils::MakeHash(std::string_view("proxies: []"));
  auto when = std::chrono::system_clock::time_point(1700000000s + 123ns);
  {
    auto c = CacheFile::Open(path_);
    ASSERT_TRUE(c->Available());
    c->SetSelected("Proxy", "node-b");
    c->SetSelected("Auto", "node-a");
    c->SetSelected("Proxy", "node-c");  // replaces
    c->SetSubscriptionInfo("sub", "upload=1; download=2; total=3; expire=4");
    c->SetETagWithHash("https://example.com/sub?token=x", {hash, "W/\"abc\"", when});

    auto pool = fakeip::Pool::New(*netip::Prefix::Parse("198.18.0.1/24"), 10, c->FakeIpStore());
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ((*pool)->Lookup("example.com"), Ip("198.18.0.4"));
    (*pool)->StoreState();
    ASSERT_TRUE(c->Close());
  }
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = CacheFile::Open(path_);
  auto m = c->SelectedMap();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"Auto", "node-a"}, {"Proxy", "node-c"}}));
  EXPECT_EQ(c->GetSubscriptionInfo("sub"), "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(c->GetSubscriptionInfo("other"), "");
  EXPECT_EQ(c->GetETagWithHash("https://example.com/sub?token=x"),
            (EtagWithHash{hash, "W/\"abc\"", when}));
  EXPECT_EQ(c->GetETagWithHash("https://example.com/none"), EtagWithHash{});

  // The pool restores its mapping and position from the store.
  auto pool = fakeip::Pool::New(*netip::Prefix::Parse("198.18.0.1/24"), 10, c->FakeIpStore());
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->LookBack(Ip("198.18.0.4")), "example.com");
  EXPECT_EQ((*pool)->Lookup("example.org"), Ip("198.18.0.5"));
}

TEST_F(CacheFileTest, GarbageFileIsReplaced) {
  {
    std::ofstream f(path_, std::ios::binary);
    for (int i = 0; i < 8192; ++i) f.put(static_cast<char>((i * 7919) % 251));
  }
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.has_value());
  auto c = CacheFile::Open(path_);
  auto lines = CacheLines(*sub);
  log::UnSubscribe(*sub);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[CacheFile] remove invalid cache file and create new one"});
  ASSERT_TRUE(c->Available());
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{}));
  c->SetSelected("g", "p");
  EXPECT_EQ(c->SelectedMap()->at("g"), "p");
}

TEST_F(CacheFileTest, ForeignSqliteDatabaseIsReplaced) {
  // A database of another layout under our table name counts as invalid.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE bucket(a INTEGER)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto c = CacheFile::Open(path_);
  ASSERT_TRUE(c->Available());
  c->SetSubscriptionInfo("p", "x");
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "x");
}

TEST_F(CacheFileTest, LockedFileLeavesCacheUnavailable) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.has_value());
  auto start = std::chrono::steady_clock::now();
  auto c = CacheFile::Open(path_);
  auto waited = std::chrono::steady_clock::now() - start;
  auto lines = CacheLines(*sub);
  log::UnSubscribe(*sub);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 10s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[CacheFile] can't open cache file: database is locked");
  EXPECT_FALSE(c->Available());
  // Every later operation is a silent no-op.
  c->SetSelected("g", "p");
  c->SetSubscriptionInfo("p", "x");
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "");
  auto store = c->FakeIpStore();
  store->PutByHost("a.com", Ip("198.18.0.9"));
  EXPECT_EQ(store->GetByHost("a.com"), std::nullopt);
  EXPECT_TRUE(store->FlushFakeIP());
}

TEST_F(CacheFileTest, StoreSelectedGatesSelectionsOnly) {
  auto c = CacheFile::Open(path_);
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{}));  // no bucket: empty
  c->SetSelected("g", "old");
  profile::StoreSelected = false;
  c->SetSelected("g", "new");
  c->SetSubscriptionInfo("p", "kept");
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "kept");
  profile::StoreSelected = true;
  EXPECT_EQ(c->SelectedMap()->at("g"), "old");
}

TEST_F(CacheFileTest, FakeIpStoreValuesAndRemoval) {
  RawPut(kBucketFakeip, "three.com", "abc");
  auto c = CacheFile::Open(path_);
  auto v4 = c->FakeIpStore();
  auto v6 = c->FakeIpStore6();

  EXPECT_EQ(v4->GetByHost("three.com"), std::nullopt);  // neither 4 nor 16 bytes
  v4->PutByHost("four.com", Ip("198.18.0.4"));
  v4->PutByHost("mapped.com", Ip("::ffff:198.18.0.5"));
  v6->PutByHost("six.com", Ip("fc00::6"));
  EXPECT_EQ(v4->GetByHost("four.com"), Ip("198.18.0.4"));
  EXPECT_EQ(v4->GetByHost("mapped.com"), Ip("::ffff:198.18.0.5"));
  EXPECT_EQ(v6->GetByHost("six.com"), Ip("fc00::6"));
  EXPECT_EQ(v4->GetByHost("six.com"), std::nullopt);  // other bucket
  v4->PutByHost("zero.com", netip::Addr());            // empty value: not found
  EXPECT_EQ(v4->GetByHost("zero.com"), std::nullopt);
  EXPECT_EQ(c->Get(kBucketFakeip, "zero.com"), "");

  // The invalid address is an empty key, which the store refuses.
  auto sub = log::Subscribe();
  v4->PutByIP(netip::Addr(), "nothing.com");
  auto lines = CacheLines(*sub);
  log::UnSubscribe(*sub);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[CacheFile] write cache to " + path_ + " failed: key required");
  EXPECT_EQ(v4->GetByIP(netip::Addr()), std::nullopt);

  // Removing an address also removes its host's key, even after that host
  // moved on to another address.
  v4->PutByIP(Ip("198.18.0.4"), "four.com");
  v4->PutByHost("four.com", Ip("198.18.0.40"));
  EXPECT_TRUE(v4->Exist(Ip("198.18.0.4")));
  v4->DelByIP(Ip("198.18.0.4"));
  EXPECT_FALSE(v4->Exist(Ip("198.18.0.4")));
  EXPECT_EQ(v4->GetByHost("four.com"), std::nullopt);
  v4->DelByIP(Ip("198.18.0.77"));  // not stored: nothing happens
  EXPECT_EQ(v4->GetByHost("mapped.com"), Ip("::ffff:198.18.0.5"));

  // Flushing one family leaves the other; flushing an empty bucket succeeds.
  EXPECT_TRUE(v6->FlushFakeIP());
  EXPECT_EQ(v6->GetByHost("six.com"), std::nullopt);
  EXPECT_EQ(v4->GetByHost("mapped.com"), Ip("::ffff:198.18.0.5"));
  EXPECT_TRUE(v6->FlushFakeIP());
}

TEST_F(CacheFileTest, ConcurrentWritesAllLandAndAFailingStepSpoilsOnlyItself) {
  auto c = CacheFile::Open(path_);
  auto store = c->FakeIpStore();
  std::vector<std::thread> threads;
  // A slow first batch lets the next callers queue up into one shared batch,
  // one of which fails.
  threads.emplace_back([&] {
    (void)c->Batch([](CacheFile::Tx& tx) {
      std::this_thread::sleep_for(200ms);
      return tx.Put("t", "slow", "1");
    });
  });
  std::this_thread::sleep_for(50ms);
  threads.emplace_back([&] { store->PutByIP(netip::Addr(), "bad.com"); });
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] { store->PutByHost(fmt::format("h{}.com", i), Ip("198.18.1.1")); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->Get("t", "slow"), "1");
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(store->GetByHost(fmt::format("h{}.com", i)), Ip("198.18.1.1")) << i;
  }
}

TEST_F(CacheFileTest, WritesAfterCloseAreLoggedAndReadsFindNothing) {
  auto c = CacheFile::Open(path_);
  c->SetSubscriptionInfo("p", "x");
  ASSERT_TRUE(c->Close());
  auto sub = log::Subscribe();
  c->SetSubscriptionInfo("p", "y");
  auto lines = CacheLines(*sub);
  log::UnSubscribe(*sub);
  EXPECT_EQ(lines, std::vector<std::string>{"[CacheFile] write cache to " + path_ +
                                            " failed: database not open"});
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "");
}

// The process-wide file: a caller's handle keeps a closed file usable, and
// once the last handle goes the closed file is freed; the next Cache()
// opens the file again.
TEST_F(CacheFileTest, ClosedProcessFileLivesOnlyWhileHeld) {
  constant::Path().SetHomeDir(dir_);
  auto held = Cache();
  held->SetSubscriptionInfo("p", "x");
  std::weak_ptr<CacheFile> seen = held;
  ASSERT_TRUE(CloseCache());
  EXPECT_FALSE(seen.expired());
  EXPECT_EQ(held->GetSubscriptionInfo("p"), "");
  held.reset();
  EXPECT_TRUE(seen.expired()) << "a closed file stays allocated";
  auto next = Cache();
  EXPECT_EQ(next->GetSubscriptionInfo("p"), "x");
  ASSERT_TRUE(CloseCache());
}

TEST(ETagRecordTest, DecodesPartlyAndSkipsUnknownKeys) {
  auto hash = utils::MakeHash(std::string_view("x"));
  std::string good = EncodeETagWithHash({hash, "e1", {}});
  EXPECT_EQ(DecodeETagWithHash(good), (EtagWithHash{hash, "e1", {}}));

  // Unknown key first, then a 3-byte hash: the ETag before it is kept, the
  // hash is refused and nothing after it is read.
  std::string bad = "\x84\xa5" "Extra\x92\x01\x02\xa4" "ETag\xa2" "e2\xa4Hash\xc4\x03" "abc\xa4Time\xd6\xff";
  bad += std::string("\x00\x00\x00\x01", 4);
  EtagWithHash e = DecodeETagWithHash(bad);
  EXPECT_EQ(e.ETag, "e2");
  EXPECT_FALSE(e.Hash.IsValid());
  EXPECT_EQ(e.Time, std::chrono::system_clock::time_point{});
  EXPECT_EQ(DecodeETagWithHash("garbage"), EtagWithHash{});
  // A timestamp far outside the clock's range is dropped, not overflowed.
  std::string far = "\x81\xa4Time\xc7\x0c\xff" + std::string(4, '\0') + "\x7f" + std::string(7, '\xff');
  EXPECT_EQ(DecodeETagWithHash(far).Time, std::chrono::system_clock::time_point{});
}

// The record must read as the same map in another MessagePack
// implementation, and re-encode there to identical bytes.
TEST(ETagRecordTest, BytesMatchAnotherImplementation) {
  if (system("/usr/bin/python3 -c 'import msgpack' 2>/dev/null") != 0) {
    QUARL_SKIP_OR_FAIL() << "python3-msgpack is not installed";
  }
  auto hash = utils::MakeHash(std::string_view("content"));
  using std::chrono::system_clock;
  struct Case {
    std::string etag;
    system_clock::time_point time;
    std::string want_time;  // repr of msgpack.Timestamp
    std::string head;       // first bytes of the Time value, in hex
  };
  std::vector<Case> cases = {
      {"", system_clock::time_point(1700000000s), "Timestamp(seconds=1700000000, nanoseconds=0)", "d6ff"},
      {std::string(40, 'e'), system_clock::time_point(1700000000s + 5000ns),
       "Timestamp(seconds=1700000000, nanoseconds=5000)", "d7ff"},
      {"\"x\"", system_clock::time_point(-5s + 1ns),
       "Timestamp(seconds=-5, nanoseconds=1)", "c70cff"},
  };
  char tmpl[] = "/tmp/etag-record-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& c : cases) {
    std::string bytes = EncodeETagWithHash({hash, c.etag, c.time});
    ASSERT_EQ(bytes.substr(0, 8), std::string("\x83\xa4Hash\xc4\x10"));
    { std::ofstream(tmpl, std::ios::binary) << bytes; }
    std::string cmd = fmt::format(
        "/usr/bin/python3 -c \"import msgpack,sys; b=open('{}','rb').read(); "
        "d=msgpack.unpackb(b, timestamp=0); assert msgpack.packb(d) == b, 'repack differs'; "
        "print(list(d), d['Hash'].hex(), len(d['ETag']), repr(d['Time']))\"",
        tmpl);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), fmt::format("['Hash', 'ETag', 'Time'] {} {} {}\n",
                                               hash.String(), c.etag.size(), c.want_time));
    // The shortest timestamp form: fixext 4, fixext 8, then ext 8 of 12 bytes.
    size_t at = bytes.find("\xa4Time") + 5;
    std::string time_head;
    for (size_t i = at; i < at + c.head.size() / 2; ++i) {
      time_head += fmt::format("{:02x}", static_cast<uint8_t>(bytes[i]));
    }
    EXPECT_EQ(time_head, c.head);
  }
  unlink(tmpl);
}

}  // namespace
}  // namespace quarl::cachefile
