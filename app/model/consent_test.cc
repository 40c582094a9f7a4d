// Declining the data notice signs out fully and forgets the profile and the
// consent; the support chat address carries the signed-in e-mail as one
// escaped value.
#include "app/model/live_test_fixture.h"

namespace quarl::app {
namespace {

using namespace live_testing;

using ConsentTest = LiveModelTest;

TEST_F(ConsentTest, DecliningSignsOutAndForgetsProfileAndConsent) {
  auto app = MakeReady();
  app->AcceptDataConsent();
  ASSERT_TRUE(app->session().has_value());
  ASSERT_TRUE(std::filesystem::exists(ContainerDirectory() / "profile.yaml"));
  Await(app->DeclineDataConsent());
  EXPECT_FALSE(app->dataConsent());
  EXPECT_FALSE(app->session().has_value());
  EXPECT_FALSE(app->offlineRunning());
  EXPECT_FALSE(std::filesystem::exists(ContainerDirectory() / "profile.yaml"));
  EXPECT_FALSE(settings_.GetString("dataConsent").has_value());
  EXPECT_FALSE(keychain_.Load("session").has_value());
  // A new model starts without consent.
  app.reset();
  EXPECT_FALSE(Make()->dataConsent());
}

TEST_F(ConsentTest, SupportChatAddressEscapesTheEmail) {
  EXPECT_EQ(Make()->SupportChatURL(), "");  // the build names no page
  keychain_.Save("session", EncodeSession(Session{"a+b&c=d@x.example", "tok", "http://127.0.0.1:1/sub"}));
  BuildSettings b;
  b.support_chat_page = "https://chat.example/page";
  b.support_chat_website_id = "site 1";
  ModelServices s{&rt_, &settings_, &keychain_, &device_, &route_, &panel_, &controller_, &engine_, &tunnel_, {}};
  AppState app(s, b);
  EXPECT_EQ(app.SupportChatURL(), "https://chat.example/page?website_id=site%201");
  Await(app.RestoreSession());
  Await(app.WaitProfileFetch());
  Await(app.WaitDeviceTrust());
  EXPECT_EQ(app.SupportChatURL(), "https://chat.example/page?website_id=site%201&email=a%2Bb%26c%3Dd@x.example");
}

}  // namespace
}  // namespace quarl::app
