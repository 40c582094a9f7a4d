// The core's self-updater: the newest executable of a release channel,
// accepted only with a valid Ed25519 signature from the configured key.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>

#include "proxycore/common/path/path.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/updater/internal.h"
#include "proxycore/component/updater/updater.h"
#include "proxycore/constant/version.h"
#include "proxycore/log/log.h"

namespace quarl::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMaxPackageSize = 33554432;
// The unpacked executable; far above any real build, it only stops a package
// that inflates without end.
constexpr size_t kMaxExecutableSize = size_t{1} << 30;

std::mutex g_mu;
std::vector<uint8_t> g_public_key;
std::atomic<bool> g_standalone{false};
std::map<std::string, std::string, std::less<>> g_bases = {
    {"release", "https://github.com/quarl-vell/pandro/releases/latest/download/"},
    {"alpha", "https://github.com/quarl-vell/pandro/releases/download/Prerelease-Alpha/"},
};

std::vector<uint8_t> PublicKey() {
  std::lock_guard l(g_mu);
  return g_public_key;
}

// 64 raw bytes, or their hex or standard Base64 text.
Result<std::vector<uint8_t>> DecodeBinary(std::string_view s, size_t len) {
  if (s.size() == len) return std::vector<uint8_t>(s.begin(), s.end());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  std::vector<uint8_t> raw(len);
  size_t n = 0;
  if (sodium_hex2bin(raw.data(), raw.size(), s.data(), s.size(), nullptr, &n, nullptr) == 0 &&
      n == len)
    return raw;
  if (sodium_base642bin(raw.data(), raw.size(), s.data(), s.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) == 0 &&
      n == len)
    return raw;
  return Unexpected(Error("malformed"));
}

Result<void> Verify(std::string_view exe, std::string_view sig_text,
                    const std::vector<uint8_t>& key) {
  auto sig = DecodeBinary(sig_text, crypto_sign_BYTES);
  if (!sig) return Unexpected(Error("malformed signature"));
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(exe.data()),
                                  exe.size(), key.data()) != 0)
    return Unexpected(Error("signature verification failed"));
  return {};
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string PickChannel(std::string_view channel) {
  std::string c(channel);
  std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (c == "alpha" || c == "release") return c;
  return constant::CoreVersionText.starts_with("alpha") ? "alpha" : "release";
}

std::vector<http::Option> TrustBuiltIn() {
  ca::Option o;
  o.ZeroTrust = true;
  return {http::WithCAOption(o)};
}

Result<std::string> GetLatestVersion(const std::string& base) {
  auto body = internal::DownloadForBytes(base + "version.txt", 5s, TrustBuiltIn());
  if (!body) return Unexpected(body.error());
  std::string v = std::move(*body);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  // The version becomes part of file names in the work folder.
  if (v.empty() || v.find('/') != std::string::npos || v.find('\0') != std::string::npos ||
      v == "." || v == "..")
    return Unexpected(Error("invalid version text " + Quote(v)));
  return v;
}

Error AlreadyLatest() {
  return Error(
      fmt::format("update error: already using latest version {}", constant::CoreVersionText));
}

Result<std::string> DownloadPackage(const std::string& url) {
  auto opts = TrustBuiltIn();
  opts.push_back(http::WithBodyLimit(kMaxPackageSize));
  auto body = internal::DownloadForBytes(url, 90s, std::move(opts));
  if (!body) {
    if (body.error().Is(http::ErrBodyTooLarge))
      return Unexpected(
          Error(fmt::format("attempted to read more than {} bytes", kMaxPackageSize)));
    return Unexpected(Wrap(body.error(), "http request failed"));
  }
  return body;
}

Result<void> WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<void> Download(const std::string& work_dir, const std::string& package_path,
                      const std::string& url) {
  auto body = DownloadPackage(url);
  if (!body) return Unexpected(body.error());
  log::Debugln("updateDir {}", work_dir);
  if (::mkdir(work_dir.c_str(), 0755) != 0)
    return Unexpected(Wrap(Error::FromErrno(errno), "mkdir error"));
  log::Debugln("updater: saving package to file {}", package_path);
  int fd = ::open(package_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0)
    return Unexpected(Wrap(Error::FromErrno(errno), fmt::format("os.OpenFile({})", package_path)));
  log::Debugln("updater: reading http body");
  auto w = WriteAll(fd, *body);
  int cerr = ::close(fd) == 0 ? 0 : errno;
  if (!w) return Unexpected(Wrap(w.error(), "io.Copy()"));
  if (cerr) return Unexpected(Error::FromErrno(cerr));
  log::Debugln("updater: downloaded package to file {}", package_path);
  return {};
}

Result<void> GzFileUnpack(const std::string& package_path, const std::string& work_dir,
                          mode_t mode) {
  auto data = internal::ReadWholeFile(package_path);
  if (!data) return Unexpected(Wrap(data.error(), "os.Open()"));
  if (data->size() < 2 || static_cast<uint8_t>((*data)[0]) != 0x1f ||
      static_cast<uint8_t>((*data)[1]) != 0x8b)
    return Unexpected(Error("gzip.NewReader(): gzip: invalid header"));
  // The header's name is decoded along with the data; the output is opened
  // at the first piece (or after the end, for an empty stream).
  int fd = -1;
  std::string out_path;
  std::string header_name;
  auto open_out = [&](const std::string& recorded) -> Result<void> {
    std::string name = fs::path(recorded).filename().string();
    if (name.empty() || name == "." || name == "..") {
      name = fs::path(package_path).filename().string();
      if (name.ends_with(".gz")) name.resize(name.size() - 3);
    }
    out_path = (fs::path(work_dir) / name).string();
    fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
      return Unexpected(Wrap(Error::FromErrno(errno), fmt::format("os.OpenFile({})", out_path)));
    return {};
  };
  // Gunzip reports the header name only at the end, so inflate once to learn
  // it would cost a second pass: keep the output in memory instead (bounded).
  std::string content;
  auto r = internal::Gunzip(*data, kMaxExecutableSize, &header_name,
                            [&](std::string_view piece) -> Result<void> {
                              content.append(piece);
                              return {};
                            });
  if (!r) return Unexpected(Wrap(r.error(), "io.Copy()"));
  if (auto o = open_out(header_name); !o) return o;
  auto w = WriteAll(fd, content);
  int cerr = ::close(fd) == 0 ? 0 : errno;
  if (!w) return Unexpected(Wrap(w.error(), "io.Copy()"));
  if (cerr) return Unexpected(Error::FromErrno(cerr));
  return {};
}

Result<void> ZipFileUnpack(const std::string& package_path, const std::string& work_dir,
                           mode_t mode) {
  auto data = internal::ReadWholeFile(package_path);
  if (!data) return Unexpected(Wrap(data.error(), "zip.OpenReader()"));
  auto ar = internal::ArchiveReader::Open(*data, internal::ArchiveReader::Kind::kZip);
  if (!ar) return Unexpected(Wrap(ar.error(), "zip.OpenReader()"));
  internal::ArchiveReader::Entry e;
  auto more = (*ar)->Next(e);
  if (!more) return Unexpected(Wrap(more.error(), "zip file Open()"));
  if (!*more) return Unexpected(Error("no files in the zip archive"));
  if (e.type == internal::ArchiveReader::Type::kDir)
    return Unexpected(Error("the target file is a directory"));
  std::string name = fs::path(e.name).filename().string();
  if (name.empty() || name == "." || name == "..")
    return Unexpected(Error("invalid file path: " + e.name));
  std::string out = (fs::path(work_dir) / name).string();
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(Wrap(Error::FromErrno(errno), "os.OpenFile()"));
  auto c = (*ar)->CopyTo(fd);
  int cerr = ::close(fd) == 0 ? 0 : errno;
  if (!c) return Unexpected(Wrap(c.error(), "io.Copy()"));
  if (cerr) return Unexpected(Error::FromErrno(cerr));
  return {};
}

Result<void> Unpack(const std::string& work_dir, const std::string& package_path, mode_t mode) {
  log::Infoln("updater: unpacking package");
  if (package_path.ends_with(".zip")) {
    if (auto r = ZipFileUnpack(package_path, work_dir, mode); !r)
      return Unexpected(Wrap(r.error(), ".zip unpack failed"));
    return {};
  }
  if (package_path.ends_with(".gz")) {
    if (auto r = GzFileUnpack(package_path, work_dir, mode); !r)
      return Unexpected(Wrap(r.error(), ".gz unpack failed"));
    return {};
  }
  return Unexpected(Error("unknown package extension"));
}

// Writes `content` over `dst` through a temporary file beside it: the running
// executable's file is never opened for writing, and a crash leaves either
// the old or the new file.
Result<void> Install(std::string_view content, const std::string& src_label, const std::string& dst,
                     mode_t mode) {
  if (auto w = internal::WriteFileAtomic(dst, content, mode); !w)
    return Unexpected(Wrap(w.error(), fmt::format("os.OpenFile({})", dst)));
  // Code signing is a macOS matter; Linux executables carry no signature.
  log::Infoln("updater: copy: {} to {}", src_label, dst);
  return {};
}

Result<void> CopyFile(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0)
    return Unexpected(Wrap(Error::FromErrno(errno), fmt::format("os.Open({})", src)));
  auto data = internal::ReadWholeFile(src);
  if (!data) return Unexpected(Wrap(data.error(), fmt::format("os.Open({})", src)));
  return Install(*data, src, dst, st.st_mode & 07777);
}

struct Names {
  std::string exe_name, package_name, package_url, signature_url;
  std::string work_dir, backup_dir, package_path, new_exe_path, backup_path;
};

Names MakeNames(const std::string& exe, const std::string& base, const std::string& latest) {
  Names n;
  fs::path dir = fs::path(exe).parent_path();
  n.exe_name = CoreExecutableName();
  n.package_name = n.exe_name + "-" + latest + ".gz";
  n.package_url = base + n.package_name;
  n.signature_url = base + n.exe_name + "-" + latest + ".sig";
  n.work_dir = (dir / "vell-update").string();
  n.backup_dir = (dir / "vell-backup").string();
  n.package_path = (fs::path(n.work_dir) / n.package_name).string();
  n.new_exe_path = (fs::path(n.work_dir) / n.exe_name).string();
  n.backup_path = (fs::path(n.backup_dir) / fs::path(exe).filename()).string();
  return n;
}

Result<void> CheckSignature(std::string_view exe, const std::string& url,
                            const std::vector<uint8_t>& key) {
  auto sig = internal::DownloadForBytes(url, 90s, TrustBuiltIn());
  if (!sig) return Unexpected(Wrap(sig.error(), "signature download failed"));
  return Verify(exe, *sig, key);
}

Error NoKey() { return Error("update error: no upgrade public key is set"); }

}  // namespace

Result<void> SetCorePublicKey(std::string_view key) {
  std::vector<uint8_t> raw;
  if (!key.empty()) {
    if (sodium_init() < 0) return Unexpected(Error("crypto unavailable"));
    auto k = DecodeBinary(key, crypto_sign_PUBLICKEYBYTES);
    // Raw bytes are not a setting's form; only hex or Base64 text is.
    if (!k || key.size() == crypto_sign_PUBLICKEYBYTES)
      return Unexpected(Error("invalid upgrade public key"));
    raw = std::move(*k);
  }
  std::lock_guard l(g_mu);
  g_public_key = std::move(raw);
  return {};
}

void SetStandalone(bool on) { g_standalone.store(on); }

void SetChannelBase(std::string_view channel, std::string base) {
  std::lock_guard l(g_mu);
  g_bases[std::string(channel)] = std::move(base);
}

std::string ChannelBase(std::string_view channel) {
  std::lock_guard l(g_mu);
  auto it = g_bases.find(channel);
  return it == g_bases.end() ? std::string() : it->second;
}

std::string CoreExecutableName() {
  return fmt::format("pandro-{}-{}-{}", constant::BuildOS(), constant::BuildArch(),
                     constant::BuildArchVariant());
}

CoreUpdater& DefaultCoreUpdater() {
  static CoreUpdater u;
  return u;
}

Result<void> CoreUpdater::Update(const std::string& exe_path, std::string_view channel,
                                 bool force) {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(exe_path.c_str(), &st) != 0) {
    return Unexpected(
        Wrap(Error::FromErrno(errno), fmt::format("check currentExePath {}", Quote(exe_path))));
  }
  if (!g_standalone.load())
    return Unexpected(Error("update error: the embedded core cannot replace itself"));
  const auto key = PublicKey();
  if (key.empty()) return Unexpected(NoKey());
  if (sodium_init() < 0) return Unexpected(Error("update error: crypto unavailable"));

  const std::string base = ChannelBase(PickChannel(channel));
  auto latest = GetLatestVersion(base);
  if (!latest) return Unexpected(Wrap(latest.error(), "get latest version"));
  log::Infoln("current version {}, latest version {}", constant::CoreVersionText, *latest);
  if (*latest == constant::CoreVersionText && !force) return Unexpected(AlreadyLatest());

  const Names n = MakeNames(exe_path, base, *latest);
  auto run = [&]() -> Result<void> {
    log::Infoln("updater: updating using url: {}", n.package_url);
    log::Infoln("updateExeName: {}", n.exe_name);
    if (auto r = Download(n.work_dir, n.package_path, n.package_url); !r)
      return Unexpected(Wrap(r.error(), "downloading"));
    if (auto r = Unpack(n.work_dir, n.package_path, st.st_mode & 07777); !r)
      return Unexpected(Wrap(r.error(), "unpacking"));
    auto exe = internal::ReadWholeFile(n.new_exe_path);
    if (!exe) {
      return Unexpected(
          Wrap(Wrap(exe.error(), fmt::format("os.Open({})", n.new_exe_path)), "verifying"));
    }
    if (auto r = CheckSignature(*exe, n.signature_url, key); !r)
      return Unexpected(Wrap(r.error(), "verifying"));
    log::Infoln("updater: backing up current ExecFile:{} to {}", exe_path, n.backup_path);
    (void)::mkdir(n.backup_dir.c_str(), 0755);
    if (auto r = CopyFile(exe_path, n.backup_path); !r)
      return Unexpected(Wrap(r.error(), "backuping"));
    // What is installed is exactly the bytes whose signature was checked.
    if (auto r = Install(*exe, n.new_exe_path, exe_path, st.st_mode & 07777); !r)
      return Unexpected(Wrap(r.error(), "replacing"));
    return {};
  };
  auto res = run();
  std::error_code ec;
  fs::remove_all(n.work_dir, ec);
  if (!res) {
    log::Errorln("updater: failed: {}", res.error().Message());
  } else {
    log::Infoln("updater: finished");
  }
  return res;
}

Result<CoreUpdater::Release> CoreUpdater::Fetch(std::string_view channel, bool force) {
  std::lock_guard lock(mu_);
  const auto key = PublicKey();
  if (key.empty()) return Unexpected(NoKey());
  if (sodium_init() < 0) return Unexpected(Error("update error: crypto unavailable"));
  const std::string base = ChannelBase(PickChannel(channel));
  auto latest = GetLatestVersion(base);
  if (!latest) return Unexpected(Wrap(latest.error(), "get latest version"));
  log::Infoln("current version {}, latest version {}", constant::CoreVersionText, *latest);
  if (*latest == constant::CoreVersionText && !force) return Unexpected(AlreadyLatest());

  const Names n = MakeNames("/", base, *latest);
  auto pkg = DownloadPackage(n.package_url);
  if (!pkg) return Unexpected(Wrap(pkg.error(), "downloading"));
  Release rel;
  std::string name;
  auto g = internal::Gunzip(
      *pkg, kMaxExecutableSize, &name, [&](std::string_view piece) -> Result<void> {
        rel.executable.insert(rel.executable.end(), piece.begin(), piece.end());
        return {};
      });
  if (!g) return Unexpected(Wrap(Wrap(g.error(), ".gz unpack failed"), "unpacking"));
  auto sig = internal::DownloadForBytes(n.signature_url, 90s, TrustBuiltIn());
  if (!sig) return Unexpected(Wrap(Wrap(sig.error(), "signature download failed"), "verifying"));
  std::string_view exe(reinterpret_cast<const char*>(rel.executable.data()), rel.executable.size());
  if (auto v = Verify(exe, *sig, key); !v) return Unexpected(Wrap(v.error(), "verifying"));
  auto raw = DecodeBinary(*sig, crypto_sign_BYTES);
  rel.signature = std::move(*raw);
  return rel;
}

}  // namespace quarl::updater
