#include "proxycore/common/net/buffered.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "proxycore/common/net/testing.h"

namespace quarl::net {
namespace {

using testing::ConnPair;
using testing::RunCo;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

struct BufferedTest : ::testing::Test {
  asio::io_context io;
  ConnPtr a, b;
  BufferedConnPtr bc;
  void SetUp() override {
    std::tie(a, b) = ConnPair(io);
    bc = NewBufferedConn(a);
  }
  void Send(std::string_view s) {
    RunCo(io, [&]() -> asio::awaitable<void> { (void)co_await b->Write(Bytes(s)); }());
  }
};

TEST_F(BufferedTest, PeekedBytesComeFirstAndHandOverOnce) {
  EXPECT_EQ(NewBufferedConn(bc), bc);
  Send("abcdef");
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await bc->Peek(3);
    EXPECT_EQ(Str(p.bytes), "abc");
    EXPECT_TRUE(bc->Peeked());
    EXPECT_FALSE(bc->ReaderReplaceable());
    std::array<uint8_t, 2> two;
    auto n = co_await bc->Read(two);
    EXPECT_TRUE(n && Str(std::span(two).first(*n)) == "ab");
    // The rest of what is buffered goes out once, then the buffer is freed.
    size_t before = bc->Buffered();
    auto cached = bc->ReadCached();
    EXPECT_EQ(cached.size(), before);
    EXPECT_EQ(Str(cached), std::string("cdef").substr(0, before));
    EXPECT_EQ(bc->Buffered(), 0u);
    EXPECT_TRUE(bc->ReadCached().empty());
    EXPECT_TRUE(bc->ReaderReplaceable());
  }());
}

TEST_F(BufferedTest, PeekBeyondBufferIsBufferFull) {
  Send("xyz");
  RunCo(io, [&]() -> asio::awaitable<void> {
    (void)co_await bc->Peek(3);
    auto p = co_await bc->Peek(BufferedConn::kDefaultSize + 1);
    EXPECT_TRUE(p.err && p.err->Is(ErrBufferFull));
  }());
}

TEST_F(BufferedTest, AppendDataUsesExactlyTheFreeRoom) {
  Send("0123456789");
  RunCo(io, [&]() -> asio::awaitable<void> {
    (void)co_await bc->Peek(10);
    co_await bc->Discard(4);
    EXPECT_EQ(bc->Buffered(), 6u);
    size_t room = BufferedConn::kDefaultSize - 6;
    EXPECT_FALSE(bc->AppendData(std::vector<uint8_t>(room + 1, 'z')));
    EXPECT_EQ(bc->Buffered(), 6u);
    std::vector<uint8_t> fill(room, 'z');
    EXPECT_TRUE(bc->AppendData(fill));  // slides the unread bytes to the front
    auto p = co_await bc->Peek(8);
    EXPECT_EQ(Str(p.bytes), "456789zz");
  }());
}

TEST_F(BufferedTest, UnreadByte) {
  Send("q");
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto u = bc->UnreadByte();
    EXPECT_TRUE(!u && u.error().Is(ErrInvalidUnreadByte));
    auto c = co_await bc->ReadByte();
    EXPECT_TRUE(c && *c == 'q');
    EXPECT_TRUE(bc->UnreadByte());
    c = co_await bc->ReadByte();
    EXPECT_TRUE(c && *c == 'q');
  }());
}

TEST_F(BufferedTest, CachedConnPrefixOnce) {
  auto cc = NewCachedConn(a, Bytes("PRE"));
  Send("inner");
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 2> two;
    auto n = co_await cc->Read(two);
    EXPECT_TRUE(n && Str(two) == "PR");
    EXPECT_FALSE(cc->ReaderReplaceable());
    EXPECT_EQ(Str(cc->ReadCached()), "E");
    EXPECT_TRUE(cc->ReadCached().empty());
    EXPECT_TRUE(cc->ReaderReplaceable());
    std::array<uint8_t, 16> buf;
    n = co_await cc->Read(buf);
    EXPECT_TRUE(n && Str(std::span(buf).first(*n)) == "inner");
  }());
}

}  // namespace
}  // namespace quarl::net
