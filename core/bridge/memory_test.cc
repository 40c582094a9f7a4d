// The memory controls against the allocator this binary links: glibc's, or
// jemalloc with QUARL_TEST_JEMALLOC. Each test frees some 64 MiB of small
// blocks that the allocator keeps, and looks at what is handed back.
#include "core/bridge/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "proxycore/common/alloc/alloc.h"

namespace quarl::bridge {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBlock = 4096;
constexpr size_t kTotal = 64u << 20;
constexpr uint64_t kMiB = 1u << 20;

// Allocates and touches kTotal bytes of small blocks; Free() frees them all
// but a last block, which keeps glibc from shrinking its heap by itself.
class Blocks {
 public:
  Blocks() {
    blocks_.reserve(kTotal / kBlock);
    for (size_t i = 0; i < kTotal / kBlock; ++i) {
      void* p = std::malloc(kBlock);
      std::memset(p, 0x5a, kBlock);
      blocks_.push_back(p);
    }
    guard_ = std::malloc(kBlock);
    std::memset(guard_, 1, kBlock);
  }
  ~Blocks() {
    Free();
    std::free(guard_);
  }
  void Free() {
    for (void* p : blocks_) std::free(p);
    blocks_.clear();
  }

 private:
  std::vector<void*> blocks_;
  void* guard_ = nullptr;
};

#ifdef QUARL_TEST_JEMALLOC
constexpr alloc::Kind kLinked = alloc::Kind::kJemalloc;
#else
constexpr alloc::Kind kLinked = alloc::Kind::kGlibc;
#endif

TEST(MemoryTest, FiguresAndCollectionFollowTheLinkedAllocator) {
  ASSERT_EQ(alloc::Active(), kLinked);
  alloc::Heap before = alloc::Read();
  Blocks blocks;
  alloc::Heap held = alloc::Read();
  // The allocator's own figures, not another allocator's zeros.
  EXPECT_GE(held.live, before.live + kTotal * 9 / 10);
  EXPECT_GE(held.in_use, held.live);
  EXPECT_GE(held.resident, before.resident + kTotal / 2);
  uint64_t parts = 0;
  for (const auto& p : held.parts) parts += p.bytes;
  EXPECT_GE(parts, held.live);

  blocks.Free();
  alloc::Heap freed = alloc::Read();
  EXPECT_LT(freed.live, held.live - kTotal / 2);
  EXPECT_GE(freed.idle, kTotal / 2) << "the allocator gave the blocks back by itself";
  int64_t collections = Collections();
  ForceGC();
  EXPECT_EQ(Collections(), collections + 1);
  alloc::Heap after = alloc::Read();
  EXPECT_LT(after.resident, freed.resident - kTotal / 2);
  if (kLinked == alloc::Kind::kJemalloc) {
    EXPECT_LT(after.idle, 8 * kMiB);
  }
}

// Waits up to `within` for `done`.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(MemoryTest, SoftLimitReturnsFreedMemoryOnlyWhileAboveIt) {
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(MemoryLimit(), kNone);
  uint64_t base = alloc::Resident();
  Blocks blocks;
  blocks.Free();
  uint64_t freed = alloc::Resident();
  ASSERT_GE(freed, base + kTotal / 2);

  // A limit above what is held takes nothing back.
  int64_t collections = Collections();
  SetMemoryLimit(static_cast<int64_t>(freed + kTotal));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Collections(), collections);
  EXPECT_GE(alloc::Resident(), base + kTotal / 2);

  // Lowered below it, the freed blocks go back to the system.
  const int64_t limit = static_cast<int64_t>(base + kTotal / 4);
  SetMemoryLimit(limit);
  EXPECT_EQ(MemoryLimit(), limit);
  // (A collection counts once it has ended.)
  EXPECT_TRUE(WaitFor([&] { return Collections() > collections; }, 3000ms));
  EXPECT_LE(alloc::Resident(), static_cast<uint64_t>(limit)) << "base " << base << " freed " << freed;

  // A negative value leaves the limit; no limit again stops the reclaiming.
  SetMemoryLimit(-1);
  EXPECT_EQ(MemoryLimit(), limit);
  SetMemoryLimit(kNone);
  EXPECT_EQ(MemoryLimit(), kNone);
  Blocks again;
  again.Free();
  collections = Collections();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Collections(), collections);
  EXPECT_GE(alloc::Resident(), base + kTotal / 2);
}

}  // namespace
}  // namespace quarl::bridge
