// The application's version: the project version of this build, in the user
// agent of every account-API request and profile download, in the device
// fields and on the screens.
#pragma once

#include <string>
#include <string_view>

namespace quarl::app {

// `built` when the build named one, else "1.0.1".
std::string AppVersionFrom(std::string_view built);
// This build's version, read once and shared by the whole process.
const std::string& AppVersion();
// "KeloClientForLinux/v" and the version.
std::string UserAgentFor(std::string_view version);

}  // namespace quarl::app
