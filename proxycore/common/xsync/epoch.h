// Epoch-based reclamation for the lock-free readers of xsync::Map: memory a
// writer unlinks is freed only once every reader that might still hold it has
// left its read section.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarl::xsync::internal {

// Marks the calling thread as reading shared structures; nests.
class ReadGuard {
 public:
  ReadGuard();
  ~ReadGuard();
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
};

// Frees `p` with `deleter` once no reader that entered before now remains.
void Retire(void* p, void (*deleter)(void*));

}  // namespace quarl::xsync::internal
