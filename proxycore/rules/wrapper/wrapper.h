// RuleWrapper counts how often a main-list rule matched and missed, remembers
// when, and lets the controller switch the rule off without rebuilding the
// list. All counters are single atomics: Match runs on many threads while the
// controller reads and flips them.
//
//   auto w = std::make_shared<wrapper::RuleWrapper>(rule);
//   w->Match(m, h);  w->HitCount();  w->SetDisabled(true);
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "proxycore/rules/common/base.h"

namespace quarl::rules::wrapper {

// A point in time as nanoseconds since the Unix epoch in one atomic; zero
// stands for 1970-01-01T00:00:00Z.
class AtomicTime {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
  TimePoint Load() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Store(TimePoint t) { ns_.store(t.time_since_epoch().count()); }
  TimePoint Swap(TimePoint t) {
    return TimePoint(std::chrono::nanoseconds(ns_.exchange(t.time_since_epoch().count())));
  }
  bool CompareAndSwap(TimePoint old_t, TimePoint new_t) {
    int64_t o = old_t.time_since_epoch().count();
    return ns_.compare_exchange_strong(o, new_t.time_since_epoch().count());
  }
  // RFC 3339 in UTC with as many fractional digits as needed.
  Result<std::string> MarshalText() const;
  // Strict RFC 3339; nothing is stored on error.
  Result<void> UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> ns_{0};
};

class RuleWrapper : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(RulePtr rule) : rule_(std::move(rule)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  RuleMatch Match(constant::Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  RulePtr Unwrap() const override { return rule_; }
  bool IsDisabled() const override { return disabled_.load(); }
  void SetDisabled(bool v) override { disabled_.exchange(v); }
  uint64_t HitCount() const override { return hit_count_.load(); }
  uint64_t MissCount() const override { return miss_count_.load(); }
  TimePoint HitAt() const override { return ToSystem(hit_at_.Load()); }
  TimePoint MissAt() const override { return ToSystem(miss_at_.Load()); }
  void Hit() const;
  void Miss() const;

 private:
  static TimePoint ToSystem(AtomicTime::TimePoint t) {
    return std::chrono::time_point_cast<TimePoint::duration>(t);
  }
  RulePtr rule_;
  std::atomic<bool> disabled_{false};
  mutable std::atomic<uint64_t> hit_count_{0};
  mutable AtomicTime hit_at_;
  mutable std::atomic<uint64_t> miss_count_{0};
  mutable AtomicTime miss_at_;
};

}  // namespace quarl::rules::wrapper
