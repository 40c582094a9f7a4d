#include "proxycore/transport/hysteria/core/protocol.h"

#include <gtest/gtest.h>

namespace quarl::hysteria {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

TEST(HysteriaV1, HellosRequestsAndResponses) {
  const Bytes hello = EncodeClientHello(0x0102, 7, "");
  ASSERT_EQ(hello.size(), 19u);
  EXPECT_EQ(hello, B({3, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0}));
  EXPECT_EQ(EncodeClientHello(1, 2, "pw").size(), 21u);
  EXPECT_EQ(EncodeClientRequest(true, "", 0), B({1, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeClientRequest(false, "a.b", 443), B({0, 0, 3, 'a', '.', 'b', 1, 0xbb}));

  struct Case {
    Bytes in;
    Parse want;
    bool ok;
    std::string msg;
  };
  Bytes base(19, 0);
  base[8] = 9;    // send rate 9
  base[16] = 5;   // receive rate 5
  Bytes ok = base, two = base, withmsg = base, cut = base;
  ok[0] = 1;
  two[0] = 2;
  withmsg[18] = 2;
  withmsg.insert(withmsg.end(), {'n', 'o', 'X'});  // a byte past the message stays unread
  cut[18] = 3;
  cut.push_back('x');
  const Case hellos[] = {
      {ok, Parse::kOk, true, ""},
      {two, Parse::kOk, false, ""},  // only 1 accepts
      {base, Parse::kOk, false, ""},
      {withmsg, Parse::kOk, false, "no"},
      {cut, Parse::kNeedMore, false, ""},
      {Bytes(18, 1), Parse::kNeedMore, false, ""},
  };
  for (const Case& c : hellos) {
    ServerHello h;
    size_t used = 0;
    ASSERT_EQ(ParseServerHello(c.in, &h, &used), c.want) << c.in.size();
    if (c.want != Parse::kOk) continue;
    EXPECT_EQ(h.OK, c.ok);
    EXPECT_EQ(h.Message, c.msg);
    EXPECT_EQ(h.SendBPS, 9u);
    EXPECT_EQ(h.RecvBPS, 5u);
    EXPECT_EQ(used, 19 + c.msg.size());
  }

  ServerResponse r;
  size_t used = 0;
  const Bytes resp = B({1, 0, 0, 1, 2, 0, 0, 'p', 'a', 'y'});
  ASSERT_EQ(ParseServerResponse(resp, &r, &used), Parse::kOk);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.UDPSessionID, 258u);
  EXPECT_EQ(used, 7u) << "the payload starts right after";
  ASSERT_EQ(ParseServerResponse(B({0, 0, 0, 0, 0, 0, 3, 'b', 'a', 'd'}), &r, &used), Parse::kOk);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "bad");
  EXPECT_EQ(ParseServerResponse(B({1, 0, 0, 0, 0, 0}), &r, &used), Parse::kNeedMore);
}

TEST(HysteriaV1, UDPMessagesAndFragments) {
  UDPMessage m;
  m.SessionID = 5;
  m.Host = "example.com";
  m.Port = 53;
  m.Data.assign(3000, 0);
  for (size_t i = 0; i < m.Data.size(); ++i) m.Data[i] = static_cast<uint8_t>(i * 7);
  const Bytes packed = m.Pack();
  ASSERT_EQ(packed.size(), 14 + 11 + 3000u);
  auto back = UnpackUDPMessage(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Host, "example.com");
  EXPECT_EQ(back->Data, m.Data);

  Bytes longer = packed;
  longer.push_back(0);
  Bytes shorter(packed.begin(), packed.end() - 1);
  EXPECT_TRUE(UnpackUDPMessage(longer).error().Is(ErrInvalidDataLength));
  EXPECT_TRUE(UnpackUDPMessage(shorter).error().Is(ErrInvalidDataLength));
  for (size_t n : {0u, 5u, 16u, 24u}) {
    EXPECT_TRUE(UnpackUDPMessage(View(packed).first(n)).error().Is(ErrEOF)) << n;
  }

  struct Case {
    size_t data, max;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {3000, 1200, {1175, 1175, 650}},
      {100, 125, {100}},      // Size exactly max: whole
      {101, 125, {100, 1}},   // one byte more: two
      {255 * 10, 35, std::vector<size_t>(255, 10)},
      {255 * 10 + 1, 35, {}},  // would need 256: dropped, not a wrapped count
      {10, 25, {}},            // no room after the header
  };
  for (const Case& c : cases) {
    UDPMessage x = m;
    x.MsgID = 77;
    x.Data.assign(c.data, 1);
    auto frags = FragUDPMessage(x, c.max);
    ASSERT_EQ(frags.size(), c.sizes.size()) << c.data << "/" << c.max;
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].Data.size(), c.sizes[i]);
      EXPECT_LE(frags[i].Size(), c.max);
      if (frags.size() > 1) {
        EXPECT_EQ(frags[i].FragID, i);
        EXPECT_EQ(frags[i].FragCount, frags.size());
        EXPECT_EQ(frags[i].MsgID, 77);
      }
    }
  }

  m.MsgID = 9;
  auto frags = FragUDPMessage(m, 1200);
  ASSERT_EQ(frags.size(), 3u);
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[0]));
  auto whole = d.Feed(frags[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Data, m.Data);
  EXPECT_EQ(whole->FragCount, 1);
  EXPECT_FALSE(d.Feed(frags[1])) << "a repeat after completion";

  Defragger e;
  EXPECT_FALSE(e.Feed(frags[0]));
  UDPMessage bad = frags[1];
  bad.FragID = 3;
  EXPECT_FALSE(e.Feed(bad)) << "fragment id not below the count";
  EXPECT_FALSE(e.Feed(frags[1]));
  EXPECT_TRUE(e.Feed(frags[2])) << "the state survived the bad fragment";
  // Interleaved messages restart each other.
  Defragger f;
  auto other = frags;
  for (auto& x : other) x.MsgID = 10;
  EXPECT_FALSE(f.Feed(frags[0]));
  EXPECT_FALSE(f.Feed(other[0]));
  EXPECT_FALSE(f.Feed(frags[1]));
  EXPECT_FALSE(f.Feed(frags[2]));
  EXPECT_FALSE(f.Feed(other[1]));
  EXPECT_FALSE(f.Feed(other[2]));
}

}  // namespace
}  // namespace quarl::hysteria
