#include "app/services/keychain.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "app/services/applog.h"

namespace quarl::app {

namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.kelo.Keychain",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

bool SessionBusReachable() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

Keychain::Keychain(std::string service) : service_(std::move(service)) {}

void Keychain::MarkUnavailable(const char* why) {
  if (unavailable_) return;
  unavailable_ = true;
  AppLog(std::string("keychain unavailable (") + why + "): the session is kept for this run only");
}

bool Keychain::UseService() {
  if (unavailable_) return false;
  if (!SessionBusReachable()) {
    MarkUnavailable("no session bus");
    return false;
  }
  return true;
}

bool Keychain::persistent() {
  std::lock_guard lock(mu_);
  return UseService();
}

void Keychain::Save(const std::string& account, std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (UseService()) {
    GError* error = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &error, "service", service_.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      error = nullptr;
    }
    std::string secret(bytes);
    std::string label = service_ + " " + account;
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", service_.c_str(), "account",
                                             account.c_str(), nullptr);
    if (error) g_error_free(error);
    if (ok) return;
    MarkUnavailable("no Secret Service");
  }
  memory_[account] = std::string(bytes);
}

void Keychain::Delete(const std::string& account) {
  std::lock_guard lock(mu_);
  memory_.erase(account);
  if (!UseService()) return;
  GError* error = nullptr;
  secret_password_clear_sync(Schema(), nullptr, &error, "service", service_.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) g_error_free(error);
}

std::optional<std::string> Keychain::Load(const std::string& account) {
  std::lock_guard lock(mu_);
  if (UseService()) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) g_error_free(error);
    if (secret) {
      std::string out(secret);
      secret_password_free(secret);
      return out;
    }
    if (!error) return std::nullopt;
  }
  auto it = memory_.find(account);
  if (it == memory_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarl::app
