#include "proxycore/adapter/provider/healthcheck/name_filter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace quarl::provider {

struct NameFilter::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  ~Code() {
    pcre2_match_context_free(mctx);
    pcre2_code_free(code);
  }
};

namespace {
// Patterns come from downloaded profiles: bound the backtracking so a hostile
// pattern cannot stall every dial that asks for the member list.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
}  // namespace

Result<NameFilter> NameFilter::Compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof(buf));
    return Unexpected(Errorf("error parsing regexp: {} at offset {}: `{}`",
                             reinterpret_cast<const char*>(buf), offset, pattern));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto c = std::make_shared<Code>();
  c->code = code;
  c->mctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(c->mctx, kMatchLimit);
  pcre2_set_depth_limit(c->mctx, kDepthLimit);
  NameFilter f;
  f.code_ = std::move(c);
  f.pattern_ = std::string(pattern);
  return f;
}

bool NameFilter::Match(std::string_view name) const {
  thread_local struct Scratch {
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    ~Scratch() { pcre2_match_data_free(md); }
  } scratch;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0,
                       scratch.md, code_->mctx);
  return rc >= 0;
}

using utils::TrimSpace;

std::vector<std::string> SplitTrimmed(std::string_view text, char sep) {
  std::vector<std::string> out;
  auto trim = TrimSpace;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace quarl::provider
