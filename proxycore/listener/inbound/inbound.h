// The entries of the profile's `listeners` list: their option records, the
// common base every kind shares, and the listener objects of the HTTP,
// SOCKS, mixed, redirect, TProxy and tunnel kinds. Kinds served by later
// subsystems (tun and the protocol servers) parse into records whose Listen
// answers "not supported yet".
//
//   auto l = listener::ParseListener(entry);       // nothing opened yet
//   l.value()->Listen(tunnel);                      // opens every address
//   l.value()->Address();                           // "127.0.0.1:7890"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/common/utils/ranges.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/auth/auth.h"
#include "proxycore/listener/config/servers.h"

namespace quarl::listener::entry {

struct AuthUser {
  std::string Username;
  std::string Password;
  static const structure::Record<AuthUser>& Fields();
};

struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
  static const structure::Record<BaseOption>& Fields();
  // WithInName, WithSpecialRules, WithSpecialProxy.
  ::quarl::inbound::Additions Additions() const;
};

// Shared by the http, socks and mixed kinds.
struct ProxyOption {
  BaseOption Base;
  std::optional<std::vector<AuthUser>> Users;
  bool UDP = false;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  structure::Value RealityConfig;
  static const structure::Record<ProxyOption>& Fields();
};

struct TProxyOption {
  BaseOption Base;
  bool UDP = false;
  static const structure::Record<TProxyOption>& Fields();
};

struct TunnelOption {
  BaseOption Base;
  std::vector<std::string> Network;
  std::string Target;
  static const structure::Record<TunnelOption>& Fields();
};

// A `tun` entry: the base keys, the stack by name, and the device keys of
// the TUN record handed to the device.
struct TunOption : listener::TunSettings {
  BaseOption Base;
  std::string Stack;
  static const structure::Record<TunOption>& Fields();
  // The device record: Enable set, the device keys copied; the stack name
  // must be known ("invalid tun stack").
  Result<listener::Tun> Record() const;
  // The stack and the device keys, field names as keys, in table order.
  nlohmann::ordered_json Json() const;
};

// Any other kind: the base keys plus the entry as written.
struct RawOption {
  BaseOption Base;
  static const structure::Record<RawOption>& Fields();
};

// One option set: kind, and its JSON text (field names, declaration order).
class Config : public constant::InboundConfig {
 public:
  Config(std::string kind, std::string name, nlohmann::ordered_json json)
      : kind_(std::move(kind)), name_(std::move(name)), text_(json.dump()) {}
  bool Equal(const constant::InboundConfig& other) const override;
  std::string Name() const override { return name_; }
  const std::string& Text() const { return text_; }

 private:
  std::string kind_;
  std::string name_;
  std::string text_;
};

// The listen address and ports of an entry.
class Base : public constant::InboundListener {
 public:
  // "0.0.0.0" is written into an empty `listen`; a bad address or port list
  // fails.
  static Result<void> Init(BaseOption& opt, Base& out);

  std::string Name() const override { return name_; }
  std::string RawAddress() const override;
  std::string Address() const override { return RawAddress(); }
  std::vector<std::string> Addresses() const;

 protected:
  BaseOption opt_;
  std::string name_;
  netip::Addr listen_;
  utils::IntRanges<uint16_t> ports_;
};

}  // namespace quarl::listener::entry

namespace quarl::listener {

Result<constant::InboundListenerPtr> ParseListener(const structure::Value& entry);
// The record a `tun` entry hands to the TUN device; nullptr for other kinds.
const Tun* TunRecordOf(const constant::InboundListener& l);
// Reconciles the running named listeners with `wanted`: equal ones keep
// running, changed ones are reopened, and with `drop` the others close.
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& wanted,
                           constant::TunnelPtr tunnel, bool drop);
// Names and addresses of the running named listeners.
std::map<std::string, std::string> RunningInboundListeners();

}  // namespace quarl::listener
