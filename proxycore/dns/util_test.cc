#include "proxycore/dns/util.h"

#include <gtest/gtest.h>

namespace quarl::dns {
namespace {

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

std::vector<RR> WithTTLs(std::initializer_list<uint32_t> ttls) {
  std::vector<RR> rrs;
  for (uint32_t t : ttls) rrs.push_back(NewA("a.test.", t, IP("192.0.2.1")));
  return rrs;
}

std::vector<uint32_t> TTLs(const std::vector<RR>& rrs) {
  std::vector<uint32_t> out;
  for (const RR& rr : rrs) out.push_back(rr.ttl);
  return out;
}

TEST(TTLTest, UpdateShiftsToTheTargetNeverBelowOneNorUp) {
  struct Case {
    uint32_t ttl;
    std::vector<uint32_t> want;
  } cases[] = {{120, {120, 420}}, {0, {1, 300}}, {400, {300, 600}}, {300, {300, 600}}};
  for (const auto& c : cases) {
    auto rrs = WithTTLs({300, 600});
    updateTTL(rrs, c.ttl);
    EXPECT_EQ(TTLs(rrs), c.want) << c.ttl;
  }
  std::vector<RR> none;
  updateTTL(none, 5);
  EXPECT_EQ(minimalTTL(none), 0u);
}

TEST(TTLTest, MessageSectionsAreShiftedEachOnItsOwn) {
  Msg m;
  m.answer = WithTTLs({300, 60});
  m.ns = WithTTLs({900});
  m.extra = {NewOPT(1232)};
  updateMsgTTL(m, 30);
  EXPECT_EQ(TTLs(m.answer), (std::vector<uint32_t>{270, 30}));
  EXPECT_EQ(TTLs(m.ns), (std::vector<uint32_t>{30}));
  setMsgTTL(m, 1);
  EXPECT_EQ(TTLs(m.answer), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(m.extra[0].ttl, 1u);
}

TEST(CachePutTest, LifetimeComesFromTheReply) {
  auto cache = NewCache("lru", 16);
  Question q{"a.test.", kTypeA, kClassINET};
  auto stored_for = [&](const Msg& reply,
                        const Question& question = {"a.test.", kTypeA, 1}) -> std::optional<long> {
    cache->Clear();
    auto before = Clock::now();
    putMsgToCache(*cache, "k", question, reply);
    auto e = cache->GetWithExpire("k");
    if (!e) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(e->expire - before).count();
  };
  Msg servfail;
  servfail.header.rcode = kRcodeServerFailure;
  auto s = stored_for(servfail);
  ASSERT_TRUE(s);
  EXPECT_NEAR(*s, 5, 1);

  Msg soa_only;
  soa_only.ns.push_back(RR{"test.", kTypeSOA, kClassINET, 60, {}});
  soa_only.answer = {};
  auto t = stored_for(soa_only);
  ASSERT_TRUE(t);
  EXPECT_NEAR(*t, 60, 1);

  EXPECT_FALSE(stored_for(Msg{}));  // no records at all
  Msg zero;
  zero.answer = WithTTLs({0, 30});
  EXPECT_FALSE(stored_for(zero));

  Msg txt;
  txt.answer = WithTTLs({300});
  EXPECT_FALSE(stored_for(txt, {"_acme-challenge.example.", kTypeTXT, kClassINET}));
  EXPECT_TRUE(stored_for(txt, {"_acme-challenge.example.", kTypeA, kClassINET}));
}

TEST(CachePutTest, StoresACopy) {
  auto cache = NewCache("lru", 16);
  Msg reply;
  reply.answer = WithTTLs({300});
  putMsgToCache(*cache, "k", {"a.test.", kTypeA, 1}, reply);
  reply.answer[0].ttl = 7;
  EXPECT_EQ(cache->GetWithExpire("k")->msg.answer[0].ttl, 300u);
}

TEST(MsgUtilTest, IsIPRequest) {
  EXPECT_TRUE(isIPRequest({"a.", kTypeA, kClassINET}));
  EXPECT_TRUE(isIPRequest({"a.", kTypeAAAA, kClassINET}));
  EXPECT_TRUE(isIPRequest({"a.", kTypeCNAME, kClassINET}));
  EXPECT_FALSE(isIPRequest({"a.", kTypeTXT, kClassINET}));
  EXPECT_FALSE(isIPRequest({"a.", kTypeA, 3}));
}

TEST(MsgUtilTest, EmptyAnswerMirrorsTheRequest) {
  Msg req = NewQuery("a.test", kTypeAAAA);
  req.header.checking_disabled = true;
  req.question.push_back({"b.test.", kTypeA, kClassINET});
  Msg r = handleMsgWithEmptyAnswer(req);
  EXPECT_EQ(r.header.id, req.header.id);
  EXPECT_TRUE(r.header.response && r.header.authoritative && r.header.recursion_available);
  EXPECT_TRUE(r.header.recursion_desired && r.header.checking_disabled);
  EXPECT_EQ(r.header.rcode, kRcodeSuccess);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "a.test.");
  EXPECT_TRUE(r.answer.empty() && r.ns.empty() && r.extra.empty());
  EXPECT_TRUE(Unpack(*Pack(r)));
}

TEST(MsgUtilTest, AddressesAndLogText) {
  Msg m = NewQuery("a.test", kTypeA);
  m.answer.push_back(*NewNameRR("a.test.", kTypeCNAME, 60, "b.test"));
  m.answer.push_back(NewA("b.test.", 60, IP("192.0.2.1")));
  m.answer.push_back(NewAAAA("b.test.", 60, IP("::ffff:192.0.2.2")));
  m.answer.push_back(NewAAAA("b.test.", 60, IP("2001:db8::1")));
  m.answer.push_back(RR{"b.test.", kTypeA, kClassINET, 60, {1, 2, 3}});  // bad length: skipped
  auto ips = msgToIP(m);
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_TRUE(ips[1].Is4());
  EXPECT_EQ(msgToLogString(m), "[192.0.2.1 192.0.2.2 2001:db8::1] A");
  EXPECT_EQ(msgToLogString(NewQuery("a.test", kTypeAAAA)), "[] AAAA");
  EXPECT_EQ(msgToLogString(Msg{}), "[] ");
}

// An ECH configuration list holding one version 0xfe0d configuration with the
// given public name.
std::vector<uint8_t> EchList(std::string_view public_name) {
  std::vector<uint8_t> c = {0x01, 0x00, 0x20, 0, 2, 0xAA, 0xBB, 0, 4, 0, 1, 0, 1, 0};
  c.push_back(static_cast<uint8_t>(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  c.insert(c.end(), {0, 0});
  std::vector<uint8_t> cfg = {0xfe, 0x0d, 0, static_cast<uint8_t>(c.size())};
  cfg.insert(cfg.end(), c.begin(), c.end());
  std::vector<uint8_t> list = {0, static_cast<uint8_t>(cfg.size())};
  list.insert(list.end(), cfg.begin(), cfg.end());
  return list;
}

RR Https(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> params) {
  RR rr{"a.test.", kTypeHTTPS, kClassINET, 60, {0, 1, 0}};
  for (auto& [k, v] : params) {
    rr.rdata.insert(rr.rdata.end(),
                    {uint8_t(k >> 8), uint8_t(k), uint8_t(v.size() >> 8), uint8_t(v.size())});
    rr.rdata.insert(rr.rdata.end(), v.begin(), v.end());
  }
  return rr;
}

TEST(MsgUtilTest, HttpsRecordSummary) {
  Msg m = NewQuery("a.test", kTypeHTTPS);
  EXPECT_EQ(msgToLogString(m), "[] HTTPS");
  m.answer.push_back(Https({{kSvcAlpn, {2, 'h', '3', 2, 'h', '2'}}, {kSvcIPv4Hint, {1, 2, 3, 4}}}));
  EXPECT_EQ(msgToHTTPSRRInfo(m), "alpn:h3,h2;ipv4hint");
  m.answer.push_back(Https({{kSvcAlpn, {8, 'h', 't', 't', 'p', '/', '1', '.', '1'}},
                            {kSvcECH, EchList("public.test")},
                            {kSvcIPv6Hint, std::vector<uint8_t>(16, 1)}}));
  EXPECT_EQ(msgToLogString(m), "[alpn:h3,h2;pn:public.test;ipv4hint;ipv6hint] HTTPS");
  auto bad = EchList("x");
  bad.pop_back();
  EXPECT_FALSE(echPublicName(bad));
}

}  // namespace
}  // namespace quarl::dns
