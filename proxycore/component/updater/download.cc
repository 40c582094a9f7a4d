#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/component/resource/fetcher.h"
#include "proxycore/component/updater/internal.h"

namespace quarl::updater::internal {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<http::Response>> Get(std::string url, std::chrono::nanoseconds timeout,
                                            std::vector<http::Option> options) {
  auto [ctx, cancel] = Context::WithTimeout(Background(), timeout);
  auto resp = co_await http::HttpRequest(ctx, std::move(url), "GET", nullptr, std::string(),
                                         std::move(options));
  cancel();
  co_return resp;
}

}  // namespace

Result<std::string> DownloadForBytes(const std::string& url, std::chrono::nanoseconds timeout,
                                     std::vector<http::Option> options) {
  auto fut = asio::co_spawn(resource::DefaultExecutor(), Get(url, timeout, std::move(options)),
                            asio::use_future);
  auto resp = fut.get();
  if (!resp) return Unexpected(resp.error());
  // An error page must never be taken for the file that was asked for.
  if (resp->StatusCode / 100 != 2) {
    return Unexpected(
        Error(resp->Status.empty() ? std::to_string(resp->StatusCode) : resp->Status));
  }
  return std::move(resp->Body);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Unexpected(Error::FromErrno(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Unexpected(Error::FromErrno(err));
  };
  if (::fchmod(fd, mode) != 0) return fail(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Error::FromErrno(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Error::FromErrno(err));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Error::FromErrno(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Unexpected(Error("read " + path + " failed"));
  return ss.str();
}

}  // namespace quarl::updater::internal
