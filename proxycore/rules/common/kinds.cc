// The plain rule kinds: host names, ports, DSCP, network, inbound, process, uid.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <idn2.h>
#include <pcre2.h>

#include <algorithm>
#include <cctype>

#include "proxycore/rules/common/base.h"

namespace quarl::rules::common {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view TrimWS(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  while (!s.empty() && ws.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && ws.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Shared base of the kinds that keep a target text.
class Simple : public Rule {
 public:
  Simple(constant::RuleType t, std::string payload, std::string_view target)
      : type_(t), payload_(std::move(payload)), adapter_(target) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

 protected:
  RuleMatch Hit(bool ok) const { return {ok, ok ? adapter_ : std::string()}; }
  constant::RuleType type_;
  std::string payload_;
  std::string adapter_;
};

class HostRule : public Simple {
 public:
  using Simple::Simple;
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper&) const override {
    const std::string& host = m.RuleHost();
    switch (type_) {
      case constant::RuleType::kDomain:
        return Hit(host == payload_);
      case constant::RuleType::kDomainSuffix:
        return Hit(host == payload_ || (host.size() > payload_.size() && host.ends_with(payload_) &&
                                        host[host.size() - payload_.size() - 1] == '.'));
      case constant::RuleType::kDomainKeyword:
        return Hit(host.find(payload_) != std::string::npos);
      case constant::RuleType::kDomainWildcard:
        return Hit(MatchByString(payload_, m.Host));  // the sniffed name never counts here
      default:
        return {};
    }
  }
};

// Regular expressions come from downloaded profiles: matching is bounded so a
// pathological pattern costs a bounded amount of work and then counts as no match.
class Regex {
 public:
  static Result<std::shared_ptr<Regex>> Compile(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!code) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(err, buf, sizeof buf);
      return Unexpected(
          Errorf("error parsing regexp: {} at offset {}", reinterpret_cast<char*>(buf), off));
    }
    auto r = std::shared_ptr<Regex>(new Regex(code));
    r->ctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(r->ctx_, 100000);
    pcre2_set_depth_limit(r->ctx_, 1000);
    pcre2_set_heap_limit(r->ctx_, 1024);  // KiB
    return r;
  }
  ~Regex() {
    pcre2_match_context_free(ctx_);
    pcre2_code_free(code_);
  }
  bool Find(std::string_view text) const {
    thread_local struct Data {
      pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
      ~Data() { pcre2_match_data_free(md); }
    } data;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         data.md, ctx_);
    return rc >= 0;  // a hit limit is negative: no match
  }

 private:
  explicit Regex(pcre2_code* c) : code_(c) {}
  pcre2_code* code_;
  pcre2_match_context* ctx_ = nullptr;
};

class DomainRegex : public Simple {
 public:
  DomainRegex(std::string payload, std::string_view target, std::shared_ptr<Regex> re)
      : Simple(constant::RuleType::kDomainRegex, std::move(payload), target), re_(std::move(re)) {}
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper&) const override {
    return Hit(re_->Find(m.RuleHost()));
  }

 private:
  std::shared_ptr<Regex> re_;
};

class Port : public Simple {
 public:
  Port(std::string payload, std::string_view target, constant::RuleType kind,
       std::vector<Range64> rr)
      : Simple(kind, std::move(payload), target), ranges_(std::move(rr)) {}
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper&) const override {
    uint16_t port = type_ == constant::RuleType::kSrcPort   ? m.SrcPort
                    : type_ == constant::RuleType::kDstPort ? m.DstPort
                                                            : m.InPort;
    return Hit(InRanges(ranges_, port));
  }

 private:
  std::vector<Range64> ranges_;
};

class DSCP : public Simple {
 public:
  DSCP(std::string payload, std::string_view target, std::vector<Range64> rr)
      : Simple(constant::RuleType::kDSCP, std::move(payload), target), ranges_(std::move(rr)) {}
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper&) const override {
    return Hit(ranges_.empty() || InRanges(ranges_, m.DSCP));
  }

 private:
  std::vector<Range64> ranges_;
};

class NetworkType : public Simple {
 public:
  NetworkType(constant::NetWork n, std::string_view target)
      : Simple(constant::RuleType::kNetwork, n == constant::NetWork::kTCP ? "tcp" : "udp", target),
        network_(n) {}
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper&) const override {
    return Hit(m.NetWork == network_);
  }

 private:
  constant::NetWork network_;
};

class InType : public Simple {
 public:
  InType(std::string payload, std::string_view target, std::vector<constant::Type> types)
      : Simple(constant::RuleType::kInType, std::move(payload), target), types_(std::move(types)) {}
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper&) const override {
    return Hit(std::find(types_.begin(), types_.end(), m.Type) != types_.end());
  }

 private:
  std::vector<constant::Type> types_;
};

class InText : public Simple {
 public:
  InText(constant::RuleType t, std::string payload, std::string_view target,
         std::vector<std::string> items)
      : Simple(t, std::move(payload), target), items_(std::move(items)) {}
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper&) const override {
    const std::string& v = type_ == constant::RuleType::kInUser ? m.InUser : m.InName;
    return Hit(std::find(items_.begin(), items_.end(), v) != items_.end());
  }

 private:
  std::vector<std::string> items_;
};

class Process : public Simple {
 public:
  Process(std::string payload, std::string_view target, constant::RuleType kind,
          std::shared_ptr<Regex> re)
      : Simple(kind, std::move(payload), target), lower_(Lower(payload_)), re_(std::move(re)) {}
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override {
    if (h.FindProcess) h.FindProcess();
    switch (type_) {
      case constant::RuleType::kProcessName:
        return Hit(EqualFold(m.Process, payload_));
      case constant::RuleType::kProcessPath:
        return Hit(EqualFold(m.ProcessPath, payload_));
      case constant::RuleType::kProcessNameRegex:
        return Hit(re_->Find(m.Process));
      case constant::RuleType::kProcessPathRegex:
        return Hit(re_->Find(m.ProcessPath));
      case constant::RuleType::kProcessNameWildcard:
        return Hit(MatchByString(lower_, Lower(m.Process)));
      case constant::RuleType::kProcessPathWildcard:
        return Hit(MatchByString(lower_, Lower(m.ProcessPath)));
      default:
        return {};
    }
  }

 private:
  std::string lower_;
  std::shared_ptr<Regex> re_;
};

// Linux knows the owning user of every socket (sock_diag), so the rule works
// here: FindProcess fills the user id, and the id must lie in a range. An
// empty list ("*") matches any connection whose owner was found.
class Uid : public Simple {
 public:
  Uid(std::string payload, std::string_view target, std::vector<Range64> rr)
      : Simple(constant::RuleType::kUid, std::move(payload), target), ranges_(std::move(rr)) {}
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override {
    if (h.FindProcess) h.FindProcess();
    if (ranges_.empty()) return Hit(!m.ProcessPath.empty() || !m.Process.empty() || m.Uid != 0);
    return Hit(InRanges(ranges_, m.Uid));
  }

 private:
  std::vector<Range64> ranges_;
};

class MatchAll : public Simple {
 public:
  explicit MatchAll(std::string_view target) : Simple(constant::RuleType::kMatch, "", target) {}
  RuleMatch Match(constant::Metadata&, const RuleMatchHelper&) const override { return Hit(true); }
};

}  // namespace

std::string NormalizeDomain(std::string_view payload) {
  std::string lower = Lower(payload);
  bool ascii = std::all_of(lower.begin(), lower.end(), [](unsigned char c) { return c < 0x80; });
  if (ascii) return lower;
  // Plain ToASCII first. Our lower-casing is ASCII-only, so a name with
  // upper-case letters beyond ASCII is refused there; the UTS #46 mapping
  // lower-cases those as well.
  for (int flags : {IDN2_NO_TR46, IDN2_NONTRANSITIONAL}) {
    char* out = nullptr;
    if (idn2_to_ascii_8z(lower.c_str(), &out, flags) == IDN2_OK && out) {
      std::string converted(out);
      idn2_free(out);
      return converted;
    }
    idn2_free(out);
  }
  return lower;
}

Result<RulePtr> NewDomain(std::string_view payload, std::string_view target) {
  return std::make_shared<HostRule>(constant::RuleType::kDomain, NormalizeDomain(payload), target);
}
Result<RulePtr> NewDomainSuffix(std::string_view payload, std::string_view target) {
  return std::make_shared<HostRule>(constant::RuleType::kDomainSuffix, NormalizeDomain(payload),
                                    target);
}
Result<RulePtr> NewDomainKeyword(std::string_view payload, std::string_view target) {
  return std::make_shared<HostRule>(constant::RuleType::kDomainKeyword, NormalizeDomain(payload),
                                    target);
}
Result<RulePtr> NewDomainWildcard(std::string_view payload, std::string_view target) {
  return std::make_shared<HostRule>(constant::RuleType::kDomainWildcard, Lower(payload), target);
}

Result<RulePtr> NewDomainRegex(std::string_view payload, std::string_view target) {
  auto re = Regex::Compile(payload);
  if (!re) return Unexpected(re.error());
  return std::make_shared<DomainRegex>(std::string(payload), target, *re);
}

Result<RulePtr> NewPort(std::string_view payload, std::string_view target,
                        constant::RuleType kind) {
  auto rr = ParseUnsignedRanges(payload, 16);
  if (!rr) return Unexpected(Errorf("payloadRule error, {}", rr.error().Message()));
  if (rr->empty()) return Unexpected(Error("payloadRule error"));
  return std::make_shared<Port>(std::string(payload), target, kind, std::move(*rr));
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string_view target) {
  auto rr = ParseUnsignedRanges(payload, 8);
  if (!rr) return Unexpected(Wrapf(rr.error(), "parse DSCP rule fail: {}", rr.error().Message()));
  for (const auto& r : *rr) {
    if (r.hi > 63) return Unexpected(Error("DSCP couldn't be negative or exceed 63"));
  }
  return std::make_shared<DSCP>(std::string(payload), target, std::move(*rr));
}

Result<RulePtr> NewNetworkType(std::string_view payload, std::string_view target) {
  std::string n = Lower(payload);
  if (n == "tcp") return std::make_shared<NetworkType>(constant::NetWork::kTCP, target);
  if (n == "udp") return std::make_shared<NetworkType>(constant::NetWork::kUDP, target);
  return Unexpected(Error("unsupported network type, only TCP/UDP"));
}

Result<RulePtr> NewInType(std::string_view payload, std::string_view target) {
  std::vector<constant::Type> types;
  for (auto item : SplitSlash(payload)) {
    item = TrimWS(item);
    if (item.empty()) return Unexpected(Error("in type couldn't be empty"));
    std::string up = Upper(item);
    if (up == "SOCKS") {
      types.push_back(constant::Type::kSocks4);
      types.push_back(constant::Type::kSocks5);
      continue;
    }
    auto t = constant::ParseType(up);
    if (!t) return Unexpected(t.error());
    types.push_back(*t);
  }
  return std::make_shared<InType>(Upper(payload), target, std::move(types));
}

static Result<RulePtr> NewInText(constant::RuleType kind, std::string_view payload,
                                 std::string_view target, const char* empty_error) {
  std::vector<std::string> items;
  for (auto item : SplitSlash(payload)) {
    item = TrimWS(item);
    if (item.empty()) return Unexpected(Error(empty_error));
    items.emplace_back(item);
  }
  return std::make_shared<InText>(kind, std::string(payload), target, std::move(items));
}

Result<RulePtr> NewInUser(std::string_view payload, std::string_view target) {
  return NewInText(constant::RuleType::kInUser, payload, target, "in user couldn't be empty");
}
Result<RulePtr> NewInName(std::string_view payload, std::string_view target) {
  return NewInText(constant::RuleType::kInName, payload, target, "in name couldn't be empty");
}

Result<RulePtr> NewProcess(std::string_view payload, std::string_view target,
                           constant::RuleType kind) {
  std::shared_ptr<Regex> re;
  if (kind == constant::RuleType::kProcessNameRegex ||
      kind == constant::RuleType::kProcessPathRegex) {
    auto r = Regex::Compile(payload);
    if (!r) return Unexpected(r.error());
    re = *r;
  }
  return std::make_shared<Process>(std::string(payload), target, kind, std::move(re));
}

Result<RulePtr> NewUid(std::string_view payload, std::string_view target) {
  auto rr = ParseUnsignedRanges(payload, 32);
  if (!rr) return Unexpected(Errorf("payloadRule error, {}", rr.error().Message()));
  return std::make_shared<Uid>(std::string(payload), target, std::move(*rr));
}

Result<RulePtr> NewMatch(std::string_view target) { return std::make_shared<MatchAll>(target); }

}  // namespace quarl::rules::common
