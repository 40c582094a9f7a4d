#include <gtest/gtest.h>

#include "proxycore/common/crypto/lea.h"
#include "proxycore/common/crypto/testing.h"

namespace quarl::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Unhex;

// The standard's known answers, one per key size.
TEST(LEA, StandardVectors) {
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f",
       "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f",
       "303132333435363738393a3b3c3d3e3f", "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& c : cases) {
    internal::LEA lea(Unhex(c.key));
    Bytes out(16);
    lea.Encrypt(out.data(), Unhex(c.plain).data());
    EXPECT_EQ(Hex(out), c.cipher) << c.key;
  }
}

}  // namespace
}  // namespace quarl::crypto
