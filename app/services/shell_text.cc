#include "app/services/shell_text.h"

#include <cstdlib>

namespace quarl::app {

std::string SystemLanguage() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string_view value = v;
    // LANGUAGE is a colon-separated priority list; its first entry counts.
    value = value.substr(0, value.find(':'));
    // "C" and "POSIX" name no language.
    if (value.empty() || value == "C" || value.starts_with("C.") || value == "POSIX") continue;
    return value.starts_with("en") ? "en" : "zh";
  }
  return "zh";
}

std::string DisconnectedMessage(std::string_view reason, bool chinese) {
  return std::string(chinese ? "连接已断开：" : "Disconnected: ") + std::string(reason);
}

std::string BypassOverlapMessage(std::string_view entry, bool chinese) {
  if (chinese) return "与「自定义绕过」里的 " + std::string(entry) + " 重叠，请换一个网段";
  return "Overlaps " + std::string(entry) + " in your bypass list; choose another range";
}

}  // namespace quarl::app
