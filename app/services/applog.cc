#include "app/services/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "app/services/text.h"

namespace quarl::app {

namespace {

constexpr uintmax_t kLogCap = 204800;

fs::path XdgDir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / fallback;
}

fs::path Ensure(fs::path dir) {
  std::error_code ec;
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  return dir;
}

std::string Iso8601Now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Deletes a log past the cap, then appends (or starts) it.
void AppendCapped(const fs::path& file, std::string_view text) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!ec && size > kLogCap) fs::remove(file, ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  WriteAll(fd, text);
  ::close(fd);
}

void SyslogLine(std::string_view line, bool detailed) {
  static const bool opened = [] {
    ::openlog("kelo", LOG_PID, LOG_USER);
    return true;
  }();
  (void)opened;
  ::syslog(detailed ? LOG_NOTICE : LOG_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace

fs::path ContainerDirectory() { return Ensure(XdgDir("XDG_DATA_HOME", ".local/share") / "kelo"); }
fs::path CoreDirectory() { return Ensure(ContainerDirectory() / "core"); }
fs::path OfflineCoreDirectory() { return Ensure(ContainerDirectory() / "offline-core"); }
fs::path CachesDirectory() { return Ensure(XdgDir("XDG_CACHE_HOME", ".cache") / "kelo"); }

bool RecordsMarkerExists() {
  std::error_code ec;
  return fs::exists(ContainerDirectory() / ".records-on", ec);
}

void SetRecordsMarker(bool on) {
  fs::path dir = ContainerDirectory();
  std::error_code ec;
  if (on) {
    fs::path tmp = dir / ".records-on.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      fs::rename(tmp, dir / ".records-on", ec);
    }
  } else {
    fs::remove(dir / ".records-on", ec);
  }
  fs::remove(dir / ".records-off", ec);
}

void AppendTunnelLog(std::string_view line) {
  if (!RecordsMarkerExists()) {
    SyslogLine(line, false);
    return;
  }
  SyslogLine(line, true);
  std::string text = Iso8601Now() + " " + std::string(line) + "\n";
  AppendCapped(ContainerDirectory() / "tunnel.log", text);
}

void AppLog(std::string_view message) {
  AppendTunnelLog("[app] " + std::string(message));
  if (!RecordsMarkerExists()) return;
  std::string text = Iso8601Now() + " " + std::string(message) + "\n";
  AppendCapped(CachesDirectory() / "vpn.log", text);
}

namespace {

bool IsDump(const std::string& name) {
  return name.starts_with("heap-") || name.ends_with(kTaskProfileSuffix);
}

void DeleteDumps(const fs::path& dir, bool logs_too) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsDump(name) || (logs_too && (name == "vpn.log" || name == "tunnel.log"))) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace

void ClearDiagnostics() {
  std::error_code ec;
  fs::path dir = ContainerDirectory();
  fs::remove(dir / "tunnel.log", ec);
  DeleteDumps(dir, false);
}

void ClearLogFiles() {
  ClearDiagnostics();
  DeleteDumps(CachesDirectory(), true);
}

bool InstallGeoIPDatabase(const fs::path& resource) {
  fs::path dest = CoreDirectory() / "geoip.velldb";
  std::error_code ec;
  if (!fs::exists(resource, ec)) return fs::exists(dest, ec);
  if (fs::exists(dest, ec)) {
    std::error_code e1, e2;
    auto a = fs::file_size(resource, e1), b = fs::file_size(dest, e2);
    if ((e1 ? 0 : a) == (e2 ? 0 : b)) return true;
    fs::remove(dest, ec);
  }
  return fs::copy_file(resource, dest, fs::copy_options::overwrite_existing, ec) && !ec;
}

std::string RedactForLog(std::string_view input) {
  using Groups = std::vector<std::string>;
  std::string s = ReplaceMatches(input, R"(\p{L}[\p{L}\p{N}+.\-]*://[^\s"'<>`]+)", false,
                                 [](const Groups&) { return std::string("<url>"); });
  s = ReplaceMatches(s, "`[^`]*`", false, [](const Groups&) { return std::string("<quoted>"); });
  // macOS-style and Linux home folders alike.
  s = ReplaceMatches(s, R"(/(Users|home)/[^/\s]+)", false,
                     [](const Groups& g) { return "/" + g[1] + "/<user>"; });
  static const std::string kHost =
      R"((?<![\p{L}\p{N}_\-])(?:[\p{L}\p{N}](?:[\p{L}\p{N}\-]*[\p{L}\p{N}])?\.)+)"
      R"((?!(?:yaml|yml|json|db|velldb|mmdb|dat|prs|log|txt|conf|plist|pprof|zip|gz|dll|so|dylib|exe|cc|h|cpp|hpp|py|sh)(?![\p{L}\p{N}_])))"
      R"((?:xn--[a-z0-9\-]+|\p{L}{2,})(?::\d+)?(?![\p{L}\p{N}_\-]))";
  s = ReplaceMatches(s, kHost, true, [](const Groups&) { return std::string("<host>"); });
  s = ReplaceMatches(
      s, R"((?<![\d.])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?::\d+)?(?![\d.]))", false,
      [](const Groups& g) -> std::optional<std::string> {
        int n[4];
        for (int i = 0; i < 4; ++i) {
          const std::string& t = g[i + 1];
          if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
          n[i] = std::stoi(t);
          if (n[i] > 255) return std::nullopt;
        }
        bool special = n[0] == 10 || n[0] == 127 || (n[0] == 100 && n[1] >= 64 && n[1] <= 127) ||
                       (n[0] == 169 && n[1] == 254) || (n[0] == 172 && n[1] >= 16 && n[1] <= 31) ||
                       (n[0] == 192 && n[1] == 168) || (n[0] == 198 && (n[1] == 18 || n[1] == 19));
        if (special) return std::nullopt;
        return std::string("<ip>");
      });
  s = ReplaceMatches(
      s, R"(\[?(?<![0-9A-Fa-f:])(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?![0-9A-Fa-f:])\]?(?::\d+)?)", false,
      [](const Groups& g) -> std::optional<std::string> {
        std::string m = g[0];
        for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        while (!m.empty() && (m.front() == '[' || m.front() == ']')) m.erase(m.begin());
        while (!m.empty() && (m.back() == '[' || m.back() == ']')) m.pop_back();
        if (std::count(m.begin(), m.end(), ':') < 2) return std::nullopt;
        if (m.find_first_of("0123456789abcdef") == std::string::npos) return std::nullopt;
        if (m == "::1" || m.starts_with("::1]") || m.starts_with("fe8") || m.starts_with("fe9") ||
            m.starts_with("fea") || m.starts_with("feb"))
          return std::nullopt;
        return std::string("<ip6>");
      });
  return s;
}

bool WritePrivateFile(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fs::remove(tmp, ec);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace quarl::app
