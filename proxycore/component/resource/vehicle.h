// Where a provider's content comes from: a local file, or a URL downloaded
// (conditionally, by ETag) into a local copy. Both store content with
// SafeWrite, which never leaves a half-written file behind.
//
//   auto v = std::make_shared<resource::HTTPVehicle>(url, path, "", header, 20s, 1 << 20);
//   v->SetInRead([](const http::Response& r) { info = r.Get("subscription-userinfo"); });
//   auto content = co_await v->Read(ctx, previous_hash);   // empty bytes on 304
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "proxycore/component/http/http.h"
#include "proxycore/component/profile/cachefile/cachefile.h"
#include "proxycore/constant/provider/provider.h"

namespace quarl::resource {

using constant::provider::Vehicle;
using constant::provider::VehiclePtr;
using constant::provider::VehicleType;

// Writes `content` to `path` through a temporary file in the same folder
// (mode 0600, flushed to disk, then renamed over `path`), so readers and a
// crash see either the old or the new content. Missing parent folders are
// created with mode 0755.
Result<void> SafeWrite(const std::string& path, std::span<const uint8_t> content);

// Where a provider entry says its content lives.
struct VehicleSettings {
  std::string type;  // "file" or "http"
  std::string path;
  std::string url;
  std::string proxy;
  http::Header header;
  int64_t size_limit = 0;
};

// The vehicle for a "file" or "http" entry; nullptr for any other type, which
// the caller judges. Paths resolve against the home folder and must be safe
// paths; an "http" entry without a path keeps its copy in `hash_folder`
// under a name made from the URL's hash.
Result<VehiclePtr> NewVehicle(const VehicleSettings& s, std::string_view hash_folder);

// The engine-wide ETag switch (off until a configuration is applied).
void SetETag(bool on);
bool ETag();

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  boost::asio::awaitable<Result<Content>> Read(ContextPtr ctx, utils::HashType known) override;
  VehicleType Type() const override { return VehicleType::kFile; }
  std::string Url() const override { return "file://" + path_; }
  Result<void> Write(std::span<const uint8_t> content) override;

 private:
  Result<Content> ReadNow() const;
  std::string path_;
};

class HTTPVehicle final : public Vehicle {
 public:
  using InRead = std::function<void(const http::Response&)>;
  // `size_limit` <= 0: no limit. A longer body fails the download.
  HTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
              std::chrono::nanoseconds timeout, int64_t size_limit);

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // 2xx: the body and its hash. 304 to a conditional request: no bytes and
  // `known`. Anything else fails with the status text ("404 Not Found").
  boost::asio::awaitable<Result<Content>> Read(ContextPtr ctx, utils::HashType known) override;
  VehicleType Type() const override { return VehicleType::kHTTP; }
  std::string Url() const override { return url_; }
  Result<void> Write(std::span<const uint8_t> content) override;

  // Called with every response, whatever its status, before it is judged.
  void SetInRead(InRead hook) { in_read_ = std::move(hook); }
  // The cache file that keeps ETags; the process-wide one unless set (tests).
  void SetCacheFile(std::shared_ptr<cachefile::CacheFile> cache) { cache_ = std::move(cache); }

 private:
  std::shared_ptr<cachefile::CacheFile> Cache();
  std::vector<http::Option> Options() const;
  boost::asio::awaitable<Result<Content>> ReadImpl(ContextPtr ctx, std::string known_hex);
  bool Conditional(const std::string& known_hex, http::Header& header);
  Result<Content> Judge(const http::Response& resp, bool conditional, const std::string& known_hex);

  std::string url_;
  std::string path_;
  std::string proxy_;
  http::Header header_;
  std::chrono::nanoseconds timeout_;
  int64_t size_limit_;
  InRead in_read_;
  std::shared_ptr<cachefile::CacheFile> cache_;
};

}  // namespace quarl::resource
