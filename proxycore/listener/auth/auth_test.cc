#include "proxycore/listener/auth/auth.h"

#include <gtest/gtest.h>

namespace quarl::auth {
namespace {

TEST(AuthTest, VerifyIsExactAndLastPasswordWins) {
  auto a = NewAuthenticator({{"a", "x"}, {"b", ""}, {"a", "y"}});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"a", "b", "a"}));
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  } cases[] = {
      {"a", "y", true}, {"a", "x", false},  {"A", "y", false}, {"a", "y ", false},
      {"a", "", false}, {"b", "", true},    {"b", "x", false}, {"c", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << ":" << c.pass;
  }
}

TEST(AuthTest, EmptyListMeansNoAuthenticator) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  EXPECT_TRUE(AlwaysValid()->Verify("anyone", "anything"));
}

TEST(AuthTest, StoreChoiceByUsersKey) {
  EXPECT_EQ(GetAuthStore(std::nullopt), DefaultStore());
  EXPECT_EQ(GetAuthStore(std::vector<InboundAuthUser>{}), NoAuthStore());
  auto own = GetAuthStore(std::vector<InboundAuthUser>{{"u", "p"}});
  EXPECT_NE(own, DefaultStore());
  ASSERT_NE(own->Authenticator(), nullptr);
  EXPECT_TRUE(own->Authenticator()->Verify("u", "p"));
  // The no-auth store ignores updates.
  NoAuthStore()->SetAuthenticator(NewAuthenticator({{"u", "p"}}));
  EXPECT_EQ(NoAuthStore()->Authenticator(), nullptr);
}

}  // namespace
}  // namespace quarl::auth
