// An arbitrary compressed byte stream as a kcptun peer sends it: the first
// byte sets the size of the pieces it arrives in. Nothing may crash; once
// an error is reported the reader stays broken and hands out nothing more.
#include <cstdint>
#include <vector>

#include "proxycore/transport/kcptun/snappy_stream.h"

using namespace quarl::kcptun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  SnappyReader r;
  std::vector<uint8_t> out;
  bool broken = false;
  while (!in.empty()) {
    auto p = in.first(std::min(piece, in.size()));
    in = in.subspan(p.size());
    const size_t before = out.size();
    auto err = r.Feed(p, out);
    if (broken && out.size() != before) __builtin_trap();
    if (err) broken = true;
  }
  return 0;
}
