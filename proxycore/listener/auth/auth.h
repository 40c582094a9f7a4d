// Who may use the local HTTP, SOCKS and mixed ports.
//
// An `Authenticator` checks one user name and password; an `AuthStore` holds
// the authenticator a listener consults for each new connection.
// `DefaultStore()` carries the profile's `authentication` users and follows
// every configuration apply; `NoAuthStore()` means no authentication.
//
//   auth::DefaultStore()->SetAuthenticator(auth::NewAuthenticator({{"a", "x"}}));
//   auto a = store->Authenticator();          // nullptr: no credentials asked
//   if (a && !a->Verify(user, pass)) ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::auth {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::vector<std::string> Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

struct AuthUser {
  std::string User;
  std::string Pass;
};

// Nothing for an empty list. A name given twice keeps its last password and
// is listed twice.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);
// Accepts every pair; lists no users.
AuthenticatorPtr AlwaysValid();

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

AuthStorePtr NewAuthStore(AuthenticatorPtr a);
AuthStorePtr DefaultStore();
AuthStorePtr NoAuthStore();

// The `users` key of a listener entry: absent, present and empty, or users.
struct InboundAuthUser {
  std::string Username;
  std::string Password;
};
using AuthUsers = std::optional<std::vector<InboundAuthUser>>;

// Absent: DefaultStore itself; empty: NoAuthStore; otherwise a private store.
AuthStorePtr GetAuthStore(const AuthUsers& users);

}  // namespace quarl::auth
