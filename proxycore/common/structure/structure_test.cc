#include "proxycore/common/structure/structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxycore/common/structure/netip_codec.h"

namespace quarl::structure {
namespace {

using ::testing::AnyOf;

Value V(std::string_view json) { return FromJson(nlohmann::ordered_json::parse(json)); }

struct Inner {
  int64_t a = 0;
  int64_t b = 7;
  static const Record<Inner>& Fields() {
    static const auto r = Record<Inner>("Inner")
                              .Field("A", &Inner::a, R"(proxy:"a" group:"a")")
                              .Field("B", &Inner::b, R"(proxy:"b" group:"b")");
    return r;
  }
};

struct Basic {
  std::string iface;
  int64_t mark = 0;
  static const Record<Basic>& Fields() {
    static const auto r =
        Record<Basic>("BasicOption")
            .Field("Interface", &Basic::iface, R"(proxy:"interface-name,omitempty")")
            .Field("RoutingMark", &Basic::mark, R"(proxy:"routing-mark,omitempty")");
    return r;
  }
};

struct Opts {
  Basic basic;
  std::string name;
  int64_t port = 0;
  bool skip = false;
  uint8_t small = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  std::vector<std::string> list{"default"};
  std::map<std::string, int64_t> table{{"keep", 1}};
  Inner inner;
  std::optional<bool> udp;
  netip::Prefix prefix;
  Value any;
  std::string internal = "untouched";
  static const Record<Opts>& Fields() {
    static const auto r =
        Record<Opts>("Opts")
            .Embed("BasicOption", &Opts::basic)
            .Field("Name", &Opts::name, R"(proxy:"name" group:"name")")
            .Field("Port", &Opts::port, R"(proxy:"port,omitempty" group:"port,omitempty")")
            .Field("Skip", &Opts::skip,
                   R"(proxy:"skip-cert-verify,omitempty" group:"skip-cert-verify,omitempty")")
            .Field("Small", &Opts::small, R"(proxy:"small,omitempty")")
            .Field("Text", &Opts::text, R"(proxy:"text,omitempty")")
            .Field("Bytes", &Opts::bytes, R"(proxy:"bytes,omitempty")")
            .Field("List", &Opts::list, R"(proxy:"list,omitempty" json:"list")")
            .Field("Table", &Opts::table, R"(proxy:"table,omitempty" json:"table,omitempty")")
            .Field("Inner", &Opts::inner, R"(proxy:"inner,omitempty")")
            .Field("UDP", &Opts::udp, R"(proxy:"udp,omitempty" json:"udp,omitempty")")
            .Field("Prefix", &Opts::prefix, R"(proxy:"prefix,omitempty")")
            .Field("Any", &Opts::any, R"(proxy:"any,omitempty")")
            .Field("Internal", &Opts::internal, R"(proxy:"-" json:"-")");
    return r;
  }
};

Decoder ProxyDecoder(bool weak = true) {
  return Decoder({.TagFamily = "proxy", .WeakTyping = weak, .KeyNormalizer = UnderscoreToHyphen()});
}

TEST(DecoderTest, ErrorTexts) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", "key 'name' missing"},
      {R"({"name":null})", "key 'name' missing"},
      {R"({"name":"a","port":"80a"})",
       R"(cannot parse 'port' as int: strconv.ParseInt: parsing "80a": invalid syntax)"},
      {R"({"name":"a","small":"256"})",
       R"(cannot parse 'small' as int: strconv.ParseUint: parsing "256": value out of range)"},
      {R"({"name":"a","small":"-1"})",
       R"(cannot parse 'small' as int: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {R"({"name":"a","skip-cert-verify":"true"})",
       "'skip-cert-verify' expected type 'bool', got unconvertible type 'string'"},
      {R"({"name":"a","skip-cert-verify":1.0})",
       "'skip-cert-verify' expected type 'bool', got unconvertible type 'float64'"},
      {R"({"name":true})", "'name' expected type 'string', got unconvertible type 'bool'"},
      {R"({"name":"a","list":"one"})", "'list' is not a slice"},
      {R"({"name":"a","bytes":"AQ!D"})",
       "try decode 'bytes' by base64 error: illegal base64 data at input byte 2"},
      {R"({"name":"a","inner":"x"})", "'inner' expected a map, got 'string'"},
      {R"({"name":"a","table":[1]})", "'table' expected a map, got 'slice'"},
      {R"({"name":"a","prefix":"1.2.3"})",
       R"(cannot parse 'prefix' as netip.Prefix: netip.ParsePrefix("1.2.3"): invalid prefix)"},
      {R"({"name":"a","prefix":[1]})",
       "'prefix' expected type 'netip.Prefix', got unconvertible type 'slice'"},
      {R"({"interface-name":["x"],"name":"a"})",
       "'BasicOption.interface-name' expected type 'string', got unconvertible type 'slice'"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto r = ProxyDecoder().Decode(V(c.input), &o);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().Message(), c.want) << c.input;
  }
  Opts* none = nullptr;
  EXPECT_EQ(ProxyDecoder().Decode(V("{}"), none).error().Message(),
            "decode must recive a ptr struct");
}

TEST(DecoderTest, NestedAndMapErrorsAreAllReportedJoinedByComma) {
  Opts o;
  auto r = ProxyDecoder().Decode(V(R"({"name":"a","inner":{"a":"x","b":"y"}})"), &o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"(cannot parse 'inner.a' as int: strconv.ParseInt: parsing "x": invalid syntax,)"
            R"(cannot parse 'inner.b' as int: strconv.ParseInt: parsing "y": invalid syntax)");

  Opts m;
  r = ProxyDecoder().Decode(V(R"({"name":"a","table":{"x":null,"y":"bad","z":3}})"), &m);
  ASSERT_FALSE(r);
  const std::string a = "filed table[x] invalid";
  const std::string b =
      R"(cannot parse 'table[y]' as int: strconv.ParseInt: parsing "bad": invalid syntax)";
  EXPECT_THAT(r.error().Message(), AnyOf(a + "," + b, b + "," + a));
  // Entries that decoded are kept, next to the default.
  EXPECT_EQ(m.table, (std::map<std::string, int64_t>{{"keep", 1}, {"z", 3}}));
}

TEST(DecoderTest, FirstFailingTopLevelFieldStopsTheRest) {
  Opts o;
  o.text = "prefilled";
  auto r = ProxyDecoder().Decode(V(R"({"name":"a","port":"x","text":"new"})"), &o);
  ASSERT_FALSE(r);
  EXPECT_EQ(o.name, "a");
  EXPECT_EQ(o.text, "prefilled");
}

TEST(DecoderTest, KeyMatchingByFamily) {
  Opts o;
  ASSERT_TRUE(ProxyDecoder().Decode(V(R"({"Name":"a","Skip_Cert_Verify":true})"), &o));
  EXPECT_EQ(o.name, "a");
  EXPECT_TRUE(o.skip);

  // Without a normaliser only letter case is ignored.
  struct GroupOpts {
    bool skip = false;
    static const Record<GroupOpts>& Fields() {
      static const auto r = Record<GroupOpts>("GroupOpts")
                                .Field("Skip", &GroupOpts::skip, R"(group:"skip-cert-verify")");
      return r;
    }
  } g;
  Decoder group({.TagFamily = "group", .WeakTyping = true, .KeyNormalizer = {}});
  EXPECT_EQ(group.Decode(V(R"({"skip_cert_verify":true})"), &g).error().Message(),
            "key 'skip-cert-verify' missing");
  ASSERT_TRUE(group.Decode(V(R"({"SKIP-CERT-VERIFY":true})"), &g));
  EXPECT_TRUE(g.skip);
  // The missing key is named as last looked up, after normalisation.
  Decoder proxy = ProxyDecoder();
  struct Req {
    std::string v;
    static const Record<Req>& Fields() {
      static const auto r = Record<Req>("Req").Field("V", &Req::v, R"(proxy:"udp_over_tcp")");
      return r;
    }
  } req;
  EXPECT_EQ(proxy.Decode(V("{}"), &req).error().Message(), "key 'udp-over-tcp' missing");
  ASSERT_TRUE(proxy.Decode(V(R"({"UDP-over-TCP":"x"})"), &req));
  EXPECT_EQ(req.v, "x");
}

TEST(DecoderTest, WeakConversions) {
  struct Case {
    const char* input;
    int64_t port;
  };
  for (const Case& c : {Case{R"("8080")", 8080}, Case{R"("0x1F90")", 8080}, Case{R"("0o17")", 15},
                        Case{R"("017")", 15}, Case{R"("0b1010")", 10}, Case{R"("-1_000")", -1000},
                        Case{"80.9", 80}, Case{"-2.7", -2}, Case{"1e300", INT64_MAX}}) {
    Opts o;
    ASSERT_TRUE(ProxyDecoder().Decode(V(std::string(R"({"name":"a","port":)") + c.input + "}"), &o))
        << c.input;
    EXPECT_EQ(o.port, c.port) << c.input;
  }

  Opts o;
  ASSERT_TRUE(ProxyDecoder().Decode(
      V(R"({"name":1.5,"text":100.0,"small":300,"skip-cert-verify":1,"udp":0})"), &o));
  EXPECT_EQ(o.name, "1.5E+00");
  EXPECT_EQ(o.text, "1E+02");
  EXPECT_EQ(o.small, 44);  // cut to the width, no error
  EXPECT_TRUE(o.skip);
  ASSERT_TRUE(o.udp.has_value());
  EXPECT_FALSE(*o.udp);

  ASSERT_TRUE(ProxyDecoder().Decode(V(R"({"name":7,"small":-1})"), &o));
  EXPECT_EQ(o.name, "7");
  EXPECT_EQ(o.small, 255);

  // Without weak typing numbers and texts stay apart.
  EXPECT_EQ(ProxyDecoder(false).Decode(V(R"({"name":7})"), &o).error().Message(),
            "'name' expected type 'string', got unconvertible type 'int'");
  EXPECT_EQ(ProxyDecoder(false).Decode(V(R"({"name":"a","port":"1"})"), &o).error().Message(),
            "'port' expected type 'int', got unconvertible type 'string'");
}

TEST(DecoderTest, ListsReplaceDefaultsMapsMergeIntoThem) {
  Opts o;
  ASSERT_TRUE(ProxyDecoder().Decode(V(R"({"name":"a","list":[],"table":{"new":2}})"), &o));
  EXPECT_TRUE(o.list.empty());
  EXPECT_EQ(o.table, (std::map<std::string, int64_t>{{"keep", 1}, {"new", 2}}));

  ASSERT_TRUE(ProxyDecoder().Decode(V(R"({"name":"a","bytes":"AQID"})"), &o));
  EXPECT_EQ(o.bytes, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(ProxyDecoder().Decode(V(R"({"name":"a","bytes":[1,2,3]})"), &o));
  EXPECT_EQ(o.bytes, (std::vector<uint8_t>{1, 2, 3}));

  // A null element: zero value under weak typing, an error otherwise.
  ASSERT_TRUE(ProxyDecoder().Decode(V(R"({"name":"a","list":["x",null]})"), &o));
  EXPECT_EQ(o.list, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(
      ProxyDecoder(false).Decode(V(R"({"name":"a","list":["x",null]})"), &o).error().Message(),
      "'list[1]' can not be null");
}

TEST(DecoderTest, NestedRecordsKeepDefaultsAndIgnoreUnknownKeys) {
  Opts o;
  ASSERT_TRUE(ProxyDecoder().Decode(
      V(R"({"name":"a","unknown":1,"inner":{"a":5,"b":null,"zzz":true},"internal":"x",)"
        R"("any":{"k":[1,"two"]},"routing-mark":"0x10","prefix":"10.0.0.1/8"})"),
      &o));
  EXPECT_EQ(o.inner.a, 5);
  EXPECT_EQ(o.inner.b, 7);
  EXPECT_EQ(o.internal, "untouched");
  EXPECT_EQ(o.any, V(R"({"k":[1,"two"]})"));
  EXPECT_EQ(o.basic.mark, 16);
  EXPECT_EQ(o.prefix.String(), "10.0.0.1/8");
}

TEST(DecoderTest, SquashFlattensRecordsAndRejectsOthers) {
  struct Outer {
    Inner inner;
    int64_t c = 0;
    std::string bad;
    static const Record<Outer>& Fields() {
      static const auto r = Record<Outer>("Outer")
                                .Field("Inner", &Outer::inner, R"(proxy:",squash")")
                                .Field("C", &Outer::c, R"(proxy:"c")");
      return r;
    }
  };
  struct Holder {
    Outer outer;
    static const Record<Holder>& Fields() {
      static const auto r = Record<Holder>("Holder").Field("O", &Holder::outer, R"(proxy:"o")");
      return r;
    }
  } h;
  ASSERT_TRUE(ProxyDecoder().Decode(V(R"({"o":{"a":1,"b":2,"c":3}})"), &h));
  EXPECT_EQ(h.outer.inner.a, 1);
  EXPECT_EQ(h.outer.inner.b, 2);
  EXPECT_EQ(h.outer.c, 3);

  struct BadSquash {
    std::string s;
    static const Record<BadSquash>& Fields() {
      static const auto r =
          Record<BadSquash>("BadSquash").Field("S", &BadSquash::s, R"(proxy:",squash")");
      return r;
    }
  };
  struct BadHolder {
    BadSquash b;
    static const Record<BadHolder>& Fields() {
      static const auto r =
          Record<BadHolder>("BadHolder").Field("B", &BadHolder::b, R"(proxy:"b")");
      return r;
    }
  } bh;
  EXPECT_EQ(ProxyDecoder().Decode(V(R"({"b":{}})"), &bh).error().Message(),
            "S: unsupported type for squash: string");
}

struct Endpoint {
  std::string host;
  int64_t port = 0;
  static const Record<Endpoint>& Fields() {
    static const auto r = Record<Endpoint>("Endpoint")
                              .Field("Host", &Endpoint::host, R"(proxy:"host")")
                              .Field("Port", &Endpoint::port, R"(proxy:"port")");
    return r;
  }
};

}  // namespace

template <>
struct TextCodec<Endpoint> {
  static constexpr std::string_view kName = "Endpoint";
  static Result<Endpoint> Parse(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Unexpected(Error("missing port"));
    return Endpoint{std::string(text.substr(0, colon)),
                    std::stoll(std::string(text.substr(colon + 1)))};
  }
  static std::string Format(const Endpoint& e) { return fmt::format("{}:{}", e.host, e.port); }
};

namespace {

TEST(DecoderTest, TextFormFirstThenRecordForm) {
  struct Holder {
    std::vector<Endpoint> eps;
    static const Record<Holder>& Fields() {
      static const auto r = Record<Holder>("Holder").Field("E", &Holder::eps, R"(proxy:"eps")");
      return r;
    }
  } h;
  ASSERT_TRUE(ProxyDecoder().Decode(V(R"({"eps":["a:1",{"host":"b","port":"2"}]})"), &h));
  ASSERT_EQ(h.eps.size(), 2u);
  EXPECT_EQ(TextCodec<Endpoint>::Format(h.eps[0]), "a:1");
  EXPECT_EQ(TextCodec<Endpoint>::Format(h.eps[1]), "b:2");
  EXPECT_EQ(ProxyDecoder().Decode(V(R"({"eps":["nope"]})"), &h).error().Message(),
            "cannot parse 'eps[0]' as Endpoint: missing port");
  EXPECT_EQ(ProxyDecoder().Decode(V(R"({"eps":[true]})"), &h).error().Message(),
            "'eps[0]' expected a map, got 'bool'");
}

TEST(DecoderTest, JsonFormFollowsJsonTags) {
  Opts o;
  o.name = "n";
  o.basic.iface = "eth0";
  auto j = ToJsonValue(o);
  EXPECT_EQ(j["Interface"], "eth0");  // embedded keys join the parent
  EXPECT_EQ(j["list"], nlohmann::ordered_json::array({"default"}));
  EXPECT_FALSE(j.contains("udp"));  // omitempty and absent
  EXPECT_FALSE(j.contains("Internal"));
  EXPECT_EQ(j["Prefix"], "");
  EXPECT_EQ(j["Inner"]["B"], 7);
  o.table.clear();
  EXPECT_FALSE(ToJsonValue(o).contains("table"));
}

}  // namespace
}  // namespace quarl::structure
