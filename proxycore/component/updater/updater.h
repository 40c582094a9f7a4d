// On-request updaters: the geodata databases, the core executable and the web
// dashboard. Nothing here runs on a timer; the controller and the embedding
// bridge call these from a thread that may block (they wait for downloads).
//
//   updater::UpdateGeoDatabases();                    // the databases in use
//   updater::UpdateGeoIpWithPath("/home/u/.config/pandro/geoip.dat");
//
//   updater::SetCorePublicKey(hex_or_base64_key);     // refuses every upgrade until set
//   updater::SetStandalone(true);                     // only the executable may replace itself
//   updater::DefaultCoreUpdater().Update("/usr/bin/pandro", "release", false);
//
//   auto ui = updater::NewUiUpdater("ui", "https://host/dash.zip", "");
//   ui->AutoDownloadUI();                             // only when the folder is empty
//   ui->DownloadUI();                                 // replaces the folder's content
//
// Every download must answer 2xx and is checked (the database opens, the
// executable carries a valid Ed25519 signature, the archive stays inside its
// folder) before anything already in place is replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::updater {

// ---- geodata ----

// Home-directory updaters: download from the configured location, skip when
// the content equals the present file, check it, replace the file and make
// the readers or matchers pick it up.
Result<void> UpdateMMDB();
Result<void> UpdateASN();
Result<void> UpdateGeoIp();
Result<void> UpdateGeoSite();

// The same into a path of the caller's choosing, which must lie inside the
// home directory or a safe root; its folder must exist.
Result<void> UpdateMMDBWithPath(const std::string& path);
Result<void> UpdateASNWithPath(const std::string& path);
Result<void> UpdateGeoIpWithPath(const std::string& path);
Result<void> UpdateGeoSiteWithPath(const std::string& path);

// Updates every database a rule of this process asked for, concurrently; one
// run at a time ("GEO database is updating, skip" for a second caller).
Result<void> UpdateGeoDatabases();
bool GeoUpdating();

// ---- core executable ----

// The Ed25519 public key (32 bytes as hex or standard Base64) that a new core
// executable must be signed with. Empty: every update is refused.
Result<void> SetCorePublicKey(std::string_view key);
// Whether this process is the standalone executable; the embedded library
// never replaces the executable of the process that hosts it. Off by default.
void SetStandalone(bool on);
// Base locations (ending in "/") of the "release" and "alpha" channels.
void SetChannelBase(std::string_view channel, std::string base);
std::string ChannelBase(std::string_view channel);

// Every release carries "<executable name>-<version>.sig" beside its package:
// the detached Ed25519 signature of the unpacked executable (64 raw bytes, or
// their hex or Base64 text).
class CoreUpdater {
 public:
  // Replaces the executable at `exe_path` with the newest build of the
  // channel; restarts nothing. A failure before the final replacement leaves
  // the executable untouched.
  Result<void> Update(const std::string& exe_path, std::string_view channel, bool force);

  // The newest executable of the channel and its signature, checked against
  // the public key, for a caller that installs it itself.
  struct Release {
    std::vector<uint8_t> executable;
    std::vector<uint8_t> signature;
  };
  Result<Release> Fetch(std::string_view channel, bool force);

 private:
  std::mutex mu_;
};
CoreUpdater& DefaultCoreUpdater();

// The executable name of this build: "pandro-linux-amd64-v1".
std::string CoreExecutableName();

// ---- dashboard ----

class UIUpdater {
 public:
  // Downloads the dashboard when its folder is empty or missing; only logs.
  void AutoDownloadUI();
  // Replaces the folder's content with a fresh download.
  Result<void> DownloadUI();

  const std::string& ExternalUIPath() const { return externalUIPath_; }
  const std::string& ExternalUIURL() const { return externalUIURL_; }
  bool AutoDownload() const { return autoDownloadUI_; }

 private:
  friend std::shared_ptr<UIUpdater> NewUiUpdater(std::string_view, std::string_view,
                                                 std::string_view);
  Result<void> downloadUI();

  std::string externalUIURL_;
  std::string externalUIPath_;
  bool autoDownloadUI_ = false;
  std::mutex mutex_;
};

// `folder` (resolved against the home directory; "ui" there when empty),
// `url` the archive location, `name` an optional sub-folder of `folder`.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string_view folder, std::string_view url,
                                        std::string_view name);
// The updater of the applied configuration (nullptr before the first apply).
std::shared_ptr<UIUpdater> CurrentUiUpdater();
void SetCurrentUiUpdater(std::shared_ptr<UIUpdater> u);

// Unpacks a zip or tar.gz archive into `folder`. Absolute entry names, names
// that climb out with "..", and link entries are refused ("invalid file
// path: ..."); entries written before a refusal stay.
Result<void> Extract(std::string_view data, const std::string& folder);

}  // namespace quarl::updater
