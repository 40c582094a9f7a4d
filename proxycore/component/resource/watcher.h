// Reports writes and re-creations of one file, once the events for it have
// been quiet for a settling delay (editors and SafeWrite produce bursts).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "proxycore/common/error/error.h"

namespace quarl::resource {

class FileWatcher {
 public:
  FileWatcher(std::string path, std::function<void()> on_change,
              std::chrono::milliseconds settle = std::chrono::milliseconds(100));
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches the file's folder; fails when the folder cannot be watched.
  Result<void> Start();
  // Stops the watcher and waits for a running callback to return; call it
  // from outside the callback.
  void Close();

 private:
  void Run();

  std::string path_;
  std::function<void()> on_change_;
  std::chrono::milliseconds settle_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace quarl::resource
