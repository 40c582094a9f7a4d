#include "proxycore/rules/provider/geodata.h"

#include <atomic>

namespace quarl::rules::provider {

namespace {
std::atomic<std::shared_ptr<Geodata>> g_geodata;
std::atomic<std::shared_ptr<const RuleSetMatcher>> g_rule_sets;
}  // namespace

void SetGeodata(std::shared_ptr<Geodata> g) { g_geodata.store(std::move(g)); }
std::shared_ptr<Geodata> GetGeodata() { return g_geodata.load(); }
void SetRuleSetMatcher(std::shared_ptr<const RuleSetMatcher> r) { g_rule_sets.store(std::move(r)); }
std::shared_ptr<const RuleSetMatcher> GetRuleSetMatcher() { return g_rule_sets.load(); }

}  // namespace quarl::rules::provider
