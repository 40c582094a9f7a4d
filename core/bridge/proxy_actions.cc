#include "core/bridge/proxy_actions.h"

namespace quarl::bridge {

void RegisterProxyActions(HandlerTable& /*table*/) {}

std::string TrafficText(bool /*proxy_only*/) { return R"({"up":0,"down":0})"; }
std::string TotalTrafficText(bool /*proxy_only*/) { return R"({"up":0,"down":0})"; }

}  // namespace quarl::bridge
