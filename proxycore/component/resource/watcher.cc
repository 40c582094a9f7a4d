#include "proxycore/component/resource/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quarl::resource {

FileWatcher::FileWatcher(std::string path, std::function<void()> on_change,
                         std::chrono::milliseconds settle)
    : path_(std::move(path)), on_change_(std::move(on_change)), settle_(settle) {}

FileWatcher::~FileWatcher() { Close(); }

Result<void> FileWatcher::Start() {
  if (thread_.joinable()) return {};
  std::filesystem::path p(path_);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return Unexpected(Wrap(Error::FromErrno(errno), "inotify"));
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    int e = errno;
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return Unexpected(Wrap(Error::FromErrno(e), "eventfd"));
  }
  constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY;
  if (inotify_add_watch(inotify_fd_, dir.c_str(), kMask) < 0) {
    int e = errno;
    ::close(inotify_fd_);
    ::close(stop_fd_);
    inotify_fd_ = stop_fd_ = -1;
    return Unexpected(Wrap(Error::FromErrno(e), "watch " + dir));
  }
  thread_ = std::thread([this] { Run(); });
  return {};
}

void FileWatcher::Close() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof(one));
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  inotify_fd_ = stop_fd_ = -1;
}

void FileWatcher::Run() {
  const std::string base = std::filesystem::path(path_).filename().string();
  bool pending = false;
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int timeout = pending ? static_cast<int>(settle_.count()) : -1;
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (r == 0) {  // quiet for the settling delay
      pending = false;
      on_change_();
      continue;
    }
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buf, sizeof(buf));
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && base == ev->name) pending = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
}

}  // namespace quarl::resource
