#include "app/services/version.h"

#ifndef QUARL_APP_VERSION
#define QUARL_APP_VERSION ""
#endif

namespace quarl::app {

std::string AppVersionFrom(std::string_view built) { return built.empty() ? "1.0.1" : std::string(built); }

const std::string& AppVersion() {
  static const std::string version = AppVersionFrom(QUARL_APP_VERSION);
  return version;
}

std::string UserAgentFor(std::string_view version) { return "KeloClientForLinux/v" + std::string(version); }

}  // namespace quarl::app
