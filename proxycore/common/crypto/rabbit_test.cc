#include <gtest/gtest.h>

#include <algorithm>

#include "proxycore/common/crypto/rabbit.h"
#include "proxycore/common/crypto/testing.h"

namespace quarl::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Unhex;

// The RFC writes key, IV and each 16-byte output block as one number, most
// significant byte first; as bytes on the wire (and in the RFC's reference
// code) the least significant byte comes first.
Bytes Reversed(Bytes b, size_t block) {
  for (size_t i = 0; i < b.size(); i += block) std::reverse(b.begin() + i, b.begin() + i + block);
  return b;
}

std::string KeyStream(const Bytes& key, const Bytes& iv, size_t n) {
  internal::Rabbit r(std::span<const uint8_t, 16>(key.data(), 16), iv);
  Bytes out(n);
  r.XorKeyStream(out.data(), out.data(), n);
  return Hex(out);
}

// RFC 4503 appendix A: S[0..2] without and with IV setup.
TEST(Rabbit, RFC4503Vectors) {
  struct Case {
    const char *key, *iv, *stream;
  } cases[] = {
      {"00000000000000000000000000000000", "",
       "B15754F036A5D6ECF56B45261C4AF702 88E8D815C59C0C397B696C4789C68AA7"
       "F416A1C3700CD451DA68D1881673D696"},
      {"912813292E3D36FE3BFC62F1DC51C3AC", "",
       "3D2DF3C83EF627A1E97FC38487E2519C F576CD61F4405B8896BF53AA8554FC19"
       "E5547473FBDB43508AE53B20204D4C5E"},
      {"8395741587E0C733E9E9AB01C09B0043", "",
       "0CB10DCDA041CDAC32EB5CFD02D0609B 95FC9FCA0F17015A7B7092114CFF3EAD"
       "9649E5DE8BFC7F3F924147AD3A947428"},
      {"00000000000000000000000000000000", "0000000000000000",
       "C6A7275EF85495D87CCD5D376705B7ED 5F29A6AC04F5EFD47B8F293270DC4A8D"
       "2ADE822B29DE6C1EE52BDB8A47BF8F66"},
      {"00000000000000000000000000000000", "C373F575C1267E59",
       "1FCD4EB9580012E2E0DCCC9222017D6D A75F4E10D12125017B2499FFED936F2E"
       "EBC112C393E738392356BDD012029BA7"},
      {"00000000000000000000000000000000", "A6EB561AD2F41727",
       "445AD8C805858DBF70B6AF23A151104D 96C8F27947F42C5BAEAE67C6ACC35B03"
       "9FCBFC895FA71C17313DF034F01551CB"},
  };
  for (const auto& c : cases) {
    Bytes key = Reversed(Unhex(c.key), 16), iv = Reversed(Unhex(c.iv), 8);
    EXPECT_EQ(KeyStream(key, iv, 48), Hex(Reversed(Unhex(c.stream), 16))) << c.key << " " << c.iv;
  }
}

}  // namespace
}  // namespace quarl::crypto
