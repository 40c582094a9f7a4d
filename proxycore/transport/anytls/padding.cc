#include "proxycore/transport/anytls/padding.h"

#include <algorithm>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/utils/utils.h"

namespace quarl::anytls {

namespace {

// Uniform in [0, n) from the system's secure random source.
uint64_t RandomBelow(uint64_t n) {
  // Rejecting the top partial range keeps every value equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r;
    crypto::RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
    if (r < limit) return r % n;
  }
}

constexpr uint8_t kFillerHeaderLen = 7;

void AppendFillerHeader(std::vector<uint8_t>& out, uint16_t len) {
  // command 0 (filler), stream id 0, big-endian length
  out.insert(out.end(), {0, 0, 0, 0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
}

}  // namespace

const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

PaddingFactoryPtr NewPaddingFactory(std::span<const uint8_t> raw) {
  auto f = std::make_shared<PaddingFactory>();
  f->RawScheme.assign(raw.begin(), raw.end());
  f->Md5 = utils::Md5Hex({reinterpret_cast<const char*>(raw.data()), raw.size()});
  f->scheme = StringMapFromBytes(raw);
  if (f->scheme.empty()) return nullptr;
  auto it = f->scheme.find("stop");
  if (it == f->scheme.end()) return nullptr;
  // Stored as 32 bits, as a wider or negative value wraps.
  int64_t stop = 0;
  if (!ParseInt64(it->second, stop)) return nullptr;
  f->Stop = static_cast<uint32_t>(stop);
  return f;
}

PaddingFactoryPtr NewPaddingFactory(std::string_view raw) {
  return NewPaddingFactory(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

bool UpdatePaddingScheme(std::span<const uint8_t> raw, PaddingSlot& slot) {
  auto f = NewPaddingFactory(raw);
  if (!f) return false;
  slot.Store(std::move(f));
  return true;
}

PaddingFactoryPtr DefaultPaddingFactory() {
  static const PaddingFactoryPtr f = NewPaddingFactory(kDefaultPaddingScheme);
  return f;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> out;
  auto it = scheme.find(std::to_string(pkt));
  if (it == scheme.end()) return out;
  std::string_view v = it->second;
  for (;;) {
    size_t comma = v.find(',');
    std::string_view entry = v.substr(0, comma);
    size_t dash = entry.find('-');
    int64_t a = 0, b = 0;
    // "-5-10" has two dashes and so is no range.
    if (dash != std::string_view::npos && entry.find('-', dash + 1) == std::string_view::npos &&
        ParseInt64(entry.substr(0, dash), a) && ParseInt64(entry.substr(dash + 1), b)) {
      int64_t lo = std::min(a, b), hi = std::max(a, b);
      if (lo > 0) {
        out.push_back(lo == hi ? lo
                               : lo + static_cast<int64_t>(RandomBelow(static_cast<uint64_t>(hi - lo))));
      }
    } else if (entry == "c") {
      out.push_back(kCheckMark);
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

asio::awaitable<Result<size_t>> WriteShaped(const RecordWriter& write, std::atomic<uint32_t>& pkt_counter,
                                            const PaddingSlot& slot, std::atomic<bool>& send_padding,
                                            std::span<const uint8_t> b) {
  const uint32_t pkt = ++pkt_counter;
  const PaddingFactoryPtr f = slot.Load();
  if (pkt >= f->Stop) {
    send_padding = false;
    co_return co_await write(b);
  }
  size_t written = 0;
  for (int64_t size : f->GenerateRecordPayloadSizes(pkt)) {
    if (size == kCheckMark) {
      if (b.empty()) break;
      continue;
    }
    const size_t l = static_cast<size_t>(std::min(size, kMaxRecordSize));
    if (l < b.size()) {
      if (auto w = co_await write(b.first(l)); !w) co_return Unexpected(w.error());
      written += l;
      b = b.subspan(l);
    } else if (!b.empty()) {
      std::vector<uint8_t> record(b.begin(), b.end());
      // No room for a filler header: the record is the payload alone.
      if (l > b.size() + kFillerHeaderLen) {
        const size_t gap = l - b.size() - kFillerHeaderLen;
        AppendFillerHeader(record, static_cast<uint16_t>(gap));
        record.resize(record.size() + gap, 0);
      }
      if (auto w = co_await write(record); !w) co_return Unexpected(w.error());
      written += b.size();
      b = {};
    } else {
      std::vector<uint8_t> filler;
      filler.reserve(kFillerHeaderLen + l);
      AppendFillerHeader(filler, static_cast<uint16_t>(l));
      filler.resize(kFillerHeaderLen + l, 0);
      if (auto w = co_await write(filler); !w) co_return Unexpected(w.error());
    }
  }
  if (!b.empty()) {
    auto w = co_await write(b);
    if (!w) co_return Unexpected(w.error());
    co_return written + *w;
  }
  co_return written;
}

}  // namespace quarl::anytls
