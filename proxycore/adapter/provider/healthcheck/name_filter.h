// Name patterns of groups and providers: regular expressions matched anywhere
// in a proxy name, as profiles write them in `filter` and `exclude-filter`.
//
//   auto f = provider::NameFilter::Compile("HK|香港");
//   if (!f) return Unexpected(f.error());
//   if (f->Match(proxy->Name())) ...
//
// A compiled filter is immutable and may be shared by any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/utils/utils.h"

namespace quarl::provider {

class NameFilter {
 public:
  // Fails with the engine's message and the offset of the fault.
  static Result<NameFilter> Compile(std::string_view pattern);
  // True when the pattern matches somewhere in `name`. A match that runs
  // into the engine's backtracking limit counts as no match.
  bool Match(std::string_view name) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
  std::string pattern_;
};

using utils::TrimSpace;

// Splits `text` at `sep`, trims every piece and keeps the non-empty ones.
std::vector<std::string> SplitTrimmed(std::string_view text, char sep);

}  // namespace quarl::provider
