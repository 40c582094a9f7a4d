#include "proxycore/listener/auth/auth.h"

#include <atomic>
#include <map>
#include <mutex>

#include <openssl/crypto.h>

namespace quarl::auth {

namespace {

class InMemory final : public Authenticator {
 public:
  explicit InMemory(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }
  std::vector<std::string> Users() const override { return usernames_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    if (it == storage_.end()) return false;
    const std::string& want = it->second;
    // The comparison takes the same time whatever bytes differ, so the
    // answer time tells nothing about the stored password.
    if (want.size() != pass.size()) return false;
    if (want.empty()) return true;
    return CRYPTO_memcmp(want.data(), pass.data(), want.size()) == 0;
  }

 private:
  std::map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

class Always final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

class Store final : public AuthStore {
 public:
  explicit Store(AuthenticatorPtr a) : set_(a != nullptr), a_(std::move(a)) {}
  // Most stores hold no authenticator: every accepted connection asks, and
  // the shared pointer's load takes a lock word that every thread writes.
  AuthenticatorPtr Authenticator() const override {
    if (!set_.load(std::memory_order_acquire)) return nullptr;
    return a_.load();
  }
  void SetAuthenticator(AuthenticatorPtr a) override {
    std::lock_guard lk(write_mu_);
    const bool set = a != nullptr;
    a_.store(std::move(a));
    set_.store(set, std::memory_order_release);
  }

 private:
  // Follows a_; writers hold write_mu_ so that it always matches it.
  std::atomic<bool> set_;
  std::atomic<AuthenticatorPtr> a_;
  std::mutex write_mu_;
};

class NilStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemory>(users);
}

AuthenticatorPtr AlwaysValid() {
  static const AuthenticatorPtr a = std::make_shared<Always>();
  return a;
}

AuthStorePtr NewAuthStore(AuthenticatorPtr a) { return std::make_shared<Store>(std::move(a)); }

AuthStorePtr DefaultStore() {
  static const AuthStorePtr s = NewAuthStore(nullptr);
  return s;
}

AuthStorePtr NoAuthStore() {
  static const AuthStorePtr s = std::make_shared<NilStore>();
  return s;
}

AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return DefaultStore();
  if (users->empty()) return NoAuthStore();
  std::vector<AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return NewAuthStore(NewAuthenticator(list));
}

}  // namespace quarl::auth
