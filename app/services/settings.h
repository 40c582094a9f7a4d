// The application's user defaults: one JSON object in
// $XDG_CONFIG_HOME/kelo/settings.json, read once and rewritten whole and
// atomically (temporary file, rename) under a lock on every change.
//
// Typed reads coerce the way the settings' readers expect: a Boolean read as
// text is "1" or "0", a numeric text read as an integer gives its value, an
// "object read" of a Boolean takes only a JSON Boolean. A stored value that
// cannot be read as asked reads as absent and stays as stored. A file that
// does not parse is kept aside (settings.json.bad) and the store starts empty.
//
//   Settings s(Settings::DefaultPath());
//   s.Set("mode", "global");
//   auto mode = s.GetString("mode").value_or("rule");
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/services/text.h"

namespace quarl::app {

class Settings {
 public:
  explicit Settings(std::filesystem::path file);

  // $XDG_CONFIG_HOME/kelo/settings.json (XDG_CONFIG_HOME defaults to ~/.config).
  static std::filesystem::path DefaultPath();

  std::optional<std::string> GetString(const std::string& key) const;
  // Absent reads as false; a number is true when not zero; a text when it
  // begins with y, Y, t, T or a digit 1 to 9.
  bool GetBool(const std::string& key) const;
  // Absent or unreadable reads as 0.
  int64_t GetInteger(const std::string& key) const;
  std::optional<double> GetDouble(const std::string& key) const;
  // The value only when it is a JSON Boolean.
  std::optional<bool> GetObjectBool(const std::string& key) const;
  // The stored JSON value as it is (documents stored as data are kept as JSON).
  std::optional<Json> Get(const std::string& key) const;

  void Set(const std::string& key, Json value);
  void Remove(const std::string& key);

  // The controller secret and the like: the stored text when it has exactly
  // `length` characters, else `length` fresh characters drawn from
  // getrandom(2) over a 55-letter alphabet without look-alikes, stored under
  // `key`. Concurrent first draws agree. Nullopt (nothing stored) when the
  // system's generator cannot be read: no weaker generator is used.
  std::optional<std::string> PersistentRandomSecret(const std::string& key, size_t length);

 private:
  void Load();
  void Save();  // with mu_ held

  std::filesystem::path file_;
  mutable std::mutex mu_;
  Json values_ = Json::object();
};

}  // namespace quarl::app
