// The application's folders, its logs and the redaction step.
//
// Folders (created 0700 on use; files written 0600):
//   container     $XDG_DATA_HOME/kelo         records marker, tunnel.log, dumps
//   core folder   $XDG_DATA_HOME/kelo/core    the tunnel core's home
//   offline core  $XDG_DATA_HOME/kelo/offline-core
//   caches        $XDG_CACHE_HOME/kelo        vpn.log
//
// Logging: AppLog("offline core: no profile yet") writes "[app] ..." to
// syslog(3) and, while "Keep logs & traffic history" is on (the marker
// .records-on), to tunnel.log and vpn.log. Texts that may carry addresses,
// user names or server names go through RedactForLog first; secrets are never
// handed to these functions at all.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarl::app {

namespace fs = std::filesystem;

fs::path ContainerDirectory();
fs::path CoreDirectory();
fs::path OfflineCoreDirectory();
fs::path CachesDirectory();

// The suffix of the task-stack profile dumps the application asks the core
// to write into the container.
inline constexpr std::string_view kTaskProfileSuffix = ".tasks.txt";

bool RecordsMarkerExists();
void SetRecordsMarker(bool on);

// One line to the system log and, while the marker exists, to tunnel.log
// (deleted first once it has grown past 204800 bytes).
void AppendTunnelLog(std::string_view line);
// "[app] " + message through AppendTunnelLog; with the marker also into vpn.log.
void AppLog(std::string_view message);

// Deletes tunnel.log and the diagnostic dumps in the container.
void ClearDiagnostics();
// ClearDiagnostics, then vpn.log, tunnel.log and dumps in the caches folder.
void ClearLogFiles();

// Makes sure the core folder holds `resource` as geoip.velldb (copied when
// missing or of another size); true when a copy is in place afterwards.
bool InstallGeoIPDatabase(const fs::path& resource);

// Writes `text` to `path` atomically with mode 0600 (making the folder);
// false on failure.
bool WritePrivateFile(const fs::path& path, std::string_view text);

// Replaces URLs, back-quoted text, user names in home paths, host names and
// public IPv4/IPv6 addresses by placeholders.
std::string RedactForLog(std::string_view text);

}  // namespace quarl::app
