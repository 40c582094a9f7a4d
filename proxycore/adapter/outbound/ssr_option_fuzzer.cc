// Arbitrary text as an "ssr" proxy entry: YAML, the entry decoder and the
// adapter's construction (cipher, obfuscation and protocol parameters).
// Any input must end in an adapter or an error, and no error may show the
// password.
#include <cstdint>
#include <string>
#include <string_view>

#include "proxycore/adapter/outbound/ssr.h"
#include "proxycore/common/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = yaml::Load(text);
  if (!v || !v->IsMap()) return 0;
  structure::Decoder d(
      {.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = structure::UnderscoreToHyphen()});
  outbound::ShadowSocksROption o;
  if (!d.Decode(*v, &o)) return 0;
  static constexpr std::string_view kMarker = "\x01pw-marker-93ab\x02";
  o.Password = kMarker;
  auto a = outbound::NewShadowSocksR(o);
  if (!a && a.error().Message().find(kMarker) != std::string::npos) __builtin_trap();
  return 0;
}
