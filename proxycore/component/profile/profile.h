// Engine-wide switches of the profile section that other components read
// without locks.
//
//   profile::StoreSelected.store(cfg.store_selected);   // on every apply
//   if (profile::StoreSelected.load()) ...
#pragma once

#include <atomic>

namespace quarl::profile {

// Whether group selections are written to and read from the cache file.
// On from process start; the configuration executor overwrites it on every
// apply with the profile's `store-selected`.
inline std::atomic<bool> StoreSelected{true};

}  // namespace quarl::profile
