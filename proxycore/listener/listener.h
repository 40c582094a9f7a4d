// The global listeners of the general settings (HTTP, SOCKS, redirect,
// TProxy and mixed ports) and the port forwards of `tunnels`. Each ReCreate
// compares the wanted listen address with what runs and changes only what
// differs, so an unchanged configuration keeps every port and connection.
//
//   listener::SetAllowLan(false);
//   listener::ReCreateMixed(7890, tunnel);       // "127.0.0.1:7890"
//   listener::GetPorts().MixedPort;              // 7890
//   listener::PatchTunnel({...}, tunnel);
//   listener::StopListener();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/servers.h"

namespace quarl::listener {

void SetAllowLan(bool on);
bool AllowLan();
void SetBindAddress(std::string addr);
std::string BindAddress();

// The listen address of a port; an IPv6 bind address is bracketed.
std::string GenAddr(std::string_view bind, int port, bool allow_lan);
// Whether an address means "closed": it does not split, or its port is empty
// or "0".
bool PortIsZero(std::string_view addr);

void ReCreateHTTP(int port, constant::TunnelPtr tunnel);
void ReCreateSocks(int port, constant::TunnelPtr tunnel);
void ReCreateRedir(int port, constant::TunnelPtr tunnel);
void ReCreateTProxy(int port, constant::TunnelPtr tunnel);
void ReCreateMixed(int port, constant::TunnelPtr tunnel);

// The protocol servers and the TUN device of the general settings. Their
// records are compared with what runs as the other kinds are; the servers
// are not part of this build yet, so an enabled record logs its kind's start
// error and nothing opens. A TUN record equal to the running one (after
// Sort) only re-installs its hooks; another closes it and opens the new one.
void ReCreateShadowSocks(const std::string& config, constant::TunnelPtr tunnel);
void ReCreateVmess(const std::string& config, constant::TunnelPtr tunnel);
void ReCreateTuic(const TuicServer& config, constant::TunnelPtr tunnel);
void ReCreateTun(Tun config, constant::TunnelPtr tunnel);
// The running TUN device's record, else the last one given (disabled after
// a failed start).
Tun GetTunConf();
// The running TUIC server's record, else an empty, disabled one.
TuicServer GetTuicConf();
// Closes the running TUN device.
void Cleanup();

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
};
void to_json(nlohmann::json& j, const Ports& p);
Ports GetPorts();

// Closes every global listener; the switches and the forwards stay.
void StopListener();

// One entry of `tunnels`.
struct TunnelConfig {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
  friend bool operator==(const TunnelConfig&, const TunnelConfig&) = default;
};
// The text form: network[/network],address,target[,proxy].
Result<TunnelConfig> ParseTunnelText(std::string_view text);

// One `tunnels` entry as the profile gives it: the text form (checked as
// ParseTunnelText does) or a map of network, address, target and proxy
// (taken as written).
Result<TunnelConfig> ParseTunnel(const structure::Value& entry);

void PatchTunnel(const std::vector<TunnelConfig>& tunnels, constant::TunnelPtr tunnel);
// "tcp|udp" "address" "target" "proxy" of every running forward.
std::vector<std::vector<std::string>> RunningTunnels();

}  // namespace quarl::listener
