// Agreeing to the data notice starts the updater, whose found versions the
// model keeps; declining the data notice signs out fully and forgets the
// profile and the consent; the support chat address carries the signed-in e-mail as one
// escaped value.
#include "app/model/live_test_fixture.h"
#include "app/services/testing/http_server.h"
#include "app/services/updater.h"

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

// The appcast feed over plain HTTP; the test sets what it offers.
class FeedServer final : public testing::LoopbackHttpServer {
 public:
  ~FeedServer() override { Stop(); }
  void Offer(std::string version) {
    std::lock_guard l(mu_);
    version_ = std::move(version);
  }
  int requests() const { return requests_.load(); }

 private:
  asio::awaitable<void> Handle(std::shared_ptr<tcp::socket> s) override {
    auto r = co_await ReadRequest(*s);
    if (!r) co_return;
    ++requests_;
    std::string v;
    {
      std::lock_guard l(mu_);
      v = version_;
    }
    std::string item = "<item><kelo:version>" + v + ".0</kelo:version><kelo:shortVersionString>" + v +
                       "</kelo:shortVersionString><enclosure url=\"https://h/k.deb\" length=\"1\"/></item>";
    co_await Send(s, 200, "<rss xmlns:kelo=\"" + std::string(kAppcastNamespace) + "\"><channel>" + item +
                              "</channel></rss>");
  }
  std::mutex mu_;
  std::string version_ = "1.0";
  std::atomic<int> requests_{0};
};

TEST_F(ConsentTest, AgreeingStartsTheUpdaterAndTheModelFollowsItsChecks) {
  FeedServer feed;
  HttpClient http(rt_);
  UpdaterOptions o{.feed_url = "http://127.0.0.1:" + std::to_string(feed.port()) + std::string(kAppcastPath),
                   .public_key = "",
                   .app_version = "1.0.1",
                   .user_agent = "KeloClientForLinux/v1.0.1",
                   .download_dir = std::filesystem::temp_directory_path(),
                   .system_version = "12"};
  o.first_check_delay = std::chrono::hours(1);
  AppUpdater updater(rt_, http, o, nullptr);
  ModelServices s{&rt_, &settings_, &keychain_, &device_, &route_, &panel_, &controller_, &engine_, &tunnel_, {}};
  s.updater = &updater;
  auto app = std::make_unique<AppState>(s, BuildSettings{});
  EXPECT_FALSE(updater.started());
  app->AcceptDataConsent();
  EXPECT_TRUE(updater.started());

  feed.Offer("2.5");
  Await(app->CheckForUpdates());
  EXPECT_TRUE(RunUntil([&] { return app->availableUpdateVersion() == "2.5"; }));
  EXPECT_EQ(AppState::UpdateAvailableText(*app->availableUpdateVersion(), false), "Version 2.5 is available");
  EXPECT_EQ(AppState::UpdateAvailableText("2.5", true), "发现新版本 2.5");
  // A check that finds nothing newer clears it.
  feed.Offer("1.0");
  Await(app->CheckForUpdates());
  EXPECT_TRUE(RunUntil([&] { return !app->availableUpdateVersion().has_value(); }));
  EXPECT_EQ(feed.requests(), 2);

  // A report after the model is gone is dropped.
  app.reset();
  updater.onUpdateAvailable(std::string("9.9"));
  RunUntil([] { return false; }, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace quarl::app
