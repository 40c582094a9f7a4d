#include "proxycore/component/ruleset/prs.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <zstd.h>

namespace quarl::ruleset {
namespace {

constexpr uint8_t kMagic[4] = {'P', 'R', 'S', 0x01};

struct Decoded {
  std::string bytes;
  std::optional<Error> err;  // the decoder stopped early with this error
};

// Decompresses as much as the stream yields. A decoder error is kept rather
// than returned at once: bytes after the payload are never needed, so a
// damaged tail only matters when the reader runs out of data.
Decoded Decompress(std::span<const uint8_t> in) {
  Decoded out;
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) {
    out.err = Error("zstd: cannot create decoder");
    return out;
  }
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  size_t last = 0;
  while (ib.pos < ib.size) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(last)) {
      out.err = Errorf("zstd: {}", ZSTD_getErrorName(last));
      break;
    }
    out.bytes.append(chunk.data(), ob.pos);
    if (ob.pos == 0 && ib.pos == ib.size) break;
  }
  // Flush whatever the decoder still holds for a finished input.
  while (!out.err && last != 0) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(last)) {
      out.err = Errorf("zstd: {}", ZSTD_getErrorName(last));
      break;
    }
    out.bytes.append(chunk.data(), ob.pos);
    if (ob.pos == 0) {
      if (last != 0) out.err = ErrUnexpectedEOF;  // the stream was cut short
      break;
    }
  }
  ZSTD_freeDStream(ds);
  return out;
}

// io.ReadFull semantics: nothing left is EOF, a partial field unexpected EOF.
Result<std::span<const uint8_t>> Take(std::span<const uint8_t>& in, size_t n) {
  if (in.empty()) return Unexpected(ErrEOF);
  if (in.size() < n) return Unexpected(ErrUnexpectedEOF);
  auto head = in.first(n);
  in = in.subspan(n);
  return head;
}

int64_t BigEndian64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return static_cast<int64_t>(v);
}

void PutBigEndian64(std::string& out, int64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(uint64_t(v) >> s));
}

Result<PrsSet> Parse(std::span<const uint8_t> in, Behavior want) {
  auto magic = Take(in, 4);
  if (!magic) return Unexpected(magic.error());
  if (!std::equal(magic->begin(), magic->end(), kMagic)) return Unexpected(ErrInvalidMagic);
  auto behavior = Take(in, 1);
  if (!behavior) return Unexpected(behavior.error());
  if ((*behavior)[0] != static_cast<uint8_t>(want)) return Unexpected(ErrInvalidBehavior);
  auto count = Take(in, 8);
  if (!count) return Unexpected(count.error());
  auto extra = Take(in, 8);
  if (!extra) return Unexpected(extra.error());
  int64_t extra_len = BigEndian64(*extra);
  // A length beyond the data present can never be satisfied; refusing it
  // here also keeps a forged header from asking for a huge buffer.
  if (extra_len < 0 || static_cast<uint64_t>(extra_len) > in.size()) {
    return Unexpected(ErrLengthInvalid);
  }
  in = in.subspan(static_cast<size_t>(extra_len));

  PrsSet out;
  out.behavior = want;
  out.count = BigEndian64(*count);
  if (want == Behavior::kDomain) {
    auto set = trie::ReadDomainSetBin(in);
    if (!set) return Unexpected(set.error());
    out.domain = std::move(*set);
  } else {
    auto set = cidr::ReadIpCidrSet(in);
    if (!set) return Unexpected(set.error());
    out.cidr = std::move(*set);
  }
  return out;
}

Result<std::string> Compress(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) return Unexpected(Errorf("zstd: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::string Header(Behavior b, int64_t count, std::string_view extra) {
  std::string raw(reinterpret_cast<const char*>(kMagic), 4);
  raw.push_back(static_cast<char>(b));
  PutBigEndian64(raw, count);
  PutBigEndian64(raw, static_cast<int64_t>(extra.size()));
  raw.append(extra);
  return raw;
}

}  // namespace

Result<PrsSet> ReadPrs(std::span<const uint8_t> content, Behavior want) {
  if (want == Behavior::kClassical) return Unexpected(ErrInvalidFormat);
  Decoded d = Decompress(content);
  auto r = Parse(trie::AsBytes(d.bytes), want);
  if (!r && d.err) return Unexpected(*d.err);
  return r;
}

Result<std::string> WritePrsDomain(const trie::DomainSet* set, int64_t count,
                                   std::string_view extra) {
  if (set == nullptr) return Unexpected(ErrNilDomainSet);
  std::string raw = Header(Behavior::kDomain, count, extra);
  set->WriteBin(raw);
  return Compress(raw);
}

Result<std::string> WritePrsIpCidr(const cidr::IpCidrSet* set, int64_t count,
                                   std::string_view extra) {
  if (set == nullptr) return Unexpected(ErrNilCidrSet);
  std::string raw = Header(Behavior::kIpCidr, count, extra);
  set->WriteBin(raw);
  return Compress(raw);
}

void DumpPrs(const trie::DomainSet* set, const std::function<bool(const std::string&)>& sink) {
  if (set == nullptr) return;
  std::vector<std::string> items;
  set->Foreach([&](const std::string& p) {
    items.push_back(p);
    return true;
  });
  std::sort(items.begin(), items.end());
  for (const auto& p : items) {
    if (std::binary_search(items.begin(), items.end(), "+." + p)) continue;
    if (!sink(p)) return;
  }
}

void DumpPrs(const cidr::IpCidrSet* set, const std::function<bool(const std::string&)>& sink) {
  if (set == nullptr) return;
  set->Foreach([&](const netip::Prefix& p) { return sink(p.String()); });
}

}  // namespace quarl::ruleset
