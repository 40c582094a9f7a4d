// Arbitrary bytes as a padding scheme pushed by a server: parsing must not
// crash, and a scheme that parses must draw sizes within its entries and
// shape a payload without losing a byte.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/transport/anytls/padding.h"

using namespace quarl;
using namespace quarl::anytls;

namespace {

boost::asio::awaitable<Result<size_t>> Swallow(std::span<const uint8_t> b) { co_return b.size(); }

boost::asio::awaitable<void> ShapeOnce(const PaddingSlot& slot, std::atomic<uint32_t>& counter,
                                       std::atomic<bool>& send_padding,
                                       std::span<const uint8_t> payload) {
  RecordWriter w = [](std::span<const uint8_t> b) { return Swallow(b); };
  auto n = co_await WriteShaped(w, counter, slot, send_padding, payload);
  if (!n || *n != payload.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  PaddingSlot slot(DefaultPaddingFactory());
  if (!UpdatePaddingScheme(in, slot)) {
    if (slot.Load() != DefaultPaddingFactory()) std::abort();
    return 0;
  }
  auto f = slot.Load();
  if (f->Md5.size() != 32) std::abort();
  for (uint32_t pkt = 0; pkt < 4; ++pkt) {
    for (int64_t s : f->GenerateRecordPayloadSizes(pkt)) {
      if (s != kCheckMark && s < 1) std::abort();
    }
  }
  // Shape a payload through the first packets and check it comes out whole.
  std::vector<uint8_t> payload(size % 1500);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i | 1);
  std::atomic<uint32_t> counter{0};
  std::atomic<bool> send_padding{true};
  boost::asio::io_context io;
  for (int i = 0; i < 3 && send_padding; ++i) {
    boost::asio::co_spawn(io, ShapeOnce(slot, counter, send_padding, payload),
                          boost::asio::detached);
    io.run();
    io.restart();
  }
  return 0;
}
