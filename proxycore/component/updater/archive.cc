#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "proxycore/component/updater/internal.h"

namespace quarl::updater::internal {

Result<void> Gunzip(std::string_view in, size_t limit, std::string* name,
                    const std::function<Result<void>(std::string_view)>& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Unexpected(Error("gzip: init failed"));
  gz_header hdr{};
  unsigned char name_buf[1024] = {};
  hdr.name = name_buf;
  hdr.name_max = sizeof(name_buf) - 1;
  inflateGetHeader(&zs, &hdr);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  size_t total = 0;
  int rc = Z_OK;
  Result<void> res;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      res = Unexpected(Error(rc == Z_BUF_ERROR
                                 ? "gzip: unexpected EOF"
                                 : std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data")));
      break;
    }
    size_t n = sizeof(buf) - zs.avail_out;
    total += n;
    if (total > limit) {
      res = Unexpected(Error("gzip: output exceeds " + std::to_string(limit) + " bytes"));
      break;
    }
    if (n > 0) {
      res = out(std::string_view(buf, n));
      if (!res) break;
    }
  }
  if (name) *name = hdr.done == 1 && hdr.name ? reinterpret_cast<char*>(name_buf) : "";
  inflateEnd(&zs);
  return res;
}

Result<std::unique_ptr<ArchiveReader>> ArchiveReader::Open(std::string_view data, Kind kind) {
  std::unique_ptr<ArchiveReader> r(new ArchiveReader());
  r->a_ = archive_read_new();
  if (!r->a_) return Unexpected(Error("archive: out of memory"));
  if (kind == Kind::kZip) {
    archive_read_support_format_zip(r->a_);
  } else {
    archive_read_support_filter_gzip(r->a_);
    archive_read_support_format_tar(r->a_);
  }
  if (archive_read_open_memory(r->a_, data.data(), data.size()) != ARCHIVE_OK) {
    return Unexpected(
        Error(archive_error_string(r->a_) ? archive_error_string(r->a_) : "archive: cannot open"));
  }
  return r;
}

ArchiveReader::~ArchiveReader() {
  if (a_) archive_read_free(a_);
}

Result<bool> ArchiveReader::Next(Entry& e) {
  struct archive_entry* ae = nullptr;
  int rc = archive_read_next_header(a_, &ae);
  if (rc == ARCHIVE_EOF) return false;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    const char* msg = archive_error_string(a_);
    return Unexpected(Error(msg ? msg : "archive: invalid entry"));
  }
  const char* name = archive_entry_pathname(ae);
  if (!name) name = archive_entry_pathname_utf8(ae);
  e.name = name ? name : "";
  e.perm = archive_entry_perm(ae) & 0777;
  if (archive_entry_hardlink(ae) != nullptr) {
    e.type = Type::kHardlink;
  } else {
    switch (archive_entry_filetype(ae)) {
      case AE_IFREG:
        e.type = Type::kFile;
        break;
      case AE_IFDIR:
        e.type = Type::kDir;
        break;
      case AE_IFLNK:
        e.type = Type::kSymlink;
        break;
      default:
        e.type = Type::kOther;
        break;
    }
  }
  return true;
}

Result<void> ArchiveReader::CopyTo(int fd) {
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a_, buf, sizeof(buf));
    if (n == 0) return {};
    if (n < 0) {
      const char* msg = archive_error_string(a_);
      return Unexpected(Error(msg ? msg : "archive: read failed"));
    }
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Error::FromErrno(errno));
      }
      off += static_cast<size_t>(w);
    }
  }
}

}  // namespace quarl::updater::internal
