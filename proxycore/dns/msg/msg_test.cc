#include "proxycore/dns/msg/msg.h"

#include <gtest/gtest.h>

namespace quarl::dns {
namespace {

using Bytes = std::vector<uint8_t>;

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

Msg SampleReply() {
  Msg m;
  m.header.id = 0xBEEF;
  m.header.response = true;
  m.header.recursion_desired = true;
  m.header.recursion_available = true;
  m.question.push_back({"www.Example.com.", kTypeA, kClassINET});
  m.answer.push_back(*NewNameRR("www.Example.com.", kTypeCNAME, 300, "edge.example.com."));
  m.answer.push_back(NewA("edge.example.com.", 60, IP("192.0.2.1")));
  m.answer.push_back(NewAAAA("edge.example.com.", 60, IP("2001:db8::1")));
  m.ns.push_back(*NewNameRR("example.com.", kTypeNS, 3600, "ns1.example.com."));
  m.extra.push_back(NewOPT(1232));
  return m;
}

TEST(MsgTest, RoundTripsWithAndWithoutCompression) {
  Msg m = SampleReply();
  auto plain = Pack(m);
  ASSERT_TRUE(plain);
  m.compress = true;
  auto small = Pack(m);
  ASSERT_TRUE(small);
  EXPECT_LT(small->size(), plain->size());
  for (const Bytes* wire : {&*plain, &*small}) {
    auto back = Unpack(*wire);
    ASSERT_TRUE(back) << back.error().Message();
    back->compress = m.compress;
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(RdataName(m.answer[0]), "edge.example.com.");
}

// A reply as a server writes it: owner names and the CNAME target compressed
// against the question name. The record data must come back expanded, so the
// record can be packed into another message.
TEST(MsgTest, ExpandsCompressedNamesInsideRecordData) {
  Bytes wire = {0x12, 0x34, 0x81, 0x80, 0,   1,   0,   1,   0, 0, 0,   0,   3,   'f',  'o', 'o',
                7,    'e',  'x',  'a',  'm', 'p', 'l', 'e', 0, 0, 1,   0,   1,   0xC0, 12,  0,
                5,    0,    1,    0,    0,   0,   30,  0,   6, 3, 'b', 'a', 'r', 0xC0, 16};
  auto m = Unpack(wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->question[0].name, "foo.example.");
  EXPECT_EQ(m->answer[0].name, "foo.example.");
  EXPECT_EQ(RdataName(m->answer[0]), "bar.example.");
  Msg copy = *m;
  copy.question[0].name = "other.test.";
  copy.answer[0].name = "other.test.";
  auto again = Unpack(*Pack(copy));
  ASSERT_TRUE(again);
  EXPECT_EQ(RdataName(again->answer[0]), "bar.example.");
}

TEST(MsgTest, RefusesMalformedInput) {
  const Bytes header = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](Bytes body, uint8_t ancount = 0) {
    Bytes b = header;
    b[7] = ancount;
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  long_name.insert(long_name.end(), {0, 1, 0, 1});
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"short header", Bytes(header.begin(), header.begin() + 11)},
      {"question cut", with({3, 'f', 'o', 'o', 0, 0, 1})},
      {"label runs past end", with({9, 'f', 'o', 'o', 0, 0, 1, 0, 1})},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1})},
      {"pointer forward", with({0xC0, 14, 0, 0, 1, 0, 1})},
      // foo -> pointer back to foo: a loop through one label.
      {"pointer loop", with({3, 'f', 'o', 'o', 0xC0, 12, 0, 1, 0, 1})},
      {"reserved label kind", with({0x40, 'a', 0, 0, 1, 0, 1})},
      {"name over 255 bytes", with(long_name)},
      {"rdata past end",
       with({1, 'a', 0, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2}, 1)},
      {"cname rdata with trailing bytes",
       with({1, 'a', 0, 0, 1, 0, 1, 0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 3, 0xC0, 12, 7}, 1)},
      {"count larger than message", with({1, 'a', 0, 0, 1, 0, 1}, 200)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Unpack(c.wire)) << c.what;
  }
}

TEST(MsgTest, NamesWithOddBytesSurviveTheRoundTrip) {
  Msg m;
  m.question.push_back({"a\\.b\\000c.example.", kTypeTXT, kClassINET});
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  // Label "a.b\0c" is 5 bytes on the wire.
  EXPECT_EQ((*wire)[12], 5);
  EXPECT_EQ(Unpack(*wire)->question[0].name, "a\\.b\\000c.example.");
  const std::string bad_names[] = {"a..b.", "", "x\\25", "x\\256.", std::string(64, 'a') + "."};
  for (const std::string& bad : bad_names) {
    Msg q;
    q.question.push_back({bad, kTypeA, kClassINET});
    EXPECT_FALSE(Pack(q)) << bad;
  }
}

TEST(MsgTest, ExtendedRcodeTravelsInTheOptRecord) {
  Msg m;
  m.header.response = true;
  m.header.rcode = 23;  // BADCOOKIE
  m.extra.push_back(NewOPT(4096));
  auto back = Unpack(*Pack(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.rcode, 23);
  EXPECT_EQ(RcodeName(back->header.rcode), "BADCOOKIE");
}

TEST(MsgTest, TruncateKeepsOptAndFlagsLostAnswers) {
  Msg m = SampleReply();
  for (int i = 0; i < 40; ++i) m.answer.push_back(NewA("edge.example.com.", 60, IP("192.0.2.9")));
  Truncate(m, 512);
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  EXPECT_LE(wire->size(), 512u);
  EXPECT_TRUE(m.header.truncated);
  ASSERT_FALSE(m.extra.empty());
  EXPECT_EQ(m.extra.back().type, kTypeOPT);

  Msg fits = SampleReply();
  Truncate(fits, 512);
  EXPECT_FALSE(fits.header.truncated);
  EXPECT_EQ(fits, SampleReply());
}

TEST(MsgTest, SvcParamsAreBoundsChecked) {
  RR rr{"x.",
        kTypeHTTPS,
        kClassINET,
        60,
        {0, 1, 0, /*alpn*/ 0, 1, 0, 3, 2, 'h', '2', /*ipv4hint*/ 0, 4, 0, 4, 1, 2, 3, 4}};
  auto params = ParseSvcParams(rr);
  ASSERT_TRUE(params);
  ASSERT_EQ(params->size(), 2u);
  EXPECT_EQ((*params)[1].key, kSvcIPv4Hint);
  rr.rdata.pop_back();
  EXPECT_FALSE(ParseSvcParams(rr));
}

TEST(MsgTest, Mnemonics) {
  EXPECT_EQ(TypeName(kTypeAAAA), "AAAA");
  EXPECT_EQ(TypeName(kTypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeName(4242), "TYPE4242");
  EXPECT_EQ(RcodeName(kRcodeRefused), "REFUSED");
  EXPECT_EQ(Question({"a.", kTypeA, kClassINET}).String(), ";a.\tIN\tA");
  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  EXPECT_EQ(Fqdn("a.b."), "a.b.");
  EXPECT_EQ(Fqdn("a\\."), "a\\..");
}

}  // namespace
}  // namespace quarl::dns
