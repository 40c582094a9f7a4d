// Helpers shared by the updaters.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/resource/fetcher.h"

struct archive;

namespace quarl::updater::internal {

using resource::DownloadForBytes;

// Writes `data` to `path` through a temporary file in the same folder, renamed
// over `path` once complete. The folder is not created.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace quarl::updater::internal

namespace quarl::updater::internal {

// Inflates a gzip stream (RFC 1952), handing out the output in pieces. `name`
// receives the file name recorded in the header ("" when none). The output
// stops with an error once it would pass `limit` bytes.
Result<void> Gunzip(std::string_view in, size_t limit, std::string* name,
                    const std::function<Result<void>(std::string_view)>& out);

// Sequential reader over a zip or tar.gz archive held in memory.
class ArchiveReader {
 public:
  enum class Kind { kZip, kTarGz };
  enum class Type { kFile, kDir, kSymlink, kHardlink, kOther };
  struct Entry {
    std::string name;
    Type type = Type::kOther;
    mode_t perm = 0;
  };
  static Result<std::unique_ptr<ArchiveReader>> Open(std::string_view data, Kind kind);
  ~ArchiveReader();
  // False at the end of the archive.
  Result<bool> Next(Entry& e);
  // Copies the current entry's content into `fd`.
  Result<void> CopyTo(int fd);

 private:
  ArchiveReader() = default;
  struct archive* a_ = nullptr;
};

}  // namespace quarl::updater::internal
