// The keychain: items of (service, account) in the Secret Service through
// libsecret. Calls may wait on an unlock prompt, so the model runs them on the
// runtime's blocking thread. Without a Secret Service (no session bus, nothing
// answering on it) items live in memory for this run only, never in a file,
// and that is logged once.
//
//   Keychain kc("org.kelo.client");
//   kc.Save("session", EncodeSession(s));
//   auto bytes = kc.Load("session");
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::app {

class Keychain {
 public:
  // `service`: the application's identifier, the items' "service" attribute.
  explicit Keychain(std::string service);

  // Replaces any earlier item of the account.
  void Save(const std::string& account, std::string_view bytes);
  void Delete(const std::string& account);
  std::optional<std::string> Load(const std::string& account);

  // False once the Secret Service turned out to be missing.
  bool persistent();

 private:
  bool UseService();
  void MarkUnavailable(const char* why);

  std::string service_;
  std::mutex mu_;
  bool unavailable_ = false;
  std::map<std::string, std::string> memory_;
};

}  // namespace quarl::app
