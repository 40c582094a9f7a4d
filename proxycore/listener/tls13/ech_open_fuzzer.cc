// Opening ECH on the server with an inner hello of arbitrary bytes, sealed
// properly (anyone holding the public configuration can send such a
// hello): no crash; what opens is either refused with an alert or a
// well-formed hello that carries the outer session id.
#include <cstdint>
#include <cstring>

#include "proxycore/listener/tls13/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Key = quarl::listener::tls13::testing::FixedECHKey;
  static Key f;
  if (size > 8192) return 0;
  auto outer = f.SealOuter({data, size});
  if (!outer) __builtin_trap();
  auto opened = quarl::listener::tls13::OpenECH(f.keys, *outer);
  if (!opened) __builtin_trap();  // sealed to our key: it always opens
  if (opened->alert != 0) {
    if (!opened->inner.empty() || opened->Reopen) __builtin_trap();
    return 0;
  }
  const auto* inner = &opened->inner;
  // A hello message whose length field matches, with the outer session id.
  if (inner->size() < 4 + 2 + 32 + 1 + 32 || (*inner)[0] != 1) __builtin_trap();
  size_t len = static_cast<size_t>((*inner)[1]) << 16 | static_cast<size_t>((*inner)[2]) << 8 | (*inner)[3];
  if (len + 4 != inner->size() || (*inner)[38] != 32 ||
      std::memcmp(inner->data() + 39, Key::kSessionID, 32) != 0) {
    __builtin_trap();
  }
  return 0;
}
