// The three text functions of the application shell that the services and
// the model call.
#pragma once

#include <string>
#include <string_view>

namespace quarl::app {

// "en" when the first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that names a
// language begins with "en", otherwise "zh" (also when none does).
std::string SystemLanguage();
std::string DisconnectedMessage(std::string_view reason, bool chinese);
std::string BypassOverlapMessage(std::string_view entry, bool chinese);

}  // namespace quarl::app
