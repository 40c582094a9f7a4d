#include "proxycore/constant/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarl::constant {
namespace {

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

TEST(MetadataJSON, EmptyRecordKeepsEveryKeyInOrder) {
  Metadata m;
  EXPECT_EQ(Dump(m), R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"",)"
                     R"("sourceGeoIP":null,"destinationGeoIP":null,"sourceIPASN":"",)"
                     R"("destinationIPASN":"","sourcePort":"0","destinationPort":"0",)"
                     R"("inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
                     R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"",)"
                     R"("specialProxy":"","specialRules":"","remoteDestination":"","dscp":0,)"
                     R"("sniffHost":""})");
}

TEST(MetadataJSON, FilledRecord) {
  Metadata m;
  m.NetWork = NetWork::kUDP;
  m.Type = Type::kShadowsocks;
  m.SrcIP = IP("fe80::1%eth0");
  m.DstIP = IP("1.2.3.4");
  m.SrcGeoIP = MakeGeoIPList({});
  m.DstGeoIP = MakeGeoIPList({"us", "ca"});
  m.DstIPASN = "13335 Cloudflare";
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InIP = IP("127.0.0.1");
  m.InPort = 7890;
  m.DNSMode = DNSMode::kFakeIP;
  m.Uid = 1000;
  m.DSCP = 46;
  m.RawSrcAddr = net::Socksaddr{IP("9.9.9.9"), {}, 1};
  auto j = ToJSON(m);
  EXPECT_EQ(j["network"], "udp");
  EXPECT_EQ(j["type"], "ShadowSocks");
  EXPECT_EQ(j["sourceIP"], "fe80::1%eth0");
  EXPECT_EQ(j["sourceGeoIP"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["destinationGeoIP"].dump(), R"(["us","ca"])");
  EXPECT_EQ(j["sourcePort"], "50000");
  EXPECT_EQ(j["destinationPort"], "443");
  EXPECT_EQ(j["inboundPort"], "7890");
  EXPECT_EQ(j["dnsMode"], "fake-ip");
  EXPECT_EQ(j["uid"], 1000);
  EXPECT_EQ(j["dscp"], 46);
  EXPECT_EQ(j.size(), 24u);  // the raw addresses are not serialised
  EXPECT_FALSE(j.contains("rawSrcAddr"));

  // Embeds as a value inside a larger document.
  nlohmann::ordered_json outer = {{"metadata", m}};
  EXPECT_EQ(outer["metadata"], j);
}

TEST(MetadataJSON, BytesThatAreNotUtf8DoNotBreakTheListing) {
  Metadata m;
  m.Process = std::string("ev\xff\xfeil");
  m.SniffHost = "caf\xc3\xa9.example";  // valid UTF-8 stays as it is
  m.DstGeoIP = MakeGeoIPList({std::string("\xc0\x80")});
  std::string out;
  ASSERT_NO_THROW(out = Dump(m));
  auto back = nlohmann::json::parse(out);
  EXPECT_EQ(back["process"], "ev\xEF\xBF\xBD\xEF\xBF\xBDil");
  EXPECT_EQ(back["sniffHost"], "caf\xc3\xa9.example");
  EXPECT_EQ(back["destinationGeoIP"][0], "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    std::string text;
    std::string host;
    std::string ip;  // empty: absent
    uint16_t port;
    AddrType type;
  };
  const Case cases[] = {
      {"[::ffff:1.2.3.4]:53", "", "1.2.3.4", 53, AddrType::kIPv4},
      {"example.org:abc", "example.org", "", 0, AddrType::kDomainName},
      {"example.org:70000", "example.org", "", 0, AddrType::kDomainName},
      {"example.org:", "example.org", "", 0, AddrType::kDomainName},
      {"[2001:db8::1]:443", "", "2001:db8::1", 443, AddrType::kIPv6},
      {"10.0.0.1:8080", "", "10.0.0.1", 8080, AddrType::kIPv4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Metadata m;
    m.Host = "previous.example";
    m.DstIP = IP("8.8.8.8");
    ASSERT_TRUE(m.SetRemoteAddress(c.text).has_value());
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip);
    EXPECT_EQ(m.DstPort, c.port);
    EXPECT_EQ(m.AddrType(), c.type);
  }
}

TEST(Metadata, SetRemoteAddressWithoutPortChangesNothing) {
  for (std::string_view text : {"example.org", "::1", "[::1", "a:b:c"}) {
    SCOPED_TRACE(text);
    Metadata m;
    m.Host = "keep.example";
    m.DstPort = 7;
    auto r = m.SetRemoteAddress(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), testing::HasSubstr("missing port in address"));
    EXPECT_EQ(m.Host, "keep.example");
    EXPECT_EQ(m.DstPort, 7);
  }
}

// A listener address that wraps the raw address it was made from.
class WrappedAddr : public SocketAddr {
 public:
  WrappedAddr(std::string text, const SocketAddr* raw) : text_(std::move(text)), raw_(raw) {}
  std::string String() const override { return text_; }
  const SocketAddr* RawAddr() const override { return raw_; }

 private:
  std::string text_;
  const SocketAddr* raw_;
};

class IPPortAddr : public SocketAddr {
 public:
  explicit IPPortAddr(netip::AddrPort ap, std::optional<std::string> host = std::nullopt)
      : ap_(ap), host_(std::move(host)) {}
  std::string String() const override { return "text.example:1"; }
  std::optional<netip::AddrPort> AddrPort() const override { return ap_; }
  std::optional<std::string> HostText() const override { return host_; }

 private:
  netip::AddrPort ap_;
  std::optional<std::string> host_;
};

TEST(Metadata, SetRemoteAddr) {
  {
    Metadata m;
    m.DstPort = 9;
    EXPECT_TRUE(m.SetRemoteAddr(static_cast<const SocketAddr*>(nullptr)).has_value());
    EXPECT_EQ(m.DstPort, 9);
  }
  {
    // The IP-and-port form keeps an existing host name.
    Metadata m;
    m.Host = "kept.example";
    IPPortAddr a({IP("::ffff:5.6.7.8"), 80});
    ASSERT_TRUE(m.SetRemoteAddr(&a).has_value());
    EXPECT_EQ(m.DstIP, IP("5.6.7.8"));
    EXPECT_EQ(m.DstPort, 80);
    EXPECT_EQ(m.Host, "kept.example");
  }
  {
    Metadata m;
    IPPortAddr a({netip::Addr(), 53}, "dns.example");
    ASSERT_TRUE(m.SetRemoteAddr(&a).has_value());
    EXPECT_EQ(m.Host, "dns.example");
    EXPECT_EQ(m.DstPort, 53);
  }
  {
    // Port 0 falls back to the text form.
    Metadata m;
    IPPortAddr a({IP("5.6.7.8"), 0});
    ASSERT_TRUE(m.SetRemoteAddr(&a).has_value());
    EXPECT_EQ(m.Host, "text.example");
    EXPECT_EQ(m.DstPort, 1);
  }
  {
    // The wrapped raw address wins over the wrapper's text.
    IPPortAddr raw({IP("1.1.1.1"), 853});
    WrappedAddr a("wrapper.example:1", &raw);
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(&a).has_value());
    EXPECT_EQ(m.DstIP, IP("1.1.1.1"));
    EXPECT_EQ(m.DstPort, 853);
    EXPECT_EQ(m.Host, "");
  }
  {
    WrappedAddr a("no port here", nullptr);
    Metadata m;
    EXPECT_FALSE(m.SetRemoteAddr(&a).has_value());
  }
  {
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(net::Socksaddr::FromFqdn("x.example", 443)).has_value());
    EXPECT_EQ(m.RemoteAddress(), "x.example:443");
    ASSERT_TRUE(m.SetRemoteAddr(net::Socksaddr{IP("::ffff:9.9.9.9"), {}, 53}).has_value());
    EXPECT_EQ(m.DstIP, IP("9.9.9.9"));
  }
}

TEST(Metadata, AddressTexts) {
  Metadata m;
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(m.String(), "<nil>");
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(m.Valid());
  EXPECT_EQ(m.AddrType(), AddrType::kDomainName);

  m.Host = "fe80::1%en0";
  m.DstPort = 80;
  EXPECT_EQ(m.RemoteAddress(), "[fe80::1%en0]:80");

  m.Host.clear();
  m.DstIP = IP("::ffff:1.2.3.4");
  EXPECT_EQ(m.String(), "::ffff:1.2.3.4");
  EXPECT_EQ(m.AddrType(), AddrType::kIPv6);
  EXPECT_EQ(m.AddrPort(), netip::AddrPort(IP("1.2.3.4"), 80));
  EXPECT_FALSE(m.UDPAddr().has_value());  // tcp
  m.NetWork = NetWork::kUDP;
  EXPECT_EQ(m.UDPAddr(), netip::AddrPort(IP("1.2.3.4"), 80));
  m.DstIP = {};
  EXPECT_FALSE(m.UDPAddr().has_value());
  EXPECT_FALSE(m.AddrPort().IsValid());

  m.SrcIP = IP("2001:db8::2");
  m.SrcPort = 1234;
  EXPECT_EQ(m.SourceAddress(), "[2001:db8::2]:1234");
  EXPECT_TRUE(m.SourceValid());
  m.SrcPort = 0;
  EXPECT_FALSE(m.SourceValid());
}

TEST(Metadata, SourceDetail) {
  struct Case {
    Type type;
    std::string process;
    uint32_t uid;
    std::string want;
  };
  const Case cases[] = {
      {Type::kHTTP, "", 0, "10.0.0.2:5000"},
      {Type::kHTTP, "curl", 0, "10.0.0.2:5000(curl)"},
      {Type::kHTTP, "", 1000, "10.0.0.2:5000(uid=1000)"},
      {Type::kHTTP, "curl", 1000, "10.0.0.2:5000(curl, uid=1000)"},
      {Type::kInner, "curl", 1000, "pandro"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.SrcIP = IP("10.0.0.2");
    m.SrcPort = 5000;
    m.Type = c.type;
    m.Process = c.process;
    m.Uid = c.uid;
    EXPECT_EQ(m.SourceDetail(), c.want);
  }
}

TEST(Metadata, PureDropsMappedHostOnly) {
  auto make = [](DNSMode mode, bool with_ip) {
    auto m = std::make_shared<Metadata>();
    m->Host = "mapped.example";
    m->DNSMode = mode;
    if (with_ip) m->DstIP = IP("1.2.3.4");
    return m;
  };
  for (DNSMode mode : {DNSMode::kMapping, DNSMode::kHosts}) {
    auto m = make(mode, true);
    auto p = Pure(m);
    EXPECT_NE(p, m);
    EXPECT_EQ(p->Host, "");
    EXPECT_EQ(m->Host, "mapped.example");
    EXPECT_EQ(p->DstIP, m->DstIP);
  }
  for (auto m : {make(DNSMode::kFakeIP, true), make(DNSMode::kNormal, true),
                 make(DNSMode::kMapping, false)}) {
    EXPECT_EQ(Pure(m), m);
  }
}

TEST(Metadata, CloneSharesListsButNotFields) {
  Metadata m;
  m.DstGeoIP = MakeGeoIPList({"de"});
  m.RawDstAddr = net::Socksaddr::FromFqdn("raw.example", 1);
  auto c = m.Clone();
  EXPECT_EQ(c->DstGeoIP, m.DstGeoIP);  // same list object
  c->Host = "other";
  c->DstGeoIP = MakeGeoIPList({"fr"});
  EXPECT_EQ(m.Host, "");
  EXPECT_EQ((*m.DstGeoIP)[0], "de");
  EXPECT_EQ(c->RawDstAddr, m.RawDstAddr);
}

TEST(Metadata, SwapSrcDst) {
  Metadata m;
  m.SrcIP = IP("1.1.1.1");
  m.DstIP = IP("2.2.2.2");
  m.SrcPort = 1;
  m.DstPort = 2;
  m.SrcIPASN = "a";
  m.DstIPASN = "b";
  m.DstGeoIP = MakeGeoIPList({"cn"});
  m.Host = "h";
  m.InPort = 3;
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP, IP("2.2.2.2"));
  EXPECT_EQ(m.DstIP, IP("1.1.1.1"));
  EXPECT_EQ(m.SrcPort, 2);
  EXPECT_EQ(m.DstPort, 1);
  EXPECT_EQ(m.SrcIPASN, "b");
  EXPECT_EQ(m.DstIPASN, "a");
  ASSERT_TRUE(m.SrcGeoIP);
  EXPECT_EQ((*m.SrcGeoIP)[0], "cn");
  EXPECT_FALSE(m.DstGeoIP);
  EXPECT_EQ(m.Host, "h");
  EXPECT_EQ(m.InPort, 3);
}

TEST(Metadata, RuleHostPrefersSniffedName) {
  Metadata m;
  m.Host = "dns.example";
  EXPECT_EQ(m.RuleHost(), "dns.example");
  m.SniffHost = "sni.example";
  EXPECT_EQ(m.RuleHost(), "sni.example");
}

}  // namespace
}  // namespace quarl::constant
