// Arbitrary text as a "snell" proxy entry: YAML, the entry decoder and the
// adapter's construction. Any input must end in an adapter or an error, and
// neither an error nor the adapter's JSON may show the pre-shared key.
#include <cstdint>
#include <string>
#include <string_view>

#include "proxycore/adapter/outbound/snell.h"
#include "proxycore/common/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = yaml::Load(text);
  if (!v || !v->IsMap()) return 0;
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  outbound::SnellOption o;
  if (!d.Decode(*v, &o)) return 0;
  auto a = outbound::NewSnell(o);
  // The same entry again with a key no other text carries: it must not
  // show anywhere.
  static constexpr std::string_view kMarker = "\x01psk-marker-5f1e\x02";
  if (!o.Psk.empty()) o.Psk = kMarker;
  auto b = outbound::NewSnell(o);
  if (bool(a) != bool(b)) __builtin_trap();
  if (!b) {
    if (b.error().Message().find(kMarker) != std::string::npos) __builtin_trap();
    return 0;
  }
  auto j = (*b)->MarshalJSON();
  if (j && j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                   .find(kMarker) != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
