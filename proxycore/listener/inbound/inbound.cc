#include "proxycore/listener/inbound/inbound.h"

#include "proxycore/listener/tun/tun.h"

#include <map>
#include <mutex>

#include "proxycore/common/structure/netip_codec.h"
#include "proxycore/listener/anytls/anytls.h"
#include "proxycore/listener/tuic/tuic.h"
#include "proxycore/listener/http/http.h"
#include "proxycore/listener/mieru/mieru.h"
#include "proxycore/listener/hysteria2/hysteria2.h"
#include "proxycore/listener/mixed/mixed.h"
#include "proxycore/listener/redir/redir.h"
#include "proxycore/listener/shadowsocks/shadowsocks.h"
#include "proxycore/listener/socks/socks.h"
#include "proxycore/listener/sudoku/sudoku.h"
#include "proxycore/listener/tproxy/tproxy.h"
#include "proxycore/listener/trojan/trojan.h"
#include "proxycore/listener/tunnel/tunnel.h"
#include "proxycore/listener/vless/vless.h"
#include "proxycore/listener/vmess/vmess.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::listener::entry {

namespace in = ::quarl::inbound;
using nlohmann::ordered_json;

const structure::Record<AuthUser>& AuthUser::Fields() {
  static const auto r = structure::Record<AuthUser>("AuthUser")
                            .Field("Username", &AuthUser::Username, R"(inbound:"username")")
                            .Field("Password", &AuthUser::Password, R"(inbound:"password")");
  return r;
}

const structure::Record<BaseOption>& BaseOption::Fields() {
  static const auto r =
      structure::Record<BaseOption>("BaseOption")
          .Field("NameStr", &BaseOption::NameStr, R"(inbound:"name,omitempty")")
          .Field("Listen", &BaseOption::Listen, R"(inbound:"listen,omitempty")")
          .Field("Port", &BaseOption::Port, R"(inbound:"port,omitempty")")
          .Field("SpecialRules", &BaseOption::SpecialRules, R"(inbound:"rule,omitempty")")
          .Field("SpecialProxy", &BaseOption::SpecialProxy, R"(inbound:"proxy,omitempty")");
  return r;
}

in::Additions BaseOption::Additions() const {
  return {in::WithInName(NameStr), in::WithSpecialRules(SpecialRules),
          in::WithSpecialProxy(SpecialProxy)};
}

const structure::Record<ProxyOption>& ProxyOption::Fields() {
  static const auto r =
      structure::Record<ProxyOption>("ProxyOption")
          .Embed("BaseOption", &ProxyOption::Base)
          .Field("Users", &ProxyOption::Users, R"(inbound:"users,omitempty")")
          .Field("UDP", &ProxyOption::UDP, R"(inbound:"udp,omitempty")")
          .Field("Certificate", &ProxyOption::Certificate, R"(inbound:"certificate,omitempty")")
          .Field("PrivateKey", &ProxyOption::PrivateKey, R"(inbound:"private-key,omitempty")")
          .Field("ClientAuthType", &ProxyOption::ClientAuthType,
                 R"(inbound:"client-auth-type,omitempty")")
          .Field("ClientAuthCert", &ProxyOption::ClientAuthCert,
                 R"(inbound:"client-auth-cert,omitempty")")
          .Field("EchKey", &ProxyOption::EchKey, R"(inbound:"ech-key,omitempty")")
          .Field("RealityConfig", &ProxyOption::RealityConfig,
                 R"(inbound:"reality-config,omitempty")");
  return r;
}

const structure::Record<TProxyOption>& TProxyOption::Fields() {
  static const auto r = structure::Record<TProxyOption>("TProxyOption")
                            .Embed("BaseOption", &TProxyOption::Base)
                            .Field("UDP", &TProxyOption::UDP, R"(inbound:"udp,omitempty")");
  return r;
}

const structure::Record<TunnelOption>& TunnelOption::Fields() {
  static const auto r = structure::Record<TunnelOption>("TunnelOption")
                            .Embed("BaseOption", &TunnelOption::Base)
                            .Field("Network", &TunnelOption::Network, R"(inbound:"network")")
                            .Field("Target", &TunnelOption::Target, R"(inbound:"target")");
  return r;
}

namespace {
// The device keys are members of the shared settings record; the table takes
// them as members of the entry.
template <typename M>
M TunOption::*Own(M listener::TunSettings::*m) {
  return m;
}
}  // namespace

const structure::Record<TunOption>& TunOption::Fields() {
  static const auto r =
      structure::Record<TunOption>("TunOption")
          .Embed("BaseOption", &TunOption::Base)
          .Field("Device", Own(&TunOption::Device), R"(inbound:"device,omitempty")")
          .Field("Stack", &TunOption::Stack, R"(inbound:"stack,omitempty")")
          .Field("DNSHijack", Own(&TunOption::DNSHijack), R"(inbound:"dns-hijack,omitempty")")
          .Field("AutoRoute", Own(&TunOption::AutoRoute), R"(inbound:"auto-route,omitempty")")
          .Field("AutoDetectInterface", Own(&TunOption::AutoDetectInterface),
                 R"(inbound:"auto-detect-interface,omitempty")")
          .Field("MTU", Own(&TunOption::MTU), R"(inbound:"mtu,omitempty")")
          .Field("GSO", Own(&TunOption::GSO), R"(inbound:"gso,omitempty")")
          .Field("GSOMaxSize", Own(&TunOption::GSOMaxSize), R"(inbound:"gso-max-size,omitempty")")
          .Field("Inet4Address", Own(&TunOption::Inet4Address),
                 R"(inbound:"inet4-address,omitempty")")
          .Field("Inet6Address", Own(&TunOption::Inet6Address),
                 R"(inbound:"inet6-address,omitempty")")
          .Field("IPRoute2TableIndex", Own(&TunOption::IPRoute2TableIndex),
                 R"(inbound:"iproute2-table-index,omitempty")")
          .Field("IPRoute2RuleIndex", Own(&TunOption::IPRoute2RuleIndex),
                 R"(inbound:"iproute2-rule-index,omitempty")")
          .Field("AutoRedirect", Own(&TunOption::AutoRedirect),
                 R"(inbound:"auto-redirect,omitempty")")
          .Field("AutoRedirectInputMark", Own(&TunOption::AutoRedirectInputMark),
                 R"(inbound:"auto-redirect-input-mark,omitempty")")
          .Field("AutoRedirectOutputMark", Own(&TunOption::AutoRedirectOutputMark),
                 R"(inbound:"auto-redirect-output-mark,omitempty")")
          .Field("LoopbackAddress", Own(&TunOption::LoopbackAddress),
                 R"(inbound:"loopback-address,omitempty")")
          .Field("StrictRoute", Own(&TunOption::StrictRoute), R"(inbound:"strict-route,omitempty")")
          .Field("RouteAddress", Own(&TunOption::RouteAddress),
                 R"(inbound:"route-address,omitempty")")
          .Field("RouteAddressSet", Own(&TunOption::RouteAddressSet),
                 R"(inbound:"route-address-set,omitempty")")
          .Field("RouteExcludeAddress", Own(&TunOption::RouteExcludeAddress),
                 R"(inbound:"route-exclude-address,omitempty")")
          .Field("RouteExcludeAddressSet", Own(&TunOption::RouteExcludeAddressSet),
                 R"(inbound:"route-exclude-address-set,omitempty")")
          .Field("IncludeInterface", Own(&TunOption::IncludeInterface),
                 R"(inbound:"include-interface,omitempty")")
          .Field("ExcludeInterface", Own(&TunOption::ExcludeInterface),
                 R"(inbound:"exclude-interface,omitempty")")
          .Field("IncludeUID", Own(&TunOption::IncludeUID), R"(inbound:"include-uid,omitempty")")
          .Field("IncludeUIDRange", Own(&TunOption::IncludeUIDRange),
                 R"(inbound:"include-uid-range,omitempty")")
          .Field("ExcludeUID", Own(&TunOption::ExcludeUID), R"(inbound:"exclude-uid,omitempty")")
          .Field("ExcludeUIDRange", Own(&TunOption::ExcludeUIDRange),
                 R"(inbound:"exclude-uid-range,omitempty")")
          .Field("ExcludeSrcPort", Own(&TunOption::ExcludeSrcPort),
                 R"(inbound:"exclude-src-port,omitempty")")
          .Field("ExcludeSrcPortRange", Own(&TunOption::ExcludeSrcPortRange),
                 R"(inbound:"exclude-src-port-range,omitempty")")
          .Field("ExcludeDstPort", Own(&TunOption::ExcludeDstPort),
                 R"(inbound:"exclude-dst-port,omitempty")")
          .Field("ExcludeDstPortRange", Own(&TunOption::ExcludeDstPortRange),
                 R"(inbound:"exclude-dst-port-range,omitempty")")
          .Field("IncludeAndroidUser", Own(&TunOption::IncludeAndroidUser),
                 R"(inbound:"include-android-user,omitempty")")
          .Field("IncludePackage", Own(&TunOption::IncludePackage),
                 R"(inbound:"include-package,omitempty")")
          .Field("ExcludePackage", Own(&TunOption::ExcludePackage),
                 R"(inbound:"exclude-package,omitempty")")
          .Field("EndpointIndependentNat", Own(&TunOption::EndpointIndependentNat),
                 R"(inbound:"endpoint-independent-nat,omitempty")")
          .Field("UDPTimeout", Own(&TunOption::UDPTimeout), R"(inbound:"udp-timeout,omitempty")")
          .Field("DisableICMPForwarding", Own(&TunOption::DisableICMPForwarding),
                 R"(inbound:"disable-icmp-forwarding,omitempty")")
          .Field("FileDescriptor", Own(&TunOption::FileDescriptor),
                 R"(inbound:"file-descriptor,omitempty")")
          .Field("Inet4RouteAddress", Own(&TunOption::Inet4RouteAddress),
                 R"(inbound:"inet4-route-address,omitempty")")
          .Field("Inet6RouteAddress", Own(&TunOption::Inet6RouteAddress),
                 R"(inbound:"inet6-route-address,omitempty")")
          .Field("Inet4RouteExcludeAddress", Own(&TunOption::Inet4RouteExcludeAddress),
                 R"(inbound:"inet4-route-exclude-address,omitempty")")
          .Field("Inet6RouteExcludeAddress", Own(&TunOption::Inet6RouteExcludeAddress),
                 R"(inbound:"inet6-route-exclude-address,omitempty")")
          .Field("RecvMsgX", Own(&TunOption::RecvMsgX), R"(inbound:"recvmsgx,omitempty")")
          .Field("SendMsgX", Own(&TunOption::SendMsgX), R"(inbound:"sendmsgx,omitempty")");
  return r;
}

Result<listener::Tun> TunOption::Record() const {
  auto stack = constant::ParseTUNStack(Stack.empty() ? "gvisor" : Stack);
  if (!stack) return Unexpected(stack.error());
  listener::Tun t;
  static_cast<listener::TunSettings&>(t) = *this;
  t.Enable = true;
  t.Stack = *stack;
  return t;
}

ordered_json TunOption::Json() const {
  ordered_json j;
  for (const auto& f : Fields().fields()) {
    if (!f.embedded) j[f.name] = f.to_json(*this);
  }
  return j;
}

const structure::Record<RawOption>& RawOption::Fields() {
  static const auto r =
      structure::Record<RawOption>("RawOption").Embed("BaseOption", &RawOption::Base);
  return r;
}

bool Config::Equal(const constant::InboundConfig& other) const {
  auto* o = dynamic_cast<const Config*>(&other);
  return o && o->kind_ == kind_ && o->text_ == text_;
}

namespace {

ordered_json BaseJson(const BaseOption& b) {
  return ordered_json{{"NameStr", b.NameStr},
                      {"Listen", b.Listen},
                      {"Port", b.Port},
                      {"SpecialRules", b.SpecialRules},
                      {"SpecialProxy", b.SpecialProxy}};
}

std::string JoinErrors(const std::vector<Error>& errs) {
  std::string out;
  for (const auto& e : errs) {
    if (!out.empty()) out += "\n";
    out += e.Message();
  }
  return out;
}

// Closes what a listener holds; collects "<text> <addr> err: <error>".
template <typename L>
void CloseAll(std::vector<std::shared_ptr<L>>& list, std::string_view text,
              std::vector<Error>& errs) {
  for (auto& l : list) {
    if (auto r = l->Close(); !r) {
      errs.push_back(Errorf("{} {} err: {}", text, l->Address(), r.error().Message()));
    }
  }
  list.clear();
}

Result<void> Joined(std::vector<Error> errs) {
  if (errs.empty()) return {};
  return Unexpected(Error(JoinErrors(errs)));
}

std::string JoinAddrs(const std::vector<std::string>& a) {
  std::string out;
  for (const auto& s : a) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

template <typename P>
void AppendAddrs(const std::vector<P>& list, std::string_view scheme,
                 std::vector<std::string>& out) {
  for (const auto& l : list) out.push_back(std::string(scheme) + l->Address());
}

// An entry that opens a TCP and a UDP listener kind on its addresses; one that
// fails to open closes what the entry opened before it.
template <typename Tcp, typename Udp>
class TcpUdpEntry : public Base {
 public:
  Result<void> Close() override {
    std::vector<Error> errs;
    CloseAll(tcp_, "close tcp listener", errs);
    CloseAll(udp_, "close udp listener", errs);
    return Joined(std::move(errs));
  }

 protected:
  Result<void> Fail(Error e) {
    (void)Close();
    return Unexpected(std::move(e));
  }

  std::vector<Tcp> tcp_;
  std::vector<Udp> udp_;
};

struct LimitOption {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  static const structure::Record<LimitOption>& Fields() {
    static const auto r =
        structure::Record<LimitOption>("LimitOption")
            .Field("AfterBytes", &LimitOption::AfterBytes, R"(inbound:"after-bytes,omitempty")")
            .Field("BytesPerSec", &LimitOption::BytesPerSec, R"(inbound:"bytes-per-sec,omitempty")")
            .Field("BurstBytesPerSec", &LimitOption::BurstBytesPerSec,
                   R"(inbound:"burst-bytes-per-sec,omitempty")");
    return r;
  }
};

struct RealityOption {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  LimitOption LimitFallbackUpload;
  LimitOption LimitFallbackDownload;
  static const structure::Record<RealityOption>& Fields() {
    static const auto r =
        structure::Record<RealityOption>("RealityOption")
            .Field("Dest", &RealityOption::Dest, R"(inbound:"dest")")
            .Field("PrivateKey", &RealityOption::PrivateKey, R"(inbound:"private-key")")
            .Field("ShortID", &RealityOption::ShortID, R"(inbound:"short-id")")
            .Field("ServerNames", &RealityOption::ServerNames,
                   R"(inbound:"server-names")")
            .Field("MaxTimeDifference", &RealityOption::MaxTimeDifference,
                   R"(inbound:"max-time-difference,omitempty")")
            .Field("Proxy", &RealityOption::Proxy, R"(inbound:"proxy,omitempty")")
            .Field("LimitFallbackUpload", &RealityOption::LimitFallbackUpload,
                   R"(inbound:"limit-fallback-upload,omitempty")")
            .Field("LimitFallbackDownload", &RealityOption::LimitFallbackDownload,
                   R"(inbound:"limit-fallback-download,omitempty")");
    return r;
  }
};

RealityLimitFallback Limit(const LimitOption& o) {
  return {o.AfterBytes, o.BytesPerSec, o.BurstBytesPerSec};
}

RealityServerConfig ToReality(const RealityOption& o);

// The `reality-config` map, field by field; absent: REALITY off.
Result<RealityServerConfig> DecodeReality(const structure::Value& v) {
  RealityOption o;
  if (v.IsMap()) {
    structure::Decoder d({.TagFamily = "inbound",
                          .WeakTyping = true,
                          .KeyNormalizer = structure::UnderscoreToHyphen()});
    if (auto r = d.Decode(v, &o); !r) return Unexpected(r.error());
  }
  return ToReality(o);
}

RealityServerConfig ToReality(const RealityOption& o) {
  return RealityServerConfig{.Dest = o.Dest,
                             .PrivateKey = o.PrivateKey,
                             .ShortID = o.ShortID,
                             .ServerNames = o.ServerNames,
                             .MaxTimeDifference = o.MaxTimeDifference,
                             .Proxy = o.Proxy,
                             .LimitFallbackUpload = Limit(o.LimitFallbackUpload),
                             .LimitFallbackDownload = Limit(o.LimitFallbackDownload)};
}

// http, socks and mixed entries.
class ProxyEntry final : public TcpUdpEntry<ProxyListenerPtr, socks::UDPListenerPtr> {
 public:
  ProxyEntry(std::string kind, ProxyOption opt)
      : kind_(std::move(kind)), opt_full_(std::move(opt)) {}

  constant::InboundConfigPtr Config() const override {
    const auto& o = opt_full_;
    ordered_json j = BaseJson(opt_);
    if (o.Users) {
      auto users = ordered_json::array();
      for (const auto& u : *o.Users) {
        users.push_back({{"Username", u.Username}, {"Password", u.Password}});
      }
      j["Users"] = users;
    } else {
      j["Users"] = nullptr;
    }
    if (kind_ != "http") j["UDP"] = o.UDP;
    j["Certificate"] = o.Certificate;
    j["PrivateKey"] = o.PrivateKey;
    j["ClientAuthType"] = o.ClientAuthType;
    j["ClientAuthCert"] = o.ClientAuthCert;
    j["EchKey"] = o.EchKey;
    j["RealityConfig"] = structure::ToJson(o.RealityConfig);
    return std::make_shared<entry::Config>(kind_, o.Base.NameStr, std::move(j));
  }

  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto reality = DecodeReality(opt_full_.RealityConfig);
    if (!reality) return Unexpected(reality.error());
    for (const auto& addr : Addresses()) {
      AuthServer s{.Enable = true,
                   .Listen = addr,
                   .AuthStore = auth::GetAuthStore(Users()),
                   .Certificate = opt_full_.Certificate,
                   .PrivateKey = opt_full_.PrivateKey,
                   .ClientAuthType = opt_full_.ClientAuthType,
                   .ClientAuthCert = opt_full_.ClientAuthCert,
                   .EchKey = opt_full_.EchKey,
                   .RealityConfig = *reality};
      Result<ProxyListenerPtr> l = Unexpected(Error("unknown kind"));
      if (kind_ == "http") l = http::NewWithConfig(s, tunnel, opt_.Additions());
      if (kind_ == "socks") l = socks::NewWithConfig(s, tunnel, opt_.Additions());
      if (kind_ == "mixed") l = mixed::NewWithConfig(s, tunnel, opt_.Additions());
      if (!l) return Fail(l.error());
      tcp_.push_back(*l);
      if (kind_ != "http" && opt_full_.UDP) {
        auto u = socks::NewUDP(addr, tunnel, opt_.Additions());
        if (!u) return Fail(u.error());
        udp_.push_back(*u);
      }
    }
    static const std::map<std::string, std::string> kLines = {
        {"http", "HTTP"}, {"socks", "SOCKS"}, {"mixed", "Mixed(http+socks)"}};
    log::Infoln("{}[{}] proxy listening at: {}", kLines.at(kind_), name_, Address());
    return {};
  }

  std::string Address() const override {
    std::vector<std::string> a;
    AppendAddrs(tcp_, "", a);
    return JoinAddrs(a);
  }

  ProxyOption& Opt() { return opt_full_; }

 private:
  auth::AuthUsers Users() const {
    if (!opt_full_.Users) return std::nullopt;
    std::vector<auth::InboundAuthUser> out;
    for (const auto& u : *opt_full_.Users) out.push_back({u.Username, u.Password});
    return out;
  }
  std::string kind_;
  ProxyOption opt_full_;
};

class RedirEntry final : public Base {
 public:
  constant::InboundConfigPtr Config() const override {
    return std::make_shared<entry::Config>("redir", opt_.NameStr, BaseJson(opt_));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    for (const auto& addr : Addresses()) {
      auto l = redir::New(addr, tunnel, opt_.Additions());
      if (!l) {
        (void)Close();
        return Unexpected(l.error());
      }
      l_.push_back(*l);
    }
    log::Infoln("Redir[{}] proxy listening at: {}", name_, Address());
    return {};
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    CloseAll(l_, "close redir listener", errs);
    return Joined(std::move(errs));
  }
  std::string Address() const override {
    std::vector<std::string> a;
    AppendAddrs(l_, "", a);
    return JoinAddrs(a);
  }

 private:
  std::vector<redir::ListenerPtr> l_;
};

class TProxyEntry final : public Base {
 public:
  explicit TProxyEntry(bool udp) : udp_(udp) {}
  constant::InboundConfigPtr Config() const override {
    auto j = BaseJson(opt_);
    j["UDP"] = udp_;
    return std::make_shared<entry::Config>("tproxy", opt_.NameStr, std::move(j));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    for (const auto& addr : Addresses()) {
      auto l = tproxy::New(addr, tunnel, opt_.Additions());
      if (!l) return Unexpected(l.error());
    }
    return {};
  }
  Result<void> Close() override { return {}; }

 private:
  bool udp_;
};

class TunnelEntry final : public TcpUdpEntry<tunnel::ListenerPtr, tunnel::PacketConnPtr> {
 public:
  explicit TunnelEntry(TunnelOption o) : o_(std::move(o)) {}
  constant::InboundConfigPtr Config() const override {
    auto j = BaseJson(opt_);
    j["Network"] = o_.Network;
    j["Target"] = o_.Target;
    return std::make_shared<entry::Config>("tunnel", o_.Base.NameStr, std::move(j));
  }
  Result<void> Listen(constant::TunnelPtr engine) override {
    for (const auto& addr : Addresses()) {
      for (const auto& n : o_.Network) {
        if (n == "tcp") {
          auto l = tunnel::New(addr, o_.Target, o_.Base.SpecialProxy, engine, opt_.Additions());
          if (!l) return Fail(l.error());
          tcp_.push_back(*l);
        } else if (n == "udp") {
          auto l = tunnel::NewUDP(addr, o_.Target, o_.Base.SpecialProxy, engine, opt_.Additions());
          if (!l) return Fail(l.error());
          udp_.push_back(*l);
        } else {
          log::Warnln("unknown network type: {}, passed", n);
        }
      }
    }
    log::Infoln("Tunnel[{}]({})proxy listening at: {}", name_, o_.Target, Address());
    return {};
  }
  std::string Address() const override {
    std::vector<std::string> a;
    AppendAddrs(tcp_, "tcp://", a);
    AppendAddrs(udp_, "udp://", a);
    return JoinAddrs(a);
  }

 private:
  TunnelOption o_;
};

// A TUN device of its own, with the entry's additions.
class TunEntry final : public Base {
 public:
  TunEntry(TunOption o, listener::Tun t) : o_(std::move(o)), tun_(std::move(t)) {}
  constant::InboundConfigPtr Config() const override {
    auto j = BaseJson(opt_);
    ordered_json tun = o_.Json();
    for (auto& [k, v] : tun.items()) j[k] = v;
    return std::make_shared<entry::Config>("tun", o_.Base.NameStr, std::move(j));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto l = tuninbound::New(std::move(tunnel), o_.Base.Additions(), tun_);
    if (!l) return Unexpected(l.error());
    l_ = *l;
    log::Infoln("Tun[{}] proxy listening at: {}", o_.Base.NameStr, l_->Address());
    return {};
  }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  std::string Address() const override { return l_ ? l_->Address() : ""; }
  const listener::Tun& Record() const { return tun_; }

 private:
  TunOption o_;
  listener::Tun tun_;
  tuninbound::ListenerPtr l_;
};

struct AnyTLSOption {
  BaseOption Base;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string PaddingScheme;
  static const structure::Record<AnyTLSOption>& Fields() {
    using O = AnyTLSOption;
    static const auto r =
        structure::Record<O>("AnyTLSOption")
            .Embed("BaseOption", &O::Base)
            .Field("Users", &O::Users, R"(inbound:"users,omitempty")")
            .Field("Certificate", &O::Certificate, R"(inbound:"certificate,omitempty")")
            .Field("PrivateKey", &O::PrivateKey, R"(inbound:"private-key,omitempty")")
            .Field("ClientAuthType", &O::ClientAuthType, R"(inbound:"client-auth-type,omitempty")")
            .Field("ClientAuthCert", &O::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")
            .Field("EchKey", &O::EchKey, R"(inbound:"ech-key,omitempty")")
            .Field("PaddingScheme", &O::PaddingScheme, R"(inbound:"padding-scheme,omitempty")");
    return r;
  }
};

// An AnyTLS server on the entry's addresses.
class AnyTLSEntry final : public Base {
 public:
  explicit AnyTLSEntry(AnyTLSOption o) : o_(std::move(o)) {}
  constant::InboundConfigPtr Config() const override {
    auto j = BaseJson(opt_);
    j["AnyTLSServer"] = ordered_json::parse(Server().String());
    return std::make_shared<entry::Config>("anytls", o_.Base.NameStr, std::move(j));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto l = listener::anytls::New(Server(), std::move(tunnel), opt_.Additions());
    if (!l) return Unexpected(l.error());
    l_ = *l;
    log::Infoln("AnyTLS[{}] proxy listening at: {}", name_, Address());
    return {};
  }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  std::string Address() const override { return l_ ? JoinAddrs(l_->AddrList()) : ""; }
  AnyTLSOption& Opt() { return o_; }

 private:
  listener::anytls::AnyTLSServer Server() const {
    return {.Enable = true,
            .Listen = RawAddress(),
            .Users = o_.Users,
            .Certificate = o_.Certificate,
            .PrivateKey = o_.PrivateKey,
            .ClientAuthType = o_.ClientAuthType,
            .ClientAuthCert = o_.ClientAuthCert,
            .EchKey = o_.EchKey,
            .PaddingScheme = o_.PaddingScheme};
  }
  AnyTLSOption o_;
  listener::anytls::ListenerPtr l_;
};

// A `tuic` entry: one TUIC server per address, both protocol versions.
struct TuicInboundOption {
  BaseOption Base;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t CWND = 0;
  static const structure::Record<TuicInboundOption>& Fields() {
    using O = TuicInboundOption;
    static const auto r =
        structure::Record<O>("TuicOption")
            .Embed("BaseOption", &O::Base)
            .Field("Token", &O::Token, R"(inbound:"token,omitempty")")
            .Field("Users", &O::Users, R"(inbound:"users,omitempty")")
            .Field("Certificate", &O::Certificate, R"(inbound:"certificate,omitempty")")
            .Field("PrivateKey", &O::PrivateKey, R"(inbound:"private-key,omitempty")")
            .Field("ClientAuthType", &O::ClientAuthType, R"(inbound:"client-auth-type,omitempty")")
            .Field("ClientAuthCert", &O::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")
            .Field("EchKey", &O::EchKey, R"(inbound:"ech-key,omitempty")")
            .Field("CongestionController", &O::CongestionController,
                   R"(inbound:"congestion-controller,omitempty")")
            .Field("MaxIdleTime", &O::MaxIdleTime, R"(inbound:"max-idle-time,omitempty")")
            .Field("AuthenticationTimeout", &O::AuthenticationTimeout,
                   R"(inbound:"authentication-timeout,omitempty")")
            .Field("ALPN", &O::ALPN, R"(inbound:"alpn,omitempty")")
            .Field("MaxUdpRelayPacketSize", &O::MaxUdpRelayPacketSize,
                   R"(inbound:"max-udp-relay-packet-size,omitempty")")
            .Field("CWND", &O::CWND, R"(inbound:"cwnd,omitempty")");
    return r;
  }
};

class TuicEntry final : public Base {
 public:
  explicit TuicEntry(TuicInboundOption o) : o_(std::move(o)) {}
  constant::InboundConfigPtr Config() const override {
    auto j = BaseJson(opt_);
    j["TuicServer"] = ordered_json::parse(Server().String());
    return std::make_shared<entry::Config>("tuic", o_.Base.NameStr, std::move(j));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto l = listener::tuic::New(Server(), std::move(tunnel), opt_.Additions());
    if (!l) return Unexpected(l.error());
    l_ = *l;
    log::Infoln("Tuic[{}] proxy listening at: {}", name_, Address());
    return {};
  }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  std::string Address() const override { return l_ ? JoinAddrs(l_->AddrList()) : ""; }
  TuicInboundOption& Opt() { return o_; }

 private:
  listener::tuic::TuicServer Server() const {
    return {.Enable = true,
            .Listen = RawAddress(),
            .Token = o_.Token,
            .Users = o_.Users,
            .Certificate = o_.Certificate,
            .PrivateKey = o_.PrivateKey,
            .ClientAuthType = o_.ClientAuthType,
            .ClientAuthCert = o_.ClientAuthCert,
            .EchKey = o_.EchKey,
            .CongestionController = o_.CongestionController,
            .MaxIdleTime = o_.MaxIdleTime,
            .AuthenticationTimeout = o_.AuthenticationTimeout,
            .ALPN = o_.ALPN,
            .MaxUdpRelayPacketSize = o_.MaxUdpRelayPacketSize,
            .MaxDatagramFrameSize = 0,
            .CWND = o_.CWND};
  }
  TuicInboundOption o_;
  listener::tuic::ListenerPtr l_;
};

// A `sudoku` entry: one sudoku listener per address.
struct SudokuBrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static const structure::Record<SudokuBrutalOption>& Fields() {
    static const auto r =
        structure::Record<SudokuBrutalOption>("BrutalOptions")
            .Field("Enabled", &SudokuBrutalOption::Enabled, R"(inbound:"enabled,omitempty")")
            .Field("Up", &SudokuBrutalOption::Up, R"(inbound:"up,omitempty")")
            .Field("Down", &SudokuBrutalOption::Down, R"(inbound:"down,omitempty")");
    return r;
  }
};

struct SudokuMuxOption {
  bool Padding = false;
  SudokuBrutalOption Brutal;
  static const structure::Record<SudokuMuxOption>& Fields() {
    static const auto r =
        structure::Record<SudokuMuxOption>("MuxOption")
            .Field("Padding", &SudokuMuxOption::Padding, R"(inbound:"padding,omitempty")")
            .Field("Brutal", &SudokuMuxOption::Brutal, R"(inbound:"brutal,omitempty")");
    return r;
  }
};

struct SudokuOption {
  BaseOption Base;
  std::string Key;
  std::string AEADMethod;
  std::optional<int64_t> PaddingMin;
  std::optional<int64_t> PaddingMax;
  std::string TableType;
  std::optional<int64_t> HandshakeTimeout;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  SudokuMuxOption MuxOption;
  static const structure::Record<SudokuOption>& Fields() {
    using O = SudokuOption;
    static const auto r =
        structure::Record<O>("SudokuOption")
            .Embed("BaseOption", &O::Base)
            .Field("Key", &O::Key, R"(inbound:"key")")
            .Field("AEADMethod", &O::AEADMethod, R"(inbound:"aead-method,omitempty")")
            .Field("PaddingMin", &O::PaddingMin, R"(inbound:"padding-min,omitempty")")
            .Field("PaddingMax", &O::PaddingMax, R"(inbound:"padding-max,omitempty")")
            .Field("TableType", &O::TableType, R"(inbound:"table-type,omitempty")")
            .Field("HandshakeTimeout", &O::HandshakeTimeout,
                   R"(inbound:"handshake-timeout,omitempty")")
            .Field("EnablePureDownlink", &O::EnablePureDownlink,
                   R"(inbound:"enable-pure-downlink,omitempty")")
            .Field("CustomTable", &O::CustomTable, R"(inbound:"custom-table,omitempty")")
            .Field("CustomTables", &O::CustomTables, R"(inbound:"custom-tables,omitempty")")
            .Field("DisableHTTPMask", &O::DisableHTTPMask,
                   R"(inbound:"disable-http-mask,omitempty")")
            .Field("HTTPMaskMode", &O::HTTPMaskMode, R"(inbound:"http-mask-mode,omitempty")")
            .Field("PathRoot", &O::PathRoot, R"(inbound:"path-root,omitempty")")
            .Field("MuxOption", &O::MuxOption, R"(inbound:"mux-option,omitempty")");
    return r;
  }
};

class SudokuEntry final : public Base {
 public:
  explicit SudokuEntry(const SudokuOption& o) {
    s_.Enable = true;
    s_.Key = o.Key;
    s_.AEADMethod = o.AEADMethod;
    s_.PaddingMin = o.PaddingMin;
    s_.PaddingMax = o.PaddingMax;
    s_.TableType = o.TableType;
    s_.HandshakeTimeout = o.HandshakeTimeout;
    s_.EnablePureDownlink = o.EnablePureDownlink;
    s_.CustomTable = o.CustomTable;
    s_.CustomTables = o.CustomTables;
    s_.DisableHTTPMask = o.DisableHTTPMask;
    s_.HTTPMaskMode = o.HTTPMaskMode;
    s_.PathRoot = std::string(sudoku::obfs::TrimWhiteSpace(o.PathRoot));
    s_.MuxOption = {.Padding = o.MuxOption.Padding,
                    .Brutal = {.Enabled = o.MuxOption.Brutal.Enabled,
                               .Up = o.MuxOption.Brutal.Up,
                               .Down = o.MuxOption.Brutal.Down}};
  }
  constant::InboundConfigPtr Config() const override {
    auto s = s_;
    s.Listen = RawAddress();
    return std::make_shared<entry::Config>("sudoku", opt_.NameStr, ordered_json::parse(s.String()));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    if (s_.Key.empty()) return Unexpected(Error("sudoku inbound requires key"));
    std::vector<Error> errs;
    for (const auto& addr : Addresses()) {
      auto s = s_;
      s.Listen = addr;
      auto l = sudokuin::New(tunnel, opt_.Additions(), std::move(s));
      if (!l) {
        errs.push_back(l.error());
        continue;
      }
      l_.push_back(*l);
    }
    if (!errs.empty()) {
      (void)Close();
      return Unexpected(Error::Join(std::move(errs)));
    }
    log::Infoln("Sudoku[{}] inbound listening at: {}", name_, Address());
    return {};
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    for (auto& l : l_) {
      if (auto r = l->Close(); !r) errs.push_back(r.error());
    }
    l_.clear();
    return Joined(std::move(errs));
  }
  std::string Address() const override {
    std::vector<std::string> a;
    for (const auto& l : l_) a.push_back(l->Address());
    return JoinAddrs(a);
  }

 private:
  sudokuin::SudokuServer s_;
  std::vector<sudokuin::ListenerPtr> l_;
};

struct MieruOption {
  BaseOption Base;
  std::string Transport;
  std::map<std::string, std::string> Users;
  static const structure::Record<MieruOption>& Fields() {
    using O = MieruOption;
    static const auto r = structure::Record<O>("MieruOption")
                              .Embed("BaseOption", &O::Base)
                              .Field("Transport", &O::Transport, R"(inbound:"transport")")
                              .Field("Users", &O::Users, R"(inbound:"users")");
    return r;
  }
};

// A `hysteria2` entry: one Hysteria 2 service per address.
struct Hysteria2Option {
  BaseOption Base;
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  int64_t UdpMTU = 0;
  SudokuMuxOption MuxOption;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  static const structure::Record<Hysteria2Option>& Fields() {
    using O = Hysteria2Option;
    static const auto r =
        structure::Record<O>("Hysteria2Option")
            .Embed("BaseOption", &O::Base)
            .Field("Users", &O::Users, R"(inbound:"users,omitempty")")
            .Field("Obfs", &O::Obfs, R"(inbound:"obfs,omitempty")")
            .Field("ObfsPassword", &O::ObfsPassword, R"(inbound:"obfs-password,omitempty")")
            .Field("Certificate", &O::Certificate, R"(inbound:"certificate,omitempty")")
            .Field("PrivateKey", &O::PrivateKey, R"(inbound:"private-key,omitempty")")
            .Field("ClientAuthType", &O::ClientAuthType, R"(inbound:"client-auth-type,omitempty")")
            .Field("ClientAuthCert", &O::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")
            .Field("EchKey", &O::EchKey, R"(inbound:"ech-key,omitempty")")
            .Field("MaxIdleTime", &O::MaxIdleTime, R"(inbound:"max-idle-time,omitempty")")
            .Field("ALPN", &O::ALPN, R"(inbound:"alpn,omitempty")")
            .Field("Up", &O::Up, R"(inbound:"up,omitempty")")
            .Field("Down", &O::Down, R"(inbound:"down,omitempty")")
            .Field("IgnoreClientBandwidth", &O::IgnoreClientBandwidth,
                   R"(inbound:"ignore-client-bandwidth,omitempty")")
            .Field("Masquerade", &O::Masquerade, R"(inbound:"masquerade,omitempty")")
            .Field("CWND", &O::CWND, R"(inbound:"cwnd,omitempty")")
            .Field("UdpMTU", &O::UdpMTU, R"(inbound:"udp-mtu,omitempty")")
            .Field("MuxOption", &O::MuxOption, R"(inbound:"mux-option,omitempty")")
            .Field("InitialStreamReceiveWindow", &O::InitialStreamReceiveWindow,
                   R"(inbound:"initial-stream-receive-window,omitempty")")
            .Field("MaxStreamReceiveWindow", &O::MaxStreamReceiveWindow,
                   R"(inbound:"max-stream-receive-window,omitempty")")
            .Field("InitialConnectionReceiveWindow", &O::InitialConnectionReceiveWindow,
                   R"(inbound:"initial-connection-receive-window,omitempty")")
            .Field("MaxConnectionReceiveWindow", &O::MaxConnectionReceiveWindow,
                   R"(inbound:"max-connection-receive-window,omitempty")");
    return r;
  }
};

struct ShadowTLSUserOption {
  std::string Name;
  std::string Password;
  static const structure::Record<ShadowTLSUserOption>& Fields() {
    using O = ShadowTLSUserOption;
    static const auto r = structure::Record<O>("ShadowTLSUser")
                              .Field("Name", &O::Name, R"(inbound:"name,omitempty")")
                              .Field("Password", &O::Password, R"(inbound:"password,omitempty")");
    return r;
  }
};

struct ShadowTLSHandshakeOption {
  std::string Dest;
  std::string Proxy;
  static const structure::Record<ShadowTLSHandshakeOption>& Fields() {
    using O = ShadowTLSHandshakeOption;
    static const auto r = structure::Record<O>("ShadowTLSHandshakeOptions")
                              .Field("Dest", &O::Dest, R"(inbound:"dest")")
                              .Field("Proxy", &O::Proxy, R"(inbound:"proxy,omitempty")");
    return r;
  }
};

struct ShadowTLSOption {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  std::vector<ShadowTLSUserOption> Users;
  ShadowTLSHandshakeOption Handshake;
  std::map<std::string, ShadowTLSHandshakeOption> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  static const structure::Record<ShadowTLSOption>& Fields() {
    using O = ShadowTLSOption;
    static const auto r =
        structure::Record<O>("ShadowTLS")
            .Field("Enable", &O::Enable, R"(inbound:"enable")")
            .Field("Version", &O::Version, R"(inbound:"version,omitempty")")
            .Field("Password", &O::Password, R"(inbound:"password,omitempty")")
            .Field("Users", &O::Users, R"(inbound:"users,omitempty")")
            .Field("Handshake", &O::Handshake, R"(inbound:"handshake,omitempty")")
            .Field("HandshakeForServerName", &O::HandshakeForServerName,
                   R"(inbound:"handshake-for-server-name,omitempty")")
            .Field("StrictMode", &O::StrictMode, R"(inbound:"strict-mode,omitempty")")
            .Field("WildcardSNI", &O::WildcardSNI, R"(inbound:"wildcard-sni,omitempty")");
    return r;
  }
};

struct KcpTunOption {
  bool Enable = false;
  std::string Key, Crypt, Mode;
  int64_t Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0,
          RcvWnd = 0, DataShard = 0, ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int64_t NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0,
          SmuxBuf = 0, FrameSize = 0, StreamBuf = 0, KeepAlive = 0;
  static const structure::Record<KcpTunOption>& Fields() {
    using O = KcpTunOption;
    static const auto r =
        structure::Record<O>("KcpTun")
            .Field("Enable", &O::Enable, R"(inbound:"enable")")
            .Field("Key", &O::Key, R"(inbound:"key,omitempty")")
            .Field("Crypt", &O::Crypt, R"(inbound:"crypt,omitempty")")
            .Field("Mode", &O::Mode, R"(inbound:"mode,omitempty")")
            .Field("Conn", &O::Conn, R"(inbound:"conn,omitempty")")
            .Field("AutoExpire", &O::AutoExpire, R"(inbound:"autoexpire,omitempty")")
            .Field("ScavengeTTL", &O::ScavengeTTL, R"(inbound:"scavengettl,omitempty")")
            .Field("MTU", &O::MTU, R"(inbound:"mtu,omitempty")")
            .Field("RateLimit", &O::RateLimit, R"(inbound:"ratelimit,omitempty")")
            .Field("SndWnd", &O::SndWnd, R"(inbound:"sndwnd,omitempty")")
            .Field("RcvWnd", &O::RcvWnd, R"(inbound:"rcvwnd,omitempty")")
            .Field("DataShard", &O::DataShard, R"(inbound:"datashard,omitempty")")
            .Field("ParityShard", &O::ParityShard, R"(inbound:"parityshard,omitempty")")
            .Field("DSCP", &O::DSCP, R"(inbound:"dscp,omitempty")")
            .Field("NoComp", &O::NoComp, R"(inbound:"nocomp,omitempty")")
            .Field("AckNodelay", &O::AckNodelay, R"(inbound:"acknodelay,omitempty")")
            .Field("NoDelay", &O::NoDelay, R"(inbound:"nodelay,omitempty")")
            .Field("Interval", &O::Interval, R"(inbound:"interval,omitempty")")
            .Field("Resend", &O::Resend, R"(inbound:"resend,omitempty")")
            .Field("NoCongestion", &O::NoCongestion, R"(inbound:"nc,omitempty")")
            .Field("SockBuf", &O::SockBuf, R"(inbound:"sockbuf,omitempty")")
            .Field("SmuxVer", &O::SmuxVer, R"(inbound:"smuxver,omitempty")")
            .Field("SmuxBuf", &O::SmuxBuf, R"(inbound:"smuxbuf,omitempty")")
            .Field("FrameSize", &O::FrameSize, R"(inbound:"framesize,omitempty")")
            .Field("StreamBuf", &O::StreamBuf, R"(inbound:"streambuf,omitempty")")
            .Field("KeepAlive", &O::KeepAlive, R"(inbound:"keepalive,omitempty")");
    return r;
  }
};

// A `shadowsocks` entry: TCP (and by default UDP) on every address.
struct ShadowSocksOption {
  BaseOption Base;
  std::string Password;
  std::string Cipher;
  bool Udp = true;
  SudokuMuxOption MuxOption;
  ShadowTLSOption ShadowTLS;
  KcpTunOption KcpTun;
  static const structure::Record<ShadowSocksOption>& Fields() {
    using O = ShadowSocksOption;
    static const auto r = structure::Record<O>("ShadowSocksOption")
                              .Embed("BaseOption", &O::Base)
                              .Field("Password", &O::Password, R"(inbound:"password")")
                              .Field("Cipher", &O::Cipher, R"(inbound:"cipher")")
                              .Field("Udp", &O::Udp, R"(inbound:"udp,omitempty")")
                              .Field("MuxOption", &O::MuxOption, R"(inbound:"mux-option,omitempty")")
                              .Field("ShadowTLS", &O::ShadowTLS, R"(inbound:"shadow-tls,omitempty")")
                              .Field("KcpTun", &O::KcpTun, R"(inbound:"kcp-tun,omitempty")");
    return r;
  }
};

// A mieru server on every port of the entry, bound on its listen address.
class MieruEntry final : public Base {
 public:
  explicit MieruEntry(MieruOption o) : o_(std::move(o)) {}
  constant::InboundConfigPtr Config() const override {
    auto j = BaseJson(opt_);
    j["MieruServer"] = ordered_json::parse(Server().String());
    return std::make_shared<entry::Config>("mieru", o_.Base.NameStr, std::move(j));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto l = listener::mieru::New(Server(), std::move(tunnel), opt_.Additions());
    if (!l) return Unexpected(l.error());
    l_ = *l;
    log::Infoln("Mieru[{}] proxy listening at: {}", name_, RawAddress());
    return {};
  }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  MieruOption& Opt() { return o_; }

 private:
  listener::mieru::MieruServer Server() const {
    listener::mieru::MieruServer s{.Listen = listen_.String(), .Transport = o_.Transport,
                                   .Users = o_.Users};
    for (const auto& r : ports_) {
      s.Ports.emplace_back(static_cast<uint16_t>(r.Start()), static_cast<uint16_t>(r.End()));
    }
    return s;
  }
  MieruOption o_;
  listener::mieru::ListenerPtr l_;
};

class Hysteria2Entry final : public Base {
 public:
  explicit Hysteria2Entry(const Hysteria2Option& o) {
    s_ = {.Enable = true,
          .Listen = "",
          .Users = o.Users,
          .Obfs = o.Obfs,
          .ObfsPassword = o.ObfsPassword,
          .Certificate = o.Certificate,
          .PrivateKey = o.PrivateKey,
          .ClientAuthType = o.ClientAuthType,
          .ClientAuthCert = o.ClientAuthCert,
          .EchKey = o.EchKey,
          .MaxIdleTime = o.MaxIdleTime,
          .ALPN = o.ALPN,
          .Up = o.Up,
          .Down = o.Down,
          .IgnoreClientBandwidth = o.IgnoreClientBandwidth,
          .Masquerade = o.Masquerade,
          .CWND = o.CWND,
          .UdpMTU = o.UdpMTU,
          .MuxOption = {.Padding = o.MuxOption.Padding,
                        .Brutal = {.Enabled = o.MuxOption.Brutal.Enabled,
                                   .Up = o.MuxOption.Brutal.Up,
                                   .Down = o.MuxOption.Brutal.Down}},
          .InitialStreamReceiveWindow = o.InitialStreamReceiveWindow,
          .MaxStreamReceiveWindow = o.MaxStreamReceiveWindow,
          .InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow,
          .MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow};
  }
  constant::InboundConfigPtr Config() const override {
    auto s = s_;
    s.Listen = RawAddress();
    auto j = BaseJson(opt_);
    j["Hysteria2Server"] = ordered_json::parse(s.String());
    return std::make_shared<entry::Config>("hysteria2", opt_.NameStr, std::move(j));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto s = s_;
    s.Listen = RawAddress();
    auto l = listener::hysteria2::New(std::move(tunnel), opt_.Additions(), std::move(s));
    if (!l) return Unexpected(l.error());
    l_ = *l;
    log::Infoln("Hysteria2[{}] proxy listening at: {}", name_, Address());
    return {};
  }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  std::string Address() const override { return l_ ? JoinAddrs(l_->AddrList()) : ""; }

 private:
  listener::hysteria2::Hysteria2Server s_;
  listener::hysteria2::ListenerPtr l_;
};

class ShadowSocksEntry final : public Base {
 public:
  explicit ShadowSocksEntry(const ShadowSocksOption& o) {
    s_.Enable = true;
    s_.Password = o.Password;
    s_.Cipher = o.Cipher;
    s_.Udp = o.Udp;
    s_.MuxOption = {.Padding = o.MuxOption.Padding,
                    .Brutal = {.Enabled = o.MuxOption.Brutal.Enabled,
                               .Up = o.MuxOption.Brutal.Up,
                               .Down = o.MuxOption.Brutal.Down}};
    const auto& t = o.ShadowTLS;
    auto& st = s_.ShadowTLS;
    st.Enable = t.Enable;
    st.Version = t.Version;
    st.Password = t.Password;
    for (const auto& u : t.Users) st.Users.push_back({u.Name, u.Password});
    st.Handshake = {t.Handshake.Dest, t.Handshake.Proxy};
    for (const auto& [name, h] : t.HandshakeForServerName) {
      st.HandshakeForServerName[name] = {h.Dest, h.Proxy};
    }
    st.StrictMode = t.StrictMode;
    st.WildcardSNI = t.WildcardSNI;
    const auto& k = o.KcpTun;
    s_.KcpTun = {k.Enable,      k.Key,          k.Crypt,      k.Mode,       k.Conn,
                 k.AutoExpire,  k.ScavengeTTL,  k.MTU,        k.RateLimit,  k.SndWnd,
                 k.RcvWnd,      k.DataShard,    k.ParityShard, k.DSCP,      k.NoComp,
                 k.AckNodelay,  k.NoDelay,      k.Interval,   k.Resend,     k.NoCongestion,
                 k.SockBuf,     k.SmuxVer,      k.SmuxBuf,    k.FrameSize,  k.StreamBuf,
                 k.KeepAlive};
  }
  constant::InboundConfigPtr Config() const override {
    return std::make_shared<entry::Config>("shadowsocks", opt_.NameStr,
                                           ordered_json::parse(Server().String()));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto l = listener::shadowsocks::New(Server(), std::move(tunnel), opt_.Additions());
    if (!l) return Unexpected(l.error());
    l_ = *l;
    log::Infoln("ShadowSocks[{}] proxy listening at: {}", name_, Address());
    return {};
  }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  std::string Address() const override { return l_ ? JoinAddrs(l_->AddrList()) : ""; }

 private:
  ShadowsocksServer Server() const {
    auto s = s_;
    s.Listen = RawAddress();
    return s;
  }
  ShadowsocksServer s_;
  listener::shadowsocks::ListenerPtr l_;
};

struct TrojanUserOption {
  std::string Username;
  std::string Password;
  static const structure::Record<TrojanUserOption>& Fields() {
    static const auto r =
        structure::Record<TrojanUserOption>("TrojanUser")
            .Field("Username", &TrojanUserOption::Username, R"(inbound:"username,omitempty")")
            .Field("Password", &TrojanUserOption::Password, R"(inbound:"password")");
    return r;
  }
};

struct TrojanSSOptionRecord {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static const structure::Record<TrojanSSOptionRecord>& Fields() {
    using O = TrojanSSOptionRecord;
    static const auto r = structure::Record<O>("TrojanSSOption")
                              .Field("Enabled", &O::Enabled, R"(inbound:"enabled,omitempty")")
                              .Field("Method", &O::Method, R"(inbound:"method,omitempty")")
                              .Field("Password", &O::Password, R"(inbound:"password,omitempty")");
    return r;
  }
};

struct TrojanOption {
  BaseOption Base;
  std::vector<TrojanUserOption> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityOption RealityConfig;
  SudokuMuxOption MuxOption;
  TrojanSSOptionRecord SSOption;
  static const structure::Record<TrojanOption>& Fields() {
    using O = TrojanOption;
    static const auto r =
        structure::Record<O>("TrojanOption")
            .Embed("BaseOption", &O::Base)
            .Field("Users", &O::Users, R"(inbound:"users,omitempty")")
            .Field("WsPath", &O::WsPath, R"(inbound:"ws-path,omitempty")")
            .Field("GrpcServiceName", &O::GrpcServiceName,
                   R"(inbound:"grpc-service-name,omitempty")")
            .Field("Certificate", &O::Certificate, R"(inbound:"certificate,omitempty")")
            .Field("PrivateKey", &O::PrivateKey, R"(inbound:"private-key,omitempty")")
            .Field("ClientAuthType", &O::ClientAuthType, R"(inbound:"client-auth-type,omitempty")")
            .Field("ClientAuthCert", &O::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")
            .Field("EchKey", &O::EchKey, R"(inbound:"ech-key,omitempty")")
            .Field("RealityConfig", &O::RealityConfig, R"(inbound:"reality-config,omitempty")")
            .Field("MuxOption", &O::MuxOption, R"(inbound:"mux-option,omitempty")")
            .Field("SSOption", &O::SSOption, R"(inbound:"ss-option,omitempty")");
    return r;
  }
};

listener::MuxOption ToMux(const SudokuMuxOption& m) {
  return {.Padding = m.Padding,
          .Brutal = {.Enabled = m.Brutal.Enabled, .Up = m.Brutal.Up, .Down = m.Brutal.Down}};
}

class TrojanEntry final : public Base {
 public:
  explicit TrojanEntry(const TrojanOption& o) {
    s_.Enable = true;
    for (const auto& u : o.Users) s_.Users.push_back({u.Username, u.Password});
    s_.WsPath = o.WsPath;
    s_.GrpcServiceName = o.GrpcServiceName;
    s_.Certificate = o.Certificate;
    s_.PrivateKey = o.PrivateKey;
    s_.ClientAuthType = o.ClientAuthType;
    s_.ClientAuthCert = o.ClientAuthCert;
    s_.EchKey = o.EchKey;
    s_.RealityConfig = ToReality(o.RealityConfig);
    s_.MuxOption = ToMux(o.MuxOption);
    s_.TrojanSSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
  }
  constant::InboundConfigPtr Config() const override {
    return std::make_shared<entry::Config>("trojan", opt_.NameStr,
                                           ordered_json::parse(Server().String()));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto l = listener::trojan::New(Server(), std::move(tunnel), opt_.Additions());
    if (!l) return Unexpected(l.error());
    l_ = *l;
    log::Infoln("Trojan[{}] proxy listening at: {}", name_, Address());
    return {};
  }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  std::string Address() const override { return l_ ? JoinAddrs(l_->AddrList()) : ""; }

 private:
  listener::trojan::TrojanServer Server() const {
    auto s = s_;
    s.Listen = RawAddress();
    return s;
  }
  listener::trojan::TrojanServer s_;
  listener::trojan::ListenerPtr l_;
};

struct VlessUserOption {
  std::string Username;
  std::string UUID;
  std::string Flow;
  static const structure::Record<VlessUserOption>& Fields() {
    using O = VlessUserOption;
    static const auto r = structure::Record<O>("VlessUser")
                              .Field("Username", &O::Username, R"(inbound:"username,omitempty")")
                              .Field("UUID", &O::UUID, R"(inbound:"uuid")")
                              .Field("Flow", &O::Flow, R"(inbound:"flow,omitempty")");
    return r;
  }
};

struct VlessOption {
  BaseOption Base;
  std::vector<VlessUserOption> Users;
  std::string Decryption;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityOption RealityConfig;
  SudokuMuxOption MuxOption;
  static const structure::Record<VlessOption>& Fields() {
    using O = VlessOption;
    static const auto r =
        structure::Record<O>("VlessOption")
            .Embed("BaseOption", &O::Base)
            .Field("Users", &O::Users, R"(inbound:"users")")
            .Field("Decryption", &O::Decryption, R"(inbound:"decryption,omitempty")")
            .Field("WsPath", &O::WsPath, R"(inbound:"ws-path,omitempty")")
            .Field("GrpcServiceName", &O::GrpcServiceName,
                   R"(inbound:"grpc-service-name,omitempty")")
            .Field("Certificate", &O::Certificate, R"(inbound:"certificate,omitempty")")
            .Field("PrivateKey", &O::PrivateKey, R"(inbound:"private-key,omitempty")")
            .Field("ClientAuthType", &O::ClientAuthType, R"(inbound:"client-auth-type,omitempty")")
            .Field("ClientAuthCert", &O::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")
            .Field("EchKey", &O::EchKey, R"(inbound:"ech-key,omitempty")")
            .Field("RealityConfig", &O::RealityConfig, R"(inbound:"reality-config,omitempty")")
            .Field("MuxOption", &O::MuxOption, R"(inbound:"mux-option,omitempty")");
    return r;
  }
};

class VlessEntry final : public Base {
 public:
  explicit VlessEntry(const VlessOption& o) {
    s_.Enable = true;
    for (const auto& u : o.Users) s_.Users.push_back({u.Username, u.UUID, u.Flow});
    s_.Decryption = o.Decryption;
    s_.WsPath = o.WsPath;
    s_.GrpcServiceName = o.GrpcServiceName;
    s_.Certificate = o.Certificate;
    s_.PrivateKey = o.PrivateKey;
    s_.ClientAuthType = o.ClientAuthType;
    s_.ClientAuthCert = o.ClientAuthCert;
    s_.EchKey = o.EchKey;
    s_.RealityConfig = ToReality(o.RealityConfig);
    s_.MuxOption = ToMux(o.MuxOption);
  }
  constant::InboundConfigPtr Config() const override {
    return std::make_shared<entry::Config>("vless", opt_.NameStr,
                                           ordered_json::parse(Server().String()));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto l = listener::vless::New(Server(), std::move(tunnel), opt_.Additions());
    if (!l) return Unexpected(l.error());
    l_ = *l;
    log::Infoln("Vless[{}] proxy listening at: {}", name_, Address());
    return {};
  }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  std::string Address() const override { return l_ ? JoinAddrs(l_->AddrList()) : ""; }

 private:
  listener::vless::VlessServer Server() const {
    auto s = s_;
    s.Listen = RawAddress();
    return s;
  }
  listener::vless::VlessServer s_;
  listener::vless::ListenerPtr l_;
};

struct VmessUserOption {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
  static const structure::Record<VmessUserOption>& Fields() {
    using O = VmessUserOption;
    static const auto r = structure::Record<O>("VmessUser")
                              .Field("Username", &O::Username, R"(inbound:"username,omitempty")")
                              .Field("UUID", &O::UUID, R"(inbound:"uuid")")
                              .Field("AlterID", &O::AlterID, R"(inbound:"alterId,omitempty")");
    return r;
  }
};

struct VmessOption {
  BaseOption Base;
  std::vector<VmessUserOption> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityOption RealityConfig;
  SudokuMuxOption MuxOption;
  static const structure::Record<VmessOption>& Fields() {
    using O = VmessOption;
    static const auto r =
        structure::Record<O>("VmessOption")
            .Embed("BaseOption", &O::Base)
            .Field("Users", &O::Users, R"(inbound:"users,omitempty")")
            .Field("WsPath", &O::WsPath, R"(inbound:"ws-path,omitempty")")
            .Field("GrpcServiceName", &O::GrpcServiceName,
                   R"(inbound:"grpc-service-name,omitempty")")
            .Field("Certificate", &O::Certificate, R"(inbound:"certificate,omitempty")")
            .Field("PrivateKey", &O::PrivateKey, R"(inbound:"private-key,omitempty")")
            .Field("ClientAuthType", &O::ClientAuthType, R"(inbound:"client-auth-type,omitempty")")
            .Field("ClientAuthCert", &O::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")
            .Field("EchKey", &O::EchKey, R"(inbound:"ech-key,omitempty")")
            .Field("RealityConfig", &O::RealityConfig, R"(inbound:"reality-config,omitempty")")
            .Field("MuxOption", &O::MuxOption, R"(inbound:"mux-option,omitempty")");
    return r;
  }
};

class VmessEntry final : public Base {
 public:
  explicit VmessEntry(const VmessOption& o) {
    s_.Enable = true;
    for (const auto& u : o.Users) s_.Users.push_back({u.Username, u.UUID, u.AlterID});
    s_.WsPath = o.WsPath;
    s_.GrpcServiceName = o.GrpcServiceName;
    s_.Certificate = o.Certificate;
    s_.PrivateKey = o.PrivateKey;
    s_.ClientAuthType = o.ClientAuthType;
    s_.ClientAuthCert = o.ClientAuthCert;
    s_.EchKey = o.EchKey;
    s_.RealityConfig = ToReality(o.RealityConfig);
    s_.MuxOption = ToMux(o.MuxOption);
  }
  constant::InboundConfigPtr Config() const override {
    return std::make_shared<entry::Config>("vmess", opt_.NameStr,
                                           ordered_json::parse(Server().String()));
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    auto l = listener::vmess::New(Server(), std::move(tunnel), opt_.Additions());
    if (!l) return Unexpected(l.error());
    l_ = *l;
    log::Infoln("Vmess[{}] proxy listening at: {}", name_, Address());
    return {};
  }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  std::string Address() const override { return l_ ? JoinAddrs(l_->AddrList()) : ""; }

 private:
  VmessServer Server() const {
    auto s = s_;
    s.Listen = RawAddress();
    return s;
  }
  VmessServer s_;
  listener::vmess::ListenerPtr l_;
};


}  // namespace

Result<void> Base::Init(BaseOption& opt, Base& out) {
  if (opt.Listen.empty()) opt.Listen = "0.0.0.0";
  auto ip = netip::Addr::Parse(opt.Listen);
  if (!ip) return Unexpected(Errorf("ParseAddr(\"{}\"): unable to parse IP", opt.Listen));
  auto ports = utils::NewUnsignedRanges<uint16_t>(opt.Port);
  if (!ports) return Unexpected(ports.error());
  out.opt_ = opt;
  out.name_ = opt.NameStr;
  out.listen_ = *ip;
  out.ports_ = *ports;
  return {};
}

std::vector<std::string> Base::Addresses() const {
  std::string host = listen_.String();
  std::vector<std::string> out;
  if (ports_.empty()) {
    out.push_back(netip::JoinHostPort(host, "0"));
    return out;
  }
  for (const auto& r : ports_) {
    for (uint32_t p = r.Start(); p <= r.End(); ++p) {
      out.push_back(netip::JoinHostPort(host, std::to_string(p)));
    }
  }
  return out;
}

std::string Base::RawAddress() const { return JoinAddrs(Addresses()); }

}  // namespace quarl::listener::entry

namespace quarl::listener {

namespace {

using namespace entry;

template <typename Opt>
Result<Opt> DecodeInto(const structure::Value& entry, Opt opt) {
  structure::Decoder d({.TagFamily = "inbound",
                        .WeakTyping = true,
                        .KeyNormalizer = structure::UnderscoreToHyphen()});
  if (auto r = d.Decode(entry, &opt); !r) return Unexpected(r.error());
  return opt;
}

// The `reality-config` of an entry decoded on its own, so that its required
// keys are asked for as the decoder asks for those of a whole entry.
Result<void> CheckReality(const structure::Value& entry) {
  struct Holder {
    structure::Value RealityConfig;
    static const structure::Record<Holder>& Fields() {
      static const auto r = structure::Record<Holder>("RealityHolder")
                                .Field("RealityConfig", &Holder::RealityConfig,
                                       R"(inbound:"reality-config,omitempty")");
      return r;
    }
  };
  auto h = DecodeInto(entry, Holder{});
  if (!h) return Unexpected(h.error());
  if (auto r = DecodeReality(h->RealityConfig); !r) return Unexpected(r.error());
  return {};
}

template <typename E>
Result<constant::InboundListenerPtr> Finish(std::shared_ptr<E> e, BaseOption& base) {
  if (auto r = Base::Init(base, *e); !r) return Unexpected(r.error());
  return std::static_pointer_cast<constant::InboundListener>(e);
}

struct Running {
  std::mutex mu;
  std::map<std::string, constant::InboundListenerPtr> table;
};
Running& R() {
  static Running r;
  return r;
}

}  // namespace

Result<constant::InboundListenerPtr> ParseListener(const structure::Value& entry) {
  const structure::Value* t = entry.IsMap() ? entry.AsMap().Find("type") : nullptr;
  if (!t || !t->IsString()) return Unexpected(Error("missing type"));
  const std::string kind = t->AsString();
  if (kind == "http" || kind == "socks" || kind == "mixed") {
    ProxyOption preset;
    preset.UDP = kind != "http";
    auto o = DecodeInto(entry, preset);
    if (!o) return Unexpected(o.error());
    auto e = std::make_shared<ProxyEntry>(kind, *o);
    auto r = Finish(e, e->Opt().Base);
    return r;
  }
  if (kind == "redir") {
    auto o = DecodeInto(entry, RawOption{});
    if (!o) return Unexpected(o.error());
    return Finish(std::make_shared<RedirEntry>(), o->Base);
  }
  if (kind == "tproxy") {
    TProxyOption preset;
    preset.UDP = true;
    auto o = DecodeInto(entry, preset);
    if (!o) return Unexpected(o.error());
    return Finish(std::make_shared<TProxyEntry>(o->UDP), o->Base);
  }
  if (kind == "tunnel") {
    auto o = DecodeInto(entry, TunnelOption{});
    if (!o) return Unexpected(o.error());
    auto e = std::make_shared<TunnelEntry>(*o);
    return Finish(e, o->Base);
  }
  if (kind == "tun") {
    TunOption preset;
    preset.DNSHijack = {"0.0.0.0:53"};
    auto o = DecodeInto(entry, preset);
    if (!o) return Unexpected(o.error());
    auto t = o->Record();
    if (!t) return Unexpected(t.error());
    auto e = std::make_shared<TunEntry>(*o, *t);
    return Finish(e, o->Base);
  }
  if (kind == "anytls") {
    auto o = DecodeInto(entry, AnyTLSOption{});
    if (!o) return Unexpected(o.error());
    auto e = std::make_shared<AnyTLSEntry>(*o);
    return Finish(e, e->Opt().Base);
  }
  if (kind == "tuic") {
    auto o = DecodeInto(entry, TuicInboundOption{});
    if (!o) return Unexpected(o.error());
    auto e = std::make_shared<TuicEntry>(*o);
    return Finish(e, e->Opt().Base);
  }
  if (kind == "sudoku") {
    auto o = DecodeInto(entry, SudokuOption{});
    if (!o) return Unexpected(o.error());
    if (o->Key.empty()) return Unexpected(Error("sudoku inbound requires key"));
    auto e = std::make_shared<SudokuEntry>(*o);
    return Finish(e, o->Base);
  }
  if (kind == "mieru") {
    auto o = DecodeInto(entry, MieruOption{});
    if (!o) return Unexpected(o.error());
    auto e = std::make_shared<MieruEntry>(*o);
    return Finish(e, e->Opt().Base);
  }
  if (kind == "hysteria2") {
    auto o = DecodeInto(entry, Hysteria2Option{});
    if (!o) return Unexpected(o.error());
    auto e = std::make_shared<Hysteria2Entry>(*o);
    return Finish(e, o->Base);
  }
  if (kind == "vmess") {
    auto o = DecodeInto(entry, VmessOption{});
    if (!o) return Unexpected(o.error());
    if (auto r = CheckReality(entry); !r) return Unexpected(r.error());
    auto e = std::make_shared<VmessEntry>(*o);
    return Finish(e, o->Base);
  }
  if (kind == "vless") {
    auto o = DecodeInto(entry, VlessOption{});
    if (!o) return Unexpected(o.error());
    if (auto r = CheckReality(entry); !r) return Unexpected(r.error());
    auto e = std::make_shared<VlessEntry>(*o);
    return Finish(e, o->Base);
  }
  if (kind == "trojan") {
    auto o = DecodeInto(entry, TrojanOption{});
    if (!o) return Unexpected(o.error());
    if (auto r = CheckReality(entry); !r) return Unexpected(r.error());
    auto e = std::make_shared<TrojanEntry>(*o);
    return Finish(e, o->Base);
  }
  if (kind == "shadowsocks") {
    auto o = DecodeInto(entry, ShadowSocksOption{});
    if (!o) return Unexpected(o.error());
    auto e = std::make_shared<ShadowSocksEntry>(*o);
    return Finish(e, o->Base);
  }
  return Unexpected(Errorf("unsupport proxy type: {}", kind));
}

const Tun* TunRecordOf(const constant::InboundListener& l) {
  auto* t = dynamic_cast<const TunEntry*>(&l);
  return t ? &t->Record() : nullptr;
}

void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& wanted,
                           constant::TunnelPtr tunnel, bool drop) {
  std::lock_guard lk(R().mu);
  auto& table = R().table;
  for (const auto& [name, l] : wanted) {
    if (auto it = table.find(name); it != table.end()) {
      if (it->second->Config()->Equal(*l->Config())) continue;
      (void)it->second->Close();
      table.erase(it);
    }
    if (auto r = l->Listen(tunnel); !r) {
      log::Errorln("Listener {} listen err: {}", name, r.error().Message());
      continue;
    }
    table[name] = l;
  }
  if (!drop) return;
  for (auto it = table.begin(); it != table.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = table.erase(it);
  }
}

std::map<std::string, std::string> RunningInboundListeners() {
  std::lock_guard lk(R().mu);
  std::map<std::string, std::string> out;
  for (const auto& [n, l] : R().table) out[n] = l->Address();
  return out;
}

}  // namespace quarl::listener
