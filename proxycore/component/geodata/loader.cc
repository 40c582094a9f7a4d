#include "proxycore/component/geodata/loader.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "proxycore/common/alloc/alloc.h"
#include "proxycore/common/path/path.h"
#include "proxycore/log/log.h"

namespace quarl::geodata {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

const Error kProtoError = Error::Sentinel("proto: cannot parse invalid wire-format data");

Result<std::string> ReadFile(std::string_view file) {
  std::string path = constant::Path().Resolve(file);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Unexpected(Errorf("failed to open file: {}, base error: open {}: {}", file, path,
                             std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Unexpected(Errorf("failed to open file: {}, base error: read error", file));
  return std::move(ss).str();
}

template <class List>
Result<List> ParseList(std::string_view bytes) {
  List l;
  if (!l.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Unexpected(kProtoError);
  }
  return l;
}

class StandardLoader : public LoaderImplementation {
 public:
  Result<router::CIDRs> LoadIPByBytes(std::string_view bytes, std::string_view code) override {
    auto l = ParseList<router::pb::GeoIPList>(bytes);
    if (!l) return Unexpected(l.error());
    for (const auto& e : l->entry()) {
      if (EqualFold(e.country_code(), code)) return router::CIDRs(e.cidr().begin(), e.cidr().end());
    }
    return Unexpected(Errorf("country {} not found", code));
  }
  Result<router::CIDRs> LoadIPByPath(std::string_view file, std::string_view code) override {
    auto b = ReadFile(file);
    if (!b) return Unexpected(b.error());
    return LoadIPByBytes(*b, code);
  }
  Result<router::Domains> LoadSiteByBytes(std::string_view bytes, std::string_view list) override {
    auto l = ParseList<router::pb::GeoSiteList>(bytes);
    if (!l) return Unexpected(l.error());
    for (const auto& e : l->entry()) {
      if (EqualFold(e.country_code(), list)) {
        return router::Domains(e.domain().begin(), e.domain().end());
      }
    }
    return Unexpected(Errorf("list {} not found", list));
  }
  Result<router::Domains> LoadSiteByPath(std::string_view file, std::string_view list) override {
    auto b = ReadFile(file);
    if (!b) return Unexpected(b.error());
    return LoadSiteByBytes(*b, list);
  }
};

// Cache of decoded entries of one kind, keyed by lower-cased "path:code".
template <class Entry, class List>
class EntryCache {
 public:
  EntryCache(const char* kind_file, const char* not_found)
      : kind_file_(kind_file), not_found_(not_found) {}

  Result<const Entry*> Unmarshal(std::string_view file, std::string_view code) {
    std::string path = constant::Path().Resolve(file);
    std::string key = Lower(path + ":" + std::string(code));
    if (auto it = cache_.find(key); it != cache_.end()) return &it->second;

    auto bytes = Decode(path, code);
    if (bytes) {
      Entry e;
      if (!e.ParseFromString(*bytes)) return Unexpected(kProtoError);
      return &(cache_[key] = std::move(e));
    }
    const Error& err = bytes.error();
    if (err.Is(ErrCodeNotFound)) {
      return Unexpected(Errorf("{} {} not found in {}", not_found_, code, file));
    }
    if (err.Is(ErrFailedToReadBytes) || err.Is(ErrFailedToReadExpectedLenBytes) ||
        err.Is(ErrInvalidGeodataFile) || err.Is(ErrInvalidGeodataVarIntLength)) {
      log::Warnln("failed to decode {} file: {}{}", kind_file_, file,
                  ", fallback to the original ReadFile method");
      auto whole = ReadFile(path);
      if (!whole) return Unexpected(whole.error());
      auto l = ParseList<List>(*whole);
      if (!l) return Unexpected(l.error());
      for (auto& e : *l->mutable_entry()) {
        if (EqualFold(e.country_code(), code)) return &(cache_[key] = std::move(e));
      }
      return Unexpected(Errorf("{} {} not found in {}", not_found_, code, file));
    }
    return Unexpected(err);
  }

 private:
  const char* kind_file_;
  const char* not_found_;
  std::unordered_map<std::string, Entry> cache_;
};

class MemConservativeLoader : public LoaderImplementation {
 public:
  Result<router::CIDRs> LoadIPByBytes(std::string_view, std::string_view) override {
    return Unexpected(Error("memConservative do not support LoadIPByBytes"));
  }
  Result<router::Domains> LoadSiteByBytes(std::string_view, std::string_view) override {
    return Unexpected(Error("memConservative do not support LoadSiteByBytes"));
  }
  Result<router::CIDRs> LoadIPByPath(std::string_view file, std::string_view code) override {
    auto e = geoip_.Unmarshal(file, code);
    Result<router::CIDRs> out =
        e ? Result<router::CIDRs>(router::CIDRs((*e)->cidr().begin(), (*e)->cidr().end()))
          : Unexpected(Errorf("failed to decode geodata file: {}, base error: {}", file,
                              e.error().Message()));
    alloc::Release();  // hand the whole-file buffers back at once
    return out;
  }
  Result<router::Domains> LoadSiteByPath(std::string_view file, std::string_view list) override {
    auto e = geosite_.Unmarshal(file, list);
    Result<router::Domains> out =
        e ? Result<router::Domains>(router::Domains((*e)->domain().begin(), (*e)->domain().end()))
          : Unexpected(Errorf("failed to decode geodata file: {}, base error: {}", file,
                              e.error().Message()));
    alloc::Release();
    return out;
  }

 private:
  EntryCache<router::pb::GeoIP, router::pb::GeoIPList> geoip_{"geoip", "country code"};
  EntryCache<router::pb::GeoSite, router::pb::GeoSiteList> geosite_{"geosite", "list"};
};

}  // namespace

std::unique_ptr<LoaderImplementation> NewStandardLoader() {
  return std::make_unique<StandardLoader>();
}
std::unique_ptr<LoaderImplementation> NewMemConservativeLoader() {
  return std::make_unique<MemConservativeLoader>();
}

Result<router::CIDRs> Loader::LoadGeoIP(std::string_view code) {
  return impl_->LoadIPByPath(constant::GeoIPFileName(), code);
}
Result<router::Domains> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(constant::GeoSiteFileName(), list);
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  if (name == "standard") return std::make_unique<Loader>(NewStandardLoader());
  if (name == "memconservative") return std::make_unique<Loader>(NewMemConservativeLoader());
  return Unexpected(Errorf("unable to locate GeoData loader {}", name));
}

Result<std::string> Decode(const std::string& path, std::string_view code) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return Unexpected(Errorf("failed to open file: {}, base error: open {}: {}", path, path,
                             std::strerror(errno)));
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  if (std::fseek(f, 0, SEEK_END) != 0) return Unexpected(ErrFailedToReadBytes);
  const uint64_t size = static_cast<uint64_t>(std::ftell(f));
  uint64_t pos = 0;

  int step = 1;
  uint64_t want = 1;
  bool inner = false;
  std::string varint;
  uint64_t entry_len = 0, code_len = 0, code_varint_len = 0;
  for (;;) {
    if (pos >= size) return Unexpected(ErrCodeNotFound);
    // A length beyond the end of the file can never be read; refuse it
    // before making a buffer of that size.
    if (want > size - pos) return Unexpected(ErrFailedToReadExpectedLenBytes);
    std::string buf(want, '\0');
    if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 ||
        std::fread(buf.data(), 1, want, f) != want) {
      return Unexpected(ErrFailedToReadBytes);
    }
    pos += want;
    switch (step) {
      case 1:
      case 3:
        if (static_cast<uint8_t>(buf[0]) != 0x0A) return Unexpected(ErrInvalidGeodataFile);
        want = 1;
        ++step;
        break;
      case 2:
      case 4: {
        varint.push_back(buf[0]);
        if (static_cast<uint8_t>(buf[0]) > 0x7F) {
          if (varint.size() >= 10) return Unexpected(ErrInvalidGeodataVarIntLength);
          want = 1;
          break;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < varint.size(); ++i) {
          v |= uint64_t(static_cast<uint8_t>(varint[i]) & 0x7F) << (7 * i);
        }
        size_t vlen = varint.size();
        varint.clear();
        if (!inner) {
          entry_len = v;
          inner = true;
          want = 1;
        } else {
          code_len = v;
          code_varint_len = vlen;
          inner = false;
          want = code_len;
          // An empty code has nothing to read; it never equals a wanted code.
          if (want == 0) {
            if (entry_len < 1 + code_varint_len) return Unexpected(ErrInvalidGeodataFile);
            pos += entry_len - code_varint_len - 1;
            want = 1;
            step = 1;
            break;
          }
        }
        ++step;
        break;
      }
      case 5: {
        const uint64_t header = 1 + code_varint_len + code_len;
        // An entry shorter than its own code header would move the scan
        // backwards and loop; the whole-file decode judges such a file.
        if (entry_len < header) return Unexpected(ErrInvalidGeodataFile);
        if (EqualFold(buf, code)) {
          pos -= header;
          want = entry_len;
          step = 6;
        } else {
          pos += entry_len - header;
          want = 1;
          step = 1;
        }
        break;
      }
      case 6:
        return buf;
    }
  }
}

}  // namespace quarl::geodata
