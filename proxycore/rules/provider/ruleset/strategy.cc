#include "proxycore/rules/provider/ruleset/strategy.h"

#include "proxycore/component/ruleset/prs.h"
#include "proxycore/log/log.h"

namespace quarl::rules::provider {

void DomainStrategy::Reset() {
  trie_ = std::make_unique<trie::DomainTrie<bool>>();
  set_.reset();
  count_ = 0;
}

void DomainStrategy::Insert(const std::string& rule) {
  if (!trie_) Reset();
  if (rule.find('/') != std::string::npos) {
    log::Warnln("invalid domain:[{}]", rule);
    return;
  }
  if (auto r = trie_->Insert(rule, true); !r) {
    log::Warnln("invalid domain:[{}]", rule);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  if (trie_) set_ = trie_->NewDomainSet();
  trie_.reset();
}

bool DomainStrategy::Match(Metadata& m, const RuleMatchHelper&) const {
  if (!set_) return false;
  return set_->Has(m.SniffHost.empty() ? m.Host : m.SniffHost);
}

Result<void> DomainStrategy::FromPrs(std::span<const uint8_t> file) {
  auto set = ruleset::ReadPrs(file, ruleset::Behavior::kDomain);
  if (!set) return Unexpected(set.error());
  trie_.reset();
  set_ = std::move(set->domain);
  count_ = set->count;
  return {};
}

Result<std::string> DomainStrategy::WritePrs() const {
  return ruleset::WritePrsDomain(set_.get(), count_);
}

void DomainStrategy::DumpPrs(const std::function<bool(const std::string&)>& sink) const {
  ruleset::DumpPrs(set_.get(), sink);
}

void IpCidrStrategy::Reset() {
  set_ = std::make_unique<cidr::IpCidrSet>();
  count_ = 0;
}

void IpCidrStrategy::Insert(const std::string& rule) {
  if (!set_) Reset();
  if (auto r = set_->AddIpCidrForString(rule); !r) {
    log::Warnln("invalid Ipcidr:[{}]", rule);
    return;
  }
  ++count_;
}

void IpCidrStrategy::FinishInsert() {
  if (set_) (void)set_->Merge();
}

bool IpCidrStrategy::Match(Metadata& m, const RuleMatchHelper& h) const {
  if (!set_) return false;
  if (h.ResolveIP) h.ResolveIP();
  return m.DstIP.IsValid() && set_->IsContain(m.DstIP);
}

Result<void> IpCidrStrategy::FromPrs(std::span<const uint8_t> file) {
  auto set = ruleset::ReadPrs(file, ruleset::Behavior::kIpCidr);
  if (!set) return Unexpected(set.error());
  set_ = std::move(set->cidr);
  count_ = set->count;
  return {};
}

Result<std::string> IpCidrStrategy::WritePrs() const {
  return ruleset::WritePrsIpCidr(set_.get(), count_);
}

void IpCidrStrategy::DumpPrs(const std::function<bool(const std::string&)>& sink) const {
  ruleset::DumpPrs(set_.get(), sink);
}

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

Result<constant::RulePtr> ClassicalStrategy::PayloadToRule(const std::string& text) const {
  auto p = common::ParseRulePayload(text, false);
  if (p.type == "MATCH" || p.type == "RULE-SET" || p.type == "SUB-RULE") {
    return Unexpected(Errorf("unsupported rule type on classical rule-set: {}", p.type));
  }
  if (!parse_) return Unexpected(Errorf("unsupported rule type: {}", p.type));
  return parse_(p.type, p.payload, p.target, p.params, nullptr);
}

void ClassicalStrategy::Insert(const std::string& rule) {
  auto r = PayloadToRule(rule);
  if (!r) {
    log::Warnln("parse classical rule [{}] error: {}", rule, r.error().Message());
    return;
  }
  rules_.push_back(std::move(*r));
  ++count_;
}

bool ClassicalStrategy::Match(Metadata& m, const RuleMatchHelper& h) const {
  for (const auto& r : rules_) {
    if (r->Match(m, h).matched) return true;
  }
  return false;
}

RuleStrategyPtr NewStrategy(RuleBehavior behavior, RuleParser parse) {
  RuleStrategyPtr s;
  switch (behavior) {
    case RuleBehavior::kDomain:
      s = std::make_shared<DomainStrategy>();
      break;
    case RuleBehavior::kIPCIDR:
      s = std::make_shared<IpCidrStrategy>();
      break;
    case RuleBehavior::kClassical:
      s = std::make_shared<ClassicalStrategy>(std::move(parse));
      break;
  }
  if (s) s->Reset();
  return s;
}

}  // namespace quarl::rules::provider
