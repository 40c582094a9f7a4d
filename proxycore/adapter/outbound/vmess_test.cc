#include "proxycore/adapter/outbound/vmess.h"

#include <gtest/gtest.h>

namespace quarl::outbound {
namespace {

using structure::Value;
using structure::ValueMap;

Result<std::shared_ptr<Vmess>> Build(std::vector<std::pair<std::string, Value>> extra) {
  ValueMap m;
  m.Set("name", Value("vm"));
  m.Set("server", Value("example.org"));
  m.Set("port", Value(443));
  m.Set("uuid", Value("b831381d-6324-4d53-ad4f-8cda48b30811"));
  m.Set("alterId", Value(0));
  m.Set("cipher", Value("auto"));
  for (auto& [k, v] : extra) m.Set(k, std::move(v));
  structure::Decoder d({.TagFamily = "proxy",
                        .WeakTyping = true,
                        .KeyNormalizer = structure::UnderscoreToHyphen()});
  VmessOption o;
  if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
  return NewVmess(o);
}

// How an entry's settings turn into the adapter's: cipher names in any
// case, the packet encodings and which one wins, the HTTP/2 host.
TEST(Vmess, Settings) {
  auto a = Build({{"cipher", Value("AUTO")}});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->option().Cipher, "auto");
  EXPECT_FALSE((*a)->ProxyInfo().XUDP);

  struct Case {
    std::vector<std::pair<std::string, Value>> extra;
    bool xudp, packet_addr;
  } cases[] = {
      {{{"packet-encoding", Value("xudp")}}, true, false},
      {{{"packet-encoding", Value("packet")}}, false, true},
      {{{"packet-encoding", Value("packetaddr")}}, false, true},
      {{{"packet-encoding", Value("other")}}, false, false},
      {{{"xudp", Value(true)}, {"packet-addr", Value(true)}}, true, false},
  };
  for (auto& c : cases) {
    auto v = Build(c.extra);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)->option().XUDP, c.xudp);
    EXPECT_EQ((*v)->option().PacketAddr, c.packet_addr);
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp);
  }

  auto h2 = Build({{"network", Value("h2")}});
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->option().HTTP2Opts.Host.size(), 1u);
}

// Entries refused at construction; no error names the user id.
TEST(Vmess, Refused) {
  struct Case {
    std::vector<std::pair<std::string, Value>> extra;
    std::string want;
  } cases[] = {
      {{{"cipher", Value("aes-256-gcm")}}, "vmess: unsupported security type"},
      {{{"uuid", Value("")}}, "vmess: empty uuid"},
  };
  for (auto& c : cases) {
    auto v = Build(c.extra);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace quarl::outbound
