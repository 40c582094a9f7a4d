// Software updates: the appcast feed, the check on a schedule and on request,
// the download into the caches folder, the Ed25519 check of the downloaded
// file against the key built into the application, and the hand-over to the
// system's package tool.
//
// The feed is RSS 2.0; each <item> offers one release in the "kelo"
// namespace (kAppcastNamespace):
//
//   <item>
//     <kelo:version>2.5.0</kelo:version>
//     <kelo:shortVersionString>2.5</kelo:shortVersionString>
//     <kelo:minimumSystemVersion>12</kelo:minimumSystemVersion>
//     <kelo:releaseNotesLink>https://.../notes/2.5.0.html</kelo:releaseNotesLink>
//     <enclosure url="https://.../kelo_2.5.0_amd64.deb" length="31457280"
//                type="application/vnd.debian.binary-package"
//                kelo:edSignature="BASE64 OF 64 BYTES"/>
//   </item>
//
// The signature covers the whole file. A download that is unsigned, longer or
// shorter than `length`, or badly signed is deleted and reported as
// "update signature invalid"; only a verified file reaches the installer.
//
//   AppUpdater updater(rt, http, options, &installer);
//   updater.onUpdateAvailable = [](std::optional<std::string> v) { ... };
//   updater.StartUpdater();                     // scheduled checks
//   co_await updater.CheckForUpdates(true);     // the user asked
//   co_await updater.InstallUpdate();           // download, verify, install
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/services/http.h"
#include "app/services/runtime.h"

namespace quarl::app {

inline constexpr std::string_view kAppcastNamespace = "https://kelo.example/xml-namespaces/appcast";
// The feed's path on the download host.
inline constexpr std::string_view kAppcastPath = "/download/Kelo-appcast.xml";
inline constexpr std::string_view kUpdateSignatureInvalid = "update signature invalid";

struct AppcastItem {
  std::string title;
  std::string version;
  std::string short_version;
  std::string minimum_system_version;
  std::string release_notes_link;
  std::string url;
  std::optional<uint64_t> length;
  std::string signature;  // base64, empty when the enclosure carries none
  // The short version, or the version when the item has none.
  std::string DisplayVersion() const { return short_version.empty() ? version : short_version; }
};

// The items of a feed with an enclosure, in the feed's order; the parser's
// error when the text is no well-formed RSS document.
std::expected<std::vector<AppcastItem>, std::string> ParseAppcast(std::string_view xml);

// Dotted versions compared number by number ("2.10" > "2.9"; a missing part
// counts as 0; a part's leading digits count, the rest is compared as text).
int CompareVersions(std::string_view a, std::string_view b);

// The newest item whose version is above `app_version` and whose minimum
// system version (when given) is not above `system_version`.
std::optional<AppcastItem> BestUpdate(const std::vector<AppcastItem>& items, std::string_view app_version,
                                      std::string_view system_version);

// Whether `signature` (base64, 64 bytes) is the Ed25519 signature of `data`
// under `public_key` (base64 of the raw 32-byte key).
bool VerifyEd25519(std::string_view public_key, std::string_view signature, std::string_view data);

// The build's feed address and the base64 of its update key (build settings
// KELO_UPDATE_FEED and KELO_UPDATE_PUBLIC_KEY).
std::string BuiltInUpdateFeed();
std::string BuiltInUpdateKey();

// VERSION_ID of /etc/os-release ("12" on Debian 12), or "".
std::string SystemVersion();

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // Installs the verified file; the error text when it could not.
  virtual asio::awaitable<std::expected<void, std::string>> Install(std::filesystem::path file) = 0;
};

// The system's package tool, as the administrator approves it through polkit:
// pkexec apt-get install --yes --no-remove FILE, the path handed over as one
// argument and no shell in between.
class PackageInstaller final : public UpdateInstaller {
 public:
  explicit PackageInstaller(Runtime& rt) : rt_(rt) {}
  asio::awaitable<std::expected<void, std::string>> Install(std::filesystem::path file) override;
  static std::vector<std::string> Command(const std::filesystem::path& file);

 private:
  Runtime& rt_;
};

// True when `executable` is a file of the installed package "kelo", as
// `dpkg-query -L kelo` lists them.
bool InstalledFromPackage(const std::filesystem::path& executable);
// True when `listing` (one path per line) names `executable`.
bool PackageListsFile(const std::filesystem::path& executable, std::string_view listing);

struct UpdaterOptions {
  std::string feed_url;
  std::string public_key;  // base64 of the raw Ed25519 key; empty: nothing verifies
  std::string app_version;
  std::string user_agent;
  std::filesystem::path download_dir;
  std::string system_version;
  Clock::Duration interval = std::chrono::seconds(21600);
  // The scheduled checks start this long after StartUpdater.
  Clock::Duration first_check_delay = std::chrono::seconds(60);
  uint64_t max_size = uint64_t{512} << 20;
};

// What the update window shows.
struct UpdateState {
  enum class Phase { kIdle, kChecking, kFound, kNotFound, kCheckFailed, kDownloading, kInstalling, kInstalled, kAborted };
  Phase phase = Phase::kIdle;
  bool user_initiated = false;
  std::optional<AppcastItem> item;
  uint64_t received = 0, expected = 0;
  // The check's or the abort's reason.
  std::string message;
};
const char* UpdatePhaseName(UpdateState::Phase p);

class AppUpdater {
 public:
  AppUpdater(Runtime& rt, HttpClient& http, UpdaterOptions options, UpdateInstaller* installer);
  ~AppUpdater();
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // The display version of a found update, or nullopt when a check found none.
  std::function<void(std::optional<std::string>)> onUpdateAvailable;
  bool started() const { return started_; }
  // Once per process: the scheduled checks begin.
  void StartUpdater();
  asio::awaitable<void> CheckForUpdates(bool user_initiated);
  // Downloads the found update, verifies it and hands it to the installer.
  asio::awaitable<void> InstallUpdate();
  // The window was closed: back to idle unless a download or install runs.
  void Dismiss();

  const UpdateState& state() const { return state_; }
  const UpdaterOptions& options() const { return options_; }
  void Observe(std::function<void(const UpdateState&)> observer) { observer_ = std::move(observer); }
  // Where the download goes.
  std::filesystem::path DownloadPath() const { return options_.download_dir / "Kelo-update.deb"; }

 private:
  void Publish();
  void Abort(std::string message);
  asio::awaitable<void> Schedule();

  Runtime& rt_;
  HttpClient& http_;
  UpdaterOptions options_;
  UpdateInstaller* installer_;
  bool started_ = false;
  UpdateState state_;
  std::function<void(const UpdateState&)> observer_;
  std::shared_ptr<bool> alive_;
};

}  // namespace quarl::app
