// Arbitrary text as a "vmess", "vless" or "trojan" proxy entry (the first
// byte picks which): YAML, the entry decoder and the adapter's
// construction. Any input must end in an adapter or an error, and neither
// an error nor the adapter's JSON may show the user id or password.
#include <cstdint>
#include <string>
#include <string_view>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/adapter/outbound/vless.h"
#include "proxycore/adapter/outbound/vmess.h"
#include "proxycore/common/yaml/yaml.h"

namespace {

using namespace quarl;

constexpr std::string_view kUUIDMarker = "5f1e0c3a-9b7d-4e2f-8a61-c0ffee5f1e02";
constexpr std::string_view kPasswordMarker = "\x01pw-marker-5f1e\x02";

// Builds the adapter from `o` with the credential replaced by a marker; the
// marker must show neither in the error nor in the JSON.
template <typename Option, typename New>
void Check(const structure::Value& v, std::string Option::*credential, std::string_view marker,
           New make) {
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  Option o;
  if (!d.Decode(v, &o)) return;
  (void)make(o);
  if (!(o.*credential).empty()) o.*credential = std::string(marker);
  auto b = make(o);
  if (!b) {
    if (b.error().Message().find(marker) != std::string::npos) __builtin_trap();
    return;
  }
  auto j = (*b)->MarshalJSON();
  if (j && j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                   .find(marker) != std::string::npos) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // An input naming a marker itself (as its name, say) may show it.
  if (text.find("5f1e") != std::string_view::npos) return 0;
  auto v = yaml::Load(text);
  if (!v || !v->IsMap()) return 0;
  switch (data[0] % 3) {
    case 0:
      Check<outbound::VmessOption>(*v, &outbound::VmessOption::UUID, kUUIDMarker,
                                   [](const outbound::VmessOption& o) { return outbound::NewVmess(o); });
      break;
    case 1:
      Check<outbound::VlessOption>(*v, &outbound::VlessOption::UUID, kUUIDMarker,
                                   [](const outbound::VlessOption& o) { return outbound::NewVless(o); });
      break;
    default:
      Check<outbound::TrojanOption>(*v, &outbound::TrojanOption::Password, kPasswordMarker,
                                    [](const outbound::TrojanOption& o) { return outbound::NewTrojan(o); });
      break;
  }
  return 0;
}
