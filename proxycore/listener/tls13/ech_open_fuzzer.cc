// Opening ECH on the server with an inner hello of arbitrary bytes, sealed
// properly (anyone holding the public configuration can send such a
// hello): no crash, and what opens is a well-formed hello that carries the
// outer session id.
#include <cstdint>
#include <cstring>

#include "proxycore/component/tls/hpke.h"
#include "proxycore/component/tls/wire.h"
#include "proxycore/listener/tls13/ech.h"

namespace {

namespace hpke = quarl::tls::hpke;
namespace tw = quarl::tls::wire;
using quarl::listener::tls13::Bytes;

struct Fixture {
  std::vector<quarl::listener::tls13::ECHKey> keys;
  Bytes pub, config;
  Fixture() {
    Bytes ikm(32, 0x42);
    auto [sk, pk] = *hpke::DeriveKeyPair(hpke::kKemX25519SHA256, ikm);
    pub = pk;
    tw::Builder c;
    c.U16(0xfe0d);
    {
      auto l = c.Len16();
      c.U8(5);
      c.U16(hpke::kKemX25519SHA256);
      {
        auto k = c.Len16();
        c.Bytes(pk);
      }
      {
        auto s = c.Len16();
        c.U16(hpke::kKdfSHA256);
        c.U16(hpke::kAeadAES128GCM);
      }
      c.U8(0);
      {
        auto n = c.Len8();
        const char name[] = "public.example";
        c.Bytes({reinterpret_cast<const uint8_t*>(name), sizeof(name) - 1});
      }
      c.U16(0);
    }
    config = c.out();
    tw::Builder k;
    {
      auto l = k.Len16();
      k.Bytes(sk);
    }
    {
      auto l = k.Len16();
      k.Bytes(config);
    }
    keys = *quarl::listener::tls13::ParseECHKeys(k.out());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size > 8192) return 0;
  Bytes info(8 + f.config.size(), 0);
  std::memcpy(info.data(), "tls ech", 7);
  std::memcpy(info.data() + 8, f.config.data(), f.config.size());
  auto sender = hpke::SetupBaseS({}, f.pub, info);
  if (!sender) __builtin_trap();
  // The outer hello, its payload zero for the AAD first.
  const uint8_t sid[32] = {7, 7, 7};
  size_t payload_at = 0;
  tw::Builder b;
  b.U8(1);
  {
    auto len = b.Len24();
    b.U16(0x0303);
    b.Bytes(Bytes(32, 1));
    {
      auto l = b.Len8();
      b.Bytes(sid);
    }
    b.U16(2);
    b.U16(0x1301);
    b.U8(1);
    b.U8(0);
    auto exts = b.Len16();
    for (uint16_t t : {10, 13, 51}) {
      b.U16(t);
      b.U16(2);
      b.U16(t);
    }
    b.U16(0xfe0d);
    auto e = b.Len16();
    b.U8(0);
    b.U16(hpke::kKdfSHA256);
    b.U16(hpke::kAeadAES128GCM);
    b.U8(5);
    {
      auto l = b.Len16();
      b.Bytes(sender->enc);
    }
    {
      auto l = b.Len16();
      payload_at = b.out().size();
      b.Bytes(Bytes(size + 16, 0));
    }
  }
  Bytes outer = b.out();
  Bytes aad(outer.begin() + 4, outer.end());
  auto sealed = sender->ctx.Seal(aad, {data, size});
  if (!sealed || sealed->size() != size + 16) __builtin_trap();
  std::memcpy(outer.data() + payload_at, sealed->data(), sealed->size());

  auto opened = quarl::listener::tls13::OpenECH(f.keys, outer);
  if (!opened) return 0;
  const Bytes* inner = &opened->inner;
  // A hello message whose length field matches, with the outer session id.
  if (inner->size() < 4 + 2 + 32 + 1 + 32 || (*inner)[0] != 1) __builtin_trap();
  size_t len = static_cast<size_t>((*inner)[1]) << 16 | static_cast<size_t>((*inner)[2]) << 8 | (*inner)[3];
  if (len + 4 != inner->size() || (*inner)[38] != 32 || std::memcmp(inner->data() + 39, sid, 32) != 0) {
    __builtin_trap();
  }
  return 0;
}
