#include "proxycore/adapter/adapter.h"
#include "proxycore/adapter/outbound/anytls.h"
#include "proxycore/adapter/outbound/hysteria.h"
#include "proxycore/adapter/outbound/hysteria2.h"
#include "proxycore/adapter/outbound/tuic.h"
#include "proxycore/adapter/outbound/options.h"
#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/adapter/outbound/smux.h"
#include "proxycore/adapter/outbound/snell.h"
#include "proxycore/adapter/outbound/mieru.h"
#include "proxycore/adapter/outbound/ssh.h"
#include "proxycore/adapter/outbound/vmess.h"
#include "proxycore/adapter/outbound/ssr.h"
#include "proxycore/adapter/outbound/sudoku.h"
#include "proxycore/adapter/outbound/vless.h"
#include "proxycore/adapter/outbound/wireguard.h"
#include "proxycore/common/structure/structure.h"

namespace quarl::adapter {

ProxyOptionFn WithProviderName(std::string name) {
  return [name = std::move(name)](ProxyOption& o) { o.ProviderName = name; };
}

namespace {

template <typename T>
Result<T> DecodeOption(const structure::Decoder& d, const structure::Value& entry,
                       const outbound::BasicOption& basic) {
  T opt;
  opt.Basic = basic;
  if (auto r = d.Decode(entry, &opt); !r) return Unexpected(r.error());
  return opt;
}

}  // namespace

Result<constant::ProxyPtr> ParseProxy(const structure::Value& entry,
                                      std::vector<ProxyOptionFn> options) {
  const structure::Value* type = entry.IsMap() ? entry.AsMap().Find("type") : nullptr;
  if (!type || !type->IsString()) return Unexpected(Error("missing type"));
  ProxyOption po;
  for (const auto& o : options) o(po);
  outbound::BasicOption basic;
  basic.ProviderName = po.ProviderName;
  structure::Decoder d({.TagFamily = "proxy",
                        .WeakTyping = true,
                        .KeyNormalizer = structure::UnderscoreToHyphen()});

  const std::string& t = type->AsString();
  std::shared_ptr<outbound::ProxyAdapter> adapter;
  if (t == "socks5") {
    auto o = DecodeOption<outbound::Socks5Option>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewSocks5(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "http") {
    auto o = DecodeOption<outbound::HttpOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewHttp(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "ss") {
    auto o = DecodeOption<outbound::ShadowSocksOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewShadowSocks(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "trojan") {
    auto o = DecodeOption<outbound::TrojanOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewTrojan(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "anytls") {
    auto o = DecodeOption<outbound::AnyTLSOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewAnyTLS(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "tuic") {
    auto o = DecodeOption<outbound::TuicOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewTuic(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "snell") {
    auto o = DecodeOption<outbound::SnellOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewSnell(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "vmess") {
    auto o = DecodeOption<outbound::VmessOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewVmess(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "ssr") {
    auto o = DecodeOption<outbound::ShadowSocksROption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewShadowSocksR(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "vless") {
    auto o = DecodeOption<outbound::VlessOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewVless(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "ssh") {
    auto o = DecodeOption<outbound::SshOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewSsh(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "sudoku") {
    auto o = DecodeOption<outbound::SudokuOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewSudoku(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "mieru") {
    auto o = DecodeOption<outbound::MieruOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewMieru(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "hysteria") {
    auto o = DecodeOption<outbound::HysteriaOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewHysteria(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "hysteria2") {
    auto o = DecodeOption<outbound::Hysteria2Option>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewHysteria2(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "wireguard") {
    auto o = DecodeOption<outbound::WireGuardOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto a = outbound::NewWireGuard(*o);
    if (!a) return Unexpected(a.error());
    adapter = *a;
  } else if (t == "direct" || t == "dns") {
    auto o = DecodeOption<outbound::DirectOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    auto base = outbound::BaseFromBasic(
        o->Name, "", t == "dns" ? constant::AdapterType::kDns : constant::AdapterType::kDirect,
        true, o->Basic);
    if (t == "dns") {
      adapter = std::make_shared<outbound::Dns>(std::move(base));
    } else {
      adapter = outbound::NewDirect(std::move(base));
    }
  } else if (t == "reject") {
    auto o = DecodeOption<outbound::RejectOption>(d, entry, basic);
    if (!o) return Unexpected(o.error());
    adapter = std::make_shared<outbound::Reject>(
        outbound::BuiltinBase(o->Name, constant::AdapterType::kReject), false);
  } else {
    return Unexpected(Errorf("unsupport proxy type: {}", t));
  }
  if (const structure::Value* smux = entry.AsMap().Find("smux"); smux && smux->IsMap()) {
    outbound::SmuxOption so;
    if (auto r = d.Decode(*smux, &so); !r) return Unexpected(r.error());
    if (so.Enabled) {
      auto wrapped = outbound::NewSmux(so, std::move(adapter));
      if (!wrapped) return Unexpected(wrapped.error());
      adapter = std::move(*wrapped);
    }
  }
  auto wrapped = outbound::AutoCloseProxyAdapter::Make(std::move(adapter));
  return std::make_shared<Proxy>(std::move(wrapped));
}

}  // namespace quarl::adapter
