#include "app/services/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quarl::app {

namespace fs = std::filesystem;

namespace {

fs::path XdgDir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / fallback;
}

std::string NumberText(const Json& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  if (std::trunc(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  std::ostringstream os;
  os << d;
  return os.str();
}

}  // namespace

Settings::Settings(fs::path file) : file_(std::move(file)) { Load(); }

fs::path Settings::DefaultPath() { return XdgDir("XDG_CONFIG_HOME", ".config") / "kelo" / "settings.json"; }

void Settings::Load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = ParseJson(ss.str());
  if (parsed && parsed->is_object()) {
    values_ = std::move(*parsed);
    return;
  }
  // Keep an unreadable file for whoever wants to look at it; start afresh.
  std::error_code ec;
  fs::rename(file_, fs::path(file_.string() + ".bad"), ec);
}

void Settings::Save() {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  ::chmod(file_.parent_path().c_str(), 0700);
  // Another process of the application writes under the same lock.
  std::string lock_path = file_.string() + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::string tmp = file_.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string text = values_.dump(2) + "\n";
    bool ok = true;
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (ok) ::rename(tmp.c_str(), file_.c_str());
    else ::unlink(tmp.c_str());
  }
  if (lock >= 0) ::close(lock);
}

std::optional<Json> Settings::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> Settings::GetString(const std::string& key) const {
  auto v = Get(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  if (v->is_number()) return NumberText(*v);
  return std::nullopt;
}

bool Settings::GetBool(const std::string& key) const {
  auto v = Get(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    auto s = v->get<std::string>();
    size_t i = s.find_first_not_of(" \t\n");
    if (i == std::string::npos) return false;
    char c = s[i];
    return c == 'y' || c == 'Y' || c == 't' || c == 'T' || (c >= '1' && c <= '9');
  }
  return false;
}

int64_t Settings::GetInteger(const std::string& key) const {
  auto v = Get(key);
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    size_t b = s.find_first_not_of(" \t\n\r"), e = s.find_last_not_of(" \t\n\r");
    if (b == std::string::npos) return 0;
    Json t = s.substr(b, e - b + 1);
    return JsonInt(&t).value_or(0);
  }
  return JsonInt(&*v).value_or(0);
}

std::optional<double> Settings::GetDouble(const std::string& key) const {
  auto v = Get(key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    char* end = nullptr;
    std::string s = v->get<std::string>();
    double d = std::strtod(s.c_str(), &end);
    if (end && *end == '\0' && !s.empty()) return d;
  }
  return std::nullopt;
}

std::optional<bool> Settings::GetObjectBool(const std::string& key) const {
  auto v = Get(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

void Settings::Set(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
  Save();
}

void Settings::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  if (values_.erase(key) > 0) Save();
}

std::optional<std::string> Settings::PersistentRandomSecret(const std::string& key, size_t length) {
  // Lower-case letters without i, l and o; upper-case without I and O; 2 to 9.
  static const std::string kAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::lock_guard lock(mu_);
  if (auto it = values_.find(key); it != values_.end() && it->is_string()) {
    auto s = it->get<std::string>();
    if (s.size() == length) return s;
  }
  auto bytes = SecureRandomBytes(length);
  if (!bytes) return std::nullopt;
  std::string out;
  for (unsigned char b : *bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  values_[key] = out;
  Save();
  return out;
}

}  // namespace quarl::app
