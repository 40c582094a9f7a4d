// The matchers behind rule providers, one per behaviour: a frozen domain set,
// a merged set of address ranges, or a list of ordinary rules. A strategy is
// filled once (Insert... FinishInsert, or FromPrs) and then only read, from
// any number of threads.
//
//   auto s = NewStrategy(RuleBehavior::kDomain, nullptr);
//   s->Reset(); s->Insert("+.example.com"); s->FinishInsert();
//   s->Match(metadata, helper);
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/cidr/ipcidr_set.h"
#include "proxycore/component/trie/domain_set.h"
#include "proxycore/component/trie/domain_trie.h"
#include "proxycore/constant/provider/provider.h"
#include "proxycore/constant/rule.h"
#include "proxycore/rules/common/base.h"

namespace quarl::rules::provider {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::provider::RuleBehavior;

// The routing engine's rule parser (rules::ParseRule), handed in so classical
// sets build the same rules as the main list.
using RuleParser = ParseRuleFunc;

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  // Rules taken; bad lines are logged and not counted.
  virtual int64_t Count() const = 0;
  virtual void FinishInsert() = 0;
  virtual void Insert(const std::string& rule) = 0;
  virtual bool Match(Metadata& m, const RuleMatchHelper& h) const = 0;
  virtual void Reset() = 0;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

// Strategies with a binary (prs) form.
class PrsRuleStrategy : public RuleStrategy {
 public:
  // Replaces the content with a whole prs file.
  virtual Result<void> FromPrs(std::span<const uint8_t> file) = 0;
  // The content as a whole prs file.
  virtual Result<std::string> WritePrs() const = 0;
  // The content as rule lines, until `sink` answers false.
  virtual void DumpPrs(const std::function<bool(const std::string&)>& sink) const = 0;
};

class DomainStrategy final : public PrsRuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::kDomain; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(const std::string& rule) override;
  // On the sniffed host when there is one, else on Host; never resolves.
  bool Match(Metadata& m, const RuleMatchHelper& h) const override;
  void Reset() override;
  Result<void> FromPrs(std::span<const uint8_t> file) override;
  Result<std::string> WritePrs() const override;
  void DumpPrs(const std::function<bool(const std::string&)>& sink) const override;

 private:
  int64_t count_ = 0;
  std::unique_ptr<trie::DomainTrie<bool>> trie_;
  std::unique_ptr<trie::DomainSet> set_;
};

class IpCidrStrategy final : public PrsRuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::kIPCIDR; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(const std::string& rule) override;
  // Resolves first when the helper can; then tests DstIP.
  bool Match(Metadata& m, const RuleMatchHelper& h) const override;
  void Reset() override;
  Result<void> FromPrs(std::span<const uint8_t> file) override;
  Result<std::string> WritePrs() const override;
  void DumpPrs(const std::function<bool(const std::string&)>& sink) const override;
  // The merged ranges, for the TUN listener's route sets.
  const cidr::IpCidrSet* ToIpCidr() const { return set_.get(); }

 private:
  int64_t count_ = 0;
  std::unique_ptr<cidr::IpCidrSet> set_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(RuleParser parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::kClassical; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override {}
  void Insert(const std::string& rule) override;
  // The first rule that matches wins; the rules' targets are ignored.
  bool Match(Metadata& m, const RuleMatchHelper& h) const override;
  void Reset() override;

 private:
  Result<constant::RulePtr> PayloadToRule(const std::string& text) const;
  std::vector<constant::RulePtr> rules_;
  int64_t count_ = 0;
  RuleParser parse_;
};

// An empty strategy for `behavior` (Reset already called).
RuleStrategyPtr NewStrategy(RuleBehavior behavior, RuleParser parse);

}  // namespace quarl::rules::provider
