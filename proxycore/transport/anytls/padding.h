// The padding scheme of AnyTLS: how a client cuts its first writes of each
// session into records of chosen sizes, making up the difference with filler
// frames, until the scheme's stop packet.
//
//   auto f = anytls::NewPaddingFactory(text);          // nullptr: does not parse
//   auto sizes = f->GenerateRecordPayloadSizes(2);     // e.g. {431, -1, 712, -1}
//   anytls::UpdatePaddingScheme(pushed, slot);         // false: slot unchanged
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/transport/anytls/util.h"

namespace quarl::anytls {

// The check mark of a size list: stop here once the payload is used up.
inline constexpr int64_t kCheckMark = -1;

// A parsed scheme; never changed once made.
struct PaddingFactory {
  StringMap scheme;
  std::vector<uint8_t> RawScheme;
  uint32_t Stop = 0;
  std::string Md5;  // lowercase hex MD5 of RawScheme

  // A fresh list of record sizes (and check marks) for packet `pkt`; empty
  // when the scheme has no line for it.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;
};

using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// The current scheme of a client or server inbound, shared by its sessions.
// A reader loads it once and keeps that factory for the whole operation.
class PaddingSlot {
 public:
  explicit PaddingSlot(PaddingFactoryPtr f) : f_(std::move(f)) {}
  PaddingFactoryPtr Load() const { return f_.load(); }
  void Store(PaddingFactoryPtr f) { f_.store(std::move(f)); }

 private:
  std::atomic<PaddingFactoryPtr> f_;
};

using PaddingSlotPtr = std::shared_ptr<PaddingSlot>;

// nullptr when the text has no key at all or no integer "stop".
PaddingFactoryPtr NewPaddingFactory(std::span<const uint8_t> raw);
PaddingFactoryPtr NewPaddingFactory(std::string_view raw);
// Stores the parsed scheme in `slot`; false (slot unchanged) when it does
// not parse.
bool UpdatePaddingScheme(std::span<const uint8_t> raw, PaddingSlot& slot);

// The scheme every client starts with and a server uses when none is set.
extern const std::string_view kDefaultPaddingScheme;
PaddingFactoryPtr DefaultPaddingFactory();

// The largest record a size may ask for: a filler frame's length field has
// 16 bits, so larger sizes are cut down to it.
inline constexpr int64_t kMaxRecordSize = 65535;

// Writes one buffer to the connection as one write.
using RecordWriter = std::function<asio::awaitable<Result<size_t>>(std::span<const uint8_t>)>;

// One shaped write of `b` (the caller serialises writes): counts the packet
// in `pkt_counter`, and below the scheme's stop writes records of the drawn
// sizes with filler frames; from the stop on clears `send_padding` and writes
// `b` plainly. Returns the count of payload bytes written, never filler.
asio::awaitable<Result<size_t>> WriteShaped(const RecordWriter& write, std::atomic<uint32_t>& pkt_counter,
                                            const PaddingSlot& slot, std::atomic<bool>& send_padding,
                                            std::span<const uint8_t> b);

}  // namespace quarl::anytls
