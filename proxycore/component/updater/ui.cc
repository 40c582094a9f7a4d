// The dashboard updater: fills the external-UI folder from a zip or tar.gz
// archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "proxycore/common/path/path.h"
#include "proxycore/component/updater/internal.h"
#include "proxycore/component/updater/updater.h"
#include "proxycore/log/log.h"

namespace quarl::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::ArchiveReader;

namespace {

std::mutex g_current_mu;
std::shared_ptr<UIUpdater> g_current;

enum class Compression { kUnknown, kZip, kTarGz };

const char* CompressionText(Compression c) {
  switch (c) {
    case Compression::kZip:
      return "zip";
    case Compression::kTarGz:
      return "tar.gz";
    default:
      return "unknown";
  }
}

Compression Detect(std::string_view d) {
  if (d.size() > 3 && d[0] == 'P' && d[1] == 'K' && d[2] == 0x03 && d[3] == 0x04)
    return Compression::kZip;
  if (d.size() > 3 && static_cast<uint8_t>(d[0]) == 0x1f && static_cast<uint8_t>(d[1]) == 0x8b)
    return Compression::kTarGz;
  return Compression::kUnknown;
}

// The joined target of an archive entry, or nullopt when the entry names an
// absolute path or climbs out of `folder`.
std::optional<std::string> Target(const std::string& folder, const std::string& name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string target = constant::internal::Join(folder, name);
  auto rel = constant::internal::Rel(folder, target);
  if (!rel || rel->empty() || *rel == ".." || rel->starts_with("../") || rel->front() == '/')
    return std::nullopt;
  return target;
}

Error InvalidPath(const std::string& folder, const std::string& name) {
  return Error("invalid file path: " + constant::internal::Join(folder, name));
}

Result<void> WriteEntry(ArchiveReader& ar, const std::string& target, mode_t perm) {
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return Unexpected(Error::FromErrorCode(ec));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return Unexpected(Wrap(Error::FromErrno(errno), "open " + target));
  auto c = ar.CopyTo(fd);
  int cerr = ::close(fd) == 0 ? 0 : errno;
  if (!c) return c;
  if (cerr) return Unexpected(Error::FromErrno(cerr));
  return {};
}

Result<void> Unpack(std::string_view data, const std::string& folder, ArchiveReader::Kind kind) {
  auto ar = ArchiveReader::Open(data, kind);
  if (!ar) return Unexpected(ar.error());
  ArchiveReader::Entry e;
  for (;;) {
    auto more = (*ar)->Next(e);
    if (!more) return Unexpected(more.error());
    if (!*more) return {};
    auto target = Target(folder, e.name);
    if (!target) return Unexpected(InvalidPath(folder, e.name));
    switch (e.type) {
      case ArchiveReader::Type::kDir: {
        std::error_code ec;
        fs::create_directories(*target, ec);
        break;
      }
      case ArchiveReader::Type::kFile:
        if (auto w = WriteEntry(**ar, *target, e.perm); !w) return w;
        break;
      case ArchiveReader::Type::kSymlink:
      case ArchiveReader::Type::kHardlink:
        // A link could point anywhere; a dashboard never needs one.
        return Unexpected(Error("invalid file path: link entry " + *target));
      case ArchiveReader::Type::kOther:
        break;
    }
  }
}

Result<void> Cleanup(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Unexpected(Error::FromErrorCode(ec));
  std::optional<Error> first;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec && !first) first = Error::FromErrorCode(rec);
  }
  if (ec && !first) first = Error::FromErrorCode(ec);
  if (first) return Unexpected(*first);
  return {};
}

void PrepareUIPath(const std::string& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec)) return;
  log::Infoln("dir {} does not exist, creating", folder);
  fs::create_directories(folder, ec);
  if (ec) log::Warnln("create dir {} error: {}", folder, ec.message());
}

Result<void> CopyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  auto copy_one = [&](const fs::path& p) -> Result<void> {
    fs::path target = p == src ? dst : dst / fs::relative(p, src);
    auto st = fs::symlink_status(p, ec);
    if (ec) return Unexpected(Error::FromErrorCode(ec));
    if (fs::is_symlink(st)) {
      fs::copy_symlink(p, target, ec);
    } else if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
      if (!ec) fs::permissions(target, st.permissions(), ec);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(p, target, fs::copy_options::none, ec);
      if (ec) return Unexpected(Error(fmt::format("Copy {}: {}", target.string(), ec.message())));
    } else {
      return Unexpected(Error(fmt::format("CopyFS {}: invalid argument", p.string())));
    }
    if (ec) return Unexpected(Error::FromErrorCode(ec));
    return {};
  };
  if (auto r = copy_one(src); !r) return r;
  if (!fs::is_directory(fs::symlink_status(src, ec))) return {};
  std::vector<fs::path> all;
  for (fs::recursive_directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
    all.push_back(it->path());
  if (ec) return Unexpected(Error::FromErrorCode(ec));
  std::sort(all.begin(), all.end());
  for (auto& p : all)
    if (auto r = copy_one(p); !r) return r;
  return {};
}

Result<void> MoveDir(std::string src, const std::string& dst) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) return Unexpected(Error::FromErrorCode(ec));
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec))) {
    log::Debugln("match the singleRoot: {}", entries[0].string());
    src = entries[0].string();
    entries.clear();
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    if (ec) return Unexpected(Error::FromErrorCode(ec));
  }
  std::sort(entries.begin(), entries.end());
  std::optional<Error> first;
  for (auto& e : entries) {
    fs::path target = fs::path(dst) / e.filename();
    Result<void> r;
    if (::rename(e.c_str(), target.c_str()) != 0) {
      if (errno == EXDEV) {
        r = CopyTree(e, target);
        std::error_code rec;
        fs::remove_all(e, rec);
      } else {
        r = Unexpected(Error(
            fmt::format("rename {} {}: {}", e.string(), target.string(), std::strerror(errno))));
      }
    }
    if (!r && !first) first = r.error();
  }
  if (first) return Unexpected(*first);
  return {};
}

}  // namespace

Result<void> Extract(std::string_view data, const std::string& folder) {
  Compression c = Detect(data);
  log::Debugln("compression Type: {}", CompressionText(c));
  switch (c) {
    case Compression::kZip:
      return Unpack(data, folder, ArchiveReader::Kind::kZip);
    case Compression::kTarGz:
      return Unpack(data, folder, ArchiveReader::Kind::kTarGz);
    default:
      return Unexpected(Error("unknown or unsupported file type"));
  }
}

std::shared_ptr<UIUpdater> NewUiUpdater(std::string_view folder, std::string_view url,
                                        std::string_view name) {
  auto u = std::shared_ptr<UIUpdater>(new UIUpdater());
  auto& p = constant::Path();
  if (!folder.empty()) {
    u->autoDownloadUI_ = true;
    u->externalUIPath_ = p.Resolve(folder);
  } else {
    u->externalUIPath_ = p.HomeDir() + "/ui";
  }
  if (!name.empty()) {
    u->autoDownloadUI_ = true;
    u->externalUIPath_ = (fs::path(u->externalUIPath_) / std::string(name)).string();
  }
  if (!url.empty()) u->externalUIURL_ = std::string(url);
  return u;
}

std::shared_ptr<UIUpdater> CurrentUiUpdater() {
  std::lock_guard l(g_current_mu);
  return g_current;
}

void SetCurrentUiUpdater(std::shared_ptr<UIUpdater> u) {
  std::lock_guard l(g_current_mu);
  g_current = std::move(u);
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard l(mutex_);
  if (!autoDownloadUI_) return;
  std::error_code ec;
  fs::directory_iterator it(externalUIPath_, ec);
  if (!ec && it != fs::directory_iterator()) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  if (auto r = downloadUI(); !r) log::Errorln("Error downloading UI: {}", r.error().Message());
}

Result<void> UIUpdater::DownloadUI() {
  std::lock_guard l(mutex_);
  return downloadUI();
}

Result<void> UIUpdater::downloadUI() {
  auto data = internal::DownloadForBytes(externalUIURL_, 90s);
  if (!data) return Unexpected(Wrap(data.error(), "can't download file"));

  const std::string work = constant::Path().Resolve("downloadUI.tmp");
  std::error_code ec;
  fs::remove_all(work, ec);
  struct RemoveOnExit {
    const std::string& dir;
    ~RemoveOnExit() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } remove_work{work};

  log::Debugln("extractedFolder: {}", work);
  if (auto r = Extract(*data, work); !r)
    return Unexpected(Wrap(r.error(), "can't extract compressed file"));

  log::Debugln("cleanupFolder: {}", externalUIPath_);
  if (auto r = Cleanup(externalUIPath_); !r && r.error().Code() != ENOENT)
    return Unexpected(Wrap(r.error(), "cleanup exist file error"));

  PrepareUIPath(externalUIPath_);
  log::Debugln("moveFolder from {} to {}", work, externalUIPath_);
  if (auto r = MoveDir(work, externalUIPath_); !r)
    return Unexpected(Wrap(r.error(), "move UI folder failed"));
  return {};
}

}  // namespace quarl::updater
