#include "proxycore/component/mmdb/mmdb.h"

#include <maxminddb.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "proxycore/common/path/path.h"
#include "proxycore/log/log.h"

namespace quarl::mmdb {
namespace {

constexpr std::string_view kVellType = "Vell-geoip0";
constexpr std::string_view kTextCodeType = "sing-geoip";

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::optional<MMDB_entry_s> Find(MMDB_s* db, const netip::Addr& a) {
  sockaddr_storage ss{};
  if (!a.IsValid() || a.ToSockaddr(0, &ss) == 0) return std::nullopt;
  int mmdb_err = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&ss), &mmdb_err);
  if (mmdb_err != MMDB_SUCCESS || !r.found_entry) return std::nullopt;
  return r.entry;
}

std::optional<std::string> TextAt(MMDB_entry_s* e, const char* const* path) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(e, &d, path) != MMDB_SUCCESS || !d.has_data) return std::nullopt;
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(d.utf8_string, d.data_size);
}

}  // namespace

Result<std::shared_ptr<Reader>> Reader::Open(const std::string& path) {
  std::shared_ptr<Reader> r(new Reader());
  r->db_ = std::make_unique<MMDB_s>();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, r->db_.get());
  if (rc != MMDB_SUCCESS) {
    r->db_.reset();
    if (rc == MMDB_IO_ERROR || rc == MMDB_FILE_OPEN_ERROR) return Unexpected(Errorf("{}: {}", path, MMDB_strerror(rc)));
    return Unexpected(Error(MMDB_strerror(rc)));
  }
  r->type_ = r->db_->metadata.database_type ? r->db_->metadata.database_type : "";
  if (r->type_ == kVellType) {
    r->kind_ = Kind::kVellCodes;
  } else if (r->type_ == kTextCodeType) {
    r->kind_ = Kind::kTextCode;
  }
  return r;
}

Reader::~Reader() {
  if (db_) MMDB_close(db_.get());
}

std::vector<std::string> Reader::LookupCode(const netip::Addr& a) const {
  auto e = Find(db_.get(), a);
  if (!e) return {};
  switch (kind_) {
    case Kind::kCountryRecord: {
      const char* path[] = {"country", "iso_code", nullptr};
      auto code = TextAt(&*e, path);
      if (!code || code->empty()) return {};
      return {Lower(std::move(*code))};
    }
    case Kind::kTextCode: {
      const char* path[] = {nullptr};
      auto code = TextAt(&*e, path);
      if (!code || code->empty()) return {};
      return {std::move(*code)};
    }
    case Kind::kVellCodes: {
      const char* root[] = {nullptr};
      MMDB_entry_data_s d{};
      if (MMDB_aget_value(&*e, &d, root) != MMDB_SUCCESS || !d.has_data) return {};
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) return {std::string(d.utf8_string, d.data_size)};
      if (d.type != MMDB_DATA_TYPE_ARRAY) return {};
      std::vector<std::string> out;
      for (uint32_t i = 0; i < d.data_size; ++i) {
        std::string idx = std::to_string(i);
        const char* path[] = {idx.c_str(), nullptr};
        // Elements other than texts carry no code; they are skipped.
        if (auto code = TextAt(&*e, path)) out.push_back(std::move(*code));
      }
      return out;
    }
  }
  return {};
}

std::pair<std::string, std::string> Reader::LookupASN(const netip::Addr& a) const {
  if (type_ == "GeoLite2-ASN" || type_ == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    uint32_t number = 0;
    std::string org;
    if (auto e = Find(db_.get(), a)) {
      MMDB_entry_data_s d{};
      const char* num_path[] = {"autonomous_system_number", nullptr};
      if (MMDB_aget_value(&*e, &d, num_path) == MMDB_SUCCESS && d.has_data) {
        if (d.type == MMDB_DATA_TYPE_UINT32) number = d.uint32;
        if (d.type == MMDB_DATA_TYPE_UINT16) number = d.uint16;
      }
      const char* org_path[] = {"autonomous_system_organization", nullptr};
      if (auto o = TextAt(&*e, org_path)) org = std::move(*o);
    }
    return {std::to_string(number), org};
  }
  if (type_ == "ipinfo generic_asn_free.mmdb") {
    std::string asn, name;
    if (auto e = Find(db_.get(), a)) {
      const char* asn_path[] = {"asn", nullptr};
      const char* name_path[] = {"name", nullptr};
      if (auto v = TextAt(&*e, asn_path)) asn = std::move(*v);
      if (auto v = TextAt(&*e, name_path)) name = std::move(*v);
    }
    // Drop the "AS" prefix; a text too short to carry one is kept as it is.
    if (asn.size() >= 2) asn.erase(0, 2);
    return {asn, name};
  }
  log::Warnln("Unsupported ASN type: {}", type_);
  return {"", ""};
}

bool Verify(const std::string& path) { return Reader::Open(path).has_value(); }

// libmaxminddb opens only files: the bytes go into an anonymous in-memory
// file so that nothing on disk is touched before they pass.
Result<void> VerifyBytes(std::string_view bytes) {
  int fd = ::memfd_create("mmdb-check", MFD_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(Error::FromErrno(err));
    }
    off += static_cast<size_t>(n);
  }
  auto r = Reader::Open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);  // the reader keeps its own mapping until it is dropped
  if (!r) return Unexpected(r.error());
  return {};
}

namespace {

// A resettable once: the first caller opens, concurrent callers wait for it,
// and the outcome (reader or error) stays until Reset.
class Instance {
 public:
  Instance(std::string (*path)(), const char* load_msg, const char* fail_msg)
      : path_(path), load_msg_(load_msg), fail_msg_(fail_msg) {}

  Result<std::shared_ptr<const Reader>> Get() {
    std::lock_guard lk(mu_);
    if (!done_) {
      std::string p = path_();
      log::Infoln("{} {}", load_msg_, p);
      auto r = Reader::Open(p);
      if (r) {
        value_ = std::move(*r);
      } else {
        err_ = r.error();
        log::Errorln("{} {}", fail_msg_, err_->Message());
      }
      done_ = true;
    }
    if (value_) return value_;
    return Unexpected(*err_);
  }

  void Reset() {
    std::lock_guard lk(mu_);
    done_ = false;
    value_.reset();
    err_.reset();
  }

 private:
  std::string (*path_)();
  const char* load_msg_;
  const char* fail_msg_;
  std::mutex mu_;
  bool done_ = false;
  std::shared_ptr<const Reader> value_;
  std::optional<Error> err_;
};

Instance& IPOnce() {
  static Instance i(+[] { return constant::Path().MMDB(); }, "Load MMDB file:", "Can't load MMDB:");
  return i;
}
Instance& ASNOnce() {
  static Instance i(+[] { return constant::Path().ASN(); }, "Load ASN file:", "Can't load ASN:");
  return i;
}

}  // namespace

Result<std::shared_ptr<const Reader>> IPInstance() { return IPOnce().Get(); }
Result<std::shared_ptr<const Reader>> ASNInstance() { return ASNOnce().Get(); }
void ReloadIP() { IPOnce().Reset(); }
void ReloadASN() { ASNOnce().Reset(); }

std::vector<std::string> LookupCode(const netip::Addr& a) {
  auto r = IPInstance();
  return r ? (*r)->LookupCode(a) : std::vector<std::string>{};
}

std::pair<std::string, std::string> LookupASN(const netip::Addr& a) {
  auto r = ASNInstance();
  return r ? (*r)->LookupASN(a) : std::pair<std::string, std::string>{};
}

}  // namespace quarl::mmdb
