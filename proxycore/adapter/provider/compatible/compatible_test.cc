#include "proxycore/adapter/provider/compatible/compatible.h"

#include <gtest/gtest.h>

#include "proxycore/adapter/provider/healthcheck/testing.h"

namespace quarl::provider {
namespace {

TEST(CompatibleProvider, RefusesAnEmptyListAndDescribesItself) {
  auto hc = HealthCheck::New({}, "http://u", 0, 0, true, {});
  auto empty = NewCompatibleProvider("g", {}, hc);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "provider need one proxy at least");

  std::vector<constant::ProxyPtr> proxies{std::make_shared<testing::FakeProxy>("a")};
  auto expected = utils::IntRanges<uint16_t>{{utils::Range<uint16_t>(200, 204)}};
  auto hc2 = HealthCheck::New(proxies, "http://u", 0, 0, true, expected);
  auto p = NewCompatibleProvider("g", proxies, hc2);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::kCompatible);
  EXPECT_EQ((*p)->HealthCheckURL(), "http://u");
  auto j = (*p)->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["vehicleType"], "Compatible");
  EXPECT_EQ((*j)["type"], "Proxy");
  EXPECT_EQ((*j)["expectedStatus"], "200-204");
  EXPECT_EQ((*j)["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*j)["proxies"].size(), 1u);
}

}  // namespace
}  // namespace quarl::provider
