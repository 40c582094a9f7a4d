#include "proxycore/component/geodata/strmatcher/strmatcher.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quarl::strmatcher {
namespace {

class FullMatcher : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class SubstrMatcher : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class DomainMatcher : public Matcher {
 public:
  explicit DomainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override {
    if (!s.ends_with(p_)) return false;
    return s.size() == p_.size() || s[s.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class RegexMatcher : public Matcher {
 public:
  RegexMatcher(pcre2_code* code, std::string source) : code_(code), source_(std::move(source)) {
    // JIT is an optimisation only; the interpreter answers the same.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~RegexMatcher() override { pcre2_code_free(code_); }
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;

  bool Match(std::string_view s) const override {
    // Match data is scratch space; one per thread keeps the matcher shareable.
    thread_local struct Scratch {
      pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
      ~Scratch() { pcre2_match_data_free(md); }
    } scratch;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0,
                         scratch.md, nullptr);
    return rc >= 0;
  }
  std::string String() const override { return "regexp:" + source_; }

 private:
  pcre2_code* code_;
  std::string source_;
};

}  // namespace

Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::kFull:
      return std::make_unique<FullMatcher>(std::string(pattern));
    case Type::kSubstr:
      return std::make_unique<SubstrMatcher>(std::string(pattern));
    case Type::kDomain:
      return std::make_unique<DomainMatcher>(std::string(pattern));
    case Type::kRegex: {
      int err = 0;
      PCRE2_SIZE off = 0;
      pcre2_code* code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
      if (code == nullptr) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        return Unexpected(Errorf("error parsing regexp: {} at offset {}: `{}`",
                                 reinterpret_cast<const char*>(buf), off, pattern));
      }
      return std::make_unique<RegexMatcher>(code, std::string(pattern));
    }
  }
  return Unexpected(Errorf("unknown matcher type {}", static_cast<int>(type)));
}

}  // namespace quarl::strmatcher
