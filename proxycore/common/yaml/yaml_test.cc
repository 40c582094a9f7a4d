#include "proxycore/common/yaml/yaml.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarl::yaml {
namespace {

using structure::Value;

std::string Json(const Value& v) { return structure::ToJson(v).dump(); }

TEST(YamlTest, CoreSchemaScalars) {
  struct Case {
    const char* text;
    Value want;
  };
  const Case cases[] = {
      {"a: ~", nullptr},
      {"a: null", nullptr},
      {"a: NULL", nullptr},
      {"a:", nullptr},
      {"a: true", true},
      {"a: False", false},
      {"a: TRUE", true},
      {"a: yes", "yes"},
      {"a: 'true'", "true"},
      {"a: \"123\"", "123"},
      {"a: 7890", int64_t{7890}},
      {"a: -12", int64_t{-12}},
      {"a: +12", int64_t{12}},
      {"a: 0x1F90", int64_t{8080}},
      {"a: 0o17", int64_t{15}},
      {"a: 017", int64_t{15}},
      {"a: 0b1010", int64_t{10}},
      {"a: 1_000_000", int64_t{1000000}},
      {"a: 18446744073709551615", uint64_t{18446744073709551615u}},
      {"a: 08", 8.0},
      {"a: 1.5", 1.5},
      {"a: 1e3", 1000.0},
      {"a: .5", 0.5},
      {"a: -.inf", -INFINITY},
      {"a: 1.2.3", "1.2.3"},
      {"a: 0x", "0x"},
      {"a: _1", "_1"},
      {"a: !!str 12", "12"},
      {"a: !!float 3", 3.0},
      {"a: 10.0.0.0/8", "10.0.0.0/8"},
      {"a: 1:2", "1:2"},
  };
  for (const auto& c : cases) {
    auto v = Load(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    const Value* got = v->AsMap().Find("a");
    ASSERT_NE(got, nullptr) << c.text;
    EXPECT_EQ(*got, c.want) << c.text << " gave " << Json(*got);
  }
  auto nan = Load("a: .NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->AsMap().Find("a")->AsFloat()));
  EXPECT_EQ(Load("a: !!int abc").error().Message(),
            "yaml: line 1: cannot decode !!str `abc` as a !!int");
}

TEST(YamlTest, MergeKeysExpandWithExplicitKeysWinning) {
  auto v = Load(R"(
base: &base {type: ss, cipher: aes-128-gcm, udp: true}
extra: &extra {udp: false, tfo: true}
proxies:
  - name: a
    <<: *base
    cipher: chacha20
  - <<: [*base, *extra]
    name: b
nested:
  inner: &inner
    <<: *base
    port: 1
  again: *inner
)");
  ASSERT_TRUE(v) << v.error().Message();
  const auto& proxies = v->AsMap().Find("proxies")->AsList();
  EXPECT_EQ(Json(proxies[0]), R"({"cipher":"chacha20","name":"a","type":"ss","udp":true})");
  // Earlier maps of a merge list win over later ones.
  EXPECT_EQ(Json(proxies[1]),
            R"({"cipher":"aes-128-gcm","name":"b","tfo":true,"type":"ss","udp":true})");
  // Document order is kept: merged keys stand where "<<" stood.
  std::string order;
  for (const auto& e : proxies[0].AsMap()) order += e.key + " ";
  EXPECT_EQ(order, "name type udp cipher ");
  EXPECT_EQ(*v->AsMap().Find("nested")->AsMap().Find("again"),
            *v->AsMap().Find("nested")->AsMap().Find("inner"));
  EXPECT_EQ(v->AsMap().Find("nested")->AsMap().Find("again")->AsMap().size(), 4u);
  // A quoted "<<" is an ordinary key.
  auto q = Load("m: {'<<': 1}");
  ASSERT_TRUE(q);
  EXPECT_EQ(Json(*q), R"({"m":{"<<":1}})");
}

TEST(YamlTest, BadDocumentsGiveErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a: [1, 2", "yaml: line 1: end of sequence flow not found"},
      {"a: 1\na: 2", "yaml: line 2: mapping key \"a\" already defined"},
      {"a: *nope", "yaml: line 1: the referenced anchor is not defined"},
      {"a: &x [1, *x]", "yaml: line 1: alias refers to an anchor whose value is not complete"},
      {"a: {<<: 1}", "yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"? [1]\n: 2", "yaml: line 1: invalid map key: a map key must be a scalar"},
  };
  for (const auto& c : cases) {
    auto v = Load(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Message(), c.want) << c.text;
  }
  EXPECT_FALSE(Load(std::string(5000, '[')));
  EXPECT_TRUE(Load("")->IsNull());
}

TEST(YamlTest, AliasExpansionIsBounded) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    doc += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 10; ++k) doc += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    doc += "]\n";
  }
  auto v = Load(doc);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("excessive aliasing"), std::string::npos);

  // Few nodes but long text: the copies' bytes are bounded as well.
  std::string wide = "s: &s " + std::string(1 << 20, 'x') + "\nl: [";
  for (int i = 0; i < 200; ++i) wide += i ? ", *s" : "*s";
  auto w = Load(wide + "]\n");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("excessive aliasing"), std::string::npos);

  // Sharing a block among many entries, as subscription profiles do, is fine.
  std::string shared = "common: &c {udp: true, tfo: false, skip-cert-verify: true}\nproxies:\n";
  for (int i = 0; i < 5000; ++i) shared += fmt::format("  - {{name: p{}, <<: *c}}\n", i);
  auto ok = Load(shared);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->AsMap().Find("proxies")->AsList().size(), 5000u);
}

}  // namespace
}  // namespace quarl::yaml
