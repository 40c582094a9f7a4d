#include "app/services/device.h"

#include <glib.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quarl::app {

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// The first `n` user-perceived characters.
std::string Graphemes(const std::string& s, int n) {
  std::string head;
  ReplaceMatches(s, "^\\X{0," + std::to_string(n) + "}", false, [&](const auto& g) {
    head = g[0];
    return std::nullopt;
  });
  return head;
}

// The value of PRETTY_HOSTNAME in /etc/machine-info syntax (shell-like quoting).
std::string PrettyHostname(std::string_view info) {
  std::istringstream in{std::string(info)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string v = line.substr(16);
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (quote) {
        if (c == quote) quote = 0;
        else if (c == '\\' && quote == '"' && i + 1 < v.size()) out.push_back(v[++i]);
        else out.push_back(c);
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '\\' && i + 1 < v.size()) {
        out.push_back(v[++i]);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  return {};
}

}  // namespace

DeviceIdentity::DeviceIdentity(Keychain& keychain, std::string platform, std::string app_version)
    : keychain_(keychain), platform_(std::move(platform)), app_version_(std::move(app_version)) {}

bool DeviceIdentity::IsValidDeviceId(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> DeviceIdentity::DeviceId() {
  std::call_once(once_, [this] {
    if (auto stored = keychain_.Load("deviceId")) {
      std::string text = Utf8String(*stored);
      if (IsValidDeviceId(text)) {
        id_ = text;
        return;
      }
    }
    auto bytes = SecureRandomBytes(32);
    if (!bytes) return;
    id_ = Hex(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    keychain_.Save("deviceId", *id_);
  });
  return id_;
}

std::string DeviceIdentity::DeviceNameFrom(std::string_view machine_info, std::string_view hostname) {
  std::string name = PrettyHostname(machine_info);
  if (name.empty()) name = std::string(hostname);
  if (name.empty()) name = "Linux";
  return Graphemes("Linux \xC2\xB7 " + Utf8String(name), 64);
}

std::string DeviceIdentity::DeviceName() {
  std::ifstream in("/etc/machine-info");
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return DeviceNameFrom(ss.str(), host);
}

Json DeviceIdentity::DeviceInfo() {
  Json j = Json::object();
  j["device_id"] = DeviceId().value_or("");
  j["device_name"] = DeviceName();
  j["platform"] = platform_;
  j["app_version"] = app_version_;
  return j;
}

std::string DeviceIdentity::DeviceAccountKey(std::string_view email) {
  std::string text = Utf8String(email);
  gchar* lower = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string input = std::string(lower ? lower : text.c_str()) + "|" + DeviceId().value_or("");
  g_free(lower);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return Hex(digest, 8);
}

}  // namespace quarl::app
