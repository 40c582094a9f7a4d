#include "proxycore/component/ech/echparser/echparser.h"

#include <fmt/format.h>

namespace quarl::ech::echparser {
namespace {

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}
  bool Empty() const { return in_.empty(); }
  bool U8(uint8_t& v) {
    if (in_.empty()) return false;
    v = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (in_.size() < 2) return false;
    v = static_cast<uint16_t>(in_[0] << 8 | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  bool Prefixed(int width, std::span<const uint8_t>& out) {
    size_t n = 0;
    if (width == 1) {
      uint8_t v;
      if (!U8(v)) return false;
      n = v;
    } else {
      uint16_t v;
      if (!U16(v)) return false;
      n = v;
    }
    if (in_.size() < n) return false;
    out = in_.first(n);
    in_ = in_.subspan(n);
    return true;
  }

 private:
  std::span<const uint8_t> in_;
};

std::unexpected<EchConfigErr> Bad(const char* field) {
  return std::unexpected<EchConfigErr>(EchConfigErr{field});
}

}  // namespace

std::string EchConfigErr::Error() const {
  if (field.empty()) return "tls: malformed ECHConfig";
  return fmt::format("tls: malformed ECHConfig, invalid {} field", field);
}

std::expected<std::pair<bool, ECHConfig>, EchConfigErr> ParseECHConfig(
    std::span<const uint8_t> data) {
  ECHConfig c;
  Cursor head(data);
  if (!head.U16(c.Version)) return Bad("version");
  if (!head.U16(c.Length)) return Bad("length");
  if (data.size() < static_cast<size_t>(c.Length) + 4) return Bad("length");
  auto rec = data.first(static_cast<size_t>(c.Length) + 4);
  if (c.Version != kVersion) return std::pair{true, ECHConfig{}};
  c.raw.assign(rec.begin(), rec.end());

  Cursor r(rec.subspan(4));
  std::span<const uint8_t> b;
  if (!r.U8(c.ConfigID)) return Bad("config_id");
  if (!r.U16(c.KemID)) return Bad("kem_id");
  if (!r.Prefixed(2, b)) return Bad("public_key");
  c.PublicKey.assign(b.begin(), b.end());
  if (!r.Prefixed(2, b)) return Bad("cipher_suites");
  for (Cursor s(b); !s.Empty();) {
    ECHCipher cs;
    if (!s.U16(cs.KDFID)) return Bad("cipher_suites kdf_id");
    if (!s.U16(cs.AEADID)) return Bad("cipher_suites aead_id");
    c.SymmetricCipherSuite.push_back(cs);
  }
  if (!r.U8(c.MaxNameLength)) return Bad("maximum_name_length");
  if (!r.Prefixed(1, b)) return Bad("public_name");
  c.PublicName.assign(b.begin(), b.end());
  if (!r.Prefixed(2, b)) return Bad("extensions");
  for (Cursor e(b); !e.Empty();) {
    ECHExtension x;
    std::span<const uint8_t> d;
    if (!e.U16(x.Type)) return Bad("extensions type");
    if (!e.Prefixed(2, d)) return Bad("extensions data");
    x.Data.assign(d.begin(), d.end());
    c.Extensions.push_back(std::move(x));
  }
  return std::pair{false, std::move(c)};
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  if (data.size() < 2 ||
      static_cast<uint16_t>(data[0] << 8 | data[1]) != static_cast<uint16_t>(data.size() - 2)) {
    return Unexpected(Error("tls: malformed ECHConfigList"));
  }
  std::vector<ECHConfig> out;
  auto rest = data.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return Unexpected(Error("tls: malformed ECHConfig"));
    size_t len = static_cast<size_t>(rest[2] << 8 | rest[3]);
    auto r = ParseECHConfig(rest);
    if (!r) return Unexpected(Error(r.error().Error()));
    rest = rest.subspan(len + 4);  // ParseECHConfig checked that the record fits
    if (!r->first) out.push_back(std::move(r->second));
  }
  return out;
}

}  // namespace quarl::ech::echparser
