// Sign-in's pending second step, and this installation's identity: a stable
// random identifier kept in the keychain, a readable device name, the device
// fields sent with sign-in and device trust, and a short per-account key.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "app/services/keychain.h"
#include "app/services/text.h"

namespace quarl::app {

struct LoginChallenge {
  struct Kind {
    bool twoFactor = false;    // else a code was e-mailed
    std::string maskedEmail;   // e-mailed code only
    bool operator==(const Kind& o) const {
      return twoFactor == o.twoFactor && (twoFactor || maskedEmail == o.maskedEmail);
    }
  };
  Kind kind;
  std::string email;
  std::string ticket;
  std::chrono::system_clock::time_point resendAvailableAt;
  int64_t resent = 0;
  bool operator==(const LoginChallenge&) const = default;
};

class DeviceIdentity {
 public:
  // `platform` and `app_version` are build settings ("linux", "1.10.0").
  DeviceIdentity(Keychain& keychain, std::string platform, std::string app_version);

  // 64 lower-case hexadecimal digits; read from the keychain or made from
  // getrandom(2) and saved, once per process. Nullopt only when the system's
  // generator cannot be read (no weaker generator is used).
  std::optional<std::string> DeviceId();
  // "Linux · " + the pretty host name (or the host name), at most 64
  // characters.
  static std::string DeviceName();
  // device_id, device_name, platform, app_version.
  Json DeviceInfo();
  // 16 hexadecimal digits of SHA-256(lower-cased e-mail + "|" + device id).
  std::string DeviceAccountKey(std::string_view email);
  static bool IsValidDeviceId(std::string_view text);

  // The device name from a machine-info text and a host name (for tests).
  static std::string DeviceNameFrom(std::string_view machine_info, std::string_view hostname);

 private:
  Keychain& keychain_;
  std::string platform_;
  std::string app_version_;
  std::once_flag once_;
  std::optional<std::string> id_;
};

}  // namespace quarl::app
