#include "app/services/updater.h"

#include <expat.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/services/applog.h"

extern char** environ;

namespace quarl::app {
namespace {

namespace fs = std::filesystem;

void Log(std::string_view line) { AppLog("updater: " + std::string(line)); }

// Expat reports names of the appcast namespace as "URI\x01local".
constexpr char kSep = '\x01';

struct FeedReader {
  std::vector<AppcastItem> items;
  std::optional<AppcastItem> item;
  bool has_enclosure = false;
  std::string text;
  int item_depth = -1, depth = 0;
  XML_Parser parser = nullptr;
  bool doctype = false;

  static std::string Ours(std::string_view local) {
    return std::string(kAppcastNamespace) + kSep + std::string(local);
  }

  void Start(const char* name, const char** attrs) {
    ++depth;
    text.clear();
    std::string_view n(name);
    if (n == "item" && !item) {
      item.emplace();
      has_enclosure = false;
      item_depth = depth;
      return;
    }
    if (!item || n != "enclosure" || has_enclosure) return;
    has_enclosure = true;
    for (int i = 0; attrs[i]; i += 2) {
      std::string_view key(attrs[i]), value(attrs[i + 1]);
      if (key == "url") item->url = value;
      else if (key == "length") {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) item->length = v;
      } else if (key == Ours("edSignature")) item->signature = value;
      else if (key == Ours("version") && item->version.empty()) item->version = value;
      else if (key == Ours("shortVersionString") && item->short_version.empty()) item->short_version = value;
    }
  }

  void End(const char* name) {
    std::string_view n(name);
    if (item && depth == item_depth && n == "item") {
      if (has_enclosure && !item->url.empty() && !item->version.empty()) items.push_back(std::move(*item));
      item.reset();
    } else if (item && depth == item_depth + 1) {
      std::string value = Trim(text);
      if (n == "title") item->title = value;
      else if (n == Ours("version")) item->version = value;
      else if (n == Ours("shortVersionString")) item->short_version = value;
      else if (n == Ours("minimumSystemVersion")) item->minimum_system_version = value;
      else if (n == Ours("releaseNotesLink")) item->release_notes_link = value;
    }
    text.clear();
    --depth;
  }

  static std::string Trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
  }
};

std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  size_t pad = clean.ends_with("==") ? 2 : clean.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The number at the front of a version part, and the rest.
std::pair<uint64_t, std::string_view> SplitPart(std::string_view part) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < part.size() && std::isdigit(static_cast<unsigned char>(part[i]))) {
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(part[i] - '0'), UINT64_MAX / 100);
    ++i;
  }
  return {v, part.substr(i)};
}

}  // namespace

std::expected<std::vector<AppcastItem>, std::string> ParseAppcast(std::string_view xml) {
  if (xml.size() > (8u << 20)) return std::unexpected("feed too large");
  XML_Parser p = XML_ParserCreateNS(nullptr, kSep);
  if (!p) return std::unexpected("out of memory");
  FeedReader reader;
  XML_SetUserData(p, &reader);
  XML_SetElementHandler(
      p, [](void* r, const char* n, const char** a) { static_cast<FeedReader*>(r)->Start(n, a); },
      [](void* r, const char* n) { static_cast<FeedReader*>(r)->End(n); });
  XML_SetCharacterDataHandler(p, [](void* r, const char* s, int len) {
    auto* f = static_cast<FeedReader*>(r);
    if (f->text.size() < 65536) f->text.append(s, static_cast<size_t>(len));
  });
  // A feed has no use for a document type: refusing it keeps entity
  // expansion and external entities out altogether.
  XML_SetStartDoctypeDeclHandler(p, [](void* r, const char*, const char*, const char*, int) {
    auto* f = static_cast<FeedReader*>(r);
    f->doctype = true;
    XML_StopParser(f->parser, XML_FALSE);
  });
  reader.parser = p;
  bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  std::string error;
  if (reader.doctype) {
    ok = false;
    error = "feed has a document type declaration";
  } else if (!ok) {
    error = "feed line " + std::to_string(XML_GetCurrentLineNumber(p)) + ": " + XML_ErrorString(XML_GetErrorCode(p));
  }
  XML_ParserFree(p);
  if (!ok) return std::unexpected(error);
  return std::move(reader.items);
}

int CompareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    auto cut = [](std::string_view& s) {
      auto dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      return part;
    };
    auto [na, ra] = SplitPart(cut(a));
    auto [nb, rb] = SplitPart(cut(b));
    if (na != nb) return na < nb ? -1 : 1;
    if (ra != rb) return ra < rb ? -1 : 1;
  }
  return 0;
}

std::optional<AppcastItem> BestUpdate(const std::vector<AppcastItem>& items, std::string_view app_version,
                                      std::string_view system_version) {
  const AppcastItem* best = nullptr;
  for (const auto& item : items) {
    if (CompareVersions(item.version, app_version) <= 0) continue;
    if (!item.minimum_system_version.empty() && !system_version.empty() &&
        CompareVersions(item.minimum_system_version, system_version) > 0) {
      continue;
    }
    if (!best || CompareVersions(item.version, best->version) > 0) best = &item;
  }
  if (!best) return std::nullopt;
  return *best;
}

bool VerifyEd25519(std::string_view public_key, std::string_view signature, std::string_view data) {
  auto key = DecodeBase64(public_key);
  auto sig = DecodeBase64(signature);
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

#ifndef KELO_UPDATE_FEED
#define KELO_UPDATE_FEED ""
#endif
#ifndef KELO_UPDATE_PUBLIC_KEY
#define KELO_UPDATE_PUBLIC_KEY ""
#endif
std::string BuiltInUpdateFeed() { return KELO_UPDATE_FEED; }
std::string BuiltInUpdateKey() { return KELO_UPDATE_PUBLIC_KEY; }

std::string SystemVersion() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = line.substr(11);
    std::erase(v, '"');
    return v;
  }
  return "";
}

std::vector<std::string> PackageInstaller::Command(const fs::path& file) {
  return {"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "--yes", "--no-remove", fs::absolute(file).string()};
}

asio::awaitable<std::expected<void, std::string>> PackageInstaller::Install(fs::path file) {
  std::vector<std::string> argv = Command(file);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    co_return std::unexpected(std::string("cannot start pkexec: ") + std::strerror(rc));
  }
  // The administrator may take a while to answer polkit's prompt: poll
  // rather than hold a thread.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return std::expected<void, std::string>{};
      if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
        co_return std::unexpected("not authorized");
      }
      co_return std::unexpected("the package tool failed (status " + std::to_string(WEXITSTATUS(status)) + ")");
    }
    if (r < 0 && errno != EINTR) co_return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    co_await rt_.clock().SleepFor(std::chrono::milliseconds(200));
  }
}

bool PackageListsFile(const fs::path& executable, std::string_view listing) {
  std::error_code ec;
  fs::path exe = fs::weakly_canonical(executable, ec);
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string line(listing.substr(0, nl));
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    if (line.empty()) continue;
    if (line == exe.string() || fs::weakly_canonical(line, ec) == exe) return true;
  }
  return false;
}

bool InstalledFromPackage(const fs::path& executable) {
  // The package tool's own answer (a fixed command, no outside input).
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen("dpkg-query -L kelo 2>/dev/null", "re"), &::pclose);
  if (!p) return false;
  std::string listing;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) listing.append(buf, n);
  return PackageListsFile(executable, listing);
}

const char* UpdatePhaseName(UpdateState::Phase p) {
  switch (p) {
    case UpdateState::Phase::kIdle: return "idle";
    case UpdateState::Phase::kChecking: return "checking";
    case UpdateState::Phase::kFound: return "found";
    case UpdateState::Phase::kNotFound: return "notFound";
    case UpdateState::Phase::kCheckFailed: return "checkFailed";
    case UpdateState::Phase::kDownloading: return "downloading";
    case UpdateState::Phase::kInstalling: return "installing";
    case UpdateState::Phase::kInstalled: return "installed";
    case UpdateState::Phase::kAborted: return "aborted";
  }
  return "idle";
}

AppUpdater::AppUpdater(Runtime& rt, HttpClient& http, UpdaterOptions options, UpdateInstaller* installer)
    : rt_(rt), http_(http), options_(std::move(options)), installer_(installer), alive_(std::make_shared<bool>(true)) {}

AppUpdater::~AppUpdater() { *alive_ = false; }

void AppUpdater::Publish() {
  if (observer_) observer_(state_);
}

void AppUpdater::StartUpdater() {
  if (started_) return;
  started_ = true;
  if (options_.feed_url.empty() || !ParseUrl(options_.feed_url)) {
    Log("start failed: no feed address");
    return;
  }
  asio::co_spawn(rt_.main_executor(), Schedule(), asio::detached);
}

asio::awaitable<void> AppUpdater::Schedule() {
  auto alive = alive_;
  if (!co_await rt_.clock().SleepFor(options_.first_check_delay) || !*alive) co_return;
  for (;;) {
    // A check the user started or a download in flight goes first.
    if (state_.phase == UpdateState::Phase::kIdle || state_.phase == UpdateState::Phase::kNotFound ||
        state_.phase == UpdateState::Phase::kCheckFailed) {
      co_await CheckForUpdates(false);
      if (!*alive) co_return;
    }
    if (!co_await rt_.clock().SleepFor(options_.interval) || !*alive) co_return;
  }
}

asio::awaitable<void> AppUpdater::CheckForUpdates(bool user_initiated) {
  auto alive = alive_;
  using P = UpdateState::Phase;
  if (state_.phase == P::kChecking || state_.phase == P::kDownloading || state_.phase == P::kInstalling) {
    // One at a time; a user's check shows the one that runs.
    if (user_initiated) {
      state_.user_initiated = true;
      Publish();
    }
    co_return;
  }
  state_ = UpdateState{};
  state_.phase = P::kChecking;
  state_.user_initiated = user_initiated;
  Publish();
  HttpRequest req;
  req.url = options_.feed_url;
  req.headers = {{"User-Agent", options_.user_agent}, {"Accept", "application/rss+xml, application/xml"}};
  req.timeout = std::chrono::seconds(30);
  req.max_body = 8u << 20;
  req.follow_redirects = true;
  auto r = co_await http_.Send(req);
  if (!*alive) co_return;
  std::expected<std::vector<AppcastItem>, std::string> items = std::unexpected(std::string());
  if (!r) items = std::unexpected(r.error().description);
  else if (r->status != 200) items = std::unexpected("the feed answered " + std::to_string(r->status));
  else items = ParseAppcast(r->body);
  state_.user_initiated = state_.user_initiated || user_initiated;
  if (!items) {
    state_.phase = P::kCheckFailed;
    state_.message = items.error();
    Log("check failed: " + RedactForLog(items.error()));
    if (onUpdateAvailable) onUpdateAvailable(std::nullopt);
    Publish();
    co_return;
  }
  auto best = BestUpdate(*items, options_.app_version, options_.system_version);
  if (!best) {
    state_.phase = P::kNotFound;
    if (onUpdateAvailable) onUpdateAvailable(std::nullopt);
    Publish();
    co_return;
  }
  Log("update " + best->DisplayVersion() + " (" + best->version + ") available");
  state_.phase = P::kFound;
  state_.item = *best;
  if (onUpdateAvailable) onUpdateAvailable(best->DisplayVersion());
  Publish();
}

void AppUpdater::Abort(std::string message) {
  Log("aborted: " + RedactForLog(message));
  state_.phase = UpdateState::Phase::kAborted;
  state_.message = std::move(message);
  std::error_code ec;
  fs::remove(DownloadPath(), ec);
  Publish();
}

void AppUpdater::Dismiss() {
  using P = UpdateState::Phase;
  if (state_.phase == P::kChecking || state_.phase == P::kDownloading || state_.phase == P::kInstalling) {
    state_.user_initiated = false;
    Publish();
    return;
  }
  // A found update stays found for the next look; the rest is forgotten.
  if (state_.phase != P::kFound) state_ = UpdateState{};
  state_.user_initiated = false;
  Publish();
}

asio::awaitable<void> AppUpdater::InstallUpdate() {
  using P = UpdateState::Phase;
  if (state_.phase != P::kFound && state_.phase != P::kAborted) co_return;
  if (!state_.item) co_return;
  auto alive = alive_;
  AppcastItem item = *state_.item;
  state_.phase = P::kDownloading;
  state_.received = 0;
  state_.expected = item.length.value_or(0);
  state_.message.clear();
  Publish();

  // Nothing is fetched that could not be verified afterwards.
  auto url = ParseUrl(item.url);
  if (item.signature.empty() || !item.length || *item.length == 0 || *item.length > options_.max_size) {
    Abort(std::string(kUpdateSignatureInvalid));
    co_return;
  }
  if (!url || url->scheme != "https") {
    Abort("download failed: the update's address is not https");
    co_return;
  }

  std::error_code ec;
  fs::create_directories(options_.download_dir, ec);
  fs::path path = DownloadPath();
  auto out = std::make_shared<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*out) {
    Abort("download failed: cannot write " + path.filename().string());
    co_return;
  }
  struct Progress {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> too_long{false}, write_failed{false};
    int status = 0;
  };
  auto progress = std::make_shared<Progress>();
  uint64_t limit = *item.length;
  auto main = rt_.main_executor();
  std::weak_ptr<bool> weak = alive_;
  HttpRequest req;
  req.url = item.url;
  req.headers = {{"User-Agent", options_.user_agent}};
  req.timeout = std::chrono::hours(2);
  req.follow_redirects = true;
  std::function<bool(const HttpResponse&)> on_head = [progress](const HttpResponse& h) {
        progress->status = h.status;
        return h.status == 200;
      };
  std::function<bool(std::string_view)> on_data = [this, progress, out, limit, main, weak](std::string_view chunk) {
        uint64_t before = progress->received.load();
        if (before + chunk.size() > limit) {
          progress->too_long = true;
          return false;
        }
        out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!*out) {
          progress->write_failed = true;
          return false;
        }
        uint64_t now = before + chunk.size();
        progress->received = now;
        // Progress in about 1% steps, on the main executor.
        if (limit < 100 || now * 100 / limit != before * 100 / limit) {
          asio::post(main, [this, weak, now] {
            if (!weak.lock() || state_.phase != UpdateState::Phase::kDownloading) return;
            state_.received = std::max(state_.received, now);
            Publish();
          });
        }
        return true;
      };
  auto head = co_await http_.Stream(req, std::chrono::seconds(60), std::move(on_head), std::move(on_data));
  out->close();
  if (!*alive) co_return;
  uint64_t got = progress->received.load();
  if (progress->too_long) {
    Abort(std::string(kUpdateSignatureInvalid));
    co_return;
  }
  if (progress->write_failed) {
    Abort("download failed: cannot write " + path.filename().string());
    co_return;
  }
  if (!head) {
    Abort("download failed: " + head.error().description);
    co_return;
  }
  if (progress->status != 200) {
    Abort("download failed: the server answered " + std::to_string(progress->status));
    co_return;
  }
  state_.received = got;
  Publish();
  std::string key = options_.public_key, signature = item.signature;
  std::function<bool()> check = [path, got, limit, key, signature] {
    if (got != limit) return false;
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    return data.size() == limit && VerifyEd25519(key, signature, data);
  };
  bool verified = co_await rt_.Blocking(std::move(check));
  if (!*alive) co_return;
  if (!verified) {
    Abort(std::string(kUpdateSignatureInvalid));
    co_return;
  }
  Log("installing " + item.DisplayVersion());
  state_.phase = P::kInstalling;
  Publish();
  // No co_await inside a conditional expression: GCC 12 destroys its
  // temporaries twice.
  std::expected<void, std::string> installed = std::unexpected(std::string("no installer"));
  if (installer_) installed = co_await installer_->Install(path);
  if (!*alive) co_return;
  if (!installed) {
    Abort(installed.error());
    co_return;
  }
  state_.phase = P::kInstalled;
  Publish();
}

}  // namespace quarl::app
