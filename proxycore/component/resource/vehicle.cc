#include "proxycore/component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "proxycore/common/path/path.h"

namespace quarl::resource {

namespace {

std::atomic<bool> g_etag{false};

Result<void> WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Wrap(Error::FromErrno(errno ? errno : ENOENT), "open " + path));
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Unexpected(Error("read " + path + " failed"));
  return out;
}

}  // namespace

void SetETag(bool on) { g_etag.store(on, std::memory_order_relaxed); }
bool ETag() { return g_etag.load(std::memory_order_relaxed); }

Result<void> SafeWrite(const std::string& path, std::span<const uint8_t> content) {
  namespace fs = std::filesystem;
  fs::path p(path);
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::exists(dir, ec) && !ec) {
    fs::create_directories(dir, ec);
    if (ec) return Unexpected(Wrap(Error::FromErrorCode(ec), "create " + dir.string()));
    fs::permissions(dir, fs::perms(0755), ec);
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = fmt::format("{}/.{}.{:016x}.tmp", dir.string(), p.filename().string(), rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Wrap(Error::FromErrno(errno), "create temporary file"));
  auto fail = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Unexpected(Wrap(e, "write " + path));
  };
  if (auto w = WriteAll(fd, content); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(Error::FromErrno(errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Wrap(Error::FromErrno(e), "write " + path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Wrap(Error::FromErrno(e), "rename into " + path));
  }
  // Make the rename itself durable.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<Vehicle::Content> FileVehicle::ReadNow() const {
  auto bytes = ReadFile(path_);
  if (!bytes) return Unexpected(bytes.error());
  Content c;
  c.hash = utils::MakeHash(*bytes);
  c.bytes = std::move(*bytes);
  return c;
}

boost::asio::awaitable<Result<Vehicle::Content>> FileVehicle::Read(ContextPtr, utils::HashType) {
  return [](const FileVehicle* self) -> boost::asio::awaitable<Result<Content>> {
    co_return self->ReadNow();
  }(this);
}

Result<VehiclePtr> NewVehicle(const VehicleSettings& s, std::string_view hash_folder) {
  auto& paths = constant::Path();
  auto checked = [&](const std::string& p) -> Result<std::string> {
    std::string abs = paths.Resolve(p);
    if (!paths.IsSafePath(abs)) return Unexpected(paths.ErrNotSafePath(abs));
    return abs;
  };
  if (s.type == "file") {
    auto p = checked(s.path);
    if (!p) return Unexpected(p.error());
    return std::make_shared<FileVehicle>(*p);
  }
  if (s.type == "http") {
    std::string path = paths.GetPathByHash(hash_folder, s.url);
    if (!s.path.empty()) {
      auto p = checked(s.path);
      if (!p) return Unexpected(p.error());
      path = *p;
    }
    return std::make_shared<HTTPVehicle>(s.url, path, s.proxy, s.header, std::chrono::seconds(20),
                                         s.size_limit);
  }
  return VehiclePtr{};
}

Result<void> FileVehicle::Write(std::span<const uint8_t> content) {
  return SafeWrite(path_, content);
}

HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
                         std::chrono::nanoseconds timeout, int64_t size_limit)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      timeout_(timeout),
      size_limit_(size_limit) {}

std::shared_ptr<cachefile::CacheFile> HTTPVehicle::Cache() { return cache_ ? cache_ : cachefile::Cache(); }

Result<void> HTTPVehicle::Write(std::span<const uint8_t> content) {
  return SafeWrite(path_, content);
}

// g++ 12 cannot place the array behind a braced list in a coroutine frame,
// so the coroutine below leaves such work to these helpers.
std::vector<http::Option> HTTPVehicle::Options() const {
  return {http::WithSpecialProxy(proxy_), http::WithBodyLimit(size_limit_ > 0 ? size_limit_ : 0)};
}

bool HTTPVehicle::Conditional(const std::string& known_hex, http::Header& header) {
  utils::HashType known;
  (void)known.UnmarshalText(known_hex);
  if (!ETag() || !known.IsValid()) return false;
  auto rec = Cache()->GetETagWithHash(url_);
  if (!rec.Hash.Equal(known) || rec.ETag.empty()) return false;
  header["If-None-Match"] = {rec.ETag};
  return true;
}

Result<Vehicle::Content> HTTPVehicle::Judge(const http::Response& resp, bool conditional,
                                            const std::string& known_hex) {
  utils::HashType known;
  (void)known.UnmarshalText(known_hex);
  int code = resp.StatusCode;
  if (code >= 200 && code <= 299) {
    Content c;
    c.bytes.assign(resp.Body.begin(), resp.Body.end());
    c.hash = utils::MakeHash(c.bytes);
    if (ETag()) {
      Cache()->SetETagWithHash(url_, {c.hash, resp.Get("ETag"), std::chrono::system_clock::now()});
    }
    return c;
  }
  if (code == 304 && conditional) {
    Content unchanged;
    unchanged.hash = known;
    return unchanged;
  }
  return Unexpected(Error(resp.Status));
}

boost::asio::awaitable<Result<Vehicle::Content>> HTTPVehicle::Read(ContextPtr ctx,
                                                                  utils::HashType known) {
  return ReadImpl(std::move(ctx), known.String());
}

boost::asio::awaitable<Result<Vehicle::Content>> HTTPVehicle::ReadImpl(ContextPtr ctx,
                                                                      std::string known_hex) {
  auto timed = WithTimeout(ctx, timeout_);
  ContextPtr rctx = timed.first;
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  };
  Release release{timed.second};

  http::Header header = header_;
  const bool conditional = Conditional(known_hex, header);
  auto resp = co_await http::HttpRequest(rctx, url_, "GET", &header, std::string(), Options());
  if (!resp) co_return Unexpected(resp.error());
  if (in_read_) in_read_(*resp);
  co_return Judge(*resp, conditional, known_hex);
}

}  // namespace quarl::resource
